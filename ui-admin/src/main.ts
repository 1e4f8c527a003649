import "./style.css";
import { answerText, errorText, invoke } from "./bridge";

// First screen: asks the host two questions and shows what it answers.
const root = document.getElementById("root");
if (root) {
  const heading = document.createElement("h1");
  heading.textContent = "Admin Console";
  const list = document.createElement("dl");
  root.append(heading, list);

  for (const command of ["is_logged_in", "app_bootstrap"]) {
    const term = document.createElement("dt");
    term.textContent = command;
    const value = document.createElement("dd");
    value.dataset.testid = command.replaceAll("_", "-");
    value.dataset.state = "pending";
    value.textContent = "…";
    list.append(term, value);

    invoke(command, {}).then(
      (answer) => {
        value.dataset.state = "answer";
        value.textContent = answerText(answer);
      },
      (reason: unknown) => {
        value.dataset.state = "error";
        value.textContent = errorText(reason);
      },
    );
  }
}
