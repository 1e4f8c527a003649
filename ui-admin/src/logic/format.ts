// Small texts the console builds from command answers and typed input.

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

function plural(count: number, noun: string): string {
  return count + " " + noun + (count === 1 ? "" : "s");
}

export function deletedText(count: number, noun: "uploaded submission" | "backup"): string {
  return "Deleted " + plural(count, noun) + ".";
}

export interface SyncResult {
  uploaded: number;
  conflicts: number;
  remaining: number;
  error?: string | null;
}

export function syncSummary(r: SyncResult): string[] {
  const lines = ["Uploaded " + plural(r.uploaded, "submission")];
  if (r.conflicts > 0) lines.push(plural(r.conflicts, "conflict"));
  lines.push(r.remaining + " remaining");
  if (r.error) lines.push(r.error);
  return lines;
}

// Applied as the PIN is typed: other characters are dropped, and it stops at 8.
export function pinDigits(typed: string): string {
  return typed.replace(/[^0-9]/g, "").slice(0, 8);
}

const PIN_FORM = /^[0-9]{4,8}$/;

export function onboardingPinProblem(pin: string, confirm: string): string | null {
  if (!PIN_FORM.test(pin)) return "Choose a PIN of at least 4 digits.";
  if (pin !== confirm) return "The two PINs don't match.";
  return null;
}

export function resetPinProblem(pin: string, confirm: string): string | null {
  if (!PIN_FORM.test(pin)) return "PIN must be at least 4 digits.";
  if (pin !== confirm) return "PINs don't match.";
  return null;
}
