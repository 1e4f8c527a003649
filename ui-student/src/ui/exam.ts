// One attempt from start to submission: questions, answers and their sending, the countdown,
// the live channel and strict mode.

import { AnswerQueue } from "../answerQueue";
import { AnswerSync } from "../answerSync";
import { answersByQuestion, assetUrl, isAnswered, resumeIndex } from "../answers";
import { ApiError, messageOf, type Api } from "../api";
import { Countdown, formatClock } from "../countdown";
import { LiveChannel, liveUrl, type LiveAction } from "../live";
import { setRich } from "../../../ui-shared/src/rich";
import { isTokenRefused, resumeAfterRestart } from "../resume";
import type { StorageLike } from "../storage";
import { withSubmitRetries } from "../submission";
import type { Question, SignInReply, StartReply, Student, SubmitReply } from "../types";
import { warningLimit, WarningCounter } from "../warnings";
import { renderControl } from "./controls";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { StrictGuard, type WarningReason } from "./strict";

export interface ExamRunOptions {
  api: Api;
  student: Student;
  /** The sign-in token as it stands, which the live channel shows the host. */
  token: () => string | null;
  start: StartReply;
  storage: StorageLike;
  onFinished: (reply: SubmitReply) => void;
  /** Keeps a new sign-in for the requests that follow. */
  keepSignIn: (reply: SignInReply) => void;
  /** The attempt ended elsewhere (the host says it was submitted); message says why. */
  onEnded: (message: string) => void;
}

const REASON_TEXT: Record<WarningReason, string> = {
  hidden: "you left the exam page",
  fullscreen: "you left full screen",
  devtools: "the browser window changed as if developer tools were opened",
};

export class ExamRun {
  readonly root: HTMLElement;
  private readonly questions: Question[];
  private readonly answers: Map<string, string>;
  private readonly queue: AnswerQueue;
  private readonly sync: AnswerSync;
  private readonly countdown: Countdown;
  private live: LiveChannel;
  private sessionId: string;
  private liveOpenedBefore = false;
  private restarted: HTMLElement | null = null;
  private submitAfterResume = false;
  private readonly counter: WarningCounter | null;
  private readonly strict: StrictGuard | null;
  private index: number;
  private submitting: Promise<void> | null = null;
  private saveFailure: unknown = undefined;
  private finished = false;
  // Aborted by teardown: what still waits on the host for this attempt stops.
  private readonly gone = new AbortController();

  private readonly timeLeft = el("span", { class: "time-left", testid: "time-left", role: "timer", "aria-live": "off" });
  private readonly answeredCount = el("span", { class: "answered-count", testid: "answered-count" });
  private readonly saveStatus = el("span", { class: "save-status", "aria-live": "polite" });
  private readonly broadcast = el("div", { class: "notice broadcast", testid: "broadcast", role: "status", hidden: true });
  private readonly warning = el("div", { class: "notice warning", testid: "strict-warning", role: "alert", hidden: true });
  private readonly nav = el("nav", { class: "navigator", "aria-label": "Questions" });
  private readonly questionHost = el("div", { class: "question-host" });
  private readonly error = el("p", { class: "error", testid: "error", role: "alert", hidden: true });
  // Under the control of a question whose answer the host will not take as it stands.
  private readonly heldNote = el("p", { class: "notice warning", testid: "answer-held", role: "alert", hidden: true });
  private readonly confirm = el("div", { class: "confirm", hidden: true, role: "dialog", "aria-label": "Submit the exam" });
  private readonly prevButton = button("← Previous", { testid: "prev" }, () => this.goTo(this.index - 1));
  private readonly nextButton = button("Next →", { testid: "next" }, () => this.goTo(this.index + 1));
  private readonly submitButton = button("Submit", { testid: "submit", class: "danger" }, () => this.askSubmit());
  private hallLocked: HTMLElement | null = null;
  private readonly onPageHide = () => this.leavePage();
  // The browser's own "leave this page?" question guards against leaving by mistake.
  private readonly onBeforeUnload = (event: BeforeUnloadEvent) => {
    if (this.finished) return;
    event.preventDefault();
    event.returnValue = "";
  };

