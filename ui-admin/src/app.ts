// The console's root: start-up, the phase it is in, the frame around the views, and the
// timers that run while the console is ready.

import { invoke } from "./bridge";
import { ConsoleState, PHASES, Scope, storage, type Phase, type View } from "./context";
import { button, el, replace } from "../../ui-shared/src/dom";
import { busy } from "./widgets";
import { applyTheme, effectiveTheme, readTheme, writeTheme, type ThemeChoice } from "../../ui-shared/src/theme";
import { catalogView } from "./screens/catalog";
import { dashboardView } from "./screens/dashboard";
import { diagnosticsView } from "./screens/diagnostics";
import { onboardingScreen } from "./screens/onboarding";
import { settingsView } from "./screens/settings";
import { studentsView } from "./screens/students";
import { submissionsView } from "./screens/submissions";
import { unlockScreen } from "./screens/unlock";
import { uploadView } from "./screens/upload";

const VIEWS: { id: View; label: string; render: (s: ConsoleState, scope: Scope, main: HTMLElement) => void }[] = [
  { id: "dashboard", label: "Dashboard", render: dashboardView },
  { id: "catalog", label: "Exams", render: catalogView },
  { id: "students", label: "Students", render: studentsView },
  { id: "submissions", label: "Submissions", render: submissionsView },
  { id: "upload", label: "Upload", render: uploadView },
  { id: "diagnostics", label: "Diagnostics", render: diagnosticsView },
  { id: "settings", label: "Settings", render: settingsView },
];

const darkQuery = () => globalThis.matchMedia?.("(prefers-color-scheme: dark)");

function showTheme(choice: ThemeChoice): void {
  applyTheme(effectiveTheme(choice, darkQuery()?.matches ?? false));
}

export function startConsole(root: HTMLElement): void {
  const state = new ConsoleState();
  let theme = readTheme(storage());
  showTheme(theme);
  darkQuery()?.addEventListener("change", () => showTheme(theme));

  let phaseScope = new Scope();
  let view: View = "dashboard";

  const setPhase = (phase: Phase) => {
    state.phase = phase;
    render();
    loadSpacesWhenReady();
  };

  // While ready and online with a cloud token, the learning spaces are loaded; failures
  // are ignored here (the settings view shows them).
  const loadSpacesWhenReady = () => {
    if (state.phase !== "ready" || !state.online) return;
    void state.checkToken().then((token) => {
      if (token) state.spaces.load().catch(() => undefined);
    });
  };
  let wasOnline = false;
  state.subscribe(() => {
    if (state.online && !wasOnline) loadSpacesWhenReady();
    wasOnline = state.online;
  });

  const lock = async () => {
    await invoke("lock_app");
    state.spaces.forget();
    setPhase("locked");
  };

  const render = () => {
    phaseScope.end();
    phaseScope = new Scope();
    root.dataset.phase = state.phase;
    if (state.phase === "loading") return replace(root);
    if (state.phase === "onboarding") {
      return onboardingScreen(state, phaseScope, root, (identifier) => {
        state.identifier = identifier;
        state.spaces.reset();
        setPhase("ready");
      });
    }
    if (state.phase === "locked") {
      return unlockScreen(state, phaseScope, root, () => {
        state.spaces.restoreSaved();
        setPhase("ready");
      });
    }
    phaseScope.every(15_000, () => void state.checkOnline());
    renderFrame();
  };

  const renderFrame = () => {
    const main = el("main", { class: "view" });
    const nav = el("nav", { class: "nav" });
    let viewScope = phaseScope.child();
    const show = (id: View) => {
      view = id;
      viewScope.end();
      viewScope = phaseScope.child();
      main.dataset.view = id;
      for (const b of nav.querySelectorAll<HTMLButtonElement>("button")) {
        b.setAttribute("aria-current", b.dataset.testid === `nav-${id}` ? "page" : "false");
      }
      replace(main);
      main.scrollTop = 0;
      VIEWS.find((v) => v.id === id)!.render(state, viewScope, main);
    };
    for (const v of VIEWS) nav.append(button(v.label, { testid: `nav-${v.id}` }, () => show(v.id)));

    const themeSelect = el(
      "select",
      { testid: "theme-select", "aria-label": "Colour theme" },
      ...(["system", "light", "dark"] as const).map((t) =>
        el("option", { value: t, selected: t === theme }, t[0]!.toUpperCase() + t.slice(1)),
      ),
    );
    themeSelect.addEventListener("change", () => {
      theme = themeSelect.value as ThemeChoice;
      writeTheme(storage(), theme);
      showTheme(theme);
    });
    const status = el("span", { class: "status", testid: "online-status" });
    const spaceName = el("span", { class: "space-name", testid: "active-space" });
    const retry = button("Retry", { testid: "online-retry", class: "link" }, (b) => void busy(b, () => state.checkOnline()));
    const showStatus = () => {
      status.textContent = state.online ? "Online" : "Offline";
      status.dataset.online = String(state.online);
      retry.hidden = state.online;
      spaceName.textContent = state.spaces.active?.name ?? "No learning space";
    };
    showStatus();
    phaseScope.onEnd(state.subscribe(showStatus));

    const lockButton = button("Lock", { testid: "lock-button" }, (b) => void lock().catch(() => (b.disabled = false)));
    const header = el(
      "header",
      { class: "topbar" },
      el("div", { class: "brand" }, el("strong", {}, "Quorvex"), el("span", {}, "Admin Console")),
      spaceName,
      status,
      retry,
      themeSelect,
      lockButton,
    );
    replace(root, header, el("div", { class: "layout" }, nav, main));
    show(view);
  };

  // Start-up: saved space, then the host's own answer decides the phase.
  state.spaces.restoreSaved();
  root.dataset.phase = "loading";
  void Promise.all([invoke("app_bootstrap"), invoke("app_identifier")]).then(
    ([phase, identifier]) => {
      state.identifier = typeof identifier === "string" ? identifier : null;
      const known = PHASES.includes(phase as Phase) ? (phase as Phase) : "onboarding";
      setPhase(known);
      void state.checkOnline();
    },
    () => {
      setPhase("onboarding");
      void state.checkOnline();
    },
  );
}
