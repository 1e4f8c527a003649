// The screens before and after an attempt, and the signed-in student kept for the tab.

import { ApiError, messageOf, type Api } from "../api";
import { isBusyOrDropped, retryWhileBusy } from "../busy";
import { setRich } from "../../../ui-shared/src/rich";
import { STUDENT_KEY, TOKEN_KEY, type StorageLike } from "../storage";
import { applyTheme, effectiveTheme, readTheme, toggleTheme, type Theme } from "../../../ui-shared/src/theme";
import type { Exam, StartReply, Student, SubmitReply } from "../types";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { ExamRun } from "./exam";

export interface AppDeps {
  api: Api;
  session: StorageLike;
  local: StorageLike;
  root: HTMLElement;
}

export function loadSignIn(session: StorageLike): { token: string; student: Student } | null {
  const token = session.getItem(TOKEN_KEY);
  const raw = session.getItem(STUDENT_KEY);
  if (!token || !raw) return null;
  try {
    const student = JSON.parse(raw) as Student;
    return student && typeof student.id === "string" ? { token, student } : null;
  } catch {
    return null;
  }
}

export class App {
  private readonly view = el("main", { id: "main", class: "view", tabindex: -1 });
  private readonly status = el("span", { class: "connection", testid: "connection-status", role: "status" });
  private readonly hallMessage = el("p", { class: "hall-message", testid: "hall-message", hidden: true });
  private readonly retry = button("Try again", { class: "secondary small", hidden: true }, () => void this.checkConnection());
  private readonly userBox = el("div", { class: "user" });
  private theme: Theme;
  private run: ExamRun | null = null;
  // Aborted as the view changes: what the screen shown was waiting for stops with it.
  private screen = new AbortController();

  constructor(private readonly deps: AppDeps) {
    this.theme = effectiveTheme(readTheme(deps.local), window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false);
    applyTheme(this.theme);
  }

  get token(): string | null {
    return this.deps.session.getItem(TOKEN_KEY);
  }

  mount(): void {
    const themeButton = button("", { class: "secondary small theme-toggle" }, () => {
      this.theme = toggleTheme(this.deps.local, this.theme);
      paintThemeButton();
    });
    const paintThemeButton = () => {
      themeButton.textContent = this.theme === "dark" ? "Light theme" : "Dark theme";
      themeButton.setAttribute("aria-pressed", String(this.theme === "dark"));
    };
    paintThemeButton();
    replace(
      this.deps.root,
      el("a", { class: "skip-link", href: "#main" }, "Skip to content"),
      el(
        "header",
        { class: "top" },
        el("h1", { class: "brand" }, "Exam hall"),
        el("div", { class: "top-status" }, this.status, this.retry),
        this.userBox,
        themeButton,
      ),
      this.hallMessage,
      this.view,
    );
    void this.checkConnection();
    if (loadSignIn(this.deps.session)) void this.showExams();
    else void this.showSignIn();
  }

  // ---- connection

  async checkConnection(): Promise<void> {
    this.retry.hidden = true;
    this.setStatus("Checking the connection…", "checking");
    try {
      const health = await this.deps.api.health();
      if (health.ok === true) this.setStatus("Connected to the exam host", "ok");
      else this.setStatus("The exam host is reachable, but its database is not ready", "warn");
    } catch (e) {
      this.setStatus(
        e instanceof ApiError && e.status === 0
          ? "Cannot reach the exam host. Check that this device is on the exam hall network."
          : `The exam host answered with an error: ${messageOf(e)}`,
        "down",
      );
      this.retry.hidden = false;
      return;
    }
    await this.refreshHall();
  }

  private async refreshHall(): Promise<boolean> {
    try {
      const hall = await this.deps.api.hall();
      this.showHallMessage(hall.message);
      return hall.publicSignup === true;
    } catch {
      return false;
    }
  }

  private showHallMessage(message: string | null | undefined): void {
    const text = typeof message === "string" ? message : "";
    this.hallMessage.textContent = text;
    this.hallMessage.hidden = text === "";
  }