  constructor(private readonly options: ExamRunOptions) {
    const { start, storage, api } = options;
    const exam = start.exam;
    this.questions = exam.questions;
    this.answers = answersByQuestion(this.questions, start.answers ?? []);
    this.sessionId = start.sessionId;
    this.queue = new AnswerQueue(storage, start.sessionId);
    // What this browser changed but never got through wins over the host's copy.
    for (const entry of [...this.queue.pending(), ...this.queue.held()]) {
      const question = this.questions.find((q) => q.id === entry.questionId);
      if (question) this.answers.set(question.id, entry.answer);
    }
    this.index = start.isResume ? resumeIndex(this.questions, this.answers) : 0;

    this.counter = exam.strictMode ? new WarningCounter(Date.now(), warningLimit(exam.maxWarningCount)) : null;
    this.sync = new AnswerSync({
      queue: this.queue,
      send: (answers, warningCount) => api.saveAnswers(this.sessionId, answers, warningCount),
      warningCount: () => this.warningCount,
      timeMark: () => this.countdown.version,
      onRemaining: (secs, mark) => this.countdown.setIfCurrent(secs, mark),
      onTimeUp: () => void this.submit(),
      onSaved: () => this.showSaveStatus(),
      onFailed: (e) => (isTokenRefused(e) ? this.showRestarted() : this.showSaveStatus(e)),
      onHeld: () => {
        this.showHeldNote();
        this.renderSaveStatus();
      },
    });
    this.countdown = new Countdown(start.remainingSecs, (secs) => this.showTime(secs), () => void this.submit());
    this.live = this.makeLive();
    this.strict = this.counter ? new StrictGuard(this.counter, (outcome, reason) => this.onWarning(outcome, reason)) : null;

    this.root = el(
      "section",
      { class: "exam", "aria-label": exam.name },
      el(
        "div",
        { class: "exam-bar" },
        el("h2", { class: "exam-title" }, exam.name),
        el("div", { class: "exam-meta" }, el("span", { class: "clock" }, "Time left ", this.timeLeft), this.answeredCount),
        this.saveStatus,
      ),
      this.broadcast,
      this.warning,
      this.nav,
      this.questionHost,
      el("div", { class: "exam-actions" }, this.prevButton, this.nextButton, this.submitButton),
      this.confirm,
      this.error,
    );
  }

  /** Call once the root is in the page. */
  begin(): void {
    this.renderQuestion();
    this.countdown.start();
    if (this.finished) return;
    this.live.open();
    this.strict?.start();
    window.addEventListener("pagehide", this.onPageHide);
    window.addEventListener("beforeunload", this.onBeforeUnload);
    if (this.queue.held().length > 0) this.renderSaveStatus();
    if (!this.queue.isEmpty()) void this.sync.flush().catch(() => undefined);
  }

  private makeLive(): LiveChannel {
    return new LiveChannel({
      url: liveUrl(window.location),
      studentId: this.options.student.id,
      sessionId: this.sessionId,
      token: this.options.token,
      connect: (url) => new WebSocket(url),
      onAction: (action) => this.onLive(action),
      onStatus: (connected) => this.onLiveStatus(connected),
    });
  }

  /**
   * The socket came back after a drop, perhaps from a restarted host: a save right away finds
   * out whether the host still knows this browser, before the student's next answer would.
   */
  private onLiveStatus(connected: boolean): void {
    if (!connected) return;
    if (this.liveOpenedBefore && !this.restarted && !this.finished) void this.sync.flush(true).catch(() => undefined);
    this.liveOpenedBefore = true;
  }

  private get warningCount(): number {
    return this.counter?.count ?? 0;
  }

  // ---- questions

  private goTo(index: number): void {
    if (index < 0 || index >= this.questions.length || index === this.index) return;
    // Whatever was typed goes before the student sees the next question.
    void this.sync.flush().catch(() => undefined);
    this.index = index;
    this.renderQuestion();
    this.questionHost.querySelector<HTMLElement>("h3")?.focus();
  }

  private renderQuestion(): void {
    replace(this.questionHost);
    const question = this.questions[this.index];
    this.renderNav();
    this.updateCount();
    this.prevButton.disabled = this.index === 0;
    this.nextButton.disabled = this.index >= this.questions.length - 1;
    if (!question) {
      this.questionHost.append(el("p", {}, "This exam has no questions."));
      return;
    }
    const section = question.questionSectionName
      ? el(
          "div",
          { class: "section" },
          el("p", { class: "section-name" }, question.questionSectionName),
          question.questionSectionInstruction
            ? setRich(el("div", { class: "section-instruction rich" }), question.questionSectionInstruction)
            : null,
        )
      : null;
    const mark =
      typeof question.mark === "number" ? ` · ${question.mark} mark${question.mark === 1 ? "" : "s"}` : "";
    const picture =
      question.questionImage && question.type !== "pin_on_image"
        ? el("img", { class: "question-image", src: assetUrl(question.questionImage), alt: "Picture for this question" })
        : null;
    const control = renderControl(question, this.answers.get(question.id), (answer) => this.setAnswer(question, answer));
    this.questionHost.append(
      el(
        "article",
        {
          class: "question",
          testid: "question",
          "data-question-id": question.id,
          "data-question-type": question.type,
        },
        section,
        el("h3", { class: "question-number", tabindex: -1 }, `Question ${this.index + 1} of ${this.questions.length}${mark}`),
        setRich(el("div", { class: "question-text rich" }), question.question),
        picture,
        control,
        this.heldNote,
      ),
    );
    this.showHeldNote();
  }

