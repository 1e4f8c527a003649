// @vitest-environment jsdom
// The console driven through its screens with a stand-in bridge: which commands it calls,
// with which arguments, and what it leaves alone.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startConsole } from "../src/app";

type Handler = (args: Record<string, unknown>) => unknown;

let calls: [string, Record<string, unknown>][];
let handlers: Record<string, Handler>;
let dialogAnswer: string | null;

const defaults: Record<string, Handler> = {
  app_bootstrap: () => "ready",
  app_identifier: () => "admin@school.test",
  connectivity: () => true,
  has_cloud_token: () => true,
  cloud_spaces: () => [],
  cloud_default_space: () => null,
  hall_stats: () => ({ exams: 0 }),
  host_address: () => ({ url: "http://10.0.0.2:4001", port: 4001, ssid: "Hall", multipleNetworks: false, qrSvg: "" }),
  list_exams: () => [],
  cached_catalog: () => ({ groups: [], exams: [] }),
  refresh_catalog: () => ({ groups: [], exams: [] }),
  storage_info: () => ({ dbBytes: 0, snapshotBytes: 0, snapshotCount: 0, uploadedSessions: 0 }),
  diagnostics_sweep: () => ({ checks: [], recommendedUrl: "http://10.0.0.2:4001" }),
  lock_app: () => null,
};

function named(name: string) {
  return calls.filter(([n]) => n === name).map(([, a]) => a);
}

async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
}

const q = <T extends Element = HTMLElement>(testid: string) => document.querySelector<T>(`[data-testid=${testid}]`);

async function click(testid: string) {
  const el = q(testid);
  if (!el) throw new Error(`no ${testid}`);
  (el as HTMLElement).click();
  await settle();
}

async function submitPrompt(text: string) {
  q<HTMLInputElement>("prompt-input")!.value = text;
  q<HTMLButtonElement>("confirm-ok")!.closest("form")!.requestSubmit();
  await settle();
}

async function start(overrides: Record<string, Handler> = {}) {
  handlers = { ...defaults, ...overrides };
  const bridge = {
    invoke: async (name: string, args: Record<string, unknown>) => {
      calls.push([name, args]);
      const handler = handlers[name];
      if (!handler) throw `no handler for ${name}`;
      return handler(args);
    },
    dialog: {
      open: async () => dialogAnswer,
      save: async () => dialogAnswer,
    },
  };
  Object.defineProperty(window, "quorvex", { value: bridge, configurable: true });
  const root = document.createElement("div");
  root.id = "root";
  document.body.replaceChildren(root);
  startConsole(root);
  await settle();
  return root;
}

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  dialogAnswer = null;
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("start-up", () => {
  it.each([
    ["app_bootstrap", { app_bootstrap: () => Promise.reject("Host not started") }],
    ["app_identifier", { app_identifier: () => Promise.reject("boom") }],
  ])("shows onboarding when %s fails", async (_, overrides) => {
    const root = await start(overrides);
    expect(root.dataset.phase).toBe("onboarding");
    expect(q("onb-identifier")).not.toBeNull();
  });

  it("takes the host's phase and then asks whether the cloud is reachable", async () => {
    const root = await start({ app_bootstrap: () => "locked" });
    expect(root.dataset.phase).toBe("locked");
    expect(named("connectivity").length).toBeGreaterThan(0);
    expect(named("has_cloud_token")).toHaveLength(0);
  });

  it("polls connectivity every 15 s while ready", async () => {
    await start();
    const before = named("connectivity").length;
    await settle(45_000);
    expect(named("connectivity").length - before).toBeGreaterThanOrEqual(3);
  });

  it("lock calls lock_app and forgets the space in memory, not in storage", async () => {
    localStorage.setItem("qvx.activeSpace", JSON.stringify({ id: "sp-1", name: "One" }));
    const root = await start();
    await click("lock-button");
    expect(named("lock_app")).toHaveLength(1);
    expect(root.dataset.phase).toBe("locked");
    expect(localStorage.getItem("qvx.activeSpace")).not.toBeNull();
  });
});

