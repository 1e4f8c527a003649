// The active space's exams from the cloud, downloads into this computer, and exams built
// from a question bank. The requests answer data, the page is built from data, and
// catalogView holds what is shown and decides when to ask and what to show.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { storedExams } from "../exams";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy, field, message, toast, type Message } from "../widgets";
import {
  countSubmitted,
  downloadArgs,
  groupCatalog,
  redownloadBlock,
  subjectName,
  visibleStoredExams,
  type Catalog,
  type CatalogExam,
  type ExamGroup,
  type StoredExam,
} from "../logic/catalog";
import { catalogError, reasonText } from "../logic/errors";
import { catalogArgs, type Space } from "../logic/spaces";
import { askCloudPassword } from "./cloud_password";

// ---- requests

function asCatalog(value: unknown): Catalog {
  const v = (value ?? {}) as Partial<Catalog>;
  return { groups: Array.isArray(v.groups) ? v.groups : [], exams: Array.isArray(v.exams) ? v.exams : [] };
}

async function freshCatalog(space: Space): Promise<Catalog> {
  return asCatalog(await invoke("refresh_catalog", catalogArgs(space)));
}

// The copy kept from the last refresh; without one the catalog is empty.
async function cachedCatalog(spaceId: string): Promise<Catalog> {
  try {
    return asCatalog(await invoke("cached_catalog", { spaceId }));
  } catch {
    return { groups: [], exams: [] };
  }
}

async function submittedCount(examId: string): Promise<number> {
  return countSubmitted((await invoke("exam_submissions", { examId })) as { status: string }[]);
}

function downloadExam(spaceId: string, group: ExamGroup, examId: string): Promise<unknown> {
  return invoke("download_exam", downloadArgs(spaceId, group, examId));
}

function buildFromBank(subjectId: string, questionCount: number): Promise<unknown> {
  return invoke("download_question_bank_exam", { subjectId, questionCount });
}

// ---- page

function facts(exam: { duration?: number; questionCount?: number; totalMark?: number; classGroupName?: string | null }): string {
  const parts: string[] = [];
  if (exam.classGroupName) parts.push(exam.classGroupName);
  if (typeof exam.duration === "number") parts.push(`${exam.duration} min`);
  if (typeof exam.questionCount === "number") parts.push(`${exam.questionCount} questions`);
  if (typeof exam.totalMark === "number") parts.push(`${exam.totalMark} marks`);
  return parts.join(" \u00b7 ");
}

function storedItems(visible: StoredExam[]): HTMLElement | HTMLElement[] {
  if (!visible.length) return el("p", { class: "muted" }, "No exams downloaded yet.");
  return visible.map((e) =>
    el(
      "div",
      { class: "item", testid: "stored-exam", "data-exam-id": e.id },
      el("strong", {}, e.name),
      el("span", { class: "muted" }, [subjectName(e.subject), e.examGroupName, facts(e)].filter(Boolean).join(" \u00b7 ")),
      e.downloadedAt ? el("span", { class: "muted" }, `Downloaded ${new Date(e.downloadedAt).toLocaleString()}`) : null,
    ),
  );
}

type OnDownload = (b: HTMLButtonElement, exam: CatalogExam, group: ExamGroup) => void;

function catalogGroups(groups: ExamGroup[], stored: StoredExam[], onDownload: OnDownload): HTMLElement | HTMLElement[] {
  if (!groups.length) return el("p", { class: "muted" }, "No exams in this learning space.");
  return groups.map((g) =>
    el(
      "section",
      { class: "group", "data-group-id": g.id },
      el("h3", {}, g.name),
      g.exams.map((exam) => {
        const label = stored.some((s) => s.id === exam.id) ? "Download again" : "Download";
        return el(
          "div",
          { class: "item", testid: "catalog-exam", "data-exam-id": exam.id },
          el("strong", {}, exam.name),
          el("span", { class: "muted" }, [subjectName(exam.subject), facts(exam)].filter(Boolean).join(" \u00b7 ")),
          exam.enabled === false ? el("span", { class: "warn" }, "Disabled online") : null,
          button(label, { testid: "download" }, (b) => onDownload(b, exam, g)),
        );
      }),
    ),
  );
}

type OnBuild = (subject: string, count: string, submit: HTMLButtonElement, msg: Message) => void;

