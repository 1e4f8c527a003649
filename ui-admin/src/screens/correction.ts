// A handed-in script, marked. Question and answer texts may hold markup and maths typed by
// teachers and students: they go through the sanitiser and KaTeX, never straight to the page.

import { invoke } from "../bridge";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { pictureUrl } from "../logic/assets";
import { reasonText, textOr } from "../logic/errors";
import { chosenIndex, isChoiceType, optionLetter } from "../logic/submissions";
import { setRich } from "../../../ui-shared/src/rich";

interface CorrectionOption {
  label: string;
  correct: boolean;
  image?: string | null;
}

interface CorrectionItem {
  questionId: string;
  type: string;
  question: string;
  questionImage?: string | null;
  options: CorrectionOption[];
  studentAnswer?: string | null;
  isCorrect: boolean | null;
}

interface Correction {
  studentName: string;
  className?: string | null;
  examName: string;
  status: string;
  totalScore?: number | null;
  totalMark?: number | null;
  items: CorrectionItem[];
}

function rich(source: string, cls = "rich"): HTMLElement {
  return setRich(el("div", { class: cls }), source);
}

// Pictures cached by the host are served by its LAN server; this computer reaches it on loopback.
let hostOrigin: Promise<string | null> | null = null;
function hostUrl(): Promise<string | null> {
  hostOrigin ??= invoke("host_address").then(
    (a) => {
      const port = (a as { port?: unknown }).port;
      return typeof port === "number" ? `http://127.0.0.1:${port}` : null;
    },
    () => {
      hostOrigin = null;
      return null;
    },
  );
  return hostOrigin;
}

function picture(src: string | null | undefined, host: string | null): HTMLElement | null {
  const url = pictureUrl(src, host);
  return url ? el("img", { src: url, alt: "", class: "picture", referrerpolicy: "no-referrer" }) : null;
}

function verdict(isCorrect: boolean | null): HTMLElement {
  const [text, kind] = isCorrect === true ? ["Correct", "good"] : isCorrect === false ? ["Wrong", "bad"] : ["Not marked", "muted"];
  return el("span", { class: `verdict ${kind}`, "data-correct": String(isCorrect) }, text);
}

export async function showCorrection(target: HTMLElement, sessionId: string, failed: (text: string) => void): Promise<void> {
  let answer: unknown;
  try {
    answer = await invoke("session_correction", { sessionId });
  } catch (e) {
    return failed(textOr(reasonText(e), "Failed"));
  }
  if (answer === null) return failed("That submission's details could not be found.");
  const c = answer as Correction;
  const host = await hostUrl();

  const items = c.items.map((item, n) => {
    const choice = isChoiceType(item.type);
    const chosen = choice ? chosenIndex(item.studentAnswer ?? null) : null;
    const options = item.options.length
      ? el(
          "ol",
          { class: "options" },
          item.options.map((o, i) =>
            el(
              "li",
              { class: [o.correct ? "correct" : "", chosen === i ? "chosen" : ""].join(" ").trim() || undefined },
              el("span", { class: "letter" }, optionLetter(i)),
              rich(o.label, "rich inline"),
              picture(o.image, host),
            ),
          ),
        )
      : null;
    const given = choice
      ? el("p", {}, "Answer: ", chosen === null ? el("em", {}, "none") : el("strong", {}, optionLetter(chosen)))
      : el("div", {}, el("p", {}, "Answer:"), item.studentAnswer ? rich(item.studentAnswer, "rich answer") : el("em", {}, "none"));
    return el(
      "article",
      { class: "item-card", testid: "correction-item", "data-question-id": item.questionId },
      el("div", { class: "row spread" }, el("strong", {}, `Question ${n + 1}`), verdict(item.isCorrect)),
      rich(item.question),
      picture(item.questionImage, host),
      options,
      given,
    );
  });

  const score =
    c.totalScore !== null && c.totalScore !== undefined
      ? `Score ${c.totalScore}${c.totalMark ? ` of ${c.totalMark}` : ""}`
      : "Not scored";
  const close = button("Close", { testid: "correction-close" }, () => replace(target));
  replace(
    target,
    el(
      "section",
      { class: "card correction", testid: "correction" },
      el("div", { class: "row spread" }, el("h2", {}, `${c.studentName} \u2014 ${c.examName}`), close),
      el("p", { class: "muted" }, [c.className, score].filter(Boolean).join(" \u00b7 ")),
      items,
    ),
  );
  target.scrollIntoView?.({ block: "start" });
}

