import { describe, expect, it, vi } from "vitest";
import {
  type Space,
  SpaceLoader,
  catalogArgs,
  chooseSpace,
  readSavedSpace,
  writeActiveSpace,
} from "../src/logic/spaces";

class MemoryStorage implements Storage {
  items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

const a: Space = { id: "a", name: "Alpha", currentSpaceSessionId: "s1", currentSpaceTermId: null };
const b: Space = { id: "b", name: "Beta" };

describe("saved space", () => {
  it.each([
    ['{"id":"a","name":"Alpha"}', { id: "a", name: "Alpha" }],
    ["not json", null],
    ['"a"', null],
    ["[]", null],
    ['{"id":7}', null],
    [null, null],
  ])("reads %j", (raw, expected) => {
    const storage = new MemoryStorage();
    if (raw !== null) storage.setItem("qvx.activeSpace", raw);
    expect(readSavedSpace(storage)).toEqual(expected);
  });

  it("survives a storage that throws", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
    };
    expect(readSavedSpace(broken)).toBeNull();
    expect(() => writeActiveSpace(broken, a)).not.toThrow();
  });
});

describe("chooseSpace", () => {
  it.each([
    ["saved id wins, default not asked", [a, b], "b", "a", b, false],
    ["default when saved id is unknown", [a, b], "zz", "a", a, true],
    ["only space when nothing matches", [b], null, "zz", b, true],
    ["none among several", [a, b], null, null, null, true],
    ["none in an empty list", [], null, null, null, true],
  ] as const)("%s", async (_, spaces, saved, dflt, expected, asked) => {
    const askDefault = vi.fn(async () => dflt);
    expect(await chooseSpace([...spaces], saved, askDefault)).toEqual(expected);
    expect(askDefault).toHaveBeenCalledTimes(asked ? 1 : 0);
  });

  it("counts a failed default as none", async () => {
    expect(await chooseSpace([a, b], null, () => Promise.reject(new Error("offline")))).toBeNull();
    expect(await chooseSpace([b], null, () => Promise.reject(new Error("offline")))).toEqual(b);
  });
});

describe("catalogArgs", () => {
  it.each([
    [a, { spaceId: "a", sessionId: "s1", termId: null }],
    [b, { spaceId: "b" }],
    [{ id: "c", name: "C", currentSpaceSessionId: null }, { spaceId: "c", sessionId: null }],
  ])("%j", (space, expected) => {
    expect(catalogArgs(space)).toStrictEqual(expected);
  });
});

function loaderWith(answers: Record<string, (args?: Record<string, unknown>) => Promise<unknown>>) {
  const invoke = vi.fn((name: string, args?: Record<string, unknown>) => {
    const answer = answers[name];
    return answer ? answer(args) : Promise.reject(new Error(`unexpected ${name}`));
  });
  const storage = new MemoryStorage();
  const onChange = vi.fn();
  return { loader: new SpaceLoader(invoke, storage, onChange), invoke, storage, onChange };
}

const calls = (invoke: ReturnType<typeof vi.fn>) => invoke.mock.calls.map((c) => c[0]);

describe("SpaceLoader", () => {
  it("loads, picks the default space, remembers it and refreshes its catalog", async () => {
    const { loader, invoke, storage, onChange } = loaderWith({
      cloud_spaces: async () => [a, b],
      cloud_default_space: async () => "a",
      refresh_catalog: async () => ({ groups: [], exams: [] }),
    });
    await loader.load();
    expect(loader.loaded).toBe(true);
    expect(loader.spaces).toEqual([a, b]);
    expect(loader.active).toEqual(a);
    expect(storage.getItem("qvx.activeSpaceId")).toBe("a");
    expect(JSON.parse(storage.getItem("qvx.activeSpace")!)).toEqual(a);
    expect(invoke).toHaveBeenCalledWith("refresh_catalog", { spaceId: "a", sessionId: "s1", termId: null });
    expect(onChange).toHaveBeenLastCalledWith({ spaces: [a, b], loaded: true, active: a });

    // Loaded already: nothing more unless forced.
    invoke.mockClear();
    await loader.load();
    expect(invoke).not.toHaveBeenCalled();
    // Forced, the active space is still listed: no new choice, no refresh.
    await loader.load(true);
    expect(calls(invoke)).toEqual(["cloud_spaces"]);
  });

  it("prefers the saved id and ignores a failing refresh", async () => {
    const { loader, invoke, storage } = loaderWith({
      cloud_spaces: async () => [a, b],
      refresh_catalog: () => Promise.reject(new Error("timeout")),
    });
    storage.setItem("qvx.activeSpaceId", "b");
    await loader.load();
    expect(loader.active).toEqual(b);
    expect(calls(invoke)).toEqual(["cloud_spaces", "refresh_catalog"]);
  });

  it("chooses nothing among several spaces without a saved or default one", async () => {
    const { loader, invoke } = loaderWith({
      cloud_spaces: async () => [a, b],
      cloud_default_space: () => Promise.reject(new Error("offline")),
    });
    await loader.load();
    expect(loader.active).toBeNull();
    expect(calls(invoke)).toEqual(["cloud_spaces", "cloud_default_space"]);
  });

  it("lets a failing cloud_spaces reach the caller", async () => {
    const { loader } = loaderWith({ cloud_spaces: () => Promise.reject(new Error("Not signed in")) });
    await expect(loader.load()).rejects.toThrow("Not signed in");
    expect(loader.loaded).toBe(false);
  });

  it("forgets on lock, keeps local storage, and restores the saved space", async () => {
    const { loader, storage } = loaderWith({
      cloud_spaces: async () => [a],
      cloud_default_space: async () => null,
      refresh_catalog: async () => null,
    });
    await loader.load();
    expect(loader.active).toEqual(a);
    loader.forget();
    expect([loader.spaces, loader.loaded, loader.active]).toEqual([[], false, null]);
    expect(storage.getItem("qvx.activeSpaceId")).toBe("a");
    loader.restoreSaved();
    expect(loader.active).toEqual(a);
    loader.reset();
    expect([loader.spaces, loader.loaded, loader.active]).toEqual([[], false, a]);
  });
});
