// What each kind of question stores as its answer text, and how a stored text reads back.

import type { Option, Question, SavedAnswer } from "./types";

export const TRUE_FALSE_DEFAULT: Option[] = [{ label: "True" }, { label: "False" }];

/** The options a student chooses from; a true/false question may come without any. */
export function choiceOptions(question: Question): Option[] {
  if (question.type === "true_or_false" && question.options.length === 0) return TRUE_FALSE_DEFAULT;
  return question.options;
}

export function choiceAnswer(index: number): string {
  return String(index);
}

export function parseChoice(answer: string, count: number): number | null {
  if (!/^\d+$/.test(answer)) return null;
  const index = Number(answer);
  return index < count ? index : null;
}

// ---- slider

export interface SliderRange {
  min: number;
  max: number;
  step: number;
}

function numberFrom(option: Option | undefined): number | null {
  if (!option) return null;
  const text = option.label.trim();
  if (text === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

export function sliderRange(options: Option[]): SliderRange {
  let min = numberFrom(options[0]) ?? 0;
  let max = numberFrom(options[1]) ?? 100;
  let step = numberFrom(options[2]) ?? 1;
  if (max < min) [min, max] = [max, min];
  if (!(step > 0)) step = 1;
  return { min, max, step };
}

function decimalsOf(value: number): number {
  const text = String(value);
  if (text.includes("e-")) return Number(text.split("e-")[1]);
  const dot = text.indexOf(".");
  return dot === -1 ? 0 : text.length - dot - 1;
}

/** Snaps a raw value to the range's steps and writes it without float noise ("2.5", "42"). */
export function sliderAnswer(raw: number, range: SliderRange): string {
  const clamped = Math.min(range.max, Math.max(range.min, raw));
  const steps = Math.round((clamped - range.min) / range.step);
  const snapped = Math.min(range.max, range.min + steps * range.step);
  const decimals = Math.max(decimalsOf(range.min), decimalsOf(range.step));
  return String(Number(snapped.toFixed(Math.min(decimals, 20))));
}

export function parseSlider(answer: string): number | null {
  if (answer.trim() === "") return null;
  const value = Number(answer);
  return Number.isFinite(value) ? value : null;
}

// ---- pin on image

export interface Point {
  x: number;
  y: number;
}

function fraction(value: number): number {
  const clamped = Math.min(1, Math.max(0, value));
  return Math.round(clamped * 10000) / 10000;
}

export function pinAnswer(point: Point): string {
  return JSON.stringify({ x: fraction(point.x), y: fraction(point.y) });
}

export function parsePin(answer: string): Point | null {
  try {
    const value = JSON.parse(answer) as unknown;
    if (value && typeof value === "object") {
      const { x, y } = value as Record<string, unknown>;
      if (typeof x === "number" && typeof y === "number") return { x: fraction(x), y: fraction(y) };
    }
  } catch {
    // Not a pin.
  }
  return null;
}

// ---- "A::B" pairs (categorize, match)

export interface Pair {
  index: number;
  left: string;
  right: string;
}

export function splitPairs(options: Option[]): Pair[] {
  return options.map((option, index) => {
    const at = option.label.indexOf("::");
    if (at === -1) return { index, left: option.label.trim(), right: "" };
    return { index, left: option.label.slice(0, at).trim(), right: option.label.slice(at + 2).trim() };
  });
}

export interface Categorize {
  categories: string[];
  items: { index: number; label: string }[];
}

export function categorizeParts(options: Option[]): Categorize {
  const categories: string[] = [];
  const items: { index: number; label: string }[] = [];
  for (const pair of splitPairs(options)) {
    if (pair.left !== "" && !categories.includes(pair.left)) categories.push(pair.left);
    items.push({ index: pair.index, label: pair.right || pair.left });
  }
  return { categories, items };
}

/**
 * An object from option index to the chosen text, only for placed items. Nothing placed is
 * the empty answer, so a cleared question counts as unanswered.
 */
export function placementAnswer(placement: ReadonlyMap<number, string>): string {
  const entries = [...placement.entries()].filter(([, v]) => v !== "").sort(([a], [b]) => a - b);
  if (entries.length === 0) return "";
  const object: Record<string, string> = {};
  for (const [index, value] of entries) object[String(index)] = value;
  return JSON.stringify(object);
}

export function parsePlacement(answer: string): Map<number, string> {
  const placement = new Map<number, string>();
  try {
    const value = JSON.parse(answer) as unknown;
    if (value && typeof value === "object" && !Array.isArray(value)) {
      for (const [key, v] of Object.entries(value as Record<string, unknown>)) {
        if (/^\d+$/.test(key) && typeof v === "string") placement.set(Number(key), v);
      }
    }
  } catch {
    // Nothing placed.
  }
  return placement;
}

// ---- puzzle

export function puzzleAnswer(order: readonly number[]): string {
  return JSON.stringify(order);
}

/** A stored order if it is a permutation of the pieces, else null. */
export function parsePuzzle(answer: string, count: number): number[] | null {
  try {
    const value = JSON.parse(answer) as unknown;
    if (!Array.isArray(value) || value.length !== count) return null;
    const seen = new Set<number>();
    for (const v of value) {
      if (!Number.isInteger(v) || v < 0 || v >= count || seen.has(v)) return null;
      seen.add(v);
    }
    return value as number[];
  } catch {
    return null;
  }
}

/** Moves the item at from to position to. */
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const copy = [...list];
  if (from < 0 || from >= copy.length || to < 0 || to >= copy.length) return copy;
  const [item] = copy.splice(from, 1);
  copy.splice(to, 0, item as T);
  return copy;
}

// ---- shuffling that stays put across re-renders and reloads

function seedOf(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

export function seededShuffle<T>(list: readonly T[], seed: string): T[] {
  const copy = [...list];
  let state = seedOf(seed) || 1;
  for (let i = copy.length - 1; i > 0; i -= 1) {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    const j = (state >>> 0) % (i + 1);
    [copy[i], copy[j]] = [copy[j] as T, copy[i] as T];
  }
  return copy;
}

/** The pieces' starting order: shuffled, and never already the right one when it can differ. */
export function puzzleStart(count: number, seed: string): number[] {
  const order = seededShuffle(
    Array.from({ length: count }, (_, i) => i),
    seed,
  );
  if (count > 1 && order.every((v, i) => v === i)) order.push(order.shift() as number);
  return order;
}

// ---- resuming

/** Saved answers by question; the host keys them by either of a question's ids. */
export function answersByQuestion(questions: Question[], saved: SavedAnswer[]): Map<string, string> {
  const result = new Map<string, string>();
  for (const question of questions) {
    const found = saved.find((a) => a.questionId === question.id) ?? saved.find((a) => a.questionId === question.questionId);
    if (found) result.set(question.id, found.answer);
  }
  return result;
}

export function isAnswered(answer: string | undefined): boolean {
  return answer !== undefined && answer !== "";
}

/** First question without an answer; the last one when all are answered. */
export function resumeIndex(questions: Question[], answers: ReadonlyMap<string, string>): number {
  if (questions.length === 0) return 0;
  const open = questions.findIndex((q) => !isAnswered(answers.get(q.id)));
  return open === -1 ? questions.length - 1 : open;
}

// ---- pictures

const AS_GIVEN = /^(\/|https?:|data:)/i;

export function assetUrl(path: string): string {
  if (AS_GIVEN.test(path)) return path;
  return "/cbt-assets/" + path.split("/").map(encodeURIComponent).join("/");
}
