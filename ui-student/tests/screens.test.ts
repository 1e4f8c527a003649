// @vitest-environment jsdom
// The screens driven as a student would, against a stand-in host.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ANSWER_TOO_LONG } from "../src/answerQueue";
import { Api } from "../src/api";
import { MemoryStorage, QUEUE_KEY, STUDENT_KEY, TOKEN_KEY } from "../src/storage";
import type { Exam, Question } from "../src/types";
import { App } from "../src/ui/app";
import { renderControl } from "../src/ui/controls";
import { ExamRun } from "../src/ui/exam";
import { FakeSocket, routedFetch, SILENCE, type Reply } from "./fakes";

const BUSY_TEXT = "The exam host is busy. Try again in a moment.";
const busy: Reply = { status: 503, body: { error: BUSY_TEXT } };
const student = { id: "st-1", username: "ada", firstName: "Ada", lastName: "Lovelace", isPublic: false, approved: true };
const question = (id: string, type = "theory"): Question => ({ id, questionId: id, question: `Question ${id}`, type, options: [] });
const exam: Exam = {
  id: "e1",
  startDate: "2025-06-02T08:00:00Z",
  endDate: "2025-06-02T12:00:00Z",
  enabled: true,
  showScoreOnSubmission: true,
  name: "Physics",
  duration: 30,
  totalMark: 10,
  hasPin: true,
  strictMode: false,
  questionCount: 1,
  questions: [question("q1")],
};
const started = { status: 200, body: { sessionId: "s1", exam, remainingSecs: 1800, answers: [], isResume: false } };

const byTestId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const visible = (id: string) => {
  const node = byTestId(id);
  return node !== null && !node.hidden;
};
const buttonNamed = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label && !b.hidden);

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("WebSocket", FakeSocket);
  document.body.replaceChildren();
});
afterEach(() => {
  // Ends an attempt left running, as the page going away does.
  window.dispatchEvent(new Event("pagehide"));
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("a busy host on the way into an exam", () => {
  // A signed-in student on the exam list; the exam's view and start answer from their lists.
  async function openList(view: Reply[], start: Reply[] = [started]) {
    const root = document.createElement("div");
    document.body.append(root);
    const session = new MemoryStorage();
    session.setItem(TOKEN_KEY, "t1");
    session.setItem(STUDENT_KEY, JSON.stringify(student));
    const routes: Record<string, Reply[]> = {
      "GET /v2/health": [{ status: 200, body: { ok: true } }],
      "GET /v2/hall": [{ status: 200, body: { message: null, open: true, publicSignup: false } }],
      "GET /v2/exams": [{ status: 200, body: [exam] }],
      "GET /v2/exams/e1": view,
      "POST /v2/exams/e1/start": start,
    };
    const { fetch, calls } = routedFetch((route) => routes[route]);
    const app = new App({ api: new Api({ fetch, getToken: () => session.getItem(TOKEN_KEY) }), session, local: new MemoryStorage(), root });
    app.mount();
    app.wireExamClicks();
    await vi.advanceTimersByTimeAsync(0);
    const count = (route: string) => calls.filter((c) => `${c.method} ${c.url}` === route).length;
    return { calls, count };
  }

  async function openExam() {
    byTestId("exam-item")!.click();
    await vi.advanceTimersByTimeAsync(0);
  }

  async function pressStart(pin: string) {
    (byTestId("pin") as HTMLInputElement).value = pin;
    byTestId("start-exam")!.click();
    await vi.advanceTimersByTimeAsync(0);
  }

  test("the exam view: the host's text while the page waits, then the start screen", async () => {
    const { count } = await openList([busy, busy, { status: 200, body: exam }]);
    await openExam();
    expect(visible("busy")).toBe(true);
    expect(byTestId("busy")!.textContent).toContain(BUSY_TEXT);
    expect(byTestId("start-exam")).toBeNull();
    // The two waits are at most 3 s and 4.5 s.
    await vi.advanceTimersByTimeAsync(7500);
    expect(count("GET /v2/exams/e1")).toBe(3);
    expect(document.querySelector("h2")!.textContent).toBe("Physics");
    expect(byTestId("start-exam")).not.toBeNull();
    expect(byTestId("busy")?.hidden ?? true).toBe(true);
  });

  test("the start: the host's text while the page waits, the same PIN every time, then the exam", async () => {
    const { calls } = await openList([{ status: 200, body: exam }], [busy, busy, started]);
    await openExam();
    await pressStart("2468");
    expect(visible("busy")).toBe(true);
    expect(byTestId("busy")!.textContent).toContain(BUSY_TEXT);
    expect((byTestId("start-exam") as HTMLButtonElement).disabled).toBe(true);
    // What is sent is what the field shows.
    expect((byTestId("pin") as HTMLInputElement).readOnly).toBe(true);
    await vi.advanceTimersByTimeAsync(7500);
    expect(visible("question")).toBe(true);
    const starts = calls.filter((c) => c.url === "/v2/exams/e1/start");
    expect(starts.map((c) => c.body)).toEqual([{ pin: "2468" }, { pin: "2468" }, { pin: "2468" }]);
  });

  test("a refused start is shown at once and the student can change the PIN", async () => {
    const { count } = await openList([{ status: 200, body: exam }], [{ status: 403, body: { error: "Incorrect exam PIN" } }]);
    await openExam();
    await pressStart("1111");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count("POST /v2/exams/e1/start")).toBe(1);
    expect(byTestId("error")!.textContent).toBe("Incorrect exam PIN");
    expect(visible("busy")).toBe(false);
    expect((byTestId("start-exam") as HTMLButtonElement).disabled).toBe(false);
    expect((byTestId("pin") as HTMLInputElement).readOnly).toBe(false);
  });

  test.each([
    ["the exam view", "GET /v2/exams/e1", [busy], [started]],
    ["the start", "POST /v2/exams/e1/start", [{ status: 200, body: exam }], [busy]],
  ])("leaving %s stops the tries", async (_, route, view, start) => {
    const { count } = await openList(view, start);
    await openExam();
    if (route.startsWith("POST")) await pressStart("2468");
    expect(visible("busy")).toBe(true);
    buttonNamed("Back to exams")!.click();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count(route)).toBe(1);
    expect(byTestId("exam-item")).not.toBeNull();
  });
});

