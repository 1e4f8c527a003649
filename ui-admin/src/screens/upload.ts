// Handing results to the cloud, or to a file when they cannot go up.

import { invoke } from "../bridge";
import { exportResults } from "./save_to_file";
import type { ConsoleState, Scope } from "../context";
import { busy, button, confirmBox, h, message, replace } from "../dom";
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
  const result = h("div", { testid: "upload-result" });
  const area = h("div");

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
      h(
        "div",
        { class: "card warn", testid: "conflicts" },
        h("p", {}, "These exams changed online since they were downloaded, so their results can't be uploaded. Export them to a file instead."),
        h(
          "ul",
          {},
          list.map((c) => h("li", { "data-exam-id": c.examId }, `${c.examName}: ${c.pendingCount} waiting`)),
        ),
        button("conflicts-export", "Export results", (b) => void busy(b, () => exportResults(msg.show))),
      ),
    );
  };

  const sync = async () => {
    const answer = (await invoke("sync_now")) as SyncResult;
    replace(result, h("ul", { class: "card" }, syncSummary(answer).map((line) => h("li", {}, line))));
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

  const start = button("upload-start", "Upload results", (b) => void busy(b, upload, "Uploading\u2026"), "primary");
  const exportButton = button("export-results", "Export results to a file", (b) => void busy(b, () => exportResults(msg.show)));
  replace(
    main,
    h("h1", {}, "Upload"),
    h("p", { class: "muted" }, "Finished submissions stay on this computer until they are uploaded."),
    h("div", { class: "row" }, start, exportButton),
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
