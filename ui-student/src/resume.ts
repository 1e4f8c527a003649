// Carrying on after the exam host restarted, or retired this browser's token because the
// student signed in too many times since. Tokens live in the host's memory only, so either
// makes every request of the attempt come back 401. The student signs in again under the same
// username, the start route hands back the attempt still in progress, and the answers kept in
// this browser go to it.

import { ApiError, type Api } from "./api";
import { isBusyOrDropped, retryWhileBusy } from "./busy";
import type { AnswerQueue } from "./answerQueue";
import type { AnswerSync } from "./answerSync";
import type { SignInReply, StartReply } from "./types";

/** The host no longer knows this browser's token. */
export function isTokenRefused(error: unknown): boolean {
  return error instanceof ApiError && error.status === 401;
}

export interface ResumeOptions {
  api: Api;
  username: string;
  examId: string;
  /** The PIN typed again, or null when the exam has none. */
  pin: string | null;
  queue: AnswerQueue;
  sync: AnswerSync;
  /** Keeps the new token for every request that follows. */
  keepSignIn: (reply: SignInReply) => void;
  /** The attempt as the host hands it back, before the queue goes out to it. */
  onStarted: (reply: StartReply) => void;
  /**
   * The host's text each time the sign-in or the start finds it busy (503), or the network's
   * when the sign-in's connection was dropped unanswered; it is then tried again.
   */
  onBusy: (message: string) => void;
  /** Aborted when the attempt's page goes away: a busy sign-in or start is tried no more. */
  signal: AbortSignal;
}

/**
 * Signs in again, resumes the attempt and sends everything queued, even when nothing is (the
 * host then learns the warning count and answers the time left). Rejects with the first
 * failure; the queue keeps what did not reach the host.
 */
export async function resumeAfterRestart(options: ResumeOptions): Promise<StartReply> {
  const { api, queue, sync, signal, onBusy } = options;
  // After a restart the whole hall comes back at once: the host may be busy for a moment.
  const signIn = await retryWhileBusy(() => api.identify(options.username), { signal, onBusy, retryOn: isBusyOrDropped });
  options.keepSignIn(signIn);
  const reply = await retryWhileBusy(() => api.start(options.examId, options.pin), { signal, onBusy });
  queue.rebind(reply.sessionId);
  options.onStarted(reply);
  await sync.flush(true);
  return reply;
}
