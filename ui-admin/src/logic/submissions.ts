// A stored exam's submissions table: reset minutes, the CSV copy and the correction view's answers.

export type SessionStatus = "not_started" | "in_progress" | "submitted" | "auto_submitted" | "abandoned";
export type SyncState = "local" | "queued" | "synced" | "conflict";

// One row of exam_submissions: every student of the exam, with or without a session.
export interface SubmissionRow {
  sessionId: string | null;
  studentId: string;
  firstName: string;
  lastName: string;
  username: string;
  className?: string;
  isPublic: boolean;
  status: SessionStatus | string;
  totalScore?: number;
  timeStarted?: string;
  lastSavedAt?: string;
  warningCount: number;
  syncState: SyncState | string;
}

export const MINUTES_TEXT =
  "Please enter the number of minutes (at least 1), or leave it blank to keep their time left.";

export function resetMinutes(
  input: string,
  duration: number | null | undefined,
): { ok: true; minutes: number | null } | { ok: false; message: string } {
  const text = input.trim();
  if (text === "") return { ok: true, minutes: null };
  const minutes = Number(text);
  if (!Number.isFinite(minutes) || minutes < 1) return { ok: false, message: MINUTES_TEXT };
  if (typeof duration === "number" && Number.isFinite(duration) && duration > 0 && minutes > duration) {
    return { ok: false, message: "The time can't be more than this test's " + duration + " minutes." };
  }
  return { ok: true, minutes };
}

export function csvFileName(examName: string): string {
  return examName.replace(/[^A-Za-z0-9_-]+/g, "_") + "-results.csv";
}

const CSV_HEADER = ["First name", "Last name", "Username", "Class", "Status", "Score", "Started", "Last saved", "Warnings"];

const PLAIN_NUMBER = /^-?\d+(\.\d+)?$/;

// A spreadsheet runs a cell that starts with one of these as a formula; names come from
// students, so such a cell is written as text.
function inert(text: string): string {
  if (/^[=+\-@]/.test(text) && !PLAIN_NUMBER.test(text)) return "'" + text;
  return text;
}

function cell(value: string | number | null | undefined): string {
  let text: string;
  if (value == null) text = "";
  else if (typeof value === "number") text = Number.isFinite(value) ? String(value) : "";
  else text = inert(value);
  return '"' + text.replace(/"/g, '""') + '"';
}

// Header first, one line per row, no line feed after the last.
export function submissionsCsv(rows: SubmissionRow[]): string {
  const lines = [CSV_HEADER.map(cell).join(",")];
  for (const r of rows) {
    lines.push(
      [
        r.firstName,
        r.lastName,
        r.username,
        r.className,
        r.status,
        r.totalScore,
        r.timeStarted,
        r.lastSavedAt,
        r.warningCount,
      ]
        .map(cell)
        .join(","),
    );
  }
  return lines.join("\n");
}

// A, B, … Z, then AA, AB, … as spreadsheet columns go.
export function optionLetter(index: number): string {
  if (!Number.isSafeInteger(index) || index < 0) return "";
  let n = index + 1;
  let letters = "";
  while (n > 0) {
    const rem = (n - 1) % 26;
    letters = String.fromCharCode(65 + rem) + letters;
    n = Math.floor((n - 1) / 26);
  }
  return letters;
}

export const CHOICE_TYPES = ["objective", "true_or_false", "poll"];

export function isChoiceType(type: string): boolean {
  return CHOICE_TYPES.includes(type);
}

export function chosenIndex(studentAnswer: string | null): number | null {
  if (studentAnswer == null) return null;
  const text = studentAnswer.trim();
  if (!/^[0-9]+$/.test(text)) return null;
  const index = Number(text);
  return Number.isSafeInteger(index) ? index : null;
}
