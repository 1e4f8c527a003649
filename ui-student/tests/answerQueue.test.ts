import { describe, expect, test } from "vitest";
import { AnswerQueue } from "../src/answerQueue";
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
});
