// Ending an attempt: up to three tries, and another try only when the failure looks like the
// network rather than a refusal from the host.

import { sleep } from "./backoff";

export const MAX_SUBMIT_ATTEMPTS = 3;

const NETWORK_FAILURE = /network|time-?out|timed out|failed to fetch/i;

export function isNetworkFailure(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error);
  return NETWORK_FAILURE.test(message);
}

/** Wait before the try after the given one (counted from 1): 1000 ms, then 2000 ms. */
export function retryDelayMs(attempt: number): number {
  return Math.min(1000 * 2 ** (attempt - 1), 5000);
}

export type Sleep = (ms: number) => Promise<void>;

export async function withSubmitRetries<T>(
  attempt: (n: number) => Promise<T>,
  wait: Sleep = sleep,
  maxAttempts = MAX_SUBMIT_ATTEMPTS,
): Promise<T> {
  for (let n = 1; ; n += 1) {
    try {
      return await attempt(n);
    } catch (error) {
      if (n >= maxAttempts || !isNetworkFailure(error)) throw error;
      await wait(retryDelayMs(n));
    }
  }
}