describe("unlock", () => {
  it("a wrong PIN shows the text and empties the field", async () => {
    await start({ app_bootstrap: () => "locked", unlock: () => false });
    q<HTMLInputElement>("unlock-pin")!.value = "1234";
    q<HTMLButtonElement>("unlock-submit")!.closest("form")!.requestSubmit();
    await settle();
    expect(q("unlock-message")!.textContent).toBe("That PIN isn't right. Try again.");
    expect(q<HTMLInputElement>("unlock-pin")!.value).toBe("");
  });

  async function resetPin(reauth: Handler) {
    const root = await start({ app_bootstrap: () => "locked", reauth, set_pin: () => null, unlock: () => true });
    await click("unlock-forgot");
    q<HTMLInputElement>("reset-password")!.value = "secret";
    q<HTMLInputElement>("reset-pin")!.value = "2468";
    q<HTMLInputElement>("reset-pin-confirm")!.value = "2468";
    q<HTMLButtonElement>("reset-submit")!.closest("form")!.requestSubmit();
    await settle();
    return root;
  }

  it.each([true, false])("a PIN reset signed in as an account verified %s sets the PIN and unlocks", async (verified) => {
    const root = await resetPin(() => verified);
    expect(named("reauth")).toEqual([{ password: "secret" }]);
    expect(named("set_pin")).toEqual([{ identifier: "admin@school.test", pin: "2468" }]);
    expect(named("unlock")).toEqual([{ pin: "2468" }]);
    expect(root.dataset.phase).toBe("ready");
  });

  it("a PIN reset with a wrong password shows the sign-in's text and sets nothing", async () => {
    const root = await resetPin(() => Promise.reject("graphql error: Invalid credentials"));
    expect(q("reset-message")!.textContent).toBe("graphql error: Invalid credentials");
    expect(named("set_pin")).toHaveLength(0);
    expect(root.dataset.phase).toBe("locked");
  });
});

describe("dashboard", () => {
  it("asks for the figures with a null space at once and every 10 s", async () => {
    await start();
    expect(named("hall_stats")).toEqual([{ spaceId: null }]);
    await settle(20_000);
    expect(named("hall_stats")).toHaveLength(3);
  });

  it("flips the hall and sends the new value", async () => {
    await start({ set_hall_open: () => null });
    await click("hall-toggle");
    await click("hall-toggle");
    expect(named("set_hall_open")).toEqual([{ open: false }, { open: true }]);
  });

  it("changes a button's label only once the host has answered", async () => {
    let answer!: () => void;
    await start({ set_hall_open: () => new Promise<null>((resolve) => (answer = () => resolve(null))) });
    await click("hall-toggle");
    expect(q("hall-toggle")!.textContent).toBe("Lock the hall");
    expect(q<HTMLButtonElement>("hall-toggle")!.disabled).toBe(true);
    answer();
    await settle();
    expect(q("hall-toggle")!.textContent).toBe("Open the hall");
    expect(q("toast")!.textContent).toBe("Hall locked");
  });

  it.each([
    ["hall-toggle", "set_hall_open", "Console is locked", "Lock the hall", "Console is locked"],
    ["signup-toggle", "set_public_signup", "Host not started", "Turn walk-in sign-up on", "Host not started"],
    ["signup-toggle", "set_public_signup", "", "Turn walk-in sign-up on", "Something went wrong"],
  ])("%s keeps its label when %s fails with %j", async (testid, command, reason, label, shown) => {
    await start({ [command]: () => Promise.reject(reason) });
    await click(testid);
    expect(named(command)).toHaveLength(1);
    expect(q(testid)!.textContent).toBe(label);
    expect(q("hall-message")!.textContent).toBe(shown);
    expect(q("hall-message")!.dataset.kind).toBe("error");
  });
});

