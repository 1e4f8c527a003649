// The students on this computer, and walk-ins waiting for approval.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { busy, button, h, replace } from "../dom";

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
  const pending = h("div", { class: "list", testid: "pending-students" });
  const table = h("tbody");
  const refresh = button("students-refresh", "Refresh", (b) => void busy(b, load));
  replace(
    main,
    h("div", { class: "row spread" }, h("h1", {}, "Students"), refresh),
    h("h2", {}, "Waiting for approval"),
    pending,
    h("h2", {}, "All students"),
    h(
      "table",
      { class: "table" },
      h("thead", {}, h("tr", {}, ["Name", "Username", "Class", "Kind"].map((c) => h("th", {}, c)))),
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
            h(
              "div",
              { class: "item", testid: "student", "data-student-id": s.id },
              h("strong", {}, `${s.firstName} ${s.lastName}`),
              h("span", { class: "muted" }, [s.username, s.className].filter(Boolean).join(" \u00b7 ")),
              h(
                "span",
                { class: "row" },
                button("approve", "Approve", (b) => void busy(b, decide(s, true)), "primary"),
                button("reject", "Reject", (b) => void busy(b, decide(s, false))),
              ),
            ),
          )
        : h("p", { class: "muted" }, "Nobody is waiting."),
    );
    replace(
      table,
      students.map((s) =>
        h(
          "tr",
          { testid: "student-row", "data-student-id": s.id },
          h("td", {}, `${s.firstName} ${s.lastName}`),
          h("td", {}, s.username),
          h("td", {}, s.className ?? ""),
          h("td", {}, s.isPublic ? (s.approved ? "Walk-in, approved" : "Walk-in, waiting") : "Class list"),
        ),
      ),
    );
  };
  void load();
}
