// How command failures are shown. Each view picks one rule; the host's own wording is
// kept unless it is a network fault, which the administrator can act on.

export const REACH_TEXT = "Couldn't reach Brindlewax. Check your internet connection and try again.";
export const HALL_TEXT = "This CBT can't be changed while the hall is in progress.";
export const CREDENTIALS_TEXT = "Wrong email/username or password.";
export const FALLBACK_TEXT = "Something went wrong";

const CLOUD_REACH_WORDS = ["error sending request", "network", "timeout", "dns", "connect", "reach", "url ("];
const ONBOARDING_REACH_WORDS = ["network", "timeout", "dns", "connect", "reach"];
const CREDENTIAL_WORDS = ["credential", "password", "invalid", "incorrect", "not found"];

function hasText(text: string | undefined | null): text is string {
  return typeof text === "string" && text.trim() !== "";
}

function mentions(text: string, words: readonly string[]): boolean {
  const lower = text.toLowerCase();
  return words.some((w) => lower.includes(w));
}

// Catalog, download and question-bank builder.
export function catalogError(text: string | undefined | null): string {
  if (!hasText(text)) return FALLBACK_TEXT;
  if (mentions(text, CLOUD_REACH_WORDS)) return REACH_TEXT;
  if (mentions(text, ["hall in progress"])) return HALL_TEXT;
  return text;
}

// Settings: space loading and deletions.
export function settingsError(text: string | undefined | null): string {
  if (!hasText(text)) return FALLBACK_TEXT;
  if (mentions(text, CLOUD_REACH_WORDS)) return REACH_TEXT;
  return text;
}

export function onboardingError(text: string | undefined | null): string {
  if (!hasText(text)) return FALLBACK_TEXT;
  if (mentions(text, ONBOARDING_REACH_WORDS)) return REACH_TEXT;
  if (mentions(text, CREDENTIAL_WORDS)) return CREDENTIALS_TEXT;
  return text;
}

// Submissions, upload, export, diagnostics, backup, unlock: the text, else the view's own word.
export function textOr(text: string | undefined | null, fallback: string): string {
  return hasText(text) ? text : fallback;
}

// A rejected invoke carries the command's error text; anything else has no text to show.
export function reasonText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return "";
}