describe("catalog", () => {
  it("downloads an ungrouped exam under the ungrouped group's id and name", async () => {
    localStorage.setItem("qvx.activeSpace", JSON.stringify({ id: "sp-1", name: "One", currentSpaceSessionId: null }));
    await start({
      cloud_spaces: () => [{ id: "sp-1", name: "One", currentSpaceSessionId: null }],
      refresh_catalog: () => ({ groups: [], exams: [{ id: "ex-1", name: "Maths", examGroupId: "" }] }),
      download_exam: () => null,
    });
    await click("nav-catalog");
    await settle();
    expect(named("refresh_catalog")[0]).toEqual({ spaceId: "sp-1", sessionId: null });
    await click("download");
    expect(named("download_exam")).toEqual([
      { spaceId: "sp-1", examGroupId: "__ungrouped__", examGroupName: "Ungrouped", examId: "ex-1" },
    ]);
  });

  it("refuses a re-download over handed-in answers", async () => {
    localStorage.setItem("qvx.activeSpace", JSON.stringify({ id: "sp-1", name: "One" }));
    await start({
      cloud_spaces: () => [{ id: "sp-1", name: "One" }],
      list_exams: () => [{ id: "ex-1", name: "Maths", spaceId: "sp-1", questionsUpdatedAt: "2026-01-01T00:00:00Z" }],
      refresh_catalog: () => ({
        groups: [{ id: "g", name: "G" }],
        exams: [{ id: "ex-1", name: "Maths", examGroupId: "g", questionsUpdatedAt: "2026-02-01T00:00:00Z" }],
      }),
      exam_submissions: () => [{ status: "submitted" }, { status: "auto_submitted" }, { status: "in_progress" }],
      download_exam: () => null,
    });
    await click("nav-catalog");
    await settle();
    await click("download");
    expect(named("download_exam")).toHaveLength(0);
    expect(q("catalog-message")!.textContent).toContain(" 2 student submission(s) cannot be safely overwritten.");
  });
});

// One stored exam of 30 minutes with one student's row, its table open.
async function openTable(status: string, overrides: Record<string, Handler> = {}) {
  const row = { studentId: "st", sessionId: "se", firstName: "A", lastName: "B", username: "ab", status, syncState: "local", warningCount: 0, isPublic: false };
  await start({
    list_exams: () => [{ id: "ex-1", name: "Maths", duration: 30, spaceId: "" }],
    exam_submissions: () => [row],
    ...overrides,
  });
  await click("nav-submissions");
  const select = q<HTMLSelectElement>("submissions-exam")!;
  select.value = "ex-1";
  select.dispatchEvent(new Event("change"));
  await settle();
}

describe("submissions", () => {
  const openInProgress = () => openTable("in_progress", { reset_session: () => null });

  it.each([
    ["", null],
    [" 12 ", 12],
  ])("reset with %j sends %j", async (typed, minutes) => {
    await openInProgress();
    await click("reset");
    await submitPrompt(typed);
    expect(named("reset_session")).toEqual([{ sessionId: "se", resetDurationMinutes: minutes }]);
  });

  it.each(["0", "-5", "ten", "31"])("reset with %j is refused before any command", async (typed) => {
    await openInProgress();
    await click("reset");
    await submitPrompt(typed);
    expect(named("reset_session")).toHaveLength(0);
    expect(q("submissions-message")!.dataset.kind).toBe("error");
  });

  it("live refresh reloads every 4 s", async () => {
    await openInProgress();
    const before = named("exam_submissions").length;
    const live = q<HTMLInputElement>("submissions-live")!;
    live.checked = true;
    live.dispatchEvent(new Event("change"));
    await settle(8_000);
    expect(named("exam_submissions").length - before).toBe(2);
  });
});

