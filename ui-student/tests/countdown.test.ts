import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Countdown, formatClock } from "../src/countdown";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function make(initial: number) {
  const shown: number[] = [];
  const expired = vi.fn();
  const countdown = new Countdown(initial, (s) => shown.push(s), expired);
  return { countdown, shown, expired };
}

describe("countdown", () => {
  test("counts down once a second from the rounded start and expires once at 0", () => {
    const { countdown, shown, expired } = make(2.6);
    countdown.start();
    vi.advanceTimersByTime(999);
    expect(shown).toEqual([3]);
    vi.advanceTimersByTime(2001);
    expect(shown).toEqual([3, 2, 1, 0]);
    expect(expired).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5000);
    expect(shown).toEqual([3, 2, 1, 0]);
  });

  test("host corrections replace the count, rounded and not below 0", () => {
    const { countdown, expired } = make(100);
    countdown.start();
    countdown.set(250.4);
    expect(countdown.remaining).toBe(250);
    vi.advanceTimersByTime(1000);
    expect(countdown.remaining).toBe(249);
    countdown.set(-5);
    expect(countdown.remaining).toBe(0);
    expect(expired).toHaveBeenCalledTimes(1);
  });

  test.each([0, -10, Number.NaN])("a start at %d expires at once", (initial) => {
    const { countdown, expired } = make(initial);
    countdown.start();
    expect(expired).toHaveBeenCalledTimes(1);
  });

  test("stop halts the ticks", () => {
    const { countdown, shown } = make(10);
    countdown.start();
    countdown.stop();
    vi.advanceTimersByTime(5000);
    expect(shown).toEqual([10]);
  });

  test.each([
    [0, "0:00"],
    [59, "0:59"],
    [61, "1:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [7384, "2:03:04"],
  ])("%i seconds read %s", (secs, text) => {
    expect(formatClock(secs)).toBe(text);
  });
});