  private setStatus(text: string, state: string): void {
    this.status.textContent = text;
    this.status.dataset.state = state;
  }

  private show(...children: (Node | null)[]): void {
    this.screen.abort();
    this.screen = new AbortController();
    replace(this.view, ...children);
  }

  private renderUser(): void {
    replace(this.userBox);
    const signedIn = loadSignIn(this.deps.session);
    if (!signedIn) return;
    const { student } = signedIn;
    this.userBox.append(
      el("span", { class: "user-name" }, `${student.firstName} ${student.lastName}`.trim() || student.username),
      this.run ? "" : button("Sign out", { class: "secondary small", testid: "sign-out" }, () => this.signOut()),
    );
  }

  private signOut(notice?: string): void {
    this.deps.session.removeItem(TOKEN_KEY);
    this.deps.session.removeItem(STUDENT_KEY);
    void this.showSignIn(notice);
  }

  // ---- sign-in and sign-up

  async showSignIn(notice?: string): Promise<void> {
    this.renderUser();
    const error = errorBox();
    const username = el("input", {
      id: "username",
      testid: "username",
      name: "username",
      autocomplete: "username",
      autocapitalize: "none",
      spellcheck: "false",
      required: true,
    });
    const submit = el("button", { type: "submit", testid: "sign-in" }, "Sign in");
    const busy = busyBox();
    const signupSlot = el("div", { class: "signup-slot" });
    const form = el(
      "form",
      { class: "card-form", "aria-labelledby": "signin-title" },
      el("h2", { id: "signin-title" }, "Sign in"),
      notice ? el("p", { class: "notice info", role: "status" }, notice) : null,
      el("label", { for: "username" }, "Username"),
      username,
      submit,
      busy,
      error,
      signupSlot,
    );
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (submit.disabled) return;
      if (username.value.trim() === "") {
        showError(error, "Enter your username.");
        username.focus();
        return;
      }
      submit.disabled = true;
      // Every try of this sign-in sends the username as it stands now.
      username.readOnly = true;
      hideError(error);
      const entered = username.value;
      const { signal } = this.screen;
      try {
        const reply = await retryWhileBusy(() => this.deps.api.identify(entered), {
          signal,
          onBusy: (message) => showBusy(busy, message),
          retryOn: isBusyOrDropped,
        });
        this.deps.session.setItem(TOKEN_KEY, reply.token);
        this.deps.session.setItem(STUDENT_KEY, JSON.stringify(reply.student));
        await this.showExams();
      } catch (e) {
        if (signal.aborted) return;
        hideError(busy);
        showError(error, messageOf(e));
        submit.disabled = false;
        username.readOnly = false;
        username.focus();
      }
    });
    this.show(form);
    username.focus();
    if (await this.refreshHall()) {
      signupSlot.append(
        el("p", {}, "Not on the list? "),
        button("Sign up as a walk-in student", { testid: "show-signup", class: "link" }, () => this.showSignup()),
      );
    }
  }

  private showSignup(): void {
    const error = errorBox();
    const field = (id: string, label: string, testid: string, required: boolean) => {
      const input = el("input", { id, testid, name: id, required, autocomplete: "off" });
      return { input, nodes: [el("label", { for: id }, label), input] };
    };
    const user = field("signup-username", "Username", "signup-username", true);
    const first = field("signup-first-name", "First name", "signup-first-name", true);
    const last = field("signup-last-name", "Last name", "signup-last-name", false);
    const submit = el("button", { type: "submit", testid: "signup-submit" }, "Ask to join");
    const form = el(
      "form",
      { class: "card-form", "aria-labelledby": "signup-title" },
      el("h2", { id: "signup-title" }, "Walk-in sign-up"),
      el("p", {}, "An invigilator approves your sign-up before you can sign in."),
      ...user.nodes,
      ...first.nodes,
      ...last.nodes,
      submit,
      error,
      button("Back to sign-in", { class: "link" }, () => void this.showSignIn()),
    );
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (user.input.value.trim() === "" || first.input.value.trim() === "") {
        showError(error, "Enter a username and your first name.");
        return;
      }
      submit.disabled = true;
      hideError(error);
      try {
        await this.deps.api.signup({
          username: user.input.value,
          firstName: first.input.value,
          lastName: last.input.value,
        });
        await this.showSignIn("Thank you. Wait for an invigilator to approve your sign-up, then sign in.");
      } catch (e) {
        showError(error, messageOf(e));
        submit.disabled = false;
      }
    });
    this.show(form);
    user.input.focus();
  }

  // ---- exams

  async showExams(notice?: string): Promise<void> {
    this.renderUser();
    const error = errorBox();
    const list = el("ul", { class: "exam-list", "aria-live": "polite" });
    const refresh = button("Refresh", { testid: "refresh-exams", class: "secondary" }, () => void load());
    const load = async () => {
      refresh.disabled = true;
      hideError(error);
      try {
        const exams = await this.deps.api.exams();
        replace(list);
        if (exams.length === 0) list.append(el("li", { class: "empty" }, "No exams are open for you right now. Press Refresh when told to."));
        for (const exam of exams) list.append(el("li", {}, this.examButton(exam)));
      } catch (e) {
        if (this.refusedToken(e)) return;
        showError(error, messageOf(e));
      } finally {
        refresh.disabled = false;
      }
    };
    this.show(
      el(
        "section",
        { class: "exams", "aria-labelledby": "exams-title" },
        el("div", { class: "row" }, el("h2", { id: "exams-title" }, "Your exams"), refresh),
        notice ? el("p", { class: "notice info", role: "status" }, notice) : null,
        error,
        list,
      ),
    );
    await load();
  }

  private examButton(exam: Exam): HTMLElement {
    return el(
      "button",
      { type: "button", class: "exam-item", testid: "exam-item", "data-exam-id": exam.id },
      el("span", { class: "exam-name" }, exam.name),
      el("span", { class: "exam-info" }, [exam.subject?.name, durationText(exam.duration)].filter(Boolean).join(" · ")),
    );
  }

  /** A token the host no longer knows (it restarted): sign in again. */
  private refusedToken(e: unknown): boolean {
    if (e instanceof ApiError && e.status === 401) {
      this.signOut(`${e.message}. Please sign in again.`);
      return true;
    }
    return false;
  }

  private async showStart(examId: string): Promise<void> {
    const error = errorBox();
    const loading = busyBox();
    const back = button("Back to exams", { class: "secondary", hidden: true }, () => void this.showExams());
    this.show(el("p", { class: "loading" }, "Loading the exam…"), loading, back);
    const { signal } = this.screen;
    let exam: Exam;
    try {
      exam = await retryWhileBusy(() => this.deps.api.exam(examId), {
        signal,
        onBusy: (message) => {
          showBusy(loading, message);
          back.hidden = false;
        },
      });
    } catch (e) {
      if (signal.aborted || this.refusedToken(e)) return;
      back.hidden = false;
      this.show(error, back);
      showError(error, messageOf(e));
      return;
    }
    const pin = exam.hasPin ? el("input", { id: "pin", testid: "pin", inputmode: "text", autocomplete: "off" }) : null;
    const startButton = el("button", { type: "submit", testid: "start-exam" }, "Start exam");
    const busy = busyBox();
    const facts = el(
      "dl",
      { class: "facts" },
      el("dt", {}, "Duration"),
      el("dd", {}, durationText(exam.duration) || "No time limit set"),
      el("dt", {}, "Questions"),
      el("dd", {}, String(exam.questions?.length || exam.questionCount || 0)),
      el("dt", {}, "Total marks"),
      el("dd", {}, String(exam.totalMark)),
      exam.strictMode ? el("dt", {}, "Strict mode") : null,
      exam.strictMode
        ? el("dd", {}, "The exam runs in full screen. Leaving the page or full screen counts as a warning.")
        : null,
    );
    const form = el(
      "form",
      { class: "card-form start", "aria-labelledby": "start-title" },
      el("h2", { id: "start-title" }, exam.name),
      exam.subject ? el("p", { class: "subject" }, exam.subject.name) : null,
      facts,
      exam.instruction ? el("h3", {}, "Instructions") : null,
      exam.instruction ? setRich(el("div", { class: "instruction rich" }), exam.instruction) : null,
      pin ? el("label", { for: "pin" }, "Exam PIN") : null,
      pin,
      startButton,
      busy,
      error,
      button("Back to exams", { class: "link" }, () => void this.showExams()),
    );
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      if (startButton.disabled) return;
      startButton.disabled = true;
      // Every try of this start sends the PIN as it stands now.
      if (pin) pin.readOnly = true;
      hideError(error);
      const entered = pin?.value ?? "";
      const { signal } = this.screen;
      try {
        const reply = await retryWhileBusy(() => this.deps.api.start(exam.id, entered === "" ? null : entered), {
          signal,
          onBusy: (message) => showBusy(busy, message),
        });
        this.beginRun(reply);
      } catch (e) {
        if (signal.aborted || this.refusedToken(e)) return;
        hideError(busy);
        showError(error, messageOf(e));
        startButton.disabled = false;
        if (pin) pin.readOnly = false;
      }
    });
    this.show(form);
    (pin ?? startButton).focus();
  }

  private beginRun(reply: StartReply): void {
    const signedIn = loadSignIn(this.deps.session);
    if (!signedIn) {
      void this.showSignIn();
      return;
    }
    this.run?.teardown();
    this.run = new ExamRun({
      api: this.deps.api,
      token: () => this.token,
      student: signedIn.student,
      start: reply,
      storage: this.deps.local,
      onFinished: (result) => {
        this.run = null;
        this.showResult(result);
      },
      keepSignIn: (signIn) => {
        this.deps.session.setItem(TOKEN_KEY, signIn.token);
        this.deps.session.setItem(STUDENT_KEY, JSON.stringify(signIn.student));
      },
      onEnded: (message) => {
        this.run = null;
        void this.showExams(message);
      },
    });
    this.renderUser();
    this.show(this.run.root);
    this.run.begin();
  }

  private showResult(reply: SubmitReply): void {
    this.renderUser();
    const score =
      typeof reply.score === "number"
        ? el(
            "p",
            { class: "score-line" },
            "Your score: ",
            el("strong", { testid: "score" }, formatNumber(reply.score)),
            ` out of ${formatNumber(reply.totalMark)}`,
          )
        : null;
    const back = button("Back to exams", {}, () => void this.showExams());
    this.show(
      el(
        "section",
        { class: "result card-form", testid: "result", "aria-labelledby": "result-title" },
        el("h2", { id: "result-title" }, "Submitted"),
        el("p", {}, "Your answers have been handed in."),
        score,
        back,
      ),
    );
    back.focus();
  }

  /** Clicks on exam items, delegated so the list can be redrawn freely. */
  wireExamClicks(): void {
    this.view.addEventListener("click", (ev) => {
      const item = (ev.target as HTMLElement).closest<HTMLElement>("[data-testid='exam-item']");
      const id = item?.dataset.examId;
      if (id !== undefined) void this.showStart(id);
    });
  }
}

function errorBox(): HTMLElement {
  return el("p", { class: "error", testid: "error", role: "alert", hidden: true });
}

/** Where the host's "busy" text stands while the page tries again by itself. */
function busyBox(): HTMLElement {
  return el("div", { class: "notice info", testid: "busy", role: "status", hidden: true });
}

function showBusy(box: HTMLElement, message: string): void {
  replace(box, el("p", {}, message), el("p", {}, "This page tries again by itself; there is no need to press anything."));
  box.hidden = false;
}

function showError(box: HTMLElement, text: string): void {
  box.textContent = text;
  box.hidden = false;
}

function hideError(box: HTMLElement): void {
  box.textContent = "";
  box.hidden = true;
}

function durationText(minutes: number): string {
  if (!(minutes > 0)) return "";
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return `${m} min`;
  return m === 0 ? `${h} h` : `${h} h ${m} min`;
}

function formatNumber(value: number): string {
  return String(Math.round(value * 100) / 100);
}
