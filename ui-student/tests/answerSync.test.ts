import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ANSWER_TOO_LONG, AnswerQueue } from "../src/answerQueue";
import { AnswerSync, roundedSecs, TOO_LONG_FALLBACK } from "../src/answerSync";
import { Api, ApiError } from "../src/api";
import { Countdown } from "../src/countdown";
import { MemoryStorage } from "../src/storage";
import type { AutosaveReply } from "../src/types";
import { fakeFetch, type Reply } from "./fakes";

const okReply = (over: Partial<AutosaveReply> = {}): AutosaveReply => ({
  ok: true,
  answered: 1,
  remainingSecs: 600,
  timeUp: false,
  ...over,
});

type Send = (answers: { questionId: string; answer: string }[], warningCount: number) => Promise<AutosaveReply>;

function setup(send: Send & { mock?: unknown } = vi.fn<Send>(async () => okReply())) {
  const queue = new AnswerQueue(new MemoryStorage(), "s1");
  const remaining: number[] = [];
  const onTimeUp = vi.fn();
  let warnings = 0;
  const sync = new AnswerSync({
    queue,
    send,
    warningCount: () => warnings,
    onRemaining: (s) => remaining.push(s),
    onTimeUp,
  });
  return { queue, sync, send, remaining, onTimeUp, setWarnings: (n: number) => (warnings = n) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("when answers are sent", () => {
  test.each(["objective", "true_or_false", "poll", "slider", "pin_on_image", "categorize", "match", "puzzle"])(
    "a change to %s is sent at once",
    async (type) => {
      const { sync, send } = setup();
      sync.change(type, "q1", "1");
      await vi.advanceTimersByTimeAsync(0);
      expect(send).toHaveBeenCalledWith([{ questionId: "q1", answer: "1" }], 0);
    },
  );

  test.each(["theory", "subjective"])("a change to %s is sent 1500 ms after the last keystroke", async (type) => {
    const { sync, send } = setup();
    sync.change(type, "q1", "H");
    await vi.advanceTimersByTimeAsync(1000);
    sync.change(type, "q1", "He");
    await vi.advanceTimersByTimeAsync(1499);
    expect(send).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(send).toHaveBeenCalledTimes(1);
    expect(send).toHaveBeenCalledWith([{ questionId: "q1", answer: "He" }], 0);
  });

  test("moving to another question sends typed text without waiting", async () => {
    const { sync, send } = setup();
    sync.change("theory", "q1", "draft");
    await sync.flush();
    expect(send).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(send).toHaveBeenCalledTimes(1);
  });

  test("an empty queue sends nothing unless forced, and forced carries the warning count", async () => {
    const { sync, send, setWarnings } = setup();
    await sync.flush();
    expect(send).not.toHaveBeenCalled();
    setWarnings(2);
    await sync.flush(true);
    expect(send).toHaveBeenCalledWith([], 2);
  });

  test("every queued answer goes in one request, oldest change first", async () => {
    const { queue, sync, send } = setup();
    queue.put("q2", "b", 200);
    queue.put("q1", "a", 100);
    await sync.flush();
    expect(send).toHaveBeenCalledWith(
      [
        { questionId: "q1", answer: "a" },
        { questionId: "q2", answer: "b" },
      ],
      0,
    );
  });

  test("a change made while a request is out follows in a second request", async () => {
    let release!: (r: AutosaveReply) => void;
    const send = vi.fn<Send>(() => new Promise<AutosaveReply>((r) => (release = r)));
    const { sync, queue } = setup(send);
    sync.change("objective", "q1", "0");
    sync.change("objective", "q2", "1");
    expect(send).toHaveBeenCalledTimes(1);
    release(okReply());
    await vi.advanceTimersByTimeAsync(0);
    expect(send).toHaveBeenCalledTimes(2);
    expect(send).toHaveBeenLastCalledWith([{ questionId: "q2", answer: "1" }], 0);
    release(okReply());
    await vi.advanceTimersByTimeAsync(0);
    expect(queue.isEmpty()).toBe(true);
  });
});

describe("what a reply does", () => {
  test("success empties the queue and sets the countdown", async () => {
    const { sync, queue, remaining, onTimeUp } = setup(vi.fn(async () => okReply({ remainingSecs: 299.6 })));
    sync.change("objective", "q1", "0");
    await vi.advanceTimersByTimeAsync(0);
    expect(queue.isEmpty()).toBe(true);
    expect(remaining).toEqual([300]);
    expect(onTimeUp).not.toHaveBeenCalled();
  });

  test("a reply figured before a live figure that overtook it does not undo it; a later one counts", async () => {
    let release: (reply: AutosaveReply) => void = () => undefined;
    const send = vi.fn<Send>(() => new Promise((resolve) => (release = resolve)));
    const countdown = new Countdown(600, () => undefined, () => undefined);
    const sync = new AnswerSync({
      queue: new AnswerQueue(new MemoryStorage(), "s1"),
      send,
      warningCount: () => 0,
      timeMark: () => countdown.version,
      onRemaining: (secs, mark) => countdown.setIfCurrent(secs, mark),
      onTimeUp: () => undefined,
    });
    sync.change("objective", "q1", "0");
    await vi.advanceTimersByTimeAsync(0);
    countdown.set(3); // the cut, told on the live channel while the save is out
    release(okReply({ remainingSecs: 598 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(countdown.remaining).toBe(3);

    sync.change("objective", "q1", "1");
    await vi.advanceTimersByTimeAsync(0);
    release(okReply({ remainingSecs: 2 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(countdown.remaining).toBe(2);
  });

  test("timeUp asks for submission", async () => {
    const { sync, onTimeUp, remaining } = setup(vi.fn(async () => okReply({ remainingSecs: 0, timeUp: true })));
    sync.change("objective", "q1", "0");
    await vi.advanceTimersByTimeAsync(0);
    expect(remaining).toEqual([0]);
    expect(onTimeUp).toHaveBeenCalledTimes(1);
  });

  test("failure keeps the queue for the next sending", async () => {
    const send = vi
      .fn<Send>()
      .mockRejectedValueOnce(new ApiError("Network problem", 0))
      .mockResolvedValue(okReply());
    const { sync, queue } = setup(send);
    sync.change("objective", "q1", "0");
    await vi.advanceTimersByTimeAsync(0);
    expect(queue.pending()).toHaveLength(1);
    sync.change("objective", "q2", "1");
    await vi.advanceTimersByTimeAsync(0);
    expect(send).toHaveBeenLastCalledWith(
      [
        { questionId: "q1", answer: "0" },
        { questionId: "q2", answer: "1" },
      ],
      0,
    );
    expect(queue.isEmpty()).toBe(true);
  });

  test.each([
    [12.4, 12],
    [12.5, 13],
    [-3, 0],
    [Number.NaN, 0],
  ])("remaining %d seconds count as %d", (given, shown) => {
    expect(roundedSecs(given)).toBe(shown);
  });
});

describe("answers too long for the host", () => {
  const SESSION_FULL = "Your answers are too long to save: an exam's answers may hold at most 1 MiB in all.";
  const refused: Reply = { status: 413, body: { error: SESSION_FULL } };
  const plainRefused: Reply = { status: 413, body: "Failed to buffer the request body: length limit exceeded" };
  const busy: Reply = { status: 503, body: { error: "The exam host is busy. Try again in a moment." } };
  const saved: Reply = { status: 200, body: okReply() };

  // Saves through the real client, so the host's bodies are read as in the page.
  function overHttp(...replies: Reply[]) {
    const { fetch, calls } = fakeFetch(...replies);
    const api = new Api({ fetch });
    const held: string[] = [];
    const queue = new AnswerQueue(new MemoryStorage(), "s1");
    const sync = new AnswerSync({
      queue,
      send: (answers, warnings) => api.saveAnswers("s1", answers, warnings),
      warningCount: () => 0,
      onRemaining: () => undefined,
      onTimeUp: () => undefined,
      onHeld: (entry) => held.push(entry.questionId),
    });
    const sent = () => calls.map((c) => (c.body as { answers: { questionId: string }[] }).answers.map((a) => a.questionId));
    return { queue, sync, sent, held };
  }

  test.each([
    { name: "one answer refused is held with the host's words", queued: ["a"], replies: [refused], sent: [["a"]], held: { a: SESSION_FULL }, left: [] },
    { name: "a plain-text refusal holds it with the page's own words", queued: ["a"], replies: [plainRefused], sent: [["a"]], held: { a: TOO_LONG_FALLBACK }, left: [] },
    {
      name: "several go once each alone, and only those refused are held",
      queued: ["a", "b", "c"],
      replies: [refused, saved, refused, saved],
      sent: [["a", "b", "c"], ["a"], ["b"], ["c"]],
      held: { b: SESSION_FULL },
      left: [],
    },
    {
      name: "another failure while going alone stops there and keeps the rest",
      queued: ["a", "b", "c"],
      replies: [refused, refused, busy],
      sent: [["a", "b", "c"], ["a"], ["b"]],
      held: { a: SESSION_FULL },
      left: ["b", "c"],
      fails: "busy",
    },
  ])("$name", async ({ queued, replies, sent: want, held, left, fails }) => {
    const { queue, sync, sent, held: told } = overHttp(...replies);
    queued.forEach((id, i) => queue.put(id, `answer ${id}`, 100 + i));
    const flushed = sync.flush();
    if (fails) await expect(flushed).rejects.toThrow(fails);
    else await flushed;
    expect(sent()).toEqual(want);
    expect(Object.fromEntries(queue.held().map((e) => [e.questionId, e.held]))).toEqual(held);
    expect(told).toEqual(Object.keys(held));
    expect(queue.pending().map((e) => e.questionId)).toEqual(left);
  });

  test("a held answer is not sent again until it changes; changed, it goes once more", async () => {
    const { queue, sync, sent } = overHttp(refused, saved, saved, refused);
    sync.change("objective", "a", "1");
    await vi.advanceTimersByTimeAsync(0);
    expect(queue.heldReason("a")).toBe(SESSION_FULL);
    sync.change("objective", "b", "2");
    await sync.flush(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sent()).toEqual([["a"], ["b"], []]);

    sync.change("objective", "a", "3");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sent()).toEqual([["a"], ["b"], [], ["a"]]);
    expect(queue.held()).toMatchObject([{ questionId: "a", answer: "3", held: SESSION_FULL }]);
  });

  test("an answer over 64 KiB is held before sending and never rides with the others", async () => {
    const { queue, sync, sent } = overHttp(saved);
    sync.change("theory", "essay", "x".repeat(70_000));
    sync.change("objective", "q2", "1");
    await vi.advanceTimersByTimeAsync(5000);
    expect(sent()).toEqual([["q2"]]);
    expect(queue.heldReason("essay")).toBe(ANSWER_TOO_LONG);

    sync.change("theory", "essay", "short now");
    await vi.advanceTimersByTimeAsync(5000);
    expect(sent()).toEqual([["q2"], ["essay"]]);
    expect(queue.held()).toEqual([]);
  });
});
