// Answers waiting to reach the host: one entry per question, the latest change wins. Kept in
// local storage so a reload or a dropped connection loses nothing.

import { QUEUE_KEY, type StorageLike } from "./storage";

/** What the host takes in one answer: its question id and text as the JSON strings it stores, in UTF-8 bytes. */
export const MAX_ANSWER_BYTES = 64 * 1024;
/** The host's own words for an answer past that, so the page says the same before sending. */
export const ANSWER_TOO_LONG = "This answer is too long to save: an answer may hold at most 64 KiB.";

export interface QueuedAnswer {
  questionId: string;
  answer: string;
  /** Time of the change, in ms since the epoch. */
  changedAt: number;
  /**
   * Why the host will not take this answer as it stands. A held answer stays here, kept on
   * the device, but is not sent again until it changes.
   */
  held?: string;
}

const encoder = new TextEncoder();

function tooLong(questionId: string, answer: string): boolean {
  const units = questionId.length + answer.length;
  // A UTF-16 unit takes 1 to 6 bytes as a JSON string (a control character is escaped): most
  // answers are settled without encoding them on every keystroke.
  if ((units + 4) * 6 <= MAX_ANSWER_BYTES) return false;
  if (units > MAX_ANSWER_BYTES) return true;
  const stored = (text: string) => encoder.encode(JSON.stringify(text)).length;
  return stored(questionId) + stored(answer) > MAX_ANSWER_BYTES;
}

interface Stored {
  sessionId: string;
  entries: QueuedAnswer[];
}

export class AnswerQueue {
  private entries: QueuedAnswer[] = [];

  constructor(
    private readonly storage: StorageLike,
    private session: string,
  ) {
    this.entries = AnswerQueue.load(storage, session);
  }

  get sessionId(): string {
    return this.session;
  }

  /**
   * The host handed back the attempt under another session id (a resume after the host lost
   * its memory): what is queued stays and goes to that session.
   */
  rebind(sessionId: string): void {
    if (sessionId === this.session) return;
    this.session = sessionId;
    this.save();
  }

  /** Entries left over from an earlier page of the same session; another session's are dropped. */
  private static load(storage: StorageLike, sessionId: string): QueuedAnswer[] {
    const raw = storage.getItem(QUEUE_KEY);
    if (!raw) return [];
    try {
      const stored = JSON.parse(raw) as Partial<Stored>;
      if (stored.sessionId !== sessionId || !Array.isArray(stored.entries)) return [];
      return stored.entries
        .filter(
          (e): e is QueuedAnswer =>
            !!e &&
            typeof e.questionId === "string" &&
            typeof e.answer === "string" &&
            typeof e.changedAt === "number" &&
            (e.held === undefined || typeof e.held === "string"),
        )
        .map((e) => (e.held === undefined && tooLong(e.questionId, e.answer) ? { ...e, held: ANSWER_TOO_LONG } : e));
    } catch {
      return [];
    }
  }

  /** A change ends any hold; one the host would refuse for its size is held at once. */
  put(questionId: string, answer: string, changedAt: number): void {
    this.entries = this.entries.filter((e) => e.questionId !== questionId);
    const entry: QueuedAnswer = { questionId, answer, changedAt };
    if (tooLong(questionId, answer)) entry.held = ANSWER_TOO_LONG;
    this.entries.push(entry);
    this.save();
  }

  /** What is to be sent, oldest change first (the order the host applies them in). */
  pending(): QueuedAnswer[] {
    return this.entries.filter((e) => e.held === undefined).sort((a, b) => a.changedAt - b.changedAt);
  }

  /** Answers the host will not take as they stand. */
  held(): QueuedAnswer[] {
    return this.entries.filter((e) => e.held !== undefined);
  }

  heldReason(questionId: string): string | null {
    return this.entries.find((e) => e.questionId === questionId)?.held ?? null;
  }

  /**
   * Holds what was sent and refused, unless it changed again while the request was out.
   * Returns whether it was held.
   */
  hold(sent: QueuedAnswer, reason: string): boolean {
    if (!this.entries.some((e) => sameVersion(e, sent))) return false;
    this.entries = this.entries.map((e) => (sameVersion(e, sent) ? { ...e, held: reason } : e));
    this.save();
    return true;
  }

  get size(): number {
    return this.entries.length;
  }

  /** Nothing to send; held answers do not count. */
  isEmpty(): boolean {
    return this.entries.every((e) => e.held !== undefined);
  }

  /** Drops what was sent, but keeps an entry that changed again while the request was out. */
  acknowledge(sent: readonly QueuedAnswer[]): void {
    this.entries = this.entries.filter((e) => !sent.some((s) => sameVersion(e, s)));
    this.save();
  }

  clear(): void {
    this.entries = [];
    this.save();
  }

  private save(): void {
    if (this.entries.length === 0) {
      this.storage.removeItem(QUEUE_KEY);
      return;
    }
    const stored: Stored = { sessionId: this.sessionId, entries: this.entries };
    this.storage.setItem(QUEUE_KEY, JSON.stringify(stored));
  }
}

function sameVersion(a: QueuedAnswer, b: QueuedAnswer): boolean {
  return a.questionId === b.questionId && a.changedAt === b.changedAt && a.answer === b.answer;
}
