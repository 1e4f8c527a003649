// One answer control per question type. Each gets the current answer text and reports a new
// one through onChange; the texts are those of answers.ts.

import {
  assetUrl,
  categorizeParts,
  choiceAnswer,
  choiceOptions,
  moveItem,
  parseChoice,
  parsePin,
  parsePlacement,
  parsePuzzle,
  parseSlider,
  pinAnswer,
  placementAnswer,
  puzzleAnswer,
  puzzleStart,
  seededShuffle,
  sliderAnswer,
  sliderRange,
  splitPairs,
  type Point,
} from "../answers";
import { setRich } from "../../../ui-shared/src/rich";
import type { Option, Question } from "../types";
import { makeDraggable } from "./drag";
import { button, el, replace } from "../../../ui-shared/src/dom";

export type OnChange = (answer: string) => void;

export function renderControl(question: Question, current: string | undefined, onChange: OnChange): HTMLElement {
  switch (question.type) {
    case "objective":
    case "true_or_false":
    case "poll":
      return choiceControl(question, current ?? "", onChange);
    case "theory":
      return textControl(question, current ?? "", onChange, true);
    case "subjective":
      return textControl(question, current ?? "", onChange, false);
    case "slider":
      return sliderControl(question, current ?? "", onChange);
    case "pin_on_image":
      return pinControl(question, current ?? "", onChange);
    case "categorize":
      return categorizeControl(question, current ?? "", onChange);
    case "match":
      return matchControl(question, current ?? "", onChange);
    case "puzzle":
      return puzzleControl(question, current ?? "", onChange);
    default:
      // A type this build does not know: a text answer loses nothing.
      return textControl(question, current ?? "", onChange, true);
  }
}

function optionImage(option: Option): HTMLElement | null {
  if (!option.image) return null;
  return el("img", { class: "option-image", src: assetUrl(option.image), alt: "", loading: "lazy" });
}

function richSpan(text: string, className = ""): HTMLElement {
  return setRich(el("span", { class: `rich ${className}`.trim() }), text);
}

// ---- objective, true_or_false, poll

function choiceControl(question: Question, current: string, onChange: OnChange): HTMLElement {
  const options = choiceOptions(question);
  const chosen = parseChoice(current, options.length);
  const name = `q-${question.id}`;
  const fieldset = el("fieldset", { class: "choices" }, el("legend", { class: "visually-hidden" }, "Choose one answer"));
  options.forEach((option, index) => {
    const input = el("input", { type: "radio", name, value: String(index) });
    input.checked = chosen === index;
    input.addEventListener("change", () => {
      if (input.checked) onChange(choiceAnswer(index));
    });
    fieldset.append(el("label", { class: "choice" }, input, richSpan(option.label, "choice-label"), optionImage(option)));
  });
  return fieldset;
}

// ---- theory, subjective

function textControl(question: Question, current: string, onChange: OnChange, multiLine: boolean): HTMLElement {
  const id = `answer-${question.id}`;
  // dir="auto": an answer in a right-to-left script (Arabic, Hebrew) runs right to left.
  const field = multiLine
    ? el("textarea", { id, testid: "answer-text", rows: 8, class: "answer-text", dir: "auto" })
    : el("input", { id, testid: "answer-text", type: "text", class: "answer-text", autocomplete: "off", dir: "auto" });
  field.value = current;
  field.addEventListener("input", () => onChange(field.value));
  return el("div", { class: "text-answer" }, el("label", { for: id }, "Your answer"), field);
}

// ---- slider

function sliderControl(question: Question, current: string, onChange: OnChange): HTMLElement {
  const range = sliderRange(question.options);
  const id = `answer-${question.id}`;
  const input = el("input", {
    id,
    type: "range",
    testid: "answer-slider",
    min: range.min,
    max: range.max,
    step: range.step,
  });
  const value = parseSlider(current);
  // Browsers pick their own starting point; the middle is the fairest for an unanswered one.
  input.value = value !== null ? String(value) : sliderAnswer((range.min + range.max) / 2, range);
  const output = el("output", { for: id, class: "slider-value" }, value === null ? "Not answered yet" : String(value));
  const update = () => {
    const answer = sliderAnswer(Number(input.value), range);
    output.textContent = answer;
    onChange(answer);
  };
  input.addEventListener("input", update);
  return el(
    "div",
    { class: "slider-answer" },
    el("label", { for: id }, "Choose a value"),
    el("div", { class: "slider-row" }, el("span", {}, String(range.min)), input, el("span", {}, String(range.max))),
    el("p", {}, "Your value: ", output),
  );
}

// ---- pin on image

const KEY_STEP = 0.01;

