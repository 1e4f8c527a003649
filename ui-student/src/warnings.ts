// Strict-mode warning rules, apart from the browser events that feed them.

export const GRACE_MS = 1500;
export const WARNING_GAP_MS = 5000;
export const HIDDEN_LIMIT_MS = 400;
export const SIZE_GROWTH_PX = 100;
export const DEFAULT_WARNING_LIMIT = 3;

export function warningLimit(maxWarningCount: number | null | undefined): number {
  return typeof maxWarningCount === "number" && maxWarningCount > 0 ? maxWarningCount : DEFAULT_WARNING_LIMIT;
}

export type WarningOutcome = "ignored" | "counted" | "limit";

export class WarningCounter {
  private lastCountedAt: number | null = null;
  private count_ = 0;

  constructor(
    private readonly startedAt: number,
    readonly limit: number,
  ) {}

  get count(): number {
    return this.count_;
  }

  /** A suspicious event at time now (ms). */
  register(now: number): WarningOutcome {
    if (this.count_ >= this.limit) return "ignored";
    // Entering full screen and the first layout fire events of their own.
    if (now - this.startedAt < GRACE_MS) return "ignored";
    if (this.lastCountedAt !== null && now - this.lastCountedAt < WARNING_GAP_MS) return "ignored";
    this.lastCountedAt = now;
    this.count_ += 1;
    return this.count_ >= this.limit ? "limit" : "counted";
  }
}

export interface WindowSize {
  outerWidth: number;
  innerWidth: number;
  outerHeight: number;
  innerHeight: number;
}

/** The window chrome grown by more than 100 px since the baseline: docked developer tools. */
export function chromeGrew(baseline: WindowSize, now: WindowSize): boolean {
  const grewW = now.outerWidth - now.innerWidth - (baseline.outerWidth - baseline.innerWidth);
  const grewH = now.outerHeight - now.innerHeight - (baseline.outerHeight - baseline.innerHeight);
  return grewW > SIZE_GROWTH_PX || grewH > SIZE_GROWTH_PX;
}
