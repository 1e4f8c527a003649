// The students on this computer, and walk-ins waiting for approval.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy } from "../widgets";

interface Student {
  id: string;
  firstName: string;
  lastName: string;
  username: string;
  className?: string | null;
  isPublic: boolean;
  approved: boolean;
  profileImageUrl?: string | null;
}

export function studentsView(_state: ConsoleState, scope: Scope, main: HTMLElement): void {
  const pending = el("div", { class: "list", testid: "pending-students" });
  const table = el("tbody");
  const refresh = button("Refresh", { testid: "students-refresh" }, (b) => void busy(b, load));
  replace(
    main,
    el("div", { class: "row spread" }, el("h1", {}, "Students"), refresh),
    el("h2", {}, "Waiting for approval"),
    pending,
    el("h2", {}, "All students"),
    el(
      "table",
      { class: "table" },
      el("thead", {}, el("tr", {}, ["Name", "Username", "Class", "Kind"].map((c) => el("th", {}, c)))),
      table,
    ),
  );

  const decide = (student: Student, approved: boolean) => async () => {
    await invoke("approve_student", { studentId: student.id, approved });
    await load();
  };

  const load = async () => {
    const answer = await invoke("list_students");
    if (!scope.alive) return;
    const students = Array.isArray(answer) ? (answer as Student[]) : [];
    const waiting = students.filter((s) => s.isPublic && !s.approved);
    replace(
      pending,
      waiting.length
        ? waiting.map((s) =>
            el(
              "div",
              { class: "item", testid: "student", "data-student-id": s.id },
              el("strong", {}, `${s.firstName} ${s.lastName}`),
              el("span", { class: "muted" }, [s.username, s.className].filter(Boolean).join(" \u00b7 ")),
              el(
                "span",
                { class: "row" },
                button("Approve", { testid: "approve", class: "primary" }, (b) => void busy(b, decide(s, true))),
                button("Reject", { testid: "reject" }, (b) => void busy(b, decide(s, false))),
              ),
            ),
          )
        : el("p", { class: "muted" }, "Nobody is waiting."),
    );
    replace(
      table,
      students.map((s) =>
        el(
          "tr",
          { testid: "student-row", "data-student-id": s.id },
          el("td", {}, `${s.firstName} ${s.lastName}`),
          el("td", {}, s.username),
          el("td", {}, s.className ?? ""),
          el("td", {}, s.isPublic ? (s.approved ? "Walk-in, approved" : "Walk-in, waiting") : "Class list"),
        ),
      ),
    );
  };
  void load();
}
