// The catalog of the active space beside the exams already stored on this computer.

export const UNGROUPED = { id: "__ungrouped__", name: "Ungrouped" } as const;

export interface Subject {
  id?: string;
  name?: string;
}

// refresh_catalog and cached_catalog answer the same form.
export interface CatalogGroup {
  id: string;
  name: string;
  groupEnabled?: boolean;
  description?: string | null;
  examCount?: number;
}

export interface CatalogExam {
  id: string;
  name: string;
  subject?: Subject | string | null;
  startDate?: string;
  endDate?: string;
  duration?: number;
  questionCount?: number;
  totalMark?: number;
  isOffline?: boolean;
  enabled?: boolean;
  examGroupId?: string | null;
  classGroupName?: string | null;
  questionsUpdatedAt?: string | null;
  questionIds?: string[];
}

export interface Catalog {
  groups: CatalogGroup[];
  exams: CatalogExam[];
}

// One entry of list_exams.
export interface StoredExam {
  id: string;
  name: string;
  startDate: string;
  endDate: string;
  duration: number;
  totalMark: number;
  totalTheoryMark: number;
  pin?: string;
  hasPin: boolean;
  instruction?: string;
  enabled: boolean;
  isOffline: boolean;
  isExternalExam: boolean;
  showScoreOnSubmission: boolean;
  showCorrections: boolean;
  scoreNotification: boolean;
  strictMode: boolean;
  maxWarningCount: number;
  showCalculator: boolean;
  shuffleCBTQuestions: boolean;
  subjectId: string;
  subject?: Subject | null;
  examGroupId: string;
  examGroupName?: string | null;
  spaceId: string;
  classGroupId: string;
  classGroupName?: string | null;
  questionCount: number;
  serverAnchorAt?: string;
  lastSyncedAt?: string;
  examTemplate: string;
  questionsUpdatedAt?: string | null;
  downloadedAt?: string | null;
  questions?: unknown[];
}

export interface ExamGroup {
  id: string;
  name: string;
  exams: CatalogExam[];
}

export function subjectName(subject: Subject | string | null | undefined): string | null {
  if (typeof subject === "string") return subject || null;
  return subject?.name || null;
}

export function groupCatalog(catalog: Catalog): ExamGroup[] {
  const groups: ExamGroup[] = catalog.groups.map((g) => ({ id: g.id, name: g.name, exams: [] }));
  const byId = new Map<string, ExamGroup>();
  for (const g of groups) if (!byId.has(g.id)) byId.set(g.id, g);
  const ungrouped: CatalogExam[] = [];
  for (const exam of catalog.exams) {
    const group = exam.examGroupId ? byId.get(exam.examGroupId) : undefined;
    if (group) group.exams.push(exam);
    else ungrouped.push(exam);
  }
  if (ungrouped.length > 0) groups.push({ id: UNGROUPED.id, name: UNGROUPED.name, exams: ungrouped });
  return groups;
}

export function visibleStoredExams(stored: StoredExam[], activeSpaceId: string | null): StoredExam[] {
  if (!activeSpaceId) return stored;
  return stored.filter((e) => !e.spaceId || e.spaceId === activeSpaceId);
}

export function countSubmitted(rows: { status: string }[]): number {
  return rows.filter((r) => r.status === "submitted" || r.status === "auto_submitted").length;
}

// A re-download replaces the questions; answers already handed in were graded against
// the old ones, so they must leave the computer first.
export async function redownloadBlock(
  stored: StoredExam | undefined,
  catalogExam: CatalogExam,
  countSubmittedRows: () => Promise<number>,
): Promise<string | null> {
  if (!stored) return null;
  const online = catalogExam.questionsUpdatedAt;
  if (!online || (stored.questionsUpdatedAt ?? null) === online) return null;
  const count = await countSubmittedRows();
  if (count <= 0) return null;
  return (
    "The questions for this exam were updated online. " +
    count +
    " student submission(s) cannot be safely overwritten. Upload or delete existing submissions first, then re-download."
  );
}

export function downloadArgs(
  spaceId: string,
  group: { id: string; name: string } | null,
  examId: string,
): { spaceId: string; examGroupId: string; examGroupName: string; examId: string } {
  return { spaceId, examGroupId: group?.id ?? "", examGroupName: group?.name ?? "", examId };
}