function questionBankForm(onBuild: OnBuild): HTMLElement {
  const subject = el("input", { testid: "qb-subject", type: "text", placeholder: "Subject id" });
  const count = el("input", { testid: "qb-count", type: "number", min: 1, step: 1, value: 40 });
  const submit = el("button", { testid: "qb-build", type: "submit" }, "Build exam");
  const msg = message("qb-message");
  const form = el(
    "form",
    { class: "card" },
    el("h2", {}, "Exam from a question bank"),
    el("div", { class: "row" }, field("Subject", subject), field("Questions", count), submit),
    msg,
  );
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    onBuild(subject.value, count.value, submit, msg);
  });
  return form;
}

function catalogPage(onRefresh: (b: HTMLButtonElement) => void, onBuild: OnBuild) {
  const page = {
    msg: message("catalog-message"),
    tokenArea: el("div"),
    storedList: el("div", { class: "list", testid: "stored-exams" }),
    catalogList: el("div", { class: "catalog", testid: "catalog" }),
  };
  const refresh = button("Refresh", { testid: "catalog-refresh" }, onRefresh);
  const builder = questionBankForm(onBuild);
  const content = [
    el("div", { class: "row spread" }, el("h1", {}, "Exams"), refresh),
    page.msg,
    page.tokenArea,
    el("h2", {}, "On this computer"),
    page.storedList,
    el("h2", {}, "From Brindlewax"),
    page.catalogList,
    builder,
  ];
  return { ...page, content };
}

// ---- the view

export function catalogView(state: ConsoleState, scope: Scope, main: HTMLElement): void {
  // The exams on this computer, and the space whose catalog is shown.
  let stored: StoredExam[] = [];
  let shownSpace: string | null = null;

  const page = catalogPage((b) => void busy(b, load, "Refreshing\u2026"), build);
  const showError = (e: unknown) => page.msg.show(catalogError(reasonText(e)), "error");
  replace(main, page.content);

  async function load() {
    page.msg.show("");
    await loadStored().catch(showError);
    const [online, token] = await state.checkCloud();
    if (online && token) await state.spaces.load().catch(showError);
    if (online && !token) askPassword();
    else replace(page.tokenArea);
    await loadCatalog();
  }

  async function loadStored() {
    stored = await storedExams();
    showStored();
  }

  function showStored() {
    replace(page.storedList, storedItems(visibleStoredExams(stored, state.activeSpaceId)));
  }

  // From the cloud when it can be reached, else the cached copy.
  async function loadCatalog() {
    const space = state.spaces.active;
    if (!space) {
      return replace(page.catalogList, el("p", { class: "muted" }, "Choose a learning space in Settings to see its exams."));
    }
    shownSpace = space.id;
    let catalog: Catalog | null = null;
    if (state.online && state.hasToken) {
      try {
        catalog = await freshCatalog(space);
      } catch (e) {
        showError(e);
      }
    }
    catalog ??= await cachedCatalog(space.id);
    if (scope.alive) replace(page.catalogList, catalogGroups(groupCatalog(catalog), stored, onDownload));
  }

  function onDownload(b: HTMLButtonElement, exam: CatalogExam, group: ExamGroup) {
    if (!state.hasToken) return askPassword();
    void busy(b, () => download(exam, group), "Downloading\u2026");
  }

  // A re-download over handed-in answers is refused before anything is fetched.
  async function download(exam: CatalogExam, group: ExamGroup) {
    const space = state.spaces.active;
    if (!space) return;
    try {
      const block = await redownloadBlock(stored.find((s) => s.id === exam.id), exam, () => submittedCount(exam.id));
      if (block) return page.msg.show(block, "error");
      await downloadExam(space.id, group, exam.id);
      page.msg.show("");
      toast(`Downloaded ${exam.name}`);
      await loadStored();
    } catch (e) {
      showError(e);
    }
  }

  function askPassword() {
    askCloudPassword(
      state,
      page.tokenArea,
      "Sign in to Brindlewax again to download exams.",
      async () => {
        await state.spaces.load(true);
        await loadCatalog();
      },
      catalogError,
    );
  }

  function build(subject: string, count: string, submit: HTMLButtonElement, msg: Message) {
    const subjectId = subject.trim();
    if (!subjectId) return msg.show("Enter the subject's id.", "error");
    const questionCount = count.trim() === "" ? 40 : Number(count);
    void busy(
      submit,
      async () => {
        try {
          await buildFromBank(subjectId, questionCount);
          msg.show("Exam built from the question bank.");
          await loadStored();
        } catch (e) {
          msg.show(catalogError(reasonText(e)), "error");
        }
      },
      "Building\u2026",
    );
  }

  scope.onEnd(
    state.subscribe(() => {
      if (state.activeSpaceId === shownSpace) return;
      showStored();
      void loadCatalog();
    }),
  );
  void load();
}