function pinControl(question: Question, current: string, onChange: OnChange): HTMLElement {
  let point: Point | null = parsePin(current);
  const marker = el("div", { class: "pin-marker", testid: "pin-marker", "aria-hidden": "true" });
  const picture = question.questionImage
    ? el("img", { src: assetUrl(question.questionImage), alt: "Picture to place the pin on", draggable: "false" })
    : el("div", { class: "pin-blank" }, "No picture was provided for this question.");
  const area = el(
    "div",
    {
      class: "pin-image",
      testid: "pin-image",
      tabindex: 0,
      role: "application",
      "aria-label": "Picture. Click or tap to place the pin, or use the arrow keys.",
    },
    picture,
  );
  const status = el("p", { class: "pin-status", "aria-live": "polite" });

  const show = () => {
    if (point) {
      marker.style.left = `${point.x * 100}%`;
      marker.style.top = `${point.y * 100}%`;
      if (!marker.isConnected) area.append(marker);
      status.textContent = `Pin at ${Math.round(point.x * 100)}% across, ${Math.round(point.y * 100)}% down.`;
    } else {
      marker.remove();
      status.textContent = "No pin placed yet.";
    }
  };
  const commit = () => {
    if (point) onChange(pinAnswer(point));
  };
  const fromPointer = (ev: PointerEvent): Point => {
    const rect = picture.getBoundingClientRect();
    return {
      x: Math.min(1, Math.max(0, (ev.clientX - rect.left) / (rect.width || 1))),
      y: Math.min(1, Math.max(0, (ev.clientY - rect.top) / (rect.height || 1))),
    };
  };

  let dragging = false;
  area.addEventListener("pointerdown", (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    area.focus();
    dragging = true;
    try {
      area.setPointerCapture(ev.pointerId);
    } catch {
      // Not capturable; the pin still follows clicks.
    }
    point = fromPointer(ev);
    show();
  });
  area.addEventListener("pointermove", (ev) => {
    if (!dragging) return;
    point = fromPointer(ev);
    show();
  });
  const endDrag = () => {
    if (!dragging) return;
    dragging = false;
    commit();
  };
  area.addEventListener("pointerup", endDrag);
  area.addEventListener("pointercancel", endDrag);
  area.addEventListener("keydown", (ev) => {
    const step = ev.shiftKey ? KEY_STEP * 10 : KEY_STEP;
    const moves: Record<string, [number, number]> = {
      ArrowLeft: [-step, 0],
      ArrowRight: [step, 0],
      ArrowUp: [0, -step],
      ArrowDown: [0, step],
    };
    const move = moves[ev.key];
    if (move) {
      const base = point ?? { x: 0.5, y: 0.5 };
      point = point
        ? { x: Math.min(1, Math.max(0, base.x + move[0])), y: Math.min(1, Math.max(0, base.y + move[1])) }
        : base;
    } else if ((ev.key === "Enter" || ev.key === " ") && !point) {
      point = { x: 0.5, y: 0.5 };
    } else {
      return;
    }
    ev.preventDefault();
    show();
    commit();
  });
  show();
  return el("div", { class: "pin-answer" }, area, status);
}

// ---- categorize

function categorizeControl(question: Question, current: string, onChange: OnChange): HTMLElement {
  const { categories, items } = categorizeParts(question.options);
  const placement = parsePlacement(current);
  for (const [index, category] of placement) if (!categories.includes(category)) placement.delete(index);
  const root = el("div", { class: "sorter" });

  const set = (index: number, category: string, focusSelect: boolean) => {
    if (category) placement.set(index, category);
    else placement.delete(index);
    onChange(placementAnswer(placement));
    draw(focusSelect ? index : null);
  };

  const card = (item: { index: number; label: string }) => {
    const selectId = `cat-${question.id}-${item.index}`;
    const select = el(
      "select",
      { id: selectId, testid: "category-select", "data-option-index": item.index },
      el("option", { value: "" }, "Not placed"),
    );
    for (const category of categories) select.append(el("option", { value: category }, category));
    select.value = placement.get(item.index) ?? "";
    select.addEventListener("change", () => set(item.index, select.value, true));
    const label = el("label", { for: selectId, class: "card-label" }, richSpan(item.label));
    const node = el("div", { class: "card", "data-option-index": item.index }, label, select);
    makeDraggable(label, node, (target) => set(item.index, target.dataset.drop ?? "", false));
    return node;
  };

  const draw = (focusIndex: number | null) => {
    replace(root);
    const pool = el("div", { class: "bin pool", "data-drop": "" }, el("h3", {}, "Items to place"));
    root.append(pool);
    const bins = new Map<string, HTMLElement>();
    for (const category of categories) {
      const bin = el("div", { class: "bin", "data-drop": category }, el("h3", {}, category));
      bins.set(category, bin);
      root.append(bin);
    }
    for (const item of items) {
      const where = bins.get(placement.get(item.index) ?? "") ?? pool;
      where.append(card(item));
    }
    if (focusIndex !== null) root.querySelector<HTMLElement>(`select[data-option-index="${focusIndex}"]`)?.focus();
  };
  draw(null);
  return el(
    "div",
    {},
    el("p", { class: "hint" }, "Drag each item into its group, or choose the group from its list."),
    root,
  );
}

