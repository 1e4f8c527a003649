// Checks that students can reach this computer and that the database is sound, with the
// fixes the host can make, and the database backup.

import { invoke, openDialog } from "../bridge";
import { backupDatabase } from "./save_to_file";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy, confirmBox, message } from "../widgets";
import { reasonText, textOr } from "../logic/errors";

interface Check {
  name: string;
  status: "pass" | "warn" | "fail";
  detail: string;
  action?: string | null;
}

interface Sweep {
  checks: Check[];
  recommendedUrl: string;
  localHostname?: string | null;
}

const STATUS_MARK: Record<string, string> = { pass: "\u2713", warn: "!", fail: "\u2717" };

export function diagnosticsView(_state: ConsoleState, scope: Scope, main: HTMLElement): void {
  const msg = message("diag-message");
  const list = el("div", { class: "list", testid: "diag-checks" }, el("p", { class: "muted" }, "Checking\u2026"));
  const facts = el("div");

  const sweep = async () => {
    const s = (await invoke("diagnostics_sweep")) as Sweep;
    if (!scope.alive) return;
    replace(
      list,
      s.checks.map((c) =>
        el(
          "div",
          { class: `item check ${c.status}`, testid: "diag-check", "data-name": c.name, "data-status": c.status },
          el("span", { class: "mark", "aria-hidden": "true" }, STATUS_MARK[c.status] ?? "?"),
          el("strong", {}, c.name),
          el("span", {}, c.detail),
          c.action === "fix_firewall" || c.action === "restore_backup" ? actionButton(c.action) : null,
        ),
      ),
    );
    replace(
      facts,
      el("p", {}, "Students open ", el("strong", { testid: "diag-url" }, s.recommendedUrl)),
      s.localHostname ? el("p", { class: "muted" }, `This computer's name: ${s.localHostname}`) : null,
    );
  };

  const run = async (action: string) => {
    try {
      if (action === "fix_firewall") {
        await invoke("fix_firewall");
        msg.show("Firewall rule re-added");
      } else {
        const src = await openDialog({
          title: "Choose a backup to restore",
          filters: [{ name: "SQLite", extensions: ["db"] }],
        }).catch(() => null);
        if (typeof src !== "string") return;
        msg.show("Restoring\u2026 the program restarts when the backup is in place.");
        await invoke("restore_backup", { src });
      }
    } catch (e) {
      msg.show(textOr(reasonText(e), "Action failed"), "error");
    }
    await sweep();
  };

  const actionButton = (action: string) => {
    const b = button(
      action === "fix_firewall" ? "Fix the firewall" : "Restore a backup",
      { testid: "diag-action", class: "primary" },
      (b) => void busy(b, () => run(action)),
    );
    b.dataset.action = action;
    return b;
  };

  // The same restore as the failing database check offers, for a hall that wants its
  // backup back while the database still reads.
  const restoreAnyway = button("Restore from a backup", { testid: "restore-button" }, (b) =>
    void busy(b, async () => {
      const sure = await confirmBox(
        "Restoring replaces the exam data on this computer with the backup's and restarts the program. The data it replaces is kept beside the database in its own file, exam.db.before-restore- followed by the date and time in UTC (for example exam.db.before-restore-20261215T101500Z); earlier copies are never written over.",
        "Choose the backup",
      );
      if (sure) await run("restore_backup");
    }),
  );

  replace(
    main,
    el("div", { class: "row spread" }, el("h1", {}, "Diagnostics"), button("Check again", { testid: "diag-recheck" }, (b) => void busy(b, sweep))),
    msg,
    list,
    facts,
    el(
      "section",
      { class: "card" },
      el("h2", {}, "Backup"),
      el("p", { class: "muted" }, "Save a copy of the exam database, for example to a USB drive."),
      el(
        "div",
        { class: "row" },
        button("Back up the database", { testid: "backup-button" }, (b) => void busy(b, () => backupDatabase(msg.show), "Backing up\u2026")),
        restoreAnyway,
      ),
    ),
  );
  void sweep();
}
