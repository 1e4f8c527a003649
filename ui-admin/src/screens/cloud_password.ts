// Asks for the cloud account's password again when the console holds no cloud token.

import { invoke } from "../bridge";
import type { ConsoleState } from "../context";
import { el, replace } from "../../../ui-shared/src/dom";
import { busy, field, message } from "../widgets";
import { reasonText } from "../logic/errors";

// Shows the form in `area`; once the password is taken the console holds a token and
// `after` runs. The form stays until both have worked, so a failure of either shows in it.
export function askCloudPassword(
  state: ConsoleState,
  area: HTMLElement,
  intro: string,
  after: () => Promise<void>,
  failure: (text: string) => string,
): void {
  const password = el("input", { testid: "cloud-password", type: "password", autocomplete: "current-password" });
  const submit = el("button", { testid: "cloud-password-submit", type: "submit", class: "primary" }, "Connect");
  const msg = message("cloud-password-message");
  const form = el("form", { class: "card", testid: "cloud-password-form" }, el("p", {}, intro), field("Brindlewax password", password), submit, msg);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    void busy(submit, async () => {
      try {
        await invoke("reauth", { password: password.value });
        password.value = "";
        state.hasToken = true;
        await after();
        replace(area);
      } catch (e) {
        msg.show(failure(reasonText(e)), "error");
      }
    });
  });
  replace(area, form);
}