describe("marked script", () => {
  async function view(correction: unknown) {
    await openTable("submitted", { session_correction: () => correction });
    await click("view");
  }

  it("shows typed answers as sanitised rich text and chosen options as letters", async () => {
    await view({
      studentName: "A B",
      examName: "Maths",
      status: "submitted",
      items: [
        { questionId: "q1", type: "essay", question: "Explain", options: [], isCorrect: null,
          studentAnswer: '<img src="x" onerror="window.ran=1"><script>window.ran=2</script><b>bold</b> $x^2$' },
        { questionId: "q2", type: "objective", question: "Pick", isCorrect: true, studentAnswer: "1",
          options: [{ label: "one", correct: false }, { label: "two", correct: true }] },
      ],
    });
    const items = document.querySelectorAll("[data-testid=correction-item]");
    expect(items).toHaveLength(2);
    const answer = items[0]!.querySelector(".answer")!;
    expect(answer.querySelector("script")).toBeNull();
    expect(answer.querySelector("img")?.getAttribute("onerror")).toBeNull();
    expect(answer.querySelector("b")?.textContent).toBe("bold");
    expect(answer.querySelector(".katex")).not.toBeNull();
    expect((window as unknown as { ran?: number }).ran).toBeUndefined();
    expect(items[1]!.textContent).toContain("Answer: B");
  });

  it("says when the submission is gone", async () => {
    await view(null);
    expect(q("correction")).toBeNull();
    expect(q("submissions-message")!.textContent).toBe("That submission's details could not be found.");
  });
});

describe("upload", () => {
  it("calls nothing past the probe while offline", async () => {
    await start({ connectivity: () => false });
    await click("nav-upload");
    calls = [];
    await click("upload-start");
    expect(calls.map(([n]) => n)).toEqual(["connectivity"]);
    expect(q("upload-message")!.textContent).toBe("You're offline \u2014 reconnect to sync.");
  });

  it("uploads nothing while exams are in conflict", async () => {
    await start({
      check_sync_conflicts: () => [{ examId: "e", examName: "Maths", pendingCount: 3 }],
      sync_now: () => ({ uploaded: 0, conflicts: 0, remaining: 0 }),
    });
    await click("nav-upload");
    await click("upload-start");
    expect(named("sync_now")).toHaveLength(0);
    expect(q("conflicts")!.textContent).toContain("Maths");
  });
});

describe("cloud password form", () => {
  it.each([
    ["Upload refused", "Upload refused"],
    ["", "Couldn't connect"],
  ])("shows an upload failing after the password (%j)", async (reason, shown) => {
    await start({
      has_cloud_token: () => false,
      reauth: () => true,
      check_sync_conflicts: () => [],
      sync_now: () => Promise.reject(reason),
    });
    await click("nav-upload");
    q<HTMLInputElement>("cloud-password")!.value = "secret";
    q<HTMLButtonElement>("cloud-password-submit")!.closest("form")!.requestSubmit();
    await settle();
    expect(named("reauth")).toEqual([{ password: "secret" }]);
    expect(named("sync_now")).toHaveLength(1);
    expect(q("cloud-password-message")?.textContent).toBe(shown);
  });
});

describe("dialogs", () => {
  it("a cancelled restore calls nothing", async () => {
    await start({ restore_backup: () => null });
    await click("nav-diagnostics");
    await click("restore-button");
    q<HTMLButtonElement>("confirm-ok")!.closest("form")!.requestSubmit();
    await settle();
    expect(named("restore_backup")).toHaveLength(0);
  });

  it("a chosen backup path goes to backup_now and the result is shown", async () => {
    dialogAnswer = "/media/usb/exam-backup.db";
    await start({ backup_now: () => null });
    await click("nav-diagnostics");
    await click("backup-button");
    expect(named("backup_now")).toEqual([{ dest: "/media/usb/exam-backup.db" }]);
    expect(q("diag-message")!.textContent).toBe("Backup saved");
  });
});
