// The locked console: the PIN, or a new PIN after the cloud password is confirmed.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy, field, message } from "../widgets";
import { reasonText, textOr } from "../logic/errors";
import { resetPinProblem } from "../logic/format";
import { pinInput } from "./onboarding";

export function unlockScreen(state: ConsoleState, _scope: Scope, root: HTMLElement, unlocked: () => void): void {
  const showUnlock = () => {
    const pin = pinInput("unlock-pin", "PIN");
    pin.minLength = 4;
    const msg = message("unlock-message");
    const submit = el("button", { testid: "unlock-submit", type: "submit", class: "primary" }, "Unlock");
    const form = el(
      "form",
      { class: "card narrow" },
      el("h1", {}, "Console locked"),
      field("PIN", pin),
      submit,
      msg,
      button("Forgot PIN?", { testid: "unlock-forgot", class: "link" }, showReset),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (pin.value.length < 4) return;
      void busy(submit, async () => {
        try {
          if ((await invoke("unlock", { pin: pin.value })) === true) return unlocked();
          msg.show("That PIN isn't right. Try again.", "error");
          pin.value = "";
          pin.focus();
        } catch (e) {
          msg.show(textOr(reasonText(e), "Couldn't unlock"), "error");
        }
      });
    });
    replace(root, el("div", { class: "center" }, form));
    pin.focus();
  };

  const showReset = () => {
    const password = el("input", { testid: "reset-password", type: "password", autocomplete: "current-password" });
    const pin = pinInput("reset-pin", "New PIN");
    const confirm = pinInput("reset-pin-confirm", "New PIN again");
    const msg = message("reset-message");
    const submit = el("button", { testid: "reset-submit", type: "submit", class: "primary" }, "Reset PIN");
    const form = el(
      "form",
      { class: "card narrow" },
      el("h1", {}, "Reset the PIN"),
      el("p", { class: "muted" }, "Confirm the Brindlewax account's password, then choose a new PIN of 4 to 8 digits."),
      field("Brindlewax password", password),
      field("New PIN", pin),
      field("New PIN again", confirm),
      submit,
      msg,
      button("Back", { testid: "reset-back", class: "link" }, showUnlock),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const problem = resetPinProblem(pin.value, confirm.value);
      if (problem) return msg.show(problem, "error");
      void busy(submit, async () => {
        try {
          // A wrong password fails the sign-in; an unverified account still signed in.
          await invoke("reauth", { password: password.value });
          await invoke("set_pin", { identifier: state.identifier ?? "", pin: pin.value });
          if ((await invoke("unlock", { pin: pin.value })) === true) return unlocked();
          msg.show("PIN was set but unlock failed \u2014 try entering it manually.", "error");
        } catch (e) {
          msg.show(textOr(reasonText(e), "Reset failed \u2014 check your internet connection."), "error");
        }
      });
    });
    replace(root, el("div", { class: "center" }, form));
    password.focus();
  };

  showUnlock();
}
