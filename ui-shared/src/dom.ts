// The element builder both apps make their pages with. Text children become text nodes, so
// text from the host or the cloud is never parsed as markup; rich text goes through rich.ts.

export type Child = Node | string | number | null | undefined | false;
export type Attrs = Record<string, string | number | boolean | null | undefined | EventListener>;

// null, undefined and false leave an attribute out and true sets it empty. A function under
// an `on…` name is a listener; `testid` is `data-testid`; `value` and `checked` set the
// property, as the attribute only holds the default a form resets to.
export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") {
      element.addEventListener(key.slice(2), value);
    } else if (key === "testid") {
      element.dataset.testid = String(value);
    } else if (key === "value" && "value" in element) {
      (element as HTMLInputElement).value = String(value);
    } else if (key === "checked" && "checked" in element) {
      (element as HTMLInputElement).checked = Boolean(value);
    } else {
      element.setAttribute(key, value === true ? "" : String(value));
    }
  }
  append(element, children);
  return element;
}

function append(parent: Element, children: (Child | Child[])[]): void {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(typeof child === "number" ? String(child) : child);
  }
}

// Empties `parent` and puts the children in; with none it only empties it.
export function replace(parent: Element, ...children: (Child | Child[])[]): void {
  parent.replaceChildren();
  append(parent, children);
}

// A plain button; the click handler gets the button, for the callers that disable it or
// change its label while work runs.
export function button(label: string, attrs: Attrs = {}, onClick?: (b: HTMLButtonElement) => void): HTMLButtonElement {
  const b = el("button", { type: "button", ...attrs }, label);
  if (onClick) b.addEventListener("click", () => onClick(b));
  return b;
}
