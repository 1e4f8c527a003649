// Exam text (questions, options, instructions) and typed answers may hold HTML and maths.
// Maths goes through KaTeX, and the whole result through DOMPurify before it touches the
// page. Each app loads KaTeX's stylesheet from its entry, where its order among the
// stylesheets is decided.

import DOMPurify from "dompurify";
import katex from "katex";
import { splitMath } from "./math";

export function richHtml(source: string): string {
  const html = splitMath(source)
    .map((segment) =>
      segment.kind === "text"
        ? segment.text
        : katex.renderToString(segment.tex, {
            displayMode: segment.display,
            throwOnError: false,
            trust: false,
            output: "htmlAndMathml",
          }),
    )
    .join("");
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true, mathMl: true, svg: true } });
}

export function setRich(element: HTMLElement, source: string): HTMLElement {
  element.innerHTML = richHtml(source);
  return element;
}

// Links in exam text must not take the student away from the attempt.
DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "A") {
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer");
  }
});
