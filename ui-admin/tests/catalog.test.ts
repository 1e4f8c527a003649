import { describe, expect, it, vi } from "vitest";
import {
  type CatalogExam,
  type StoredExam,
  UNGROUPED,
  countSubmitted,
  downloadArgs,
  groupCatalog,
  redownloadBlock,
  visibleStoredExams,
} from "../src/logic/catalog";

const exam = (id: string, examGroupId?: string | null, questionsUpdatedAt?: string | null): CatalogExam => ({
  id,
  name: id,
  examGroupId,
  questionsUpdatedAt,
});

const stored = (fields: Partial<StoredExam>): StoredExam => ({ id: "e", name: "e", spaceId: "", ...fields }) as StoredExam;

describe("groupCatalog", () => {
  it("keeps the catalog's group order and gathers the rest under Ungrouped last", () => {
    const groups = [
      { id: "g2", name: "Second" },
      { id: "g1", name: "First" },
      { id: "g3", name: "Empty" },
    ];
    const exams = [exam("x1", "g1"), exam("x2", ""), exam("x3", "g2"), exam("x4", null), exam("x5"), exam("x6", "gone")];
    const ids = groupCatalog({ groups, exams }).map((g) => [g.id, g.name, g.exams.map((e) => e.id)]);
    expect(ids).toEqual([
      ["g2", "Second", ["x3"]],
      ["g1", "First", ["x1"]],
      ["g3", "Empty", []],
      [UNGROUPED.id, UNGROUPED.name, ["x2", "x4", "x5", "x6"]],
    ]);
  });

  it("adds no Ungrouped group when every exam has its group", () => {
    expect(groupCatalog({ groups: [{ id: "g", name: "G" }], exams: [exam("x", "g")] }).map((g) => g.id)).toEqual(["g"]);
  });
});

describe("visibleStoredExams", () => {
  const list = [stored({ id: "mine", spaceId: "s1" }), stored({ id: "other", spaceId: "s2" }), stored({ id: "bank", spaceId: "" })];
  it.each([
    ["s1", ["mine", "bank"]],
    [null, ["mine", "other", "bank"]],
  ])("active %j", (active, ids) => {
    expect(visibleStoredExams(list, active).map((e) => e.id)).toEqual(ids);
  });
});

describe("redownloadBlock", () => {
  const message =
    "The questions for this exam were updated online. 2 student submission(s) cannot be safely overwritten. Upload or delete existing submissions first, then re-download.";
  it.each([
    ["not stored", undefined, exam("e", "g", "t2"), 2, null, false],
    ["catalog has no date", stored({ questionsUpdatedAt: "t1" }), exam("e", "g", null), 2, null, false],
    ["same date", stored({ questionsUpdatedAt: "t1" }), exam("e", "g", "t1"), 2, null, false],
    ["changed, nothing handed in", stored({ questionsUpdatedAt: "t1" }), exam("e", "g", "t2"), 0, null, true],
    ["changed, two handed in", stored({ questionsUpdatedAt: "t1" }), exam("e", "g", "t2"), 2, message, true],
    ["stored without a date", stored({}), exam("e", "g", "t2"), 2, message, true],
  ] as const)("%s", async (_, s, c, count, expected, counted) => {
    const counter = vi.fn(async () => count);
    expect(await redownloadBlock(s, c, counter)).toBe(expected);
    expect(counter).toHaveBeenCalledTimes(counted ? 1 : 0);
  });
});

it("countSubmitted counts handed-in rows only", () => {
  const statuses = ["submitted", "auto_submitted", "in_progress", "not_started", "abandoned", "submitted"];
  expect(countSubmitted(statuses.map((status) => ({ status })))).toBe(3);
});

it("downloadArgs sends the group's id and name, empty without a group", () => {
  expect(downloadArgs("s", UNGROUPED, "e")).toEqual({
    spaceId: "s",
    examGroupId: "__ungrouped__",
    examGroupName: "Ungrouped",
    examId: "e",
  });
  expect(downloadArgs("s", null, "e")).toEqual({ spaceId: "s", examGroupId: "", examGroupName: "", examId: "e" });
});
