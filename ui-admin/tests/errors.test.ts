import { describe, expect, it } from "vitest";
import {
  CREDENTIALS_TEXT,
  HALL_TEXT,
  REACH_TEXT,
  catalogError,
  onboardingError,
  reasonText,
  settingsError,
  textOr,
} from "../src/logic/errors";

describe("error rules", () => {
  const cases: [string | null | undefined, string, string, string][] = [
    // text, catalog, settings, onboarding
    ["error sending request for url (https://x/graphql)", REACH_TEXT, REACH_TEXT, "error sending request for url (https://x/graphql)"],
    ["Operation TIMEOUT after 30s", REACH_TEXT, REACH_TEXT, REACH_TEXT],
    ["Could not resolve host (DNS)", REACH_TEXT, REACH_TEXT, REACH_TEXT],
    ["Cannot change: Hall In Progress", HALL_TEXT, "Cannot change: Hall In Progress", "Cannot change: Hall In Progress"],
    ["Network down while hall in progress", REACH_TEXT, REACH_TEXT, REACH_TEXT],
    ["Invalid credentials", "Invalid credentials", "Invalid credentials", CREDENTIALS_TEXT],
    ["User not found", "User not found", "User not found", CREDENTIALS_TEXT],
    ["Exam has no questions", "Exam has no questions", "Exam has no questions", "Exam has no questions"],
    ["", "Something went wrong", "Something went wrong", "Something went wrong"],
    [null, "Something went wrong", "Something went wrong", "Something went wrong"],
    [undefined, "Something went wrong", "Something went wrong", "Something went wrong"],
  ];
  it.each(cases)("%j", (text, catalog, settings, onboarding) => {
    expect(catalogError(text)).toBe(catalog);
    expect(settingsError(text)).toBe(settings);
    expect(onboardingError(text)).toBe(onboarding);
  });

  it("textOr keeps the text and falls back when there is none", () => {
    expect(textOr("Disk full", "Backup failed")).toBe("Disk full");
    expect(textOr("", "Backup failed")).toBe("Backup failed");
    expect(textOr(undefined, "Sync failed")).toBe("Sync failed");
  });

  it("reasonText reads strings and errors only", () => {
    expect(reasonText("Host not started")).toBe("Host not started");
    expect(reasonText(new Error("boom"))).toBe("boom");
    expect(reasonText({ code: 1 })).toBe("");
    expect(reasonText(undefined)).toBe("");
  });
});
