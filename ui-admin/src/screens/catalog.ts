// The active space's exams from the cloud, downloads into this computer, and exams built
// from a question bank.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy, field, message, toast } from "../widgets";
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
import { catalogArgs } from "../logic/spaces";
import { askCloudPassword } from "./cloud_password";

function asCatalog(value: unknown): Catalog {
  const v = (value ?? {}) as Partial<Catalog>;
  return { groups: Array.isArray(v.groups) ? v.groups : [], exams: Array.isArray(v.exams) ? v.exams : [] };
}

function facts(exam: { duration?: number; questionCount?: number; totalMark?: number; classGroupName?: string | null }): string {
  const parts: string[] = [];
  if (exam.classGroupName) parts.push(exam.classGroupName);
  if (typeof exam.duration === "number") parts.push(`${exam.duration} min`);
  if (typeof exam.questionCount === "number") parts.push(`${exam.questionCount} questions`);
  if (typeof exam.totalMark === "number") parts.push(`${exam.totalMark} marks`);
  return parts.join(" \u00b7 ");
}

export function catalogView(state: ConsoleState, scope: Scope, main: HTMLElement): void {
  const msg = message("catalog-message");
  const storedList = el("div", { class: "list", testid: "stored-exams" });
  const catalogList = el("div", { class: "catalog", testid: "catalog" });
  const tokenArea = el("div");
  let stored: StoredExam[] = [];

  const refresh = button("Refresh", { testid: "catalog-refresh" }, (b) => void busy(b, load, "Refreshing\u2026"));
  const builder = questionBankBuilder(async () => {
    await loadStored();
  });
  replace(
    main,
    el("div", { class: "row spread" }, el("h1", {}, "Exams"), refresh),
    msg,
    tokenArea,
    el("h2", {}, "On this computer"),
    storedList,
    el("h2", {}, "From Brindlewax"),
    catalogList,
    builder,
  );

  const loadStored = async () => {
    const answer = await invoke("list_exams");
    stored = Array.isArray(answer) ? (answer as StoredExam[]) : [];
    showStored();
  };

  const showStored = () => {
    const visible = visibleStoredExams(stored, state.activeSpaceId);
    if (!visible.length) return replace(storedList, el("p", { class: "muted" }, "No exams downloaded yet."));
    replace(
      storedList,
      visible.map((e) =>
        el(
          "div",
          { class: "item", testid: "stored-exam", "data-exam-id": e.id },
          el("strong", {}, e.name),
          el("span", { class: "muted" }, [subjectName(e.subject), e.examGroupName, facts(e)].filter(Boolean).join(" \u00b7 ")),
          e.downloadedAt ? el("span", { class: "muted" }, `Downloaded ${new Date(e.downloadedAt).toLocaleString()}`) : null,
        ),
      ),
    );
  };

  const download = async (exam: CatalogExam, group: ExamGroup) => {
    const space = state.spaces.active;
    if (!space) return;
    try {
      const block = await redownloadBlock(
        stored.find((s) => s.id === exam.id),
        exam,
        async () => countSubmitted((await invoke("exam_submissions", { examId: exam.id })) as { status: string }[]),
      );
      if (block) return msg.show(block, "error");
      await invoke("download_exam", downloadArgs(space.id, group, exam.id));
      msg.show("");
      toast(`Downloaded ${exam.name}`);
      await loadStored();
    } catch (e) {
      msg.show(catalogError(reasonText(e)), "error");
    }
  };

  const showCatalog = (catalog: Catalog) => {
    const groups = groupCatalog(catalog);
    if (!groups.length) return replace(catalogList, el("p", { class: "muted" }, "No exams in this learning space."));
    replace(
      catalogList,
      groups.map((g) =>
        el(
          "section",
          { class: "group", "data-group-id": g.id },
          el("h3", {}, g.name),
          g.exams.map((exam) => {
            const have = stored.find((s) => s.id === exam.id);
            const label = have ? "Download again" : "Download";
            const b = button(label, { testid: "download" }, (btn) => {
              if (!state.hasToken) return askPassword();
              void busy(btn, () => download(exam, g), "Downloading\u2026");
            });
            return el(
              "div",
              { class: "item", testid: "catalog-exam", "data-exam-id": exam.id },
              el("strong", {}, exam.name),
              el("span", { class: "muted" }, [subjectName(exam.subject), facts(exam)].filter(Boolean).join(" \u00b7 ")),
              exam.enabled === false ? el("span", { class: "warn" }, "Disabled online") : null,
              b,
            );
          }),
        ),
      ),
    );
  };

  const askPassword = () => {
    askCloudPassword(
      state,
      tokenArea,
      "Sign in to Brindlewax again to download exams.",
      async () => {
        await state.spaces.load(true);
        await loadCatalog();
      },
      catalogError,
    );
  };

  const loadCatalog = async () => {
    const space = state.spaces.active;
    if (!space) {
      return replace(catalogList, el("p", { class: "muted" }, "Choose a learning space in Settings to see its exams."));
    }
    shownSpace = space.id;
    let catalog: Catalog | null = null;
    if (state.online && state.hasToken) {
      try {
        catalog = asCatalog(await invoke("refresh_catalog", catalogArgs(space)));
      } catch (e) {
        msg.show(catalogError(reasonText(e)), "error");
      }
    }
    if (!catalog) {
      try {
        catalog = asCatalog(await invoke("cached_catalog", { spaceId: space.id }));
      } catch {
        catalog = { groups: [], exams: [] };
      }
    }
    if (scope.alive) showCatalog(catalog);
  };

  let shownSpace: string | null = null;
  scope.onEnd(
    state.subscribe(() => {
      if (state.activeSpaceId !== shownSpace) {
        showStored();
        void loadCatalog();
      }
    }),
  );

  const load = async () => {
    msg.show("");
    await loadStored().catch((e) => msg.show(catalogError(reasonText(e)), "error"));
    const [online, token] = await state.checkCloud();
    if (online && token) await state.spaces.load().catch((e) => msg.show(catalogError(reasonText(e)), "error"));
    if (online && !token) askPassword();
    else replace(tokenArea);
    await loadCatalog();
  };
  void load();
}

function questionBankBuilder(built: () => Promise<void>): HTMLElement {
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
    const subjectId = subject.value.trim();
    if (!subjectId) return msg.show("Enter the subject's id.", "error");
    const questionCount = count.value.trim() === "" ? 40 : Number(count.value);
    void busy(
      submit,
      async () => {
        try {
          await invoke("download_question_bank_exam", { subjectId, questionCount });
          msg.show("Exam built from the question bank.");
          await built();
        } catch (e) {
          msg.show(catalogError(reasonText(e)), "error");
        }
      },
      "Building\u2026",
    );
  });
  return form;
}
