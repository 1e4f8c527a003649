// The exams stored on this computer, as list_exams answers them; the exams view and the
// submissions view both start from this list.

import { invoke } from "./bridge";
import type { StoredExam } from "./logic/catalog";

export async function storedExams(): Promise<StoredExam[]> {
  const answer = await invoke("list_exams");
  return Array.isArray(answer) ? (answer as StoredExam[]) : [];
}
