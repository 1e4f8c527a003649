// Strict mode in the browser: full screen, and the events that count as warnings.

import { chromeGrew, GRACE_MS, HIDDEN_LIMIT_MS, type WarningCounter, type WarningOutcome, type WindowSize } from "../warnings";

export type WarningReason = "hidden" | "fullscreen" | "devtools";

export class StrictGuard {
  private baseline: WindowSize | null = null;
  private grown = false;
  private wasFullscreen = false;
  private hiddenAt: number | null = null;
  private hiddenWarned = false;
  private readonly timers: ReturnType<typeof setTimeout>[] = [];
  private poll: ReturnType<typeof setInterval> | null = null;
  private readonly cleanups: (() => void)[] = [];

  constructor(
    private readonly counter: WarningCounter,
    private readonly onWarning: (outcome: Exclude<WarningOutcome, "ignored">, reason: WarningReason) => void,
  ) {}

  start(): void {
    void this.enterFullscreen();
    this.timers.push(
      setTimeout(() => {
        this.baseline = windowSize();
      }, GRACE_MS),
    );
    this.listen(document, "visibilitychange", () => this.visibilityChanged());
    this.listen(document, "fullscreenchange", () => this.fullscreenChanged());
    this.listen(window, "resize", () => this.sizeChanged());
    // Docked developer tools do not always fire a resize of the outer window.
    this.poll = setInterval(() => this.sizeChanged(), 1000);
  }

  async enterFullscreen(): Promise<void> {
    const root = document.documentElement;
    if (document.fullscreenElement || typeof root.requestFullscreen !== "function") return;
    try {
      await root.requestFullscreen();
    } catch {
      // Refused without a user gesture; the warning banner offers a button.
    }
  }

  stop(): void {
    for (const timer of this.timers) clearTimeout(timer);
    if (this.poll !== null) clearInterval(this.poll);
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    if (document.fullscreenElement && typeof document.exitFullscreen === "function") {
      document.exitFullscreen().catch(() => undefined);
    }
  }

  private listen(target: EventTarget, type: string, handler: () => void): void {
    target.addEventListener(type, handler);
    this.cleanups.push(() => target.removeEventListener(type, handler));
  }

  private warn(reason: WarningReason): void {
    const outcome = this.counter.register(Date.now());
    if (outcome !== "ignored") this.onWarning(outcome, reason);
  }

  private visibilityChanged(): void {
    if (document.visibilityState === "hidden") {
      this.hiddenAt = Date.now();
      this.hiddenWarned = false;
      this.timers.push(
        setTimeout(() => {
          if (document.visibilityState === "hidden" && !this.hiddenWarned) {
            this.hiddenWarned = true;
            this.warn("hidden");
          }
        }, HIDDEN_LIMIT_MS + 1),
      );
      return;
    }
    // Timers of a hidden page may be held back; judge by the time it was away.
    if (this.hiddenAt !== null && !this.hiddenWarned && Date.now() - this.hiddenAt > HIDDEN_LIMIT_MS) {
      this.hiddenWarned = true;
      this.warn("hidden");
    }
    this.hiddenAt = null;
  }

  private fullscreenChanged(): void {
    if (document.fullscreenElement) {
      this.wasFullscreen = true;
      return;
    }
    if (this.wasFullscreen) {
      this.wasFullscreen = false;
      this.warn("fullscreen");
    }
  }

  private sizeChanged(): void {
    if (!this.baseline) return;
    const grown = chromeGrew(this.baseline, windowSize());
    if (grown && !this.grown) this.warn("devtools");
    this.grown = grown;
  }
}

function windowSize(): WindowSize {
  return {
    outerWidth: window.outerWidth,
    innerWidth: window.innerWidth,
    outerHeight: window.outerHeight,
    innerHeight: window.innerHeight,
  };
}
