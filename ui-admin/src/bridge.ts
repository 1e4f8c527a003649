// The one way the console reaches the host: the window shell puts `window.quorvex.invoke`
// into the page and answers each call with the command's JSON result, or rejects it with
// the command's error text. `window.quorvex.dialog` opens the native file choosers.

export type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;

// Native file choosers of the window shell: the chosen path, or null when cancelled. An
// open dialog chooses one file; `multiple: true` is refused.
export interface DialogOptions {
  title: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
  multiple?: boolean;
}

export type Dialog = (options: DialogOptions) => Promise<string | null>;

declare global {
  interface Window {
    quorvex?: { invoke?: Invoke; dialog?: { open?: Dialog; save?: Dialog } };
  }
}

export const NO_BRIDGE = "not running inside the desktop program";

// Looked up per call: the shell may install the bridge after this module loaded.
export function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = globalThis.window?.quorvex?.invoke;
  if (typeof bridge !== "function") return Promise.reject(new Error(NO_BRIDGE));
  return bridge(name, args);
}

// A failure arrives as the command's text; anything else is shown as best we can.
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return JSON.stringify(reason) ?? String(reason);
}

// Texts are shown as they are; other JSON values in their JSON form.
export function answerText(value: unknown): string {
  if (typeof value === "string") return value;
  return JSON.stringify(value) ?? String(value);
}

// Looked up per call, like invoke; a failure arrives as the shell's text.
function dialog(kind: "open" | "save", options: DialogOptions): Promise<string | null> {
  const bridge = globalThis.window?.quorvex?.dialog?.[kind];
  if (typeof bridge !== "function") return Promise.reject(new Error(NO_BRIDGE));
  return bridge(options);
}

export const openDialog = (options: DialogOptions): Promise<string | null> => dialog("open", options);
export const saveDialog = (options: DialogOptions): Promise<string | null> => dialog("save", options);
