// Per exam: who has started and handed in, with reset, deletion, the marked script and a
// CSV of the table. The requests answer data, the page is built from data, and
// submissionsView holds the chosen exam's rows and decides when to ask and what to show.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { storedExams } from "../exams";
import { busy, confirmBox, message, promptBox } from "../widgets";
import { reasonText, textOr } from "../logic/errors";
import { visibleStoredExams, type StoredExam } from "../logic/catalog";
import { csvFileName, resetMinutes, submissionsCsv, type SubmissionRow } from "../logic/submissions";
import { showCorrection } from "./correction";

// ---- requests

async function submissionRows(examId: string): Promise<SubmissionRow[]> {
  const answer = await invoke("exam_submissions", { examId });
  return Array.isArray(answer) ? (answer as SubmissionRow[]) : [];
}

function resetSession(sessionId: string | null, minutes: number | null): Promise<unknown> {
  return invoke("reset_session", { sessionId, resetDurationMinutes: minutes });
}

function deleteSession(sessionId: string | null): Promise<unknown> {
  return invoke("delete_session", { sessionId });
}

// ---- page

const STATUS_TEXT: Record<string, string> = {
  not_started: "Not started",
  in_progress: "In progress",
  submitted: "Submitted",
  auto_submitted: "Auto-submitted",
  abandoned: "Abandoned",
};

const SYNC_TEXT: Record<string, string> = {
  local: "Not uploaded",
  queued: "Queued",
  synced: "Uploaded",
  conflict: "Conflict",
};

const COLUMNS = ["Name", "Username", "Class", "Status", "Score", "Started", "Last saved", "Warnings", "Upload", ""];

function when(text: string | null | undefined): string {
  if (!text) return "";
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleTimeString();
}

