import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Api, ApiError } from "../src/api";
import { isNetworkFailure, retryDelayMs, withSubmitRetries } from "../src/submission";
import { fakeFetch } from "./fakes";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const submitReply = { status: "submitted", score: 7, totalMark: 10, showCorrections: false };

describe("which failures are tried again", () => {
  test.each([
    ["Network problem: could not reach the exam host (Failed to fetch)", true],
    ["Failed to fetch", true],
    ["NetworkError when attempting to fetch resource.", true],
    ["The request timed out: the exam host did not answer in time", true],
    ["Gateway time-out", true],
    ["Token does not own this session", false],
    ["session not found", false],
    ["500 Internal Server Error", false],
  ])("%j → %s", (message, retried) => {
    expect(isNetworkFailure(new Error(message))).toBe(retried);
  });

  test("waits are 1000 then 2000 ms, never above 5000", () => {
    expect([1, 2, 3, 4].map(retryDelayMs)).toEqual([1000, 2000, 4000, 5000]);
  });
});

describe("submitting through the api", () => {
  test("a network failure is tried again after 1000 ms and 2000 ms, then given up", async () => {
    const { fetch, calls } = fakeFetch(new TypeError("Failed to fetch"));
    const api = new Api({ fetch });
    const outcome = withSubmitRetries(() => api.submit("s1", 0)).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1999);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls).toHaveLength(3);
    expect(await outcome).toBeInstanceOf(ApiError);
  });

  test("a later try that gets through gives the reply", async () => {
    const { fetch, calls } = fakeFetch(new TypeError("Failed to fetch"), { status: 200, body: submitReply });
    const api = new Api({ fetch });
    const outcome = withSubmitRetries(() => api.submit("s1", 1));
    await vi.advanceTimersByTimeAsync(1000);
    await expect(outcome).resolves.toEqual(submitReply);
    expect(calls).toHaveLength(2);
  });

  test.each([
    [401, { error: "Token does not own this session" }],
    [500, { error: "writer task is gone" }],
  ])("a refusal with status %i and a JSON error is not tried again", async (status, body) => {
    const { fetch, calls } = fakeFetch({ status, body });
    const api = new Api({ fetch });
    const outcome = withSubmitRetries(() => api.submit("s1", 0)).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls).toHaveLength(1);
    expect(await outcome).toMatchObject({ message: body.error, status });
  });

  test("a host that does not answer times out and is tried again", async () => {
    const calls: string[] = [];
    const hanging = (url: string, init?: RequestInit) =>
      new Promise<Response>((_, reject) => {
        calls.push(url);
        init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      });
    const api = new Api({ fetch: hanging, timeoutMs: 3000 });
    const outcome = withSubmitRetries(() => api.submit("s1", 0)).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(3000 + 1000);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(3000 + 2000 + 3000);
    expect(calls).toHaveLength(3);
    expect((await outcome) as Error).toHaveProperty("message", expect.stringMatching(/timed out/));
  });
});
