// The learning space this hall works for, and the room the exam data takes.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy, confirmBox, field, message } from "../widgets";
import { reasonText, settingsError } from "../logic/errors";
import { deletedText, formatSize } from "../logic/format";
import { askCloudPassword } from "./cloud_password";

interface StorageInfo {
  dbBytes: number;
  snapshotBytes: number;
  snapshotCount: number;
  uploadedSessions: number;
}

export function settingsView(state: ConsoleState, scope: Scope, main: HTMLElement): void {
  const msg = message("settings-message");
  const select = el("select", { testid: "space-select", "aria-label": "Learning space" });
  const tokenArea = el("div");
  const db = el("dd", { testid: "storage-db" }, "\u2013");
  const snapshots = el("dd", { testid: "storage-snapshots" }, "\u2013");
  const uploaded = el("dd", { testid: "storage-uploaded" }, "\u2013");

  const showSpaces = () => {
    const { spaces, active } = state.spaces;
    const choices = [...spaces];
    if (active && !choices.some((s) => s.id === active.id)) choices.unshift(active);
    replace(
      select,
      el("option", { value: "" }, choices.length ? "Choose a learning space" : "No learning spaces loaded"),
      choices.map((s) => el("option", { value: s.id, selected: s.id === active?.id }, s.alias ? `${s.name} (${s.alias})` : s.name)),
    );
  };
  select.addEventListener("change", () => {
    const space = state.spaces.spaces.find((s) => s.id === select.value);
    if (space) void state.spaces.activate(space);
  });
  scope.onEnd(state.subscribe(showSpaces));
  showSpaces();

  const loadSpaces = async (forced: boolean) => {
    try {
      await state.spaces.load(forced);
    } catch (e) {
      msg.show(settingsError(reasonText(e)), "error");
    }
  };

  const loadStorage = async () => {
    try {
      const s = (await invoke("storage_info")) as StorageInfo;
      db.textContent = formatSize(s.dbBytes);
      snapshots.textContent = `${s.snapshotCount} (${formatSize(s.snapshotBytes)})`;
      uploaded.textContent = String(s.uploadedSessions);
    } catch {
      // the figures stay blank
    }
  };

  const remove = (command: string, noun: "uploaded submission" | "backup", question: string) => async () => {
    if (!(await confirmBox(question, "Delete"))) return;
    try {
      const count = Number(await invoke(command));
      msg.show(deletedText(count, noun));
    } catch (e) {
      msg.show(settingsError(reasonText(e)), "error");
    }
    await loadStorage();
  };

  replace(
    main,
    el("h1", {}, "Settings"),
    msg,
    el(
      "section",
      { class: "card" },
      el("h2", {}, "Learning space"),
      field("Exams and figures are shown for", select),
      button("Reload the list", { testid: "spaces-reload" }, (b) => void busy(b, () => loadSpaces(true))),
      tokenArea,
    ),
    el(
      "section",
      { class: "card" },
      el("h2", {}, "Storage"),
      el(
        "dl",
        { class: "stats" },
        el("div", {}, el("dt", {}, "Exam database"), db),
        el("div", {}, el("dt", {}, "Hourly backups"), snapshots),
        el("div", {}, el("dt", {}, "Uploaded submissions"), uploaded),
      ),
      el(
        "div",
        { class: "row" },
        button(
          "Delete uploaded submissions",
          { testid: "delete-uploaded", class: "danger" },
          (b) =>
            void busy(
              b,
              remove("delete_uploaded_sessions", "uploaded submission", "Delete every submission that is already uploaded to Brindlewax from this computer?"),
            ),
        ),
        button(
          "Delete hourly backups",
          { testid: "delete-snapshots", class: "danger" },
          (b) => void busy(b, remove("delete_all_snapshots", "backup", "Delete every hourly backup of the exam database?")),
        ),
      ),
    ),
  );

  void loadStorage();
  void state.checkCloud().then(([online, token]) => {
    if (!scope.alive) return;
    if (online && token) return loadSpaces(false);
    if (online) {
      askCloudPassword(state, tokenArea, "Sign in to Brindlewax again to load the learning spaces.", () => loadSpaces(true), settingsError);
    }
  });
}