// Saved by the browser control's own download, no command involved.
function saveCsv(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
  const a = el("a", { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

function examOptions(exams: StoredExam[]): HTMLOptionElement[] {
  return [
    el("option", { value: "" }, exams.length ? "Choose an exam" : "No exams downloaded"),
    ...exams.map((e) => el("option", { value: e.id }, e.name)),
  ];
}

interface RowActions {
  view: (b: HTMLButtonElement, row: SubmissionRow) => void;
  reset: (row: SubmissionRow) => void;
  remove: (row: SubmissionRow) => void;
}

function rowElement(r: SubmissionRow, actions: RowActions): HTMLTableRowElement {
  const handedIn = r.status === "submitted" || r.status === "auto_submitted";
  return el(
    "tr",
    { testid: "submission", "data-student-id": r.studentId, "data-session-id": r.sessionId ?? "" },
    el("td", { "data-col": "name" }, `${r.firstName} ${r.lastName}`),
    el("td", { "data-col": "username" }, r.username),
    el("td", { "data-col": "class" }, r.className ?? ""),
    el("td", { "data-col": "status", "data-status": r.status }, STATUS_TEXT[r.status] ?? r.status),
    el("td", { "data-col": "score" }, r.totalScore ?? ""),
    el("td", { "data-col": "started" }, when(r.timeStarted)),
    el("td", { "data-col": "saved" }, when(r.lastSavedAt)),
    el("td", { "data-col": "warnings" }, r.warningCount),
    el("td", { "data-col": "sync", "data-sync": r.syncState }, SYNC_TEXT[r.syncState] ?? r.syncState),
    el(
      "td",
      { class: "actions" },
      handedIn && r.sessionId ? button("View", { testid: "view" }, (b) => actions.view(b, r)) : null,
      r.sessionId ? button("Reset", { testid: "reset" }, () => actions.reset(r)) : null,
      r.sessionId && r.status !== "in_progress"
        ? button("Delete", { testid: "delete", class: "danger" }, () => actions.remove(r))
        : null,
    ),
  );
}

function tableRows(rows: SubmissionRow[], actions: RowActions): HTMLTableRowElement | HTMLTableRowElement[] {
  if (!rows.length) return el("tr", {}, el("td", { colspan: 10, class: "muted" }, "Nobody has this exam yet."));
  return rows.map((r) => rowElement(r, actions));
}

interface PageActions {
  choose: () => void;
  refresh: (b: HTMLButtonElement) => void;
  live: () => void;
  csv: () => void;
}

function submissionsPage(actions: PageActions) {
  const page = {
    select: el("select", { testid: "submissions-exam", "aria-label": "Exam" }),
    live: el("input", { testid: "submissions-live", type: "checkbox" }),
    msg: message("submissions-message"),
    body: el("tbody"),
    detail: el("div"),
  };
  page.select.addEventListener("change", actions.choose);
  page.live.addEventListener("change", actions.live);
  const content = [
    el("h1", {}, "Submissions"),
    el(
      "div",
      { class: "row" },
      page.select,
      button("Refresh", { testid: "submissions-refresh" }, actions.refresh),
      el("label", { class: "check" }, page.live, "Live refresh"),
      button("Save CSV", { testid: "submissions-csv" }, actions.csv),
    ),
    page.msg,
    el("table", { class: "table" }, el("thead", {}, el("tr", {}, COLUMNS.map((c) => el("th", {}, c)))), page.body),
    page.detail,
  ];
  return { ...page, content };
}

// ---- the view

export function submissionsView(state: ConsoleState, scope: Scope, main: HTMLElement): void {
  // The exams to choose from, the chosen one's rows, and the timer of the live refresh.
  let exams: StoredExam[] = [];
  let rows: SubmissionRow[] = [];
  let liveScope: Scope | null = null;

  const page = submissionsPage({ choose, refresh: (b) => void busy(b, load), live: setLive, csv });
  const actions: RowActions = { view, reset: (row) => void reset(row), remove: (row) => void remove(row) };
  const showError = (e: unknown) => page.msg.show(textOr(reasonText(e), "Failed"), "error");
  const exam = () => exams.find((e) => e.id === page.select.value);
  const show = () => replace(page.body, tableRows(rows, actions));
  replace(main, page.content);

  function choose() {
    page.msg.show("");
    replace(page.detail);
    rows = [];
    show();
    void load();
  }

  // An answer for an exam no longer chosen is dropped.
  async function load() {
    const examId = page.select.value;
    if (!examId) return;
    try {
      const answer = await submissionRows(examId);
      if (!scope.alive || page.select.value !== examId) return;
      rows = answer;
      show();
    } catch (e) {
      showError(e);
    }
  }

  function setLive() {
    liveScope?.end();
    liveScope = null;
    if (!page.live.checked) return;
    liveScope = scope.child();
    liveScope.every(4_000, () => void load());
  }

  function csv() {
    const e = exam();
    if (e) saveCsv(csvFileName(e.name), submissionsCsv(rows));
  }

  function view(b: HTMLButtonElement, row: SubmissionRow) {
    void busy(b, () => showCorrection(page.detail, row.sessionId!, (t) => page.msg.show(t, "error")));
  }

  async function reset(row: SubmissionRow) {
    const typed = await promptBox(`Minutes to give ${row.firstName} ${row.lastName} (leave blank to keep their time left)`);
    if (typed === null) return;
    const checked = resetMinutes(typed, exam()?.duration);
    if (!checked.ok) return page.msg.show(checked.message, "error");
    try {
      await resetSession(row.sessionId, checked.minutes);
      page.msg.show(`${row.firstName} ${row.lastName} can carry on.`);
      await load();
    } catch (e) {
      showError(e);
    }
  }

  async function remove(row: SubmissionRow) {
    const text = `Delete ${row.firstName} ${row.lastName}'s attempt? Their answers are removed from this computer.`;
    if (!(await confirmBox(text, "Delete"))) return;
    try {
      await deleteSession(row.sessionId);
      page.msg.show("Attempt deleted.");
      await load();
    } catch (e) {
      showError(e);
    }
  }

  void storedExams().then((stored) => {
    exams = visibleStoredExams(stored, state.activeSpaceId);
    replace(page.select, examOptions(exams));
  }, showError);
}
