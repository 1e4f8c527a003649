import { describe, expect, test } from "vitest";
import { ANSWER_TOO_LONG, AnswerQueue } from "../src/answerQueue";
import { MemoryStorage } from "../src/storage";

const KEY = "answer-queue-storage";

describe("answer queue", () => {
  test("keeps one entry per question, the latest, oldest change first", () => {
    const q = new AnswerQueue(new MemoryStorage(), "s1");
    q.put("a", "1", 100);
    q.put("b", "x", 200);
    q.put("a", "2", 300);
    expect(q.pending()).toEqual([
      { questionId: "b", answer: "x", changedAt: 200 },
      { questionId: "a", answer: "2", changedAt: 300 },
    ]);
  });

  test("survives a reload of the same session and is dropped for another", () => {
    const storage = new MemoryStorage();
    new AnswerQueue(storage, "s1").put("a", "1", 100);
    expect(JSON.parse(storage.getItem(KEY)!)).toMatchObject({ sessionId: "s1" });
    expect(new AnswerQueue(storage, "s1").pending()).toEqual([{ questionId: "a", answer: "1", changedAt: 100 }]);
    expect(new AnswerQueue(storage, "s2").isEmpty()).toBe(true);
  });

  test.each(["not json", "[]", '{"sessionId":"s1","entries":[{"questionId":1}]}'])(
    "unreadable storage %j starts empty",
    (raw) => {
      const storage = new MemoryStorage();
      storage.setItem(KEY, raw);
      expect(new AnswerQueue(storage, "s1").isEmpty()).toBe(true);
    },
  );

  test("acknowledging keeps entries changed while the request was out", () => {
    const storage = new MemoryStorage();
    const q = new AnswerQueue(storage, "s1");
    q.put("a", "1", 100);
    q.put("b", "2", 110);
    const sent = q.pending();
    q.put("b", "3", 120);
    q.acknowledge(sent);
    expect(q.pending()).toEqual([{ questionId: "b", answer: "3", changedAt: 120 }]);
    q.acknowledge(q.pending());
    expect(storage.getItem(KEY)).toBeNull();
  });

  test("rebinding to another session keeps the entries and stores them under it", () => {
    const storage = new MemoryStorage();
    const q = new AnswerQueue(storage, "s1");
    q.put("a", "1", 100);
    q.rebind("s2");
    q.put("b", "2", 110);
    expect(new AnswerQueue(storage, "s2").pending().map((e) => e.questionId)).toEqual(["a", "b"]);
    expect(new AnswerQueue(storage, "s1").isEmpty()).toBe(true);
  });

  describe("answers the host will not take", () => {
    // The host counts the question id and the answer as the JSON strings it stores, in UTF-8
    // bytes, 65536 at most; "q1" is 4 with its quotes, so an answer's text may take 65530.
    test.each([
      ["ASCII at the limit", "a".repeat(65530), false],
      ["ASCII one byte over", "a".repeat(65531), true],
      ["2-byte characters at the limit", "é".repeat(32765), false],
      ["2-byte characters one byte over", "é".repeat(32765) + "a", true],
      ["3-byte characters under the limit", "€".repeat(21843), false],
      ["3-byte characters over", "€".repeat(21844), true],
      ["4-byte characters over", "😀".repeat(16382) + "aaa", true],
      ["line breaks count as their escapes", "\n".repeat(32765), false],
      ["line breaks one byte over", "\n".repeat(32765) + "a", true],
      ["control characters count as their escapes", "\u0001".repeat(10921), false],
      ["control characters over", "\u0001".repeat(10922), true],
    ])("%s: held at once %s", (_, answer, held) => {
      const q = new AnswerQueue(new MemoryStorage(), "s1");
      q.put("q1", answer, 100);
      expect(q.heldReason("q1")).toBe(held ? ANSWER_TOO_LONG : null);
      expect(q.pending()).toHaveLength(held ? 0 : 1);
    });

    test("a held answer is not sent but stays kept, across a reload, until it changes", () => {
      const storage = new MemoryStorage();
      const q = new AnswerQueue(storage, "s1");
      q.put("a", "1", 100);
      q.put("b", "2", 110);
      expect(q.hold(q.pending()[0]!, "refused")).toBe(true);
      expect(q.pending().map((e) => e.questionId)).toEqual(["b"]);
      q.acknowledge(q.pending());
      expect(q.isEmpty()).toBe(true);

      const reloaded = new AnswerQueue(storage, "s1");
      expect(reloaded.held()).toEqual([{ questionId: "a", answer: "1", changedAt: 100, held: "refused" }]);
      expect(reloaded.isEmpty()).toBe(true);
      reloaded.put("a", "1!", 200);
      expect(reloaded.heldReason("a")).toBeNull();
      expect(reloaded.pending()).toEqual([{ questionId: "a", answer: "1!", changedAt: 200 }]);
    });

    test("a refusal of a version that changed meanwhile holds nothing", () => {
      const q = new AnswerQueue(new MemoryStorage(), "s1");
      q.put("a", "1", 100);
      const sent = q.pending()[0]!;
      q.put("a", "2", 120);
      expect(q.hold(sent, "refused")).toBe(false);
      expect(q.pending()).toHaveLength(1);
    });

    test("an answer too long, kept by an earlier page without a hold, comes back held", () => {
      const storage = new MemoryStorage();
      const entries = [{ questionId: "a", answer: "x".repeat(70000), changedAt: 100 }];
      storage.setItem(KEY, JSON.stringify({ sessionId: "s1", entries }));
      expect(new AnswerQueue(storage, "s1").held()).toEqual([{ ...entries[0], held: ANSWER_TOO_LONG }]);
    });
  });
});
