// Per exam: who has started and handed in, with reset, deletion, the marked script and a
// CSV of the table.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy, confirmBox, message, promptBox } from "../widgets";
import { reasonText, textOr } from "../logic/errors";
import { visibleStoredExams, type StoredExam } from "../logic/catalog";
import { csvFileName, resetMinutes, submissionsCsv, type SubmissionRow } from "../logic/submissions";
import { showCorrection } from "./correction";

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

export function submissionsView(state: ConsoleState, scope: Scope, main: HTMLElement): void {
  const select = el("select", { testid: "submissions-exam", "aria-label": "Exam" });
  const live = el("input", { testid: "submissions-live", type: "checkbox" });
  const msg = message("submissions-message");
  const body = el("tbody");
  const detail = el("div");
  let exams: StoredExam[] = [];
  let rows: SubmissionRow[] = [];
  let liveScope: Scope | null = null;

  const exam = () => exams.find((e) => e.id === select.value);

  const load = async () => {
    const examId = select.value;
    if (!examId) return;
    try {
      const answer = await invoke("exam_submissions", { examId });
      if (!scope.alive || select.value !== examId) return;
      rows = Array.isArray(answer) ? (answer as SubmissionRow[]) : [];
      show();
    } catch (e) {
      msg.show(textOr(reasonText(e), "Failed"), "error");
    }
  };

  const reset = async (row: SubmissionRow) => {
    const typed = await promptBox(
      `Minutes to give ${row.firstName} ${row.lastName} (leave blank to keep their time left)`,
    );
    if (typed === null) return;
    const checked = resetMinutes(typed, exam()?.duration);
    if (!checked.ok) return msg.show(checked.message, "error");
    try {
      await invoke("reset_session", { sessionId: row.sessionId, resetDurationMinutes: checked.minutes });
      msg.show(`${row.firstName} ${row.lastName} can carry on.`);
      await load();
    } catch (e) {
      msg.show(textOr(reasonText(e), "Failed"), "error");
    }
  };

  const remove = async (row: SubmissionRow) => {
    if (!(await confirmBox(`Delete ${row.firstName} ${row.lastName}'s attempt? Their answers are removed from this computer.`, "Delete"))) return;
    try {
      await invoke("delete_session", { sessionId: row.sessionId });
      msg.show("Attempt deleted.");
      await load();
    } catch (e) {
      msg.show(textOr(reasonText(e), "Failed"), "error");
    }
  };

  const show = () => {
    replace(
      body,
      rows.map((r) => {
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
            handedIn && r.sessionId
              ? button("View", { testid: "view" }, (b) =>
                  void busy(b, () => showCorrection(detail, r.sessionId!, (t) => msg.show(t, "error"))),
                )
              : null,
            r.sessionId ? button("Reset", { testid: "reset" }, () => void reset(r)) : null,
            r.sessionId && r.status !== "in_progress" ? button("Delete", { testid: "delete", class: "danger" }, () => void remove(r)) : null,
          ),
        );
      }),
    );
    if (!rows.length) body.append(el("tr", {}, el("td", { colspan: 10, class: "muted" }, "Nobody has this exam yet.")));
  };

  const setLive = () => {
    liveScope?.end();
    liveScope = null;
    if (!live.checked) return;
    liveScope = scope.child();
    liveScope.every(4_000, () => void load());
  };
  live.addEventListener("change", setLive);

  select.addEventListener("change", () => {
    msg.show("");
    replace(detail);
    rows = [];
    show();
    void load();
  });

  const csv = button("Save CSV", { testid: "submissions-csv" }, () => {
    const e = exam();
    if (e) saveCsv(csvFileName(e.name), submissionsCsv(rows));
  });

  replace(
    main,
    el("h1", {}, "Submissions"),
    el(
      "div",
      { class: "row" },
      select,
      button("Refresh", { testid: "submissions-refresh" }, (b) => void busy(b, load)),
      el("label", { class: "check" }, live, "Live refresh"),
      csv,
    ),
    msg,
    el(
      "table",
      { class: "table" },
      el(
        "thead",
        {},
        el(
          "tr",
          {},
          ["Name", "Username", "Class", "Status", "Score", "Started", "Last saved", "Warnings", "Upload", ""].map((c) =>
            el("th", {}, c),
          ),
        ),
      ),
      body,
    ),
    detail,
  );

  void invoke("list_exams").then(
    (answer) => {
      exams = visibleStoredExams(Array.isArray(answer) ? (answer as StoredExam[]) : [], state.activeSpaceId);
      replace(
        select,
        el("option", { value: "" }, exams.length ? "Choose an exam" : "No exams downloaded"),
        exams.map((e) => el("option", { value: e.id }, e.name)),
      );
    },
    (e) => msg.show(textOr(reasonText(e), "Failed"), "error"),
  );
}