  private showHeldNote(): void {
    const question = this.questions[this.index];
    const reason = question ? this.queue.heldReason(question.id) : null;
    this.heldNote.textContent = reason ?? "";
    this.heldNote.hidden = reason === null;
  }

  private renderNav(): void {
    replace(this.nav);
    this.questions.forEach((question, index) => {
      const answered = isAnswered(this.answers.get(question.id));
      const b = button(
        String(index + 1),
        {
          testid: "nav-question",
          "data-index": index,
          class: `nav-q${answered ? " answered" : ""}${index === this.index ? " current" : ""}`,
          "aria-current": index === this.index ? "step" : null,
          "aria-label": `Question ${index + 1}${answered ? ", answered" : ""}`,
        },
        () => this.goTo(index),
      );
      this.nav.append(b);
    });
  }

  private setAnswer(question: Question, answer: string): void {
    if (this.finished || this.answers.get(question.id) === answer) return;
    const was = isAnswered(this.answers.get(question.id));
    this.answers.set(question.id, answer);
    const wasHeld = this.queue.heldReason(question.id) !== null;
    this.sync.change(question.type, question.id, answer);
    // A change ends a hold, unless the answer is still too long.
    if (wasHeld || this.queue.heldReason(question.id) !== null) {
      this.showHeldNote();
      this.renderSaveStatus();
    }
    if (was !== isAnswered(answer)) {
      this.renderNav();
      this.updateCount();
    }
  }

  private updateCount(): void {
    const answered = this.questions.filter((q) => isAnswered(this.answers.get(q.id))).length;
    this.answeredCount.textContent = `${answered} / ${this.questions.length} answered`;
  }

  private showTime(secs: number): void {
    this.timeLeft.textContent = formatClock(secs);
    this.timeLeft.dataset.seconds = String(secs);
    this.timeLeft.classList.toggle("low", secs <= 60);
  }

  /** After a sending: its failure, or none when it got through. */
  private showSaveStatus(error?: unknown): void {
    this.saveFailure = error;
    this.renderSaveStatus();
  }

  private renderSaveStatus(): void {
    const error = this.saveFailure;
    const held = this.heldNumbers();
    let text: string;
    if (error !== undefined) {
      text = `Not saved yet — ${messageOf(error)}. Your answers are kept on this device and sent again.`;
    } else if (!this.queue.isEmpty()) {
      text = "Saving…";
    } else {
      text = held.length > 0 ? "All other answers saved." : "All answers saved";
    }
    if (held.length > 0) {
      const which =
        held.length === 1
          ? `Question ${held[0]} was not saved: its answer is too long.`
          : `Questions ${listOf(held)} were not saved: their answers are too long.`;
      text = `${which} ${text}`;
    }
    this.saveStatus.textContent = text;
    this.saveStatus.classList.toggle("failed", error !== undefined || held.length > 0);
  }

  /** Numbers, as shown, of the questions whose answers are held. */
  private heldNumbers(): number[] {
    return this.queue
      .held()
      .map((entry) => this.questions.findIndex((q) => q.id === entry.questionId) + 1)
      .filter((n) => n > 0)
      .sort((a, b) => a - b);
  }

  // ---- live events and warnings

  private onLive(action: LiveAction): void {
    switch (action.kind) {
      case "broadcast":
        this.broadcast.textContent = action.message;
        this.broadcast.hidden = false;
        break;
      case "hall_locked":
        this.showHallLocked();
        break;
      case "time":
        this.countdown.set(action.secs);
        break;
      case "none":
        break;
    }
  }

  private showHallLocked(): void {
    if (this.hallLocked) return;
    const status = el("p", { "aria-live": "polite" });
    const check = button("Check again", {}, async () => {
      try {
        const hall = await this.options.api.hall();
        if (hall.open) {
          this.hallLocked?.remove();
          this.hallLocked = null;
        } else {
          status.textContent = "The hall is still locked.";
        }
      } catch (e) {
        status.textContent = messageOf(e);
      }
    });
    this.hallLocked = el(
      "div",
      { class: "overlay", testid: "hall-locked", role: "alertdialog", "aria-modal": "true", "aria-label": "Hall locked" },
      el(
        "div",
        { class: "overlay-box" },
        el("h2", {}, "The exam hall is locked"),
        el("p", {}, "The invigilator has locked the hall. Stay in your seat and wait for instructions."),
        status,
        check,
      ),
    );
    document.body.append(this.hallLocked);
    check.focus();
  }

