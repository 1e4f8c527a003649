// The console's root: start-up, the phase it is in, the frame around the views, and the
// timers that run while the console is ready. The requests answer data, the frame is built
// from data, and startConsole holds the phase, the view and the theme and decides what to show.

import { invoke } from "./bridge";
import { ConsoleState, PHASES, Scope, storage, type Phase, type View } from "./context";
import { button, el, replace } from "../../ui-shared/src/dom";
import { applyTheme, effectiveTheme, readTheme, writeTheme, type ThemeChoice } from "../../ui-shared/src/theme";
import { busy } from "./widgets";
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

// ---- requests

// A phase the host does not name is onboarding.
async function hostPhase(): Promise<{ phase: Phase; identifier: string | null }> {
  const [phase, identifier] = await Promise.all([invoke("app_bootstrap"), invoke("app_identifier")]);
  return {
    phase: PHASES.includes(phase as Phase) ? (phase as Phase) : "onboarding",
    identifier: typeof identifier === "string" ? identifier : null,
  };
}

function lockApp(): Promise<unknown> {
  return invoke("lock_app");
}

// ---- frame

const darkQuery = () => globalThis.matchMedia?.("(prefers-color-scheme: dark)");

function showTheme(choice: ThemeChoice): void {
  applyTheme(effectiveTheme(choice, darkQuery()?.matches ?? false));
}

function themeSelect(current: ThemeChoice, choose: (choice: ThemeChoice) => void): HTMLSelectElement {
  const select = el(
    "select",
    { testid: "theme-select", "aria-label": "Colour theme" },
    ...(["system", "light", "dark"] as const).map((t) =>
      el("option", { value: t, selected: t === current }, t[0]!.toUpperCase() + t.slice(1)),
    ),
  );
  select.addEventListener("change", () => choose(select.value as ThemeChoice));
  return select;
}

interface FrameActions {
  show: (id: View) => void;
  retry: (b: HTMLButtonElement) => void;
  lock: (b: HTMLButtonElement) => void;
  theme: (choice: ThemeChoice) => void;
}

function consoleFrame(theme: ThemeChoice, actions: FrameActions) {
  const frame = {
    main: el("main", { class: "view" }),
    nav: el("nav", { class: "nav" }, VIEWS.map((v) => button(v.label, { testid: `nav-${v.id}` }, () => actions.show(v.id)))),
    status: el("span", { class: "status", testid: "online-status" }),
    spaceName: el("span", { class: "space-name", testid: "active-space" }),
    retry: button("Retry", { testid: "online-retry", class: "link" }, actions.retry),
  };
  const header = el(
    "header",
    { class: "topbar" },
    el("div", { class: "brand" }, el("strong", {}, "Quorvex"), el("span", {}, "Admin Console")),
    frame.spaceName,
    frame.status,
    frame.retry,
    themeSelect(theme, actions.theme),
    button("Lock", { testid: "lock-button" }, actions.lock),
  );
  return { ...frame, content: [header, el("div", { class: "layout" }, frame.nav, frame.main)] };
}

type Frame = ReturnType<typeof consoleFrame>;

// Marks the view's button and leaves its area empty and scrolled to the top.
function selectView(frame: Frame, id: View): void {
  frame.main.dataset.view = id;
  for (const b of frame.nav.querySelectorAll<HTMLButtonElement>("button")) {
    b.setAttribute("aria-current", b.dataset.testid === `nav-${id}` ? "page" : "false");
  }
  replace(frame.main);
  frame.main.scrollTop = 0;
}

function paintStatus(frame: Frame, online: boolean, spaceName: string): void {
  frame.status.textContent = online ? "Online" : "Offline";
  frame.status.dataset.online = String(online);
  frame.retry.hidden = online;
  frame.spaceName.textContent = spaceName;
}

// ---- the console

export function startConsole(root: HTMLElement): void {
  const state = new ConsoleState();
  let theme = readTheme(storage());
  let phaseScope = new Scope();
  let view: View = "dashboard";
  let wasOnline = false;

  showTheme(theme);
  darkQuery()?.addEventListener("change", () => showTheme(theme));
  state.subscribe(() => {
    if (state.online && !wasOnline) loadSpacesWhenReady();
    wasOnline = state.online;
  });

  function setPhase(phase: Phase) {
    state.phase = phase;
    render();
    loadSpacesWhenReady();
  }

  // While ready and online with a cloud token, the learning spaces are loaded; failures
  // are ignored here (the settings view shows them).
  function loadSpacesWhenReady() {
    if (state.phase !== "ready" || !state.online) return;
    void state.checkToken().then((token) => {
      if (token) state.spaces.load().catch(() => undefined);
    });
  }

  async function lock() {
    await lockApp();
    state.spaces.forget();
    setPhase("locked");
  }

  function chooseTheme(choice: ThemeChoice) {
    theme = choice;
    writeTheme(storage(), theme);
    showTheme(theme);
  }

  function render() {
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
  }

  function renderFrame() {
    const frame = consoleFrame(theme, {
      show,
      retry: (b) => void busy(b, () => state.checkOnline()),
      lock: (b) => void lock().catch(() => (b.disabled = false)),
      theme: chooseTheme,
    });
    let viewScope = phaseScope.child();

    function show(id: View) {
      view = id;
      viewScope.end();
      viewScope = phaseScope.child();
      selectView(frame, id);
      VIEWS.find((v) => v.id === id)!.render(state, viewScope, frame.main);
    }

    const showStatus = () => paintStatus(frame, state.online, state.spaces.active?.name ?? "No learning space");
    showStatus();
    phaseScope.onEnd(state.subscribe(showStatus));
    replace(root, frame.content);
    show(view);
  }

  // Start-up: saved space, then the host's own answer decides the phase.
  state.spaces.restoreSaved();
  root.dataset.phase = "loading";
  void hostPhase().then(
    ({ phase, identifier }) => {
      state.identifier = identifier;
      setPhase(phase);
      void state.checkOnline();
    },
    () => {
      setPhase("onboarding");
      void state.checkOnline();
    },
  );
}
