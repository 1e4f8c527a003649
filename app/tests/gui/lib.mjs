// Small helpers shared by the scripts that drive the desktop program through
// WebKitWebDriver: free ports, polling waits and a W3C WebDriver client over plain fetch.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

export const freePort = () =>
  new Promise((ok, fail) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
    s.on("error", fail);
  });

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it answers something truthy; the last answer or error goes into the failure.
export async function until(probe, what, timeout = 15_000, every = 100) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(every);
  }
}

// Kills a detached child's whole process group (WebKitWebDriver starts the program in it).
export function killGroup(child) {
  if (!child?.pid) return;
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {}
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// WebKitWebDriver on a free port; the environment given reaches the program it starts.
export class Driver {
  static async start(env) {
    const port = await freePort();
    const child = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`], {
      env: { ...process.env, ...env },
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    await until(async () => (await driver.wd("GET", "/status")).ready, "WebKitWebDriver to listen", 10_000);
    return driver;
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
    this.output = "";
    for (const stream of [child.stdout, child.stderr]) stream.on("data", (d) => (this.output += d));
  }

  async wd(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  async session(binary, args = ["--automation"]) {
    const { sessionId } = await this.wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    return new Session(this, sessionId);
  }

  kill() {
    killGroup(this.child);
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  wd(method, path = "", body) {
    return this.driver.wd(method, `/session/${this.id}${path}`, body);
  }

  run(script, ...args) {
    return this.wd("POST", "/execute/sync", { script, args });
  }

  // The command's answer as {ok} or {error}, through the page's bridge.
  invoke(name, args = {}) {
    return this.run(
      `try { return { ok: await window.quorvex.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)}) }; }` +
        " catch (e) { return { error: e }; }",
    );
  }

  async find(css) {
    return (await this.wd("POST", "/element", { using: "css selector", value: css }))[ELEMENT];
  }

  // Waits for a visible (and, when asked, enabled) element matching `css`; answers its reference.
  async waitFor(css, timeout = 15_000, enabled = false) {
    return until(async () => {
      const els = await this.wd("POST", "/elements", { using: "css selector", value: css });
      for (const { [ELEMENT]: el } of els) {
        if (!(await this.wd("GET", `/element/${el}/displayed`))) continue;
        if (!enabled || (await this.wd("GET", `/element/${el}/enabled`))) return el;
      }
      return null;
    }, enabled ? `${css} enabled` : css, timeout);
  }

  // A click on a disabled button is lost, so the button must be enabled first; an element
  // re-rendered between finding and clicking it is found again.
  async click(css, timeout = 15_000) {
    await until(async () => {
      await this.wd("POST", `/element/${await this.waitFor(css, timeout, true)}/click`, {});
      return true;
    }, `a click on ${css}`, timeout);
  }

  async type(css, text) {
    const el = await this.waitFor(css);
    await this.wd("POST", `/element/${el}/clear`, {});
    await this.wd("POST", `/element/${el}/value`, { text });
  }

  async text(css) {
    return this.wd("GET", `/element/${await this.find(css)}/text`);
  }

  close() {
    return this.driver.wd("DELETE", `/session/${this.id}`);
  }
}