// ---- match

function matchControl(question: Question, current: string, onChange: OnChange): HTMLElement {
  const pairs = splitPairs(question.options);
  const rights = seededShuffle([...new Set(pairs.map((p) => p.right).filter((r) => r !== ""))], question.id);
  const placement = parsePlacement(current);
  for (const [index, right] of placement) if (!rights.includes(right)) placement.delete(index);
  const root = el("div", { class: "matcher" });

  const set = (index: number, right: string, focusSelect: boolean) => {
    if (right) placement.set(index, right);
    else placement.delete(index);
    onChange(placementAnswer(placement));
    draw(focusSelect ? index : null);
  };

  const draw = (focusIndex: number | null) => {
    replace(root);
    const used = new Set(placement.values());
    const pool = el("div", { class: "chips" });
    for (const right of rights) {
      const chip = el("div", { class: `chip${used.has(right) ? " used" : ""}` }, richSpan(right));
      makeDraggable(chip, chip, (target) => {
        const index = Number(target.dataset.drop);
        if (Number.isInteger(index)) set(index, right, false);
      });
      pool.append(chip);
    }
    const rows = el("div", { class: "match-rows" });
    for (const pair of pairs) {
      const selectId = `match-${question.id}-${pair.index}`;
      const select = el(
        "select",
        { id: selectId, testid: "match-select", "data-option-index": pair.index },
        el("option", { value: "" }, "Choose a match"),
      );
      for (const right of rights) select.append(el("option", { value: right }, right));
      select.value = placement.get(pair.index) ?? "";
      select.addEventListener("change", () => set(pair.index, select.value, true));
      rows.append(
        el(
          "div",
          { class: "match-row", "data-drop": pair.index },
          el("label", { for: selectId, class: "match-left" }, richSpan(pair.left)),
          select,
        ),
      );
    }
    root.append(el("h3", {}, "Answers"), pool, rows);
    if (focusIndex !== null) root.querySelector<HTMLElement>(`select[data-option-index="${focusIndex}"]`)?.focus();
  };
  draw(null);
  return el(
    "div",
    {},
    el("p", { class: "hint" }, "Drag an answer onto its match, or choose it from the list beside each item."),
    root,
  );
}

// ---- puzzle

function puzzleControl(question: Question, current: string, onChange: OnChange): HTMLElement {
  const count = question.options.length;
  let order = parsePuzzle(current, count) ?? puzzleStart(count, question.id);
  const list = el("ol", { class: "puzzle" });

  const moveTo = (from: number, to: number, focus: "move-up" | "move-down" | null) => {
    if (to < 0 || to >= count || from === to) return;
    order = moveItem(order, from, to);
    onChange(puzzleAnswer(order));
    draw(focus ? { piece: order[to] as number, button: focus } : null);
  };

  const draw = (focus: { piece: number; button: string } | null) => {
    replace(list);
    order.forEach((optionIndex, position) => {
      const option = question.options[optionIndex] as Option;
      const grip = el("span", { class: "grip", "aria-hidden": "true" }, "⠿");
      const body = el("div", { class: "piece-body" }, grip, richSpan(option.label), optionImage(option));
      const up = button("↑", { testid: "move-up", "aria-label": `Move up: ${plain(option.label)}` }, () =>
        moveTo(position, position - 1, "move-up"),
      );
      const down = button("↓", { testid: "move-down", "aria-label": `Move down: ${plain(option.label)}` }, () =>
        moveTo(position, position + 1, "move-down"),
      );
      const item = el(
        "li",
        { class: "piece", testid: "puzzle-piece", "data-option-index": optionIndex, "data-drop": position },
        body,
        el("span", { class: "piece-buttons" }, up, down),
      );
      makeDraggable(body, item, (target) => {
        const to = Number(target.dataset.drop);
        if (Number.isInteger(to)) moveTo(position, to, null);
      });
      list.append(item);
    });
    if (focus) {
      list
        .querySelector<HTMLElement>(`li[data-option-index="${focus.piece}"] [data-testid="${focus.button}"]`)
        ?.focus();
    }
  };
  draw(null);
  const keep = button("Keep this order", { class: "secondary" }, () => onChange(puzzleAnswer(order)));
  return el(
    "div",
    {},
    el("p", { class: "hint" }, "Put the pieces in order: drag them, or use the arrow buttons."),
    list,
    keep,
  );
}

function plain(label: string): string {
  return label.replace(/<[^>]*>/g, "").slice(0, 60);
}
