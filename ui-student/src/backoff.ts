// Waits between tries: a first wait growing by a factor up to a cap, each drawn at random
// above its floor when asked, so that a hall of browsers told to wait at the same moment does
// not come back at the same moment.

export interface BackoffOptions {
  firstMs: number;
  /** The floor stops growing here. */
  maxMs: number;
  factor: number;
  /** Each wait is drawn from [floor, floor × (1 + spread)); 0 waits exactly the floor. */
  spread?: number;
  random?: () => number;
}

/** The live channel's reconnects: 1 s, doubling, never above 15 s. */
export const RECONNECT: BackoffOptions = { firstMs: 1000, factor: 2, maxMs: 15000 };

/** A busy host (503): 1 to 3 s, growing by half each time to 3 to 9 s at most. */
export const BUSY_RETRY: BackoffOptions = { firstMs: 1000, factor: 1.5, maxMs: 3000, spread: 2 };

export class Backoff {
  private attempt = 0;

  constructor(private readonly options: BackoffOptions) {}

  next(): number {
    const { firstMs, maxMs, factor, spread = 0, random = Math.random } = this.options;
    const floor = Math.min(firstMs * factor ** this.attempt, maxMs);
    // Past the cap the exponent would only grow; keep it small.
    if (floor < maxMs) this.attempt += 1;
    return spread > 0 ? Math.floor(floor * (1 + spread * random())) : floor;
  }

  reset(): void {
    this.attempt = 0;
  }
}

/** Resolves after ms, or rejects with the signal's reason as soon as it is aborted. */
export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(signal.reason);
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(signal?.reason);
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}
