// A host short of room answers 503 for a moment, typically when a whole hall opens or starts
// a large exam together. The exam view and the start are then tried again by the page itself,
// after a pause drawn at random so the hall does not come back in step. In a hall's sign-in wave
// the host also closes, unanswered, connections whose request came late: a sign-in is tried
// again after that too.

import { Backoff, BUSY_RETRY, sleep } from "./backoff";
import { ApiError, messageOf } from "./api";

export function isBusy(error: unknown): boolean {
  return error instanceof ApiError && error.status === 503;
}

/** A sign-in is worth another try after a 503 or a connection dropped before any reply. */
export function isBusyOrDropped(error: unknown): boolean {
  return isBusy(error) || (error instanceof ApiError && error.dropped);
}

export interface BusyRetryOptions {
  /** Aborted when the student leaves the screen: no further try, and no late reply is used. */
  signal: AbortSignal;
  /** Each failure worth another try, with its text, before the pause that follows it. */
  onBusy: (message: string) => void;
  /** Which failures are worth another try; the 503 alone unless told. */
  retryOn?: (error: unknown) => boolean;
  backoff?: Backoff;
}

/**
 * Tries until the host gives an answer not worth another try. Rejects with that failure, or
 * with the signal's reason once the student has left the screen (even when a reply came
 * meanwhile).
 */
export async function retryWhileBusy<T>(attempt: () => Promise<T>, options: BusyRetryOptions): Promise<T> {
  const { signal, onBusy, retryOn = isBusy } = options;
  const backoff = options.backoff ?? new Backoff(BUSY_RETRY);
  for (;;) {
    signal.throwIfAborted();
    let result: T;
    try {
      result = await attempt();
    } catch (error) {
      signal.throwIfAborted();
      if (!retryOn(error)) throw error;
      onBusy(messageOf(error));
      await sleep(backoff.next(), signal);
      continue;
    }
    signal.throwIfAborted();
    return result;
  }
}
