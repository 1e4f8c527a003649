// First run: sign in to the cloud, then choose the PIN that locks this console.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy, field, message } from "../widgets";
import { onboardingError, reasonText } from "../logic/errors";
import { onboardingPinProblem, pinDigits } from "../logic/format";

export function pinInput(testid: string, label: string): HTMLInputElement {
  const input = el("input", {
    testid,
    type: "password",
    inputmode: "numeric",
    autocomplete: "off",
    maxlength: 8,
    "aria-label": label,
  });
  // Digits only, as typed.
  input.addEventListener("input", () => {
    const digits = pinDigits(input.value);
    if (digits !== input.value) input.value = digits;
  });
  return input;
}

export function onboardingScreen(
  state: ConsoleState,
  scope: Scope,
  root: HTMLElement,
  done: (identifier: string) => void,
): void {
  const card = el("section", { class: "card narrow" });
  const msg = message("onb-message");
  const offline = el(
    "div",
    { class: "offline", testid: "onb-offline" },
    el("p", {}, "The cloud can't be reached. Connect this computer to the internet to set it up."),
    button("Retry", { testid: "onb-retry" }, () => void state.checkOnline()),
  );
  replace(
    root,
    el(
      "div",
      { class: "center" },
      el("h1", {}, "Set up Quorvex"),
      el("p", { class: "muted" }, "Sign in with the school's Brindlewax account, then choose a PIN for this console."),
      offline,
      card,
      msg,
    ),
  );

  // Only signing in needs the cloud; the PIN is kept on this computer.
  let signInButton: HTMLButtonElement | null = null;
  const showOnline = () => {
    offline.hidden = state.online;
    if (signInButton && signInButton.dataset.busy !== "true") signInButton.disabled = !state.online;
  };
  scope.onEnd(state.subscribe(showOnline));
  scope.every(5_000, () => void state.checkOnline(), true);

  let identifier = "";

  const signIn = () => {
    const id = el("input", { testid: "onb-identifier", type: "text", autocomplete: "username" });
    const password = el("input", { testid: "onb-password", type: "password", autocomplete: "current-password" });
    const submit = el("button", { testid: "onb-signin", type: "submit", class: "primary" }, "Sign in");
    signInButton = submit;
    const form = el("form", {}, el("h2", {}, "Sign in"), field("Email or username", id), field("Password", password), submit);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (!state.online) return;
      void busy(submit, async () => {
        try {
          const verified = await invoke("cloud_login", { identifier: id.value.trim(), password: password.value });
          identifier = id.value.trim();
          if (verified === false) {
            msg.show("Signed in. This account isn't verified yet \u2014 some exams may be unavailable.");
          } else {
            msg.show("");
          }
          choosePin();
        } catch (e) {
          msg.show(onboardingError(reasonText(e)), "error");
        }
      });
    });
    replace(card, form);
    showOnline();
    id.focus();
  };

  const choosePin = () => {
    const pin = pinInput("onb-pin", "PIN");
    const confirm = pinInput("onb-pin-confirm", "PIN again");
    const submit = el("button", { testid: "onb-finish", type: "submit", class: "primary" }, "Finish");
    signInButton = null;
    const form = el(
      "form",
      {},
      el("h2", {}, "Choose a PIN"),
      el("p", { class: "muted" }, "4 to 8 digits. The PIN unlocks this console."),
      field("PIN", pin),
      field("PIN again", confirm),
      submit,
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const problem = onboardingPinProblem(pin.value, confirm.value);
      if (problem) return msg.show(problem, "error");
      void busy(submit, async () => {
        try {
          await invoke("set_pin", { identifier: identifier.trim(), pin: pin.value });
          done(identifier.trim());
        } catch (e) {
          msg.show(onboardingError(reasonText(e)), "error");
        }
      });
    });
    replace(card, form);
    showOnline();
    pin.focus();
  };

  signIn();
}
