import { expect, it } from "vitest";
import { effectiveTheme, readTheme, writeTheme } from "../../ui-shared/src/theme";

const throwing = {
  getItem: (): string | null => {
    throw new Error("denied");
  },
  setItem: () => {
    throw new Error("quota");
  },
};

it.each([
  ["light", "light"],
  ["dark", "dark"],
  ["system", "system"],
  ["Dark", "system"],
  [null, "system"],
])("readTheme with %j", (stored, choice) => {
  expect(readTheme({ getItem: () => stored })).toBe(choice);
});

it("swallows storage errors", () => {
  expect(readTheme(throwing)).toBe("system");
  expect(readTheme(null)).toBe("system");
  expect(() => writeTheme(throwing, "dark")).not.toThrow();
  const saved = new Map<string, string>();
  writeTheme({ setItem: (k, v) => void saved.set(k, v) }, "dark");
  expect(saved.get("bw-secure-theme")).toBe("dark");
});

it.each([
  ["light", true, "light"],
  ["dark", false, "dark"],
  ["system", true, "dark"],
  ["system", false, "light"],
] as const)("effectiveTheme(%s, prefersDark %s)", (choice, prefersDark, theme) => {
  expect(effectiveTheme(choice, prefersDark)).toBe(theme);
});
