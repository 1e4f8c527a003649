// Handing results to the cloud, or to a file when they cannot go up.

import { invoke } from "../bridge";
import { exportResults } from "./save_to_file";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy, confirmBox, message } from "../widgets";
import { reasonText, textOr } from "../logic/errors";
import { syncSummary, type SyncResult } from "../logic/format";
import { askCloudPassword } from "./cloud_password";

interface Conflict {
  examId: string;
  examName: string;
  pendingCount: number;
}

const OFFLINE_TEXT = "You're offline \u2014 reconnect to sync.";

export function uploadView(state: ConsoleState, scope: Scope, main: HTMLElement): void {
  const msg = message("upload-message");
  const result = el("div", { testid: "upload-result" });
  const area = el("div");

  const conflicts = async (): Promise<Conflict[]> => {
    try {
      const answer = await invoke("check_sync_conflicts");
      return Array.isArray(answer) ? (answer as Conflict[]) : [];
    } catch {
      return [];
    }
  };

  const showConflicts = (list: Conflict[]) => {
    replace(
      result,
      el(
        "div",
        { class: "card warn", testid: "conflicts" },
        el("p", {}, "These exams changed online since they were downloaded, so their results can't be uploaded. Export them to a file instead."),
        el(
          "ul",
          {},
          list.map((c) => el("li", { "data-exam-id": c.examId }, `${c.examName}: ${c.pendingCount} waiting`)),
        ),
        button("Export results", { testid: "conflicts-export" }, (b) => void busy(b, () => exportResults(msg.show))),
      ),
    );
  };

  const sync = async () => {
    const answer = (await invoke("sync_now")) as SyncResult;
    replace(result, el("ul", { class: "card" }, syncSummary(answer).map((line) => el("li", {}, line))));
  };

  const upload = async () => {
    msg.show("");
    replace(result);
    if (!(await state.checkOnline())) return msg.show(OFFLINE_TEXT, "error");
    if (!state.hasToken && !(await state.checkToken())) return askPassword();
    const list = await conflicts();
    if (list.length) return showConflicts(list);
    if (!(await confirmBox("Upload every finished submission to Brindlewax now?", "Upload"))) return;
    try {
      await sync();
    } catch (e) {
      msg.show(textOr(reasonText(e), "Sync failed"), "error");
    }
  };

  const askPassword = () => {
    askCloudPassword(
      state,
      area,
      "Sign in to Brindlewax again to upload results.",
      async () => {
        const list = await conflicts();
        if (list.length) return showConflicts(list);
        await sync();
      },
      (text) => textOr(text, "Couldn't connect"),
    );
  };

  const start = button("Upload results", { testid: "upload-start", class: "primary" }, (b) => void busy(b, upload, "Uploading\u2026"));
  const exportButton = button("Export results to a file", { testid: "export-results" }, (b) => void busy(b, () => exportResults(msg.show)));
  replace(
    main,
    el("h1", {}, "Upload"),
    el("p", { class: "muted" }, "Finished submissions stay on this computer until they are uploaded."),
    el("div", { class: "row" }, start, exportButton),
    msg,
    area,
    result,
  );

  void state.checkCloud().then(([online, token]) => {
    if (!scope.alive) return;
    if (!online) msg.show(OFFLINE_TEXT, "error");
    else if (!token) askPassword();
  });
}
