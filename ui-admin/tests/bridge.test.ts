import { afterEach, describe, expect, it, vi } from "vitest";
import { NO_BRIDGE, answerText, errorText, invoke } from "../src/bridge";

describe("invoke", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["no window", undefined],
    ["no bridge", {}],
    ["bridge without invoke", { quorvex: {} }],
  ])("rejects with the fixed text when there is %s", async (_, window) => {
    vi.stubGlobal("window", window);
    await expect(invoke("is_logged_in", {})).rejects.toThrow(NO_BRIDGE);
  });

  it("passes name and arguments to the bridge and its answer back", async () => {
    const bridge = vi.fn(async () => "ready");
    vi.stubGlobal("window", { quorvex: { invoke: bridge } });
    await expect(invoke("app_bootstrap", {})).resolves.toBe("ready");
    expect(bridge).toHaveBeenCalledWith("app_bootstrap", {});
  });

  it("passes the command's error text on unchanged", async () => {
    vi.stubGlobal("window", { quorvex: { invoke: () => Promise.reject("Host not started") } });
    await expect(invoke("app_bootstrap", {}).catch(errorText)).resolves.toBe("Host not started");
  });
});

describe("texts shown", () => {
  it.each([
    ["ready", "ready"],
    [true, "true"],
    [false, "false"],
    [null, "null"],
    [{ a: 1 }, '{"a":1}'],
    [undefined, "undefined"],
  ])("answer %j is shown as %s", (value, text) => {
    expect(answerText(value)).toBe(text);
  });

  it.each([
    ["Host not started", "Host not started"],
    [new Error(NO_BRIDGE), NO_BRIDGE],
    [{ code: 1 }, '{"code":1}'],
  ])("failure %j is shown as %s", (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});
