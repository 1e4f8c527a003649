// The console's own widgets, built with the shared element builder: status lines, the
// toast, the confirmation and prompt boxes, busy buttons and labelled fields.

import { el } from "../../ui-shared/src/dom";

// One line that says how something went; `kind` colours it.
export type Message = HTMLParagraphElement & { show(text: string, kind?: "info" | "error"): void };

export function message(testid: string): Message {
  const p = el("p", { testid, class: "message", role: "status" }) as Message;
  p.show = (text, kind = "info") => {
    p.textContent = text;
    p.dataset.kind = kind;
  };
  return p;
}

let toastTimer: ReturnType<typeof setTimeout> | undefined;
export function toast(text: string): void {
  let box = document.querySelector<HTMLElement>("[data-testid=toast]");
  if (!box) {
    box = el("div", { testid: "toast", class: "toast", role: "status", "aria-live": "polite" });
    document.body.append(box);
  }
  box.textContent = text;
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    if (box) box.hidden = true;
  }, 6000);
}

function modal(body: Node[], withInput: HTMLInputElement | null, okLabel: string): Promise<boolean> {
  return new Promise((resolve) => {
    const ok = el("button", { testid: "confirm-ok", class: "primary", type: "submit" }, okLabel);
    const cancel = el("button", { testid: "confirm-cancel", type: "button" }, "Cancel");
    const form = el("form", { class: "modal-card" }, ...body, withInput, el("div", { class: "row end" }, cancel, ok));
    const backdrop = el("div", { class: "modal", role: "dialog", "aria-modal": "true" }, form);
    const close = (answer: boolean) => {
      backdrop.remove();
      document.removeEventListener("keydown", onKey);
      resolve(answer);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close(false);
    };
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      close(true);
    });
    cancel.addEventListener("click", () => close(false));
    document.addEventListener("keydown", onKey);
    document.body.append(backdrop);
    (withInput ?? ok).focus();
  });
}

export function confirmBox(text: string, okLabel = "Continue"): Promise<boolean> {
  return modal([el("p", {}, text)], null, okLabel);
}

// Resolves with the typed text, or null when cancelled.
export async function promptBox(text: string, placeholder = ""): Promise<string | null> {
  const input = el("input", { testid: "prompt-input", type: "text", placeholder });
  const answered = await modal([el("label", {}, text)], input, "OK");
  return answered ? input.value : null;
}

// Runs long work from a button: the button shows that it is working and cannot be
// pressed again until the work ends.
export async function busy<T>(button: HTMLButtonElement, work: () => Promise<T>, label?: string): Promise<T | undefined> {
  if (button.dataset.busy === "true") return undefined;
  const before = button.textContent;
  button.dataset.busy = "true";
  button.disabled = true;
  if (label) button.textContent = label;
  try {
    return await work();
  } finally {
    button.dataset.busy = "false";
    button.disabled = false;
    if (label) button.textContent = before;
  }
}

export function field(label: string, input: HTMLElement): HTMLLabelElement {
  return el("label", { class: "field" }, el("span", {}, label), input);
}
