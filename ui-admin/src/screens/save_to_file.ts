// Writing something the host holds into a file the administrator chooses.

import { invoke, saveDialog, type DialogOptions } from "../bridge";
import { reasonText, textOr } from "../logic/errors";

export type Show = (text: string, kind?: "info" | "error") => void;

// A cancelled dialog calls nothing.
async function saveToFile(dialog: DialogOptions, command: string, done: string, failed: string, show: Show): Promise<void> {
  const dest = await saveDialog(dialog).catch(() => null);
  if (typeof dest !== "string") return;
  try {
    await invoke(command, { dest });
    show(done);
  } catch (e) {
    show(textOr(reasonText(e), failed), "error");
  }
}

export const exportResults = (show: Show) =>
  saveToFile(
    { title: "Export results bundle", defaultPath: "cbt-results.json", filters: [{ name: "JSON", extensions: ["json"] }] },
    "export_results",
    "Results exported",
    "Export failed",
    show,
  );

export const backupDatabase = (show: Show) =>
  saveToFile(
    { title: "Backup database", defaultPath: "exam-backup.db", filters: [{ name: "SQLite", extensions: ["db"] }] },
    "backup_now",
    "Backup saved",
    "Backup failed",
    show,
  );
