import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { AnswerQueue } from "../src/answerQueue";
import { AnswerSync, roundedSecs } from "../src/answerSync";
import { ApiError } from "../src/api";
import { Countdown } from "../src/countdown";
import { MemoryStorage } from "../src/storage";
import type { AutosaveReply } from "../src/types";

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
