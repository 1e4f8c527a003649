// Answers waiting to reach the host: one entry per question, the latest change wins. Kept in
// local storage so a reload or a dropped connection loses nothing.

import { QUEUE_KEY, type StorageLike } from "./storage";

export interface QueuedAnswer {
  questionId: string;
  answer: string;
  /** Time of the change, in ms since the epoch. */
  changedAt: number;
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
      return stored.entries.filter(
        (e): e is QueuedAnswer =>
          !!e && typeof e.questionId === "string" && typeof e.answer === "string" && typeof e.changedAt === "number",
      );
    } catch {
      return [];
    }
  }

  put(questionId: string, answer: string, changedAt: number): void {
    this.entries = this.entries.filter((e) => e.questionId !== questionId);
    this.entries.push({ questionId, answer, changedAt });
    this.save();
  }

  /** Oldest change first, the order the host applies them in. */
  pending(): QueuedAnswer[] {
    return [...this.entries].sort((a, b) => a.changedAt - b.changedAt);
  }

  get size(): number {
    return this.entries.length;
  }

  isEmpty(): boolean {
    return this.entries.length === 0;
  }

  /** Drops what was sent, but keeps an entry that changed again while the request was out. */
  acknowledge(sent: readonly QueuedAnswer[]): void {
    this.entries = this.entries.filter(
      (e) => !sent.some((s) => s.questionId === e.questionId && s.changedAt === e.changedAt && s.answer === e.answer),
    );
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
