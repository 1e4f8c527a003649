// The colour theme the user picked, kept in local storage across runs. Storage that is
// switched off or full costs only the memory of the choice, never the page.

export type Theme = "light" | "dark";
export type ThemeChoice = Theme | "system";

export const THEME_KEY = "bw-secure-theme";

export function readTheme(storage: Pick<Storage, "getItem"> | null): ThemeChoice {
  try {
    const value = storage?.getItem(THEME_KEY);
    return value === "light" || value === "dark" ? value : "system";
  } catch {
    return "system";
  }
}

export function writeTheme(storage: Pick<Storage, "setItem"> | null, choice: ThemeChoice): void {
  try {
    storage?.setItem(THEME_KEY, choice);
  } catch {
    // the choice holds for this page only
  }
}

export function effectiveTheme(choice: ThemeChoice, prefersDark: boolean): Theme {
  if (choice === "system") return prefersDark ? "dark" : "light";
  return choice;
}

// The stylesheets of both apps key their colours on this attribute.
export function applyTheme(theme: Theme): void {
  document.documentElement.dataset.theme = theme;
}

// Flips light and dark, keeps the new one and shows it.
export function toggleTheme(storage: Pick<Storage, "setItem"> | null, current: Theme): Theme {
  const next: Theme = current === "dark" ? "light" : "dark";
  writeTheme(storage, next);
  applyTheme(next);
  return next;
}
