import { describe, expect, test } from "vitest";
import {
  answersByQuestion,
  assetUrl,
  categorizeParts,
  choiceOptions,
  moveItem,
  parsePin,
  parsePlacement,
  parsePuzzle,
  pinAnswer,
  placementAnswer,
  puzzleStart,
  resumeIndex,
  seededShuffle,
  sliderAnswer,
  sliderRange,
} from "../src/answers";
import { splitMath } from "../../ui-shared/src/math";
import type { Question } from "../src/types";

const q = (id: string, over: Partial<Question> = {}): Question => ({
  id,
  questionId: `qq-${id}`,
  question: "",
  type: "objective",
  options: [],
  ...over,
});
const labels = (...l: string[]) => l.map((label) => ({ label }));

describe("choices", () => {
  test("a true/false question without options offers True then False", () => {
    expect(choiceOptions(q("a", { type: "true_or_false" })).map((o) => o.label)).toEqual(["True", "False"]);
    expect(choiceOptions(q("a", { type: "true_or_false", options: labels("Yes", "No") }))).toEqual(labels("Yes", "No"));
  });
});

describe("slider", () => {
  test.each([
    [[], { min: 0, max: 100, step: 1 }],
    [["10", "20", "0.5"], { min: 10, max: 20, step: 0.5 }],
    [["low", "", "x"], { min: 0, max: 100, step: 1 }],
    [["5", "-5", "0"], { min: -5, max: 5, step: 1 }],
  ])("options %j give %j", (texts, range) => {
    expect(sliderRange(labels(...texts))).toEqual(range);
  });

  test.each([
    [42, { min: 0, max: 100, step: 1 }, "42"],
    [2.5, { min: 0, max: 10, step: 0.5 }, "2.5"],
    [0.30000000000000004, { min: 0, max: 1, step: 0.1 }, "0.3"],
    [7.3, { min: 0, max: 10, step: 2 }, "8"],
    [150, { min: 0, max: 100, step: 1 }, "100"],
  ])("%d on %j is stored as %s", (raw, range, text) => {
    expect(sliderAnswer(raw, range)).toBe(text);
  });
});

describe("pin on image", () => {
  test.each([
    [{ x: 0.123456, y: 0.5 }, '{"x":0.1235,"y":0.5}'],
    [{ x: -0.2, y: 1.7 }, '{"x":0,"y":1}'],
  ])("%j is stored as %s", (point, text) => {
    expect(pinAnswer(point)).toBe(text);
  });

  test.each([
    ['{"x":0.25,"y":0.75}', { x: 0.25, y: 0.75 }],
    ['{"x":"1","y":0}', null],
    ["", null],
  ])("%j reads back as %j", (text, point) => {
    expect(parsePin(text)).toEqual(point);
  });
});

describe("categorize and match", () => {
  test("categories are distinct in first-seen order and items are the second parts", () => {
    const parts = categorizeParts(labels("Mammal::Dog", "Bird::Owl", "Mammal::Bat", "Fish :: Cod"));
    expect(parts.categories).toEqual(["Mammal", "Bird", "Fish"]);
    expect(parts.items).toEqual([
      { index: 0, label: "Dog" },
      { index: 1, label: "Owl" },
      { index: 2, label: "Bat" },
      { index: 3, label: "Cod" },
    ]);
  });

  test.each([
    [new Map([[2, "Bird"], [0, "Mammal"]]), '{"0":"Mammal","2":"Bird"}'],
    [new Map([[1, ""]]), ""],
    [new Map<number, string>(), ""],
  ])("placement %j is stored as %j", (placement, text) => {
    expect(placementAnswer(placement)).toBe(text);
  });

  test("a stored placement reads back, skipping what is not an index to a text", () => {
    expect([...parsePlacement('{"0":"Mammal","x":"Bird","3":4}')]).toEqual([[0, "Mammal"]]);
    expect(parsePlacement("[1]").size).toBe(0);
  });
});

describe("puzzle", () => {
  test.each([
    ["[2,0,1]", 3, [2, 0, 1]],
    ["[0,0,1]", 3, null],
    ["[0,1]", 3, null],
    ["[0,1,3]", 3, null],
    ["oops", 3, null],
  ])("%s with %i pieces reads as %j", (text, count, order) => {
    expect(parsePuzzle(text, count)).toEqual(order);
  });

  test("pieces start shuffled, the same way every time, never in the right order", () => {
    for (const seed of ["a", "b", "q-17", "zz"]) {
      const order = puzzleStart(3, seed);
      expect([...order].sort()).toEqual([0, 1, 2]);
      expect(order).not.toEqual([0, 1, 2]);
      expect(puzzleStart(3, seed)).toEqual(order);
    }
    expect(puzzleStart(1, "a")).toEqual([0]);
    expect(seededShuffle(["x", "y", "z", "w"], "m")).toEqual(seededShuffle(["x", "y", "z", "w"], "m"));
  });

  test.each([
    [0, 2, ["b", "c", "a"]],
    [2, 0, ["c", "a", "b"]],
    [0, 3, ["a", "b", "c"]],
  ])("moving %i to %i", (from, to, result) => {
    expect(moveItem(["a", "b", "c"], from, to)).toEqual(result);
  });
});

describe("resuming", () => {
  const questions = [q("a"), q("b"), q("c")];
  test.each([
    [{}, 0],
    [{ a: "1" }, 1],
    [{ a: "1", b: "" }, 1],
    [{ a: "1", c: "2" }, 1],
    [{ a: "1", b: "x", c: "2" }, 2],
  ])("answers %j open question %i", (answers, index) => {
    expect(resumeIndex(questions, new Map(Object.entries(answers)))).toBe(index);
  });

  test("saved answers match a question by either id", () => {
    const map = answersByQuestion(questions, [
      { questionId: "a", answer: "0" },
      { questionId: "qq-b", answer: "1" },
      { questionId: "other", answer: "2" },
    ]);
    expect([...map]).toEqual([
      ["a", "0"],
      ["b", "1"],
    ]);
  });
});

describe("pictures", () => {
  test.each([
    ["/cbt-assets/x.png", "/cbt-assets/x.png"],
    ["https://cdn.example/x.png", "https://cdn.example/x.png"],
    ["data:image/png;base64,AAA", "data:image/png;base64,AAA"],
    ["maps/west africa.png", "/cbt-assets/maps/west%20africa.png"],
    ["a#b?.png", "/cbt-assets/a%23b%3F.png"],
  ])("%s → %s", (given, url) => {
    expect(assetUrl(given)).toBe(url);
  });
});

describe("maths in text", () => {
  test.each([
    ["no maths", [{ kind: "text", text: "no maths" }]],
    [
      "Solve $x^2=4$ now",
      [
        { kind: "text", text: "Solve " },
        { kind: "math", tex: "x^2=4", display: false },
        { kind: "text", text: " now" },
      ],
    ],
    ["$$\\frac{1}{2}$$", [{ kind: "math", tex: "\\frac{1}{2}", display: true }]],
    ["costs \\$5 and $6", [{ kind: "text", text: "costs $5 and $6" }]],
    ["$ $", [{ kind: "text", text: "$ $" }]],
  ])("%j", (source, segments) => {
    expect(splitMath(source)).toEqual(segments);
  });
});
