// Small DOM helpers: the console builds its screens from elements, never from markup
// strings, so text from the host or the cloud is always shown as text.

type Child = Node | string | number | null | undefined | false;
type Attrs = Record<string, string | number | boolean | null | undefined | EventListener>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") {
      el.addEventListener(key.slice(2), value);
    } else if (key === "testid") {
      el.dataset.testid = String(value);
    } else if (key === "value" && "value" in el) {
      (el as HTMLInputElement).value = String(value);
    } else if (key === "checked" && "checked" in el) {
      (el as HTMLInputElement).checked = Boolean(value);
    } else {
      el.setAttribute(key, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el: HTMLElement, children: (Child | Child[])[]): void {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(typeof child === "number" ? String(child) : child);
  }
}

export function replace(el: HTMLElement, ...children: (Child | Child[])[]): void {
  el.replaceChildren();
  append(el, children);
}

// One line that says how something went; `kind` colours it.
export function message(testid: string): HTMLParagraphElement & { show(text: string, kind?: "info" | "error"): void } {
  const p = h("p", { testid, class: "message", role: "status" }) as HTMLParagraphElement & {
    show(text: string, kind?: "info" | "error"): void;
  };
  p.show = (text, kind = "info") => {
    p.textContent = text;
    p.dataset.kind = kind;
  };
  return p;
}

let toastTimer: ReturnType<typeof setTimeout> | undefined;
export function toast(text: string): void {
  let el = document.querySelector<HTMLElement>("[data-testid=toast]");
  if (!el) {
    el = h("div", { testid: "toast", class: "toast", role: "status", "aria-live": "polite" });
    document.body.append(el);
  }
  el.textContent = text;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    if (el) el.hidden = true;
  }, 6000);
}

function modal(body: Node[], withInput: HTMLInputElement | null, okLabel: string): Promise<boolean> {
  return new Promise((resolve) => {
    const ok = h("button", { testid: "confirm-ok", class: "primary", type: "submit" }, okLabel);
    const cancel = h("button", { testid: "confirm-cancel", type: "button" }, "Cancel");
    const form = h("form", { class: "modal-card" }, ...body, withInput, h("div", { class: "row end" }, cancel, ok));
    const backdrop = h("div", { class: "modal", role: "dialog", "aria-modal": "true" }, form);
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
  return modal([h("p", {}, text)], null, okLabel);
}

// Resolves with the typed text, or null when cancelled.
export async function promptBox(text: string, placeholder = ""): Promise<string | null> {
  const input = h("input", { testid: "prompt-input", type: "text", placeholder });
  const answered = await modal([h("label", {}, text)], input, "OK");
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

export function button(testid: string, label: string, onClick: (b: HTMLButtonElement) => void, cls = ""): HTMLButtonElement {
  const b = h("button", { testid, type: "button", class: cls || undefined }, label);
  b.addEventListener("click", () => onClick(b));
  return b;
}

export function field(label: string, input: HTMLElement): HTMLLabelElement {
  return h("label", { class: "field" }, h("span", {}, label), input);
}
