import { describe, expect, test, vi } from "vitest";
import { AnswerQueue } from "../src/answerQueue";
import { AnswerSync } from "../src/answerSync";
import { Api, ApiError } from "../src/api";
import { isTokenRefused, resumeAfterRestart } from "../src/resume";
import { MemoryStorage } from "../src/storage";
import { fakeFetch, type Reply } from "./fakes";

const student = { id: "st-1", username: "grace", firstName: "Grace", lastName: "Hopper" };
const startReply = (sessionId: string) => ({
  status: 200,
  body: { sessionId, exam: { id: "e1", hasPin: true, questions: [] }, remainingSecs: 754.5, answers: [], isResume: true },
});
const saved = { status: 200, body: { ok: true, answered: 2, remainingSecs: 750, timeUp: false } };
const forgotten = { status: 401, body: { error: "Invalid session token" } };

// An attempt of session s1 whose host forgot token t1; the replies follow in order.
function attempt(...replies: Reply[]) {
  const { fetch, calls } = fakeFetch(...replies);
  let token = "t1";
  let sessionId = "s1";
  const api = new Api({ fetch, getToken: () => token });
  const queue = new AnswerQueue(new MemoryStorage(), sessionId);
  const remaining: number[] = [];
  const busyShown: string[] = [];
  const sync = new AnswerSync({
    queue,
    send: (answers, warnings) => api.saveAnswers(sessionId, answers, warnings),
    warningCount: () => 1,
    onRemaining: (secs) => remaining.push(secs),
    onTimeUp: () => undefined,
  });
  const resume = (pin: string | null) =>
    resumeAfterRestart({
      api,
      username: student.username,
      examId: "e1",
      pin,
      queue,
      sync,
      keepSignIn: (reply) => (token = reply.token),
      onStarted: (reply) => {
        sessionId = reply.sessionId;
        remaining.push(reply.remainingSecs);
      },
      onBusy: (message) => busyShown.push(message),
      signal: new AbortController().signal,
    });
  return { calls, queue, sync, remaining, busyShown, resume };
}

describe("carrying on after the host restarted", () => {
  test.each([
    ["the same session", "s1"],
    ["another session id", "s9"],
  ])("answers queued before and during the outage reach %s with the new token", async (_, resumedId) => {
    const { calls, queue, sync, remaining, resume } = attempt(
      forgotten,
      new TypeError("Failed to fetch"),
      { status: 200, body: { token: "t2", student } },
      startReply(resumedId),
      saved,
    );
    queue.put("q1", "1", 100);
    await expect(sync.flush()).rejects.toSatisfy(isTokenRefused);
    queue.put("q2", "0", 200);
    await expect(sync.flush()).rejects.toThrow(/Network problem/);

    await resume("2468");

    expect(calls.map((c) => c.url)).toEqual([
      "/v2/sessions/s1/answers",
      "/v2/sessions/s1/answers",
      "/v2/student/identify",
      "/v2/exams/e1/start",
      `/v2/sessions/${resumedId}/answers`,
    ]);
    expect(calls[2]!.body).toEqual({ username: "grace" });
    expect(calls[3]!.body).toEqual({ pin: "2468" });
    expect([calls[3]!.headers.authorization, calls[4]!.headers.authorization]).toEqual(["Bearer t2", "Bearer t2"]);
    expect(calls[4]!.body).toEqual({
      answers: [
        { questionId: "q1", answer: "1" },
        { questionId: "q2", answer: "0" },
      ],
      warningCount: 1,
      autoSubmit: false,
    });
    expect(queue.isEmpty()).toBe(true);
    expect(remaining).toEqual([754.5, 750]);
  });

  test("with nothing queued the host still hears the warning count and answers the time", async () => {
    const { calls, remaining, resume } = attempt({ status: 200, body: { token: "t2", student } }, startReply("s1"), saved);
    await resume(null);
    expect(calls[1]!.body).toEqual({ pin: null });
    expect(calls[2]!.body).toMatchObject({ answers: [], warningCount: 1 });
    expect(remaining).toEqual([754.5, 750]);
  });

  test("a busy host's start is tried again by itself, with the same PIN", async () => {
    vi.useFakeTimers();
    try {
      const busy = { status: 503, body: { error: "The exam host is busy. Try again in a moment." } };
      const { calls, busyShown, resume } = attempt({ status: 200, body: { token: "t2", student } }, busy, startReply("s1"), saved);
      const outcome = resume("2468");
      await vi.advanceTimersByTimeAsync(3000);
      await outcome;
      expect(busyShown).toEqual(["The exam host is busy. Try again in a moment."]);
      expect(calls.map((c) => c.url)).toEqual(["/v2/student/identify", "/v2/exams/e1/start", "/v2/exams/e1/start", "/v2/sessions/s1/answers"]);
      expect([calls[1]!.body, calls[2]!.body]).toEqual([{ pin: "2468" }, { pin: "2468" }]);
    } finally {
      vi.useRealTimers();
    }
  });

  test("a sign-in the host was too busy for, or whose connection it dropped unanswered, is tried again", async () => {
    vi.useFakeTimers();
    try {
      const busy = { status: 503, body: { error: "The exam host is busy. Try again in a moment." } };
      const { calls, busyShown, resume } = attempt(
        busy,
        new TypeError("Failed to fetch"),
        { status: 200, body: { token: "t2", student } },
        startReply("s1"),
        saved,
      );
      const outcome = resume(null);
      await vi.advanceTimersByTimeAsync(10000);
      await outcome;
      expect(busyShown).toEqual([
        "The exam host is busy. Try again in a moment.",
        "Network problem: could not reach the exam host (Failed to fetch)",
      ]);
      expect(calls.map((c) => c.url)).toEqual([
        "/v2/student/identify",
        "/v2/student/identify",
        "/v2/student/identify",
        "/v2/exams/e1/start",
        "/v2/sessions/s1/answers",
      ]);
      expect(calls[3]!.headers.authorization).toBe("Bearer t2");
    } finally {
      vi.useRealTimers();
    }
  });

  test("an answer held as too long stays on the device and out of the send", async () => {
    const { calls, queue, resume } = attempt({ status: 200, body: { token: "t2", student } }, startReply("s1"), saved);
    queue.put("q1", "x".repeat(70_000), 100);
    queue.put("q2", "0", 200);
    await resume(null);
    expect(calls[2]!.body).toMatchObject({ answers: [{ questionId: "q2", answer: "0" }] });
    expect(queue.held().map((e) => e.questionId)).toEqual(["q1"]);
  });

  test.each([
    ["a refused PIN", { status: 403, body: { error: "Incorrect exam PIN" } }, "Incorrect exam PIN"],
    ["an attempt already handed in", { status: 409, body: { error: "You have already submitted this exam." } }, "already submitted"],
  ])("%s stops before any answer is sent and keeps the queue", async (_, refusal, text) => {
    const { calls, queue, resume } = attempt({ status: 200, body: { token: "t2", student } }, refusal);
    queue.put("q1", "1", 100);
    await expect(resume("1111")).rejects.toThrow(text);
    expect(calls.map((c) => c.url)).toEqual(["/v2/student/identify", "/v2/exams/e1/start"]);
    expect(queue.pending()).toHaveLength(1);
  });

  test.each([
    [new ApiError("Invalid session token", 401), true],
    [new ApiError("Incorrect exam PIN", 403), false],
    [new ApiError("Network problem", 0), false],
    [new Error("401"), false],
  ])("%s counts as a forgotten token: %s", (error, refused) => {
    expect(isTokenRefused(error)).toBe(refused);
  });
});