  private onWarning(outcome: "counted" | "limit", reason: WarningReason): void {
    const limit = this.counter?.limit ?? 0;
    replace(this.warning);
    this.warning.hidden = false;
    this.warning.append(
      el("p", {}, `Warning ${this.warningCount} of ${limit}: ${REASON_TEXT[reason]}.`),
      outcome === "limit"
        ? el("p", {}, "You have reached the warning limit, so your exam is being submitted.")
        : el("p", {}, `Stay on this page in full screen. At ${limit} warnings your exam is submitted.`),
    );
    if (outcome === "counted") {
      this.warning.append(button("Return to full screen", {}, () => void this.strict?.enterFullscreen()));
      // Sent even with nothing queued, so the host learns the new count.
      void this.sync.flush(true).catch(() => undefined);
    } else {
      void this.submit();
    }
  }

  // ---- a sign-in the host no longer knows (a restart, or too many sign-ins since)

  private showRestarted(): void {
    if (this.restarted || this.finished) return;
    const exam = this.options.start.exam;
    const status = el("p", { class: "error", testid: "resume-error", role: "alert", hidden: true });
    const pin = exam.hasPin
      ? el("input", { id: "resume-pin", testid: "resume-pin", inputmode: "text", autocomplete: "off" })
      : null;
    const go = el("button", { type: "submit", testid: "resume-exam" }, "Sign in again and continue");
    const form = el(
      "form",
      { class: "overlay-box card-form" },
      el("h2", {}, "Sign in again to carry on"),
      el(
        "p",
        {},
        `The exam host no longer knows this sign-in: it restarted, or you signed in again on other devices. Your answers are kept on this device. Sign in again as ${this.options.student.username} to carry on where you were; the answers not yet saved are sent then.`,
      ),
      pin ? el("label", { for: "resume-pin" }, "Exam PIN") : null,
      pin,
      go,
      status,
    );
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      if (!go.disabled) void this.resume(go, pin, status);
    });
    this.restarted = el(
      "div",
      { class: "overlay", testid: "host-restarted", role: "alertdialog", "aria-modal": "true", "aria-label": "Sign in again to carry on" },
      form,
    );
    this.root.inert = true;
    document.body.append(this.restarted);
    (pin ?? go).focus();
  }

  private async resume(go: HTMLButtonElement, pin: HTMLInputElement | null, status: HTMLElement): Promise<void> {
    const { api, start, student } = this.options;
    const entered = pin?.value.trim() ?? "";
    if (pin && entered === "") {
      status.textContent = "Enter the exam PIN.";
      status.hidden = false;
      pin.focus();
      return;
    }
    go.disabled = true;
    // Every try of this start sends the PIN as it stands now.
    if (pin) pin.readOnly = true;
    status.hidden = true;
    let started = false;
    try {
      await resumeAfterRestart({
        api,
        username: student.username,
        examId: start.exam.id,
        pin: pin ? entered : null,
        queue: this.queue,
        sync: this.sync,
        keepSignIn: this.options.keepSignIn,
        onStarted: (reply) => {
          started = true;
          this.adopt(reply);
        },
        onBusy: (message) => {
          status.textContent = `${message} This page tries again by itself.`;
          status.hidden = false;
        },
        signal: this.gone.signal,
      });
    } catch (error) {
      if (this.gone.signal.aborted) return;
      if (error instanceof ApiError && error.status === 409) {
        this.end(messageOf(error));
        return;
      }
      if (!started || isTokenRefused(error)) {
        go.disabled = false;
        if (pin) pin.readOnly = false;
        status.textContent = messageOf(error);
        status.hidden = false;
        (pin ?? go).focus();
        return;
      }
      // Back in the attempt but the answers did not get through (the host went away again):
      // the student carries on and the queue goes with the next sending.
      this.showSaveStatus(error);
    }
    this.closeRestarted();
    if (this.submitAfterResume) {
      this.submitAfterResume = false;
      void this.submit();
    }
  }

  /** The attempt as the host hands it back: its session, its time; the answers here stay. */
  private adopt(reply: StartReply): void {
    if (reply.sessionId !== this.sessionId) {
      this.sessionId = reply.sessionId;
      this.live.close();
      this.live = this.makeLive();
      this.liveOpenedBefore = false;
      this.live.open();
    } else {
      this.live.beat();
    }
    this.countdown.set(reply.remainingSecs);
  }

  private closeRestarted(): void {
    this.restarted?.remove();
    this.restarted = null;
    this.root.inert = false;
    this.questionHost.querySelector<HTMLElement>("h3")?.focus();
  }

  private end(message: string): void {
    this.finished = true;
    this.teardown();
    this.queue.clear();
    this.options.onEnded(message);
  }

  // ---- submission

  private askSubmit(): void {
    const answered = this.questions.filter((q) => isAnswered(this.answers.get(q.id))).length;
    replace(this.confirm);
    const cancel = button("Keep working", { class: "secondary" }, () => {
      this.confirm.hidden = true;
      this.submitButton.focus();
    });
    const go = button("Yes, submit", { testid: "confirm-submit", class: "danger" }, () => {
      this.confirm.hidden = true;
      void this.submit();
    });
    const held = this.heldNumbers();
    this.confirm.append(
      el("p", {}, `You have answered ${answered} of ${this.questions.length} questions. Submit now? You cannot change your answers afterwards.`),
    );
    if (held.length > 0) {
      this.confirm.append(
        el(
          "p",
          { testid: "held-count" },
          // The host hands in what it holds: the answer saved before the one held, if any.
          held.length === 1
            ? `1 answer (question ${held[0]}) is too long to save: the answer last saved for that question goes in instead, or none if it was never saved.`
            : `${held.length} answers (questions ${listOf(held)}) are too long to save: the answer last saved for each of those questions goes in instead, or none if it was never saved.`,
        ),
      );
    }
    this.confirm.append(el("div", { class: "confirm-actions" }, go, cancel));
    this.confirm.hidden = false;
    go.focus();
  }

  submit(): Promise<void> {
    if (this.finished) return Promise.resolve();
    if (this.submitting) return this.submitting;
    const { api } = this.options;
    this.error.hidden = true;
    this.submitButton.disabled = true;
    this.questionHost.inert = true;
    this.saveStatus.textContent = "Submitting…";
    const run = withSubmitRetries(async () => {
      if (!this.queue.isEmpty()) await this.sync.flush();
      return api.submit(this.sessionId, this.warningCount);
    }).then(
      (reply) => this.finish(reply),
      (error: unknown) => {
        this.submitting = null;
        if (isTokenRefused(error)) {
          // Handed in as soon as the student has signed in again.
          this.submitAfterResume = true;
          this.saveStatus.textContent = "";
          this.showRestarted();
          return;
        }
        this.submitButton.disabled = false;
        // Once the time is up there is nothing left to answer.
        this.questionHost.inert = this.countdown.remaining <= 0;
        this.saveStatus.textContent = "";
        this.error.textContent = `Your exam was not submitted: ${messageOf(error)}. Check the connection and press Submit again.`;
        this.error.hidden = false;
      },
    );
    this.submitting = run;
    return run;
  }

  private finish(reply: SubmitReply): void {
    this.finished = true;
    this.teardown();
    this.queue.clear();
    this.options.onFinished(reply);
  }

  /**
   * The page is going away mid-attempt. A reload or a stray swipe must not end the exam, so
   * the queued answers go out and the attempt stays open: the student resumes it on return,
   * and the host submits it when its time runs out.
   */
  private leavePage(): void {
    if (this.finished) return;
    const { api } = this.options;
    const keepalive: RequestInit = { keepalive: true };
    const pending = this.queue.pending().map(({ questionId, answer }) => ({ questionId, answer }));
    if (pending.length > 0) void api.saveAnswers(this.sessionId, pending, this.warningCount, keepalive).catch(() => undefined);
    this.teardown();
  }

  /** Stops everything that runs in the background; safe to call more than once. */
  teardown(): void {
    this.gone.abort();
    window.removeEventListener("pagehide", this.onPageHide);
    window.removeEventListener("beforeunload", this.onBeforeUnload);
    this.countdown.stop();
    this.sync.stop();
    this.live.close();
    this.strict?.stop();
    this.hallLocked?.remove();
    this.hallLocked = null;
    this.restarted?.remove();
    this.restarted = null;
    this.root.inert = false;
  }
}

/** 2, 5 and 7 */
function listOf(numbers: number[]): string {
  if (numbers.length < 2) return numbers.join("");
  return `${numbers.slice(0, -1).join(", ")} and ${numbers[numbers.length - 1]}`;
}
