import { describe, expect, test } from "vitest";
import { chromeGrew, WarningCounter, warningLimit } from "../src/warnings";

describe("warning limit", () => {
  test.each([
    [undefined, 3],
    [0, 3],
    [-1, 3],
    [1, 1],
    [5, 5],
  ])("maxWarningCount %j gives %i", (max, limit) => {
    expect(warningLimit(max)).toBe(limit);
  });
});

describe("warning counter", () => {
  const start = 10_000;

  test("nothing counts in the first 1500 ms", () => {
    const c = new WarningCounter(start, 3);
    expect(c.register(start + 1499)).toBe("ignored");
    expect(c.register(start + 1500)).toBe("counted");
    expect(c.count).toBe(1);
  });

  test("at most one warning counts per 5000 ms", () => {
    const c = new WarningCounter(start, 5);
    const t = start + 2000;
    expect(c.register(t)).toBe("counted");
    expect(c.register(t + 4999)).toBe("ignored");
    expect(c.register(t + 5000)).toBe("counted");
    expect(c.count).toBe(2);
  });

  test("the warning that reaches the limit says so, and later ones are ignored", () => {
    const c = new WarningCounter(start, 3);
    const outcomes = [0, 1, 2, 3].map((i) => c.register(start + 2000 + i * 5000));
    expect(outcomes).toEqual(["counted", "counted", "limit", "ignored"]);
    expect(c.count).toBe(3);
  });
});

describe("window chrome growth", () => {
  const base = { outerWidth: 1280, innerWidth: 1280, outerHeight: 800, innerHeight: 720 };
  test.each([
    [{ ...base }, false],
    [{ ...base, innerWidth: 1180 }, false],
    [{ ...base, innerWidth: 1179 }, true],
    [{ ...base, innerHeight: 619 }, true],
    [{ ...base, outerWidth: 1000, innerWidth: 1000 }, false],
  ])("%j → %s", (now, grew) => {
    expect(chromeGrew(base, now)).toBe(grew);
  });
});
