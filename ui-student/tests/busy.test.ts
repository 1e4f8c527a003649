import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Api } from "../src/api";
import { Backoff, BUSY_RETRY } from "../src/backoff";
import { isBusyOrDropped, retryWhileBusy, type BusyRetryOptions } from "../src/busy";
import { fakeFetch, type Reply } from "./fakes";

const BUSY_TEXT = "The exam host is busy. Try again in a moment.";
const busy: Reply = { status: 503, body: { error: BUSY_TEXT } };
const exam = { status: 200, body: { id: "e1", name: "Physics" } };

describe("waits after a busy reply", () => {
  // Floors 1000, 1500, 2250, then 3000 for good; each wait lies in [floor, 3 × floor).
  const floors = [1000, 1500, 2250, 3000, 3000, 3000];

  test.each([
    ["lowest draw", 0, floors],
    ["highest draw", 0.999999, floors.map((f) => 3 * f - 1)],
  ])("%s", (_, draw, waits) => {
    const b = new Backoff({ ...BUSY_RETRY, random: () => draw });
    expect(floors.map(() => b.next())).toEqual(waits);
  });

  test("random draws stay within their bounds and are spread out", () => {
    const firsts = Array.from({ length: 200 }, () => new Backoff(BUSY_RETRY).next());
    for (const wait of firsts) {
      expect(wait).toBeGreaterThanOrEqual(1000);
      expect(wait).toBeLessThan(3000);
    }
    // A hall drawing its first waits together does not come back in the same second.
    expect(new Set(firsts.map((w) => Math.floor(w / 500))).size).toBeGreaterThanOrEqual(3);
  });
});

describe("trying again while the host is busy", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function run(replies: Reply[], draw = 0.5, retryOn?: BusyRetryOptions["retryOn"]) {
    const { fetch, calls } = fakeFetch(...replies);
    const api = new Api({ fetch });
    const leave = new AbortController();
    const shown: string[] = [];
    const outcome = retryWhileBusy(() => api.start("e1", "2468"), {
      signal: leave.signal,
      onBusy: (message) => shown.push(message),
      retryOn,
      backoff: new Backoff({ ...BUSY_RETRY, random: () => draw }),
    });
    // Settled outcomes are read later; keep an early rejection from counting as unhandled.
    outcome.catch(() => undefined);
    return { calls, shown, outcome, leave };
  }

  test("a 503 shows the host's text and is tried again after the drawn wait, with the same PIN", async () => {
    const { calls, shown, outcome } = run([busy, busy, exam]);
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([BUSY_TEXT]);
    expect(calls).toHaveLength(1);
    // Draw 0.5: the first wait is 2000 ms, the second 3000 ms.
    await vi.advanceTimersByTimeAsync(1999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(3000);
    await expect(outcome).resolves.toEqual(exam.body);
    expect(shown).toEqual([BUSY_TEXT, BUSY_TEXT]);
    expect(calls.map((c) => c.body)).toEqual([{ pin: "2468" }, { pin: "2468" }, { pin: "2468" }]);
  });

  test.each<[string, Reply, RegExp]>([
    ["403", { status: 403, body: { error: "Incorrect exam PIN" } }, /Incorrect exam PIN/],
    ["500", { status: 500, body: { error: "writer task is gone" } }, /writer task is gone/],
    ["502", { status: 502, body: "" }, /502/],
    ["no reply", new TypeError("Failed to fetch"), /Network problem/],
  ])("%s is not tried again", async (_, reply, text) => {
    const { calls, shown, outcome } = run([reply, exam]);
    await vi.advanceTimersByTimeAsync(60_000);
    await expect(outcome).rejects.toThrow(text);
    expect(calls).toHaveLength(1);
    expect(shown).toEqual([]);
  });

  test("a caller's rule widens what is tried again, with the same waits and the failure's text", async () => {
    const { calls, shown, outcome } = run([new TypeError("Failed to fetch"), busy, exam], 0, isBusyOrDropped);
    await vi.advanceTimersByTimeAsync(999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1 + 1500);
    await expect(outcome).resolves.toEqual(exam.body);
    expect(calls).toHaveLength(3);
    expect(shown).toEqual(["Network problem: could not reach the exam host (Failed to fetch)", BUSY_TEXT]);
  });

  test("leaving the screen during a wait stops the tries", async () => {
    const { calls, outcome, leave } = run([busy]);
    await vi.advanceTimersByTimeAsync(1000);
    leave.abort();
    await expect(outcome).rejects.toMatchObject({ name: "AbortError" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(1);
  });

  test("a reply that comes after the student left is not used", async () => {
    let answer!: (r: Response) => void;
    const leave = new AbortController();
    const outcome = retryWhileBusy(() => new Promise<Response>((resolve) => (answer = resolve)), {
      signal: leave.signal,
      onBusy: () => undefined,
    });
    leave.abort();
    answer(new Response("{}"));
    await expect(outcome).rejects.toMatchObject({ name: "AbortError" });
  });
});
