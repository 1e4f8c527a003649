import { describe, expect, it } from "vitest";
import {
  deletedText,
  formatSize,
  onboardingPinProblem,
  pinDigits,
  resetPinProblem,
  syncSummary,
} from "../src/logic/format";

it.each([
  [0, "0 B"],
  [1023, "1023 B"],
  [1024, "1.0 KB"],
  [1536, "1.5 KB"],
  [1048575, "1024.0 KB"],
  [1048576, "1.0 MB"],
  [5.25 * 1048576, "5.3 MB"],
])("formatSize(%d)", (bytes, text) => {
  expect(formatSize(bytes)).toBe(text);
});

it.each([
  [0, "uploaded submission", "Deleted 0 uploaded submissions."],
  [1, "uploaded submission", "Deleted 1 uploaded submission."],
  [1, "backup", "Deleted 1 backup."],
  [24, "backup", "Deleted 24 backups."],
] as const)("deletedText(%d, %s)", (count, noun, text) => {
  expect(deletedText(count, noun)).toBe(text);
});

describe("syncSummary", () => {
  it.each([
    [{ uploaded: 3, conflicts: 0, remaining: 0 }, ["Uploaded 3 submissions", "0 remaining"]],
    [{ uploaded: 1, conflicts: 1, remaining: 4, error: null }, ["Uploaded 1 submission", "1 conflict", "4 remaining"]],
    [
      { uploaded: 0, conflicts: 2, remaining: 2, error: "Token expired" },
      ["Uploaded 0 submissions", "2 conflicts", "2 remaining", "Token expired"],
    ],
  ])("%j", (result, lines) => {
    expect(syncSummary(result)).toEqual(lines);
  });
});

it.each([
  ["12ab34", "1234"],
  ["１２３4", "4"],
  ["1234567890", "12345678"],
  ["", ""],
])("pinDigits(%j)", (typed, pin) => {
  expect(pinDigits(typed)).toBe(pin);
});

it.each([
  ["123", "123", "Choose a PIN of at least 4 digits.", "PIN must be at least 4 digits."],
  ["", "", "Choose a PIN of at least 4 digits.", "PIN must be at least 4 digits."],
  ["1234", "1235", "The two PINs don't match.", "PINs don't match."],
  ["1234", "1234", null, null],
  ["12345678", "12345678", null, null],
])("PIN %j / %j", (pin, confirm, onboarding, reset) => {
  expect(onboardingPinProblem(pin, confirm)).toBe(onboarding);
  expect(resetPinProblem(pin, confirm)).toBe(reset);
});
