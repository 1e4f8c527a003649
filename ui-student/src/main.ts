import "katex/dist/katex.min.css";
import "./styles.css";
import { Api } from "./api";
import { safeStorage, TOKEN_KEY } from "./storage";
import { App } from "./ui/app";

const session = safeStorage(() => window.sessionStorage);
const local = safeStorage(() => window.localStorage);
const api = new Api({ getToken: () => session.getItem(TOKEN_KEY) });
const root = document.getElementById("app");
if (root) {
  const app = new App({ api, session, local, root });
  app.mount();
  app.wireExamClicks();
}
