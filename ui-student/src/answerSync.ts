// When queued answers go to the host. Typing in a text answer waits for a pause; every other
// change goes at once. One request is out at a time; a request asked for meanwhile follows it.

import type { AnswerQueue, QueuedAnswer } from "./answerQueue";
import { ApiError } from "./api";
import type { AutosaveReply } from "./types";

export const TEXT_PAUSE_MS = 1500;

/** Question types whose answers are typed, so sending waits for a pause. */
export function sendsAfterPause(type: string): boolean {
  return type === "theory" || type === "subjective";
}

export interface AnswerSyncOptions {
  queue: AnswerQueue;
  send: (answers: { questionId: string; answer: string }[], warningCount: number) => Promise<AutosaveReply>;
  warningCount: () => number;
  /**
   * Seconds left according to the host, already rounded and at least 0, with what
   * `timeMark` read as the request went out.
   */
  onRemaining: (secs: number, mark: number) => void;
  timeMark?: () => number;
  onTimeUp: () => void;
  onSaved?: () => void;
  onFailed?: (error: unknown) => void;
  /** The host refused an answer for its size; it is held until it changes. */
  onHeld?: (entry: QueuedAnswer, reason: string) => void;
}

/** For a refusal without the host's own words (a plain-text body). */
export const TOO_LONG_FALLBACK = "This answer is too long to save.";

function isTooLong(error: unknown): error is ApiError {
  return error instanceof ApiError && error.status === 413;
}

function tooLongText(error: ApiError): string {
  // Without a JSON body the message is the bare status line.
  return /^413\b/.test(error.message) ? TOO_LONG_FALLBACK : error.message;
}

export class AnswerSync {
  private pauseTimer: ReturnType<typeof setTimeout> | null = null;
  private inFlight: Promise<void> | null = null;
  private followUp: Promise<void> | null = null;
  private followUpForced = false;
  private stopped = false;

  constructor(private readonly options: AnswerSyncOptions) {}

  /** Records a change and sends it by the rule for the question's type. */
  change(type: string, questionId: string, answer: string, now = Date.now()): void {
    this.options.queue.put(questionId, answer, now);
    if (sendsAfterPause(type)) {
      this.cancelPause();
      this.pauseTimer = setTimeout(() => {
        this.pauseTimer = null;
        void this.flush().catch(() => undefined);
      }, TEXT_PAUSE_MS);
    } else {
      void this.flush().catch(() => undefined);
    }
  }

  /**
   * Sends the queue. With force, sends even when empty (a new warning count must reach the
   * host). Resolves when the queue as it stood has been sent; rejects with the send's error.
   */
  flush(force = false): Promise<void> {
    this.cancelPause();
    if (this.stopped) return Promise.resolve();
    if (this.inFlight) {
      // Whoever asks while a request is out waits for one follow-up request carrying
      // everything queued by then.
      this.followUpForced ||= force;
      this.followUp ??= this.inFlight
        .then(
          () => undefined,
          () => undefined,
        )
        .then(() => {
          const forced = this.followUpForced;
          this.followUp = null;
          this.followUpForced = false;
          return this.flush(forced);
        });
      return this.followUp;
    }
    if (this.options.queue.isEmpty() && !force) return Promise.resolve();
    const sent = this.options.queue.pending();
    const run = this.sendNow(sent);
    this.inFlight = run;
    const clear = () => {
      if (this.inFlight === run) this.inFlight = null;
    };
    run.then(clear, clear);
    return run;
  }

  /**
   * A 413 refuses the whole batch. Sent alone, an answer refused is held; several go once
   * each alone, so only those refused are held and the rest still reach the host.
   */
  private async sendNow(sent: QueuedAnswer[]): Promise<void> {
    try {
      await this.post(sent);
      return;
    } catch (error) {
      if (!isTooLong(error) || sent.length === 0) this.failed(error);
      if (sent.length === 1) {
        this.hold(sent[0]!, error);
        return;
      }
    }
    for (const entry of sent) {
      if (this.stopped) return;
      try {
        await this.post([entry]);
      } catch (error) {
        if (!isTooLong(error)) this.failed(error);
        this.hold(entry, error);
      }
    }
  }

  private async post(sent: QueuedAnswer[]): Promise<void> {
    const body = sent.map(({ questionId, answer }) => ({ questionId, answer }));
    const mark = this.options.timeMark?.() ?? 0;
    const reply = await this.options.send(body, this.options.warningCount());
    this.options.queue.acknowledge(sent);
    this.options.onRemaining(roundedSecs(reply.remainingSecs), mark);
    this.options.onSaved?.();
    if (reply.timeUp === true) this.options.onTimeUp();
  }

  /** The queue keeps everything not yet acknowledged for the next sending. */
  private failed(error: unknown): never {
    this.options.onFailed?.(error);
    throw error;
  }

  private hold(entry: QueuedAnswer, error: ApiError): void {
    const reason = tooLongText(error);
    // Changed while the request was out: the new text goes by the normal rule.
    if (this.options.queue.hold(entry, reason)) this.options.onHeld?.(entry, reason);
  }

  /** Whether a request is out or a typed answer waits for its pause. */
  get busy(): boolean {
    return this.inFlight !== null || this.pauseTimer !== null;
  }

  stop(): void {
    this.stopped = true;
    this.cancelPause();
  }

  private cancelPause(): void {
    if (this.pauseTimer !== null) {
      clearTimeout(this.pauseTimer);
      this.pauseTimer = null;
    }
  }
}

/** The host's seconds may carry fractions and, from an old timer, dip below zero. */
export function roundedSecs(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.max(0, Math.round(value));
}