describe("a sign-in that meets a busy host or a dropped connection", () => {
  const DROPPED_TEXT = "Network problem: could not reach the exam host (Failed to fetch)";
  const signedIn: Reply = { status: 200, body: { token: "t1", student } };

  // The sign-in screen of a hall open to walk-ins, whose sign-up link leaves it.
  async function openSignIn(identify: Reply[]) {
    const root = document.createElement("div");
    document.body.append(root);
    const session = new MemoryStorage();
    const routes: Record<string, Reply[]> = {
      "GET /v2/health": [{ status: 200, body: { ok: true } }],
      "GET /v2/hall": [{ status: 200, body: { message: null, open: true, publicSignup: true } }],
      "POST /v2/student/identify": identify,
      "GET /v2/exams": [{ status: 200, body: [exam] }],
    };
    const { fetch, calls } = routedFetch((route) => routes[route]);
    new App({ api: new Api({ fetch }), session, local: new MemoryStorage(), root }).mount();
    await vi.advanceTimersByTimeAsync(0);
    const form = byTestId("sign-in")!.closest("form")!;
    const signIns = () => calls.filter((c) => c.url === "/v2/student/identify");
    const press = () => {
      (byTestId("username") as HTMLInputElement).value = "Ada";
      form.requestSubmit();
    };
    return { session, signIns, press };
  }

  test.each<[string, Reply[], string | null, number, string | null]>([
    // identify's replies, the text shown while the page waits, tries, the error in the end (none: signed in)
    ["a 503, then signed in", [busy, signedIn], BUSY_TEXT, 2, null],
    ["a dropped connection, then signed in", [new TypeError("Failed to fetch"), signedIn], DROPPED_TEXT, 2, null],
    ["a timeout", [SILENCE], null, 1, "The request timed out: the exam host did not answer in time"],
    ["the hall is locked", [{ status: 403, body: { error: "Hall is locked" } }], null, 1, "Hall is locked"],
    ["an unknown username", [{ status: 404, body: { error: "Unknown username" } }], null, 1, "Unknown username"],
  ])("%s", async (_, identify, meanwhile, tries, failure) => {
    const { session, signIns, press } = await openSignIn(identify);
    press();
    await vi.advanceTimersByTimeAsync(0);
    if (meanwhile !== null) {
      expect(byTestId("busy")!.textContent).toContain(meanwhile);
      expect(visible("error")).toBe(false);
      expect((byTestId("sign-in") as HTMLButtonElement).disabled).toBe(true);
      expect((byTestId("username") as HTMLInputElement).readOnly).toBe(true);
      // A second press while the page waits starts no second sign-in.
      press();
      await vi.advanceTimersByTimeAsync(0);
      expect(signIns()).toHaveLength(1);
    } else if (identify[0] !== SILENCE) {
      // A refusal is shown at once.
      expect(byTestId("error")!.textContent).toBe(failure);
    }
    expect(visible("busy")).toBe(meanwhile !== null);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(signIns()).toHaveLength(tries);
    expect(signIns().map((c) => c.body)).toEqual(Array(tries).fill({ username: "ada" }));
    if (failure === null) {
      expect(session.getItem(TOKEN_KEY)).toBe("t1");
      expect(byTestId("exam-item")).not.toBeNull();
    } else {
      expect(byTestId("error")!.textContent).toBe(failure);
      expect(visible("busy")).toBe(false);
      expect((byTestId("sign-in") as HTMLButtonElement).disabled).toBe(false);
      expect((byTestId("username") as HTMLInputElement).readOnly).toBe(false);
    }
  });

  test.each<[string, Reply[], boolean]>([
    ["during the wait after a 503", [busy, signedIn], true],
    ["during the wait after a dropped connection", [new TypeError("Failed to fetch"), signedIn], true],
    ["before the first reply comes", [signedIn], false],
  ])("leaving the screen %s stops the sign-in", async (_, identify, waiting) => {
    const { session, signIns, press } = await openSignIn(identify);
    press();
    if (waiting) {
      await vi.advanceTimersByTimeAsync(0);
      expect(visible("busy")).toBe(true);
    }
    buttonNamed("Sign up as a walk-in student")!.click();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(signIns()).toHaveLength(1);
    expect(session.getItem(TOKEN_KEY)).toBeNull();
    expect(byTestId("signup-username")).not.toBeNull();
  });
});

