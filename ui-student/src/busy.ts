// A host short of room answers 503 for a moment, typically when a whole hall opens or starts
// a large exam together. The exam view and the start are then tried again by the page itself,
// after a pause drawn at random so the hall does not come back in step.

import { Backoff, BUSY_RETRY, sleep } from "./backoff";
import { ApiError, messageOf } from "./api";

export function isBusy(error: unknown): boolean {
  return error instanceof ApiError && error.status === 503;
}

export interface BusyRetryOptions {
  /** Aborted when the student leaves the screen: no further try, and no late reply is used. */
  signal: AbortSignal;
  /** Each 503, with the host's text, before the pause that follows it. */
  onBusy: (message: string) => void;
  backoff?: Backoff;
}

/**
 * Tries until the host gives an answer other than 503. Rejects with that refusal, or with the
 * signal's reason once the student has left the screen (even when a reply came meanwhile).
 */
export async function retryWhileBusy<T>(attempt: () => Promise<T>, options: BusyRetryOptions): Promise<T> {
  const { signal, onBusy } = options;
  const backoff = options.backoff ?? new Backoff(BUSY_RETRY);
  for (;;) {
    signal.throwIfAborted();
    let result: T;
    try {
      result = await attempt();
    } catch (error) {
      signal.throwIfAborted();
      if (!isBusy(error)) throw error;
      onBusy(messageOf(error));
      await sleep(backoff.next(), signal);
      continue;
    }
    signal.throwIfAborted();
    return result;
  }
}
