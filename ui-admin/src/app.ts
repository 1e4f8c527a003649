// The console's root: start-up, the phase it is in, the frame around the views, and the
// timers that run while the console is ready.

import { invoke } from "./bridge";
import { ConsoleState, PHASES, Scope, storage, type Phase, type View } from "./context";
import { busy, button, h, replace } from "./dom";
import { effectiveTheme, readTheme, writeTheme, type ThemeChoice } from "./logic/theme";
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

function applyTheme(choice: ThemeChoice): void {
  document.documentElement.dataset.theme = effectiveTheme(choice, darkQuery()?.matches ?? false);
}

export function startConsole(root: HTMLElement): void {
  const state = new ConsoleState();
  let theme = readTheme(storage());
  applyTheme(theme);
  darkQuery()?.addEventListener("change", () => applyTheme(theme));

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
    const main = h("main", { class: "view" });
    const nav = h("nav", { class: "nav" });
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
    for (const v of VIEWS) nav.append(button(`nav-${v.id}`, v.label, () => show(v.id)));

    const themeSelect = h(
      "select",
      { testid: "theme-select", "aria-label": "Colour theme" },
      ...(["system", "light", "dark"] as const).map((t) =>
        h("option", { value: t, selected: t === theme }, t[0]!.toUpperCase() + t.slice(1)),
      ),
    );
    themeSelect.addEventListener("change", () => {
      theme = themeSelect.value as ThemeChoice;
      writeTheme(storage(), theme);
      applyTheme(theme);
    });
    const status = h("span", { class: "status", testid: "online-status" });
    const spaceName = h("span", { class: "space-name", testid: "active-space" });
    const retry = button("online-retry", "Retry", (b) => void busy(b, () => state.checkOnline()), "link");
    const showStatus = () => {
      status.textContent = state.online ? "Online" : "Offline";
      status.dataset.online = String(state.online);
      retry.hidden = state.online;
      spaceName.textContent = state.spaces.active?.name ?? "No learning space";
    };
    showStatus();
    phaseScope.onEnd(state.subscribe(showStatus));

    const lockButton = button("lock-button", "Lock", (b) => void lock().catch(() => (b.disabled = false)));
    const header = h(
      "header",
      { class: "topbar" },
      h("div", { class: "brand" }, h("strong", {}, "Quorvex"), h("span", {}, "Admin Console")),
      spaceName,
      status,
      retry,
      themeSelect,
      lockButton,
    );
    replace(root, header, h("div", { class: "layout" }, nav, main));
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
