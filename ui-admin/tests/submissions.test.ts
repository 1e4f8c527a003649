import { describe, expect, it } from "vitest";
import {
  type SubmissionRow,
  chosenIndex,
  csvFileName,
  optionLetter,
  resetMinutes,
  submissionsCsv,
} from "../src/logic/submissions";

const MINUTES =
  "Please enter the number of minutes (at least 1), or leave it blank to keep their time left.";

describe("resetMinutes", () => {
  it.each([
    ["", 60, { ok: true, minutes: null }],
    ["   ", null, { ok: true, minutes: null }],
    ["15", 60, { ok: true, minutes: 15 }],
    [" 60 ", 60, { ok: true, minutes: 60 }],
    ["1.5", undefined, { ok: true, minutes: 1.5 }],
    ["500", null, { ok: true, minutes: 500 }],
    ["500", 0, { ok: true, minutes: 500 }],
    ["0", 60, { ok: false, message: MINUTES }],
    ["-5", 60, { ok: false, message: MINUTES }],
    ["abc", 60, { ok: false, message: MINUTES }],
    ["Infinity", null, { ok: false, message: MINUTES }],
    ["61", 60, { ok: false, message: "The time can't be more than this test's 60 minutes." }],
  ])("%j with duration %j", (input, duration, expected) => {
    expect(resetMinutes(input, duration)).toEqual(expected);
  });
});

it.each([
  ["Maths 101", "Maths_101-results.csv"],
  ["a/b\\c: d!!e", "a_b_c_d_e-results.csv"],
  ["Élan-2024_final", "_lan-2024_final-results.csv"],
  ["", "-results.csv"],
])("csvFileName(%j)", (name, file) => {
  expect(csvFileName(name)).toBe(file);
});

describe("submissionsCsv", () => {
  const row = (fields: Partial<SubmissionRow>): SubmissionRow => ({
    sessionId: null,
    studentId: "st",
    firstName: "Ada",
    lastName: "Obi",
    username: "ada",
    isPublic: false,
    status: "not_started",
    warningCount: 0,
    syncState: "local",
    ...fields,
  });

  it("writes the header and one quoted line per row, absent values empty", () => {
    const csv = submissionsCsv([
      row({}),
      row({
        firstName: 'Chi "CJ"',
        className: "JSS 1",
        status: "submitted",
        totalScore: 12.5,
        timeStarted: "2024-05-01T09:00:00Z",
        lastSavedAt: "2024-05-01T09:30:00Z",
        warningCount: 2,
      }),
    ]);
    expect(csv.split("\n")).toEqual([
      '"First name","Last name","Username","Class","Status","Score","Started","Last saved","Warnings"',
      '"Ada","Obi","ada","","not_started","","","","0"',
      '"Chi ""CJ""","Obi","ada","JSS 1","submitted","12.5","2024-05-01T09:00:00Z","2024-05-01T09:30:00Z","2"',
    ]);
  });

  it("makes formula-like text inert but leaves numbers alone", () => {
    const csv = submissionsCsv([
      row({ firstName: "=HYPERLINK(\"x\")", lastName: "+1+1", username: "@cmd", className: "-2+3", totalScore: -1 }),
      row({ firstName: "-5", lastName: "a=b" }),
    ]);
    const [, first, second] = csv.split("\n");
    expect(first).toBe('"\'=HYPERLINK(""x"")","\'+1+1","\'@cmd","\'-2+3","not_started","-1","","","0"');
    expect(second).toBe('"-5","a=b","ada","","not_started","","","","0"');
  });

  it("is the header alone without rows", () => {
    expect(submissionsCsv([]).split("\n")).toHaveLength(1);
  });
});

it.each([
  [0, "A"],
  [25, "Z"],
  [26, "AA"],
  [27, "AB"],
  [701, "ZZ"],
  [702, "AAA"],
  [-1, ""],
])("optionLetter(%d)", (index, letter) => {
  expect(optionLetter(index)).toBe(letter);
});

it.each([
  ["0", 0],
  ["3", 3],
  [" 2 ", 2],
  ["", null],
  ["-1", null],
  ["1.0", null],
  ["B", null],
  ["[1]", null],
  [null, null],
])("chosenIndex(%j)", (answer, index) => {
  expect(chosenIndex(answer)).toBe(index);
});