describe("the submit dialog with answers too long to save", () => {
  function dialogWith(heldIds: string[]): string | null {
    const storage = new MemoryStorage();
    const entries = heldIds.map((questionId, i) => ({ questionId, answer: "x", changedAt: i, held: ANSWER_TOO_LONG }));
    storage.setItem(QUEUE_KEY, JSON.stringify({ sessionId: "s1", entries }));
    const questions = ["q1", "q2", "q3", "q4", "q5", "q6", "q7"].map((id) => question(id));
    const run = new ExamRun({
      api: new Api({ fetch: () => Promise.reject(new Error("no request expected")) }),
      student,
      token: () => "t1",
      start: { sessionId: "s1", exam: { ...exam, questions }, remainingSecs: 600, answers: [], isResume: false },
      storage,
      onFinished: () => undefined,
      keepSignIn: () => undefined,
      onEnded: () => undefined,
    });
    document.body.append(run.root);
    run.root.querySelector<HTMLElement>('[data-testid="submit"]')!.click();
    const words = run.root.querySelector('[data-testid="held-count"]')?.textContent ?? null;
    run.teardown();
    return words;
  }

  test.each([
    [[], null],
    [
      ["q3"],
      "1 answer (question 3) is too long to save: the answer last saved for that question goes in instead, or none if it was never saved.",
    ],
    [
      ["q7", "q2", "q5"],
      "3 answers (questions 2, 5 and 7) are too long to save: the answer last saved for each of those questions goes in instead, or none if it was never saved.",
    ],
  ])("held %j: %j", (held, words) => {
    expect(dialogWith(held)).toBe(words);
  });
});

describe("text answers", () => {
  test.each([
    ["theory", "TEXTAREA"],
    ["subjective", "INPUT"],
    ["a type this page does not know", "TEXTAREA"],
  ])("%s: its %s takes the direction of its text", (type, tag) => {
    const control = renderControl(question("q1", type), "مرحبا", () => undefined);
    const field = control.querySelector<HTMLInputElement>('[data-testid="answer-text"]')!;
    expect(field.tagName).toBe(tag);
    expect(field.getAttribute("dir")).toBe("auto");
    expect(field.value).toBe("مرحبا");
  });
});
