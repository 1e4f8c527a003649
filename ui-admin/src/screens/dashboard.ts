// The hall at a glance: where students go, the day's figures, and the hall's controls.

import { invoke } from "../bridge";
import type { ConsoleState, Scope } from "../context";
import { button, el, replace } from "../../../ui-shared/src/dom";
import { busy, message, toast } from "../widgets";
import { FALLBACK_TEXT, reasonText, textOr } from "../logic/errors";

const STATS: [key: string, label: string][] = [
  ["examsToday", "Exams today"],
  ["inProgress", "In progress"],
  ["submissionsToday", "Submissions today"],
  ["submissionsTodaySynced", "Uploaded today"],
  ["totalSubmissions", "All submissions"],
  ["totalSubmissionsSynced", "All uploaded"],
  ["exams", "Exams stored"],
  ["students", "Students"],
];

interface HostAddress {
  url: string;
  hostname: string | null;
  port: number;
  ssid: string;
  multipleNetworks: boolean;
  qrSvg: string;
}

// The host draws the QR code as SVG from the address alone; it is parsed as SVG, never as HTML.
function svgElement(markup: string): Element | null {
  const doc = new DOMParser().parseFromString(markup, "image/svg+xml");
  const svg = doc.documentElement;
  if (svg.nodeName !== "svg" || doc.getElementsByTagName("parsererror").length) return null;
  for (const node of [svg, ...svg.querySelectorAll("*")]) {
    for (const attr of [...node.attributes]) if (attr.name.toLowerCase().startsWith("on")) node.removeAttribute(attr.name);
    if (!["svg", "path", "rect", "g"].includes(node.nodeName)) node.remove();
  }
  return document.importNode(svg, true);
}

export function dashboardView(state: ConsoleState, scope: Scope, main: HTMLElement): void {
  const address = el("section", { class: "card address" }, el("p", { class: "muted" }, "Finding this computer's address\u2026"));
  const figures = el("section", { class: "card" });
  const stats = el("dl", { class: "stats" });
  for (const [key, label] of STATS) {
    stats.append(el("div", {}, el("dt", {}, label), el("dd", { testid: `stat-${key}` }, "\u2013")));
  }
  replace(figures, el("h2", {}, "Today"), stats);

  // Kept here, not asked of the host: open and walk-ins off each time the dashboard shows.
  // A press changes the kept value only once the host has taken the new one.
  let open = true;
  let signup = false;
  const hallMsg = message("hall-message");
  const setHall = (b: HTMLButtonElement, name: string, args: Record<string, unknown>, done: () => void) =>
    void busy(b, async () => {
      try {
        await invoke(name, args);
      } catch (e) {
        return hallMsg.show(textOr(reasonText(e), FALLBACK_TEXT), "error");
      }
      hallMsg.show("");
      done();
      showHall();
    });
  const hall = button("", { testid: "hall-toggle" }, (b) => {
    const next = !open;
    setHall(b, "set_hall_open", { open: next }, () => {
      open = next;
      toast(next ? "Hall opened" : "Hall locked");
    });
  });
  const walkIns = button("", { testid: "signup-toggle" }, (b) => {
    const next = !signup;
    setHall(b, "set_public_signup", { enabled: next }, () => {
      signup = next;
    });
  });
  const showHall = () => {
    hall.dataset.open = String(open);
    hall.textContent = open ? "Lock the hall" : "Open the hall";
    walkIns.dataset.enabled = String(signup);
    walkIns.textContent = signup ? "Turn walk-in sign-up off" : "Turn walk-in sign-up on";
  };
  showHall();

  const text = el("input", { testid: "broadcast-input", type: "text", placeholder: "Message to every student", maxlength: 500 });
  const send = el("button", { testid: "broadcast-send", type: "submit", class: "primary" }, "Send");
  const broadcast = el("form", { class: "row" }, text, send);
  broadcast.addEventListener("submit", (e) => {
    e.preventDefault();
    const message = text.value.trim();
    if (!message) return;
    void invoke("broadcast_message", { message }).then(() => {
      text.value = "";
      toast("Broadcast sent");
    });
  });

  const controls = el(
    "section",
    { class: "card" },
    el("h2", {}, "Hall"),
    el("p", { class: "muted" }, "Locking the hall stops new sign-ins; students already sitting carry on."),
    el("div", { class: "row" }, hall, walkIns),
    hallMsg,
    el("h3", {}, "Broadcast"),
    broadcast,
  );
  replace(main, el("h1", {}, "Dashboard"), el("div", { class: "grid" }, address, figures, controls));

  void invoke("host_address").then(
    (answer) => {
      const a = answer as HostAddress;
      const qr = el("div", { class: "qr", testid: "qr" });
      const svg = a.qrSvg ? svgElement(a.qrSvg) : null;
      if (svg) qr.append(svg);
      replace(
        address,
        el("h2", {}, "Students open"),
        el("p", { class: "url", testid: "student-url" }, a.url),
        qr,
        a.ssid ? el("p", {}, "Network: ", el("strong", { testid: "ssid" }, a.ssid)) : null,
        a.hostname ? el("p", { class: "muted" }, `Or http://${a.hostname}:${a.port}`) : null,
        a.multipleNetworks
          ? el("p", { class: "warn" }, "This computer is on more than one network; make sure students join the one shown.")
          : null,
      );
    },
    () => replace(address, el("h2", {}, "Students open"), el("p", { class: "muted" }, "The address could not be found.")),
  );

  const loadStats = () => {
    void invoke("hall_stats", { spaceId: state.activeSpaceId }).then(
      (answer) => {
        const s = answer as Record<string, unknown>;
        for (const [key] of STATS) {
          const dd = stats.querySelector<HTMLElement>(`[data-testid=stat-${key}]`);
          if (dd && typeof s[key] === "number") dd.textContent = String(s[key]);
        }
      },
      () => undefined,
    );
  };
  // Restarted whenever the active space changes.
  let statsScope: Scope;
  let shownSpace = state.activeSpaceId;
  const startStats = () => {
    statsScope = scope.child();
    statsScope.every(10_000, loadStats, true);
  };
  startStats();
  scope.onEnd(
    state.subscribe(() => {
      if (state.activeSpaceId === shownSpace) return;
      shownSpace = state.activeSpaceId;
      statsScope.end();
      startStats();
    }),
  );
}
