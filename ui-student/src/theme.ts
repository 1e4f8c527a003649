import { THEME_KEY, type StorageLike } from "./storage";

export type Theme = "light" | "dark";

export function storedTheme(storage: StorageLike, prefersDark: boolean): Theme {
  const value = storage.getItem(THEME_KEY);
  if (value === "light" || value === "dark") return value;
  return prefersDark ? "dark" : "light";
}

export function applyTheme(theme: Theme): void {
  document.documentElement.dataset.theme = theme;
}

export function toggleTheme(storage: StorageLike, current: Theme): Theme {
  const next: Theme = current === "dark" ? "light" : "dark";
  storage.setItem(THEME_KEY, next);
  applyTheme(next);
  return next;
}
