// A hall rehearsal on the real desktop program, driven through WebKitWebDriver against the
// stand-in cloud: onboarding on a fresh data home, lock and unlock, the catalog and an exam
// download, the dashboard, a student sitting the exam in Chromium, the submissions table
// with live refresh and a correction, the result upload, the export and backup through the
// dialog seam, and a restore that restarts the program on the same data home.
// Run under a display: xvfb-run -a node app/tests/gui/rehearsal.mjs <quorvex binary> <artifacts folder>
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { Driver, killGroup, until } from "./lib.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const { chromium } = createRequire(join(repo, "ui-student/package.json"))("playwright-core");

const binary = resolve(process.argv[2] ?? "build/app/quorvex");
const artifacts = resolve(process.argv[3] ?? "build/gui-artifacts", "rehearsal");
const admin = { identifier: "admin@school.test", password: "correct horse" };
const pin = "135790";
const examId = "ex-math-jss1";
const space = "sp-greenfield";
const WIDTH = 1280;
const HEIGHT = 800;

const home = mkdtempSync(join(tmpdir(), "quorvex-rehearsal-"));
const dialogs = join(home, "dialogs");
const files = join(home, "files");
mkdirSync(dialogs);
mkdirSync(files);
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

// --- children, all killed at the end whatever happens ---

const children = new Set();
let programPid = null;
function killAll() {
  for (const c of children) killGroup(c);
  if (programPid) {
    try {
      process.kill(programPid, "SIGKILL");
    } catch {}
  }
}
process.on("exit", killAll);
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(130));
// Every wait has its own limit; this one catches whatever slips through them.
setTimeout(() => {
  console.log("not ok - the rehearsal did not end within 150 s");
  process.exit(1);
}, 150_000).unref();

async function startStandin() {
  const child = spawn(process.execPath, [join(repo, "tools/cloud-standin/server.mjs"), "--port", "0"], {
    stdio: ["pipe", "pipe", "inherit"],
    detached: true,
  });
  children.add(child);
  const line = await new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).once("line", ok);
    child.once("exit", (code) => fail(new Error(`the stand-in exited with ${code}`)));
  });
  const url = /listening on (http:\S+)/.exec(line)?.[1];
  if (!url) throw new Error(`the stand-in said "${line}"`);
  return { endpoint: url, base: new URL(url).origin };
}

async function control(standin, path) {
  const res = await fetch(`${standin.base}/__control/${path}`);
  if (!res.ok) throw new Error(`control ${path}: ${res.status}`);
  return res.json();
}

// The program WebKitWebDriver started: its child whose command is our binary.
function findProgram(driverPid) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const cmd = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0];
      if (ppid === driverPid && resolve(cmd) === binary) return Number(entry);
    } catch {}
  }
  return null;
}

// --- steps, one TAP line each; the first failure ends the run ---

let stepNo = 0;
async function step(name, body) {
  stepNo++;
  try {
    const note = await body();
    console.log(`ok ${stepNo} - ${name}${note ? ` # ${note}` : ""}`);
  } catch (e) {
    console.log(`not ok ${stepNo} - ${name}`);
    console.log(`  # ${e.message.replaceAll("\n", "\n  # ")}`);
    throw e;
  }
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// --- the console through its test ids ---

const css = (id, extra = "") => `[data-testid="${id}"]${extra}`;

class Console {
  constructor(session) {
    this.s = session;
  }

  phase() {
    return this.s.run("return document.getElementById('root')?.dataset.phase ?? null");
  }

  async waitPhase(...want) {
    return until(async () => want.includes(await this.phase()) && this.phase(), `phase ${want.join(" or ")}`, 20_000);
  }

  async go(view) {
    await this.s.click(css(`nav-${view}`));
    await until(
      async () => (await this.s.run("return document.querySelector('[data-view]')?.dataset.view")) === view,
      `the ${view} view`,
    );
  }

  // Text of the first visible element with the test id, or "".
  textOf(id) {
    return this.s.run(
      "const el = [...document.querySelectorAll(arguments[0])].find((e) => e.offsetParent !== null);" +
        "return el ? el.textContent.trim() : '';",
      css(id),
    );
  }

  async waitText(id, test, what = id, timeout = 15_000) {
    return until(async () => {
      const t = await this.textOf(id);
      return test(t) && t;
    }, what, timeout);
  }

  // The submissions view's exam list fills in after the view shows.
  async chooseExam(id) {
    await until(
      () =>
        this.s.run(
          `const s = document.querySelector('${css("submissions-exam")}');` +
            "if (!s || ![...s.options].some((o) => o.value === arguments[0])) return false;" +
            "s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true })); return true;",
          id,
        ),
      `${id} in the exam list`,
    );
  }

  async shot(name) {
    const png = await this.s.wd("GET", "/screenshot");
    writeFileSync(join(artifacts, `${name}.png`), Buffer.from(png, "base64"));
  }
}

// The dialog seam: the next dialog answers `path` (null = cancelled); asked.jsonl keeps the questions.
function answerNextDialog(path) {
  writeFileSync(join(dialogs, "answer"), path ?? "");
}
function askedDialogs() {
  const file = join(dialogs, "asked.jsonl");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
}
function checkAsked(index, want) {
  const asked = askedDialogs()[index];
  check(JSON.stringify(asked) === JSON.stringify(want), `dialog ${index + 1} asked ${JSON.stringify(asked)}, want ${JSON.stringify(want)}`);
}

// --- the rehearsal ---

let driver;
let session;
let browser;
let page;
let failed = false;
const lanPort = () => Number([...(driver?.output ?? "").matchAll(/host ready at [0-9.]+:(\d+)/g)].at(-1)?.[1] ?? 0);

try {
  check(existsSync(binary), `no program at ${binary}`);
  const standin = await startStandin();
  const hall = JSON.parse(
    execFileSync(process.execPath, [join(repo, "tools/cloud-standin/server.mjs"), "--print-data"], { encoding: "utf8" }),
  );
  const exam = hall.exams.find((e) => e.id === examId);
  const student = hall.students.find((s) => exam.classIds.includes(s.classId));
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    QUORVEX_LOG_STYLE: "never",
    BRINDLEWAX_API: standin.endpoint,
    QUORVEX_AUTOMATION_DIALOGS: dialogs,
  };
  driver = await Driver.start(env);
  children.add(driver.child);
  const startConsole = async () => {
    session = await driver.session(binary);
    const ui = new Console(session);
    programPid = await until(() => findProgram(driver.child.pid), "the program's process");
    // The window is 1180 x 820 by default; screenshots are taken at 1280 x 800.
    await session.wd("POST", "/window/rect", { width: WIDTH, height: HEIGHT });
    await until(async () => {
      const r = await session.wd("GET", "/window/rect");
      return r.width === WIDTH && r.height === HEIGHT;
    }, `a ${WIDTH} x ${HEIGHT} window`, 5000);
    return ui;
  };
  let ui = await startConsole();
  let sessionId;

  await step("a fresh data home onboards: sign-in, PIN twice, ready", async () => {
    await ui.waitPhase("onboarding");
    await ui.shot("onboarding");
    await ui.s.type(css("onb-identifier"), admin.identifier);
    await ui.s.type(css("onb-password"), admin.password);
    await ui.s.click(css("onb-signin"));
    await ui.s.waitFor(css("onb-pin"));
    await ui.s.type(css("onb-pin"), pin);
    await ui.s.type(css("onb-pin-confirm"), pin);
    await ui.shot("onboarding-pin");
    await ui.s.click(css("onb-finish"));
    await ui.waitPhase("ready");
    await ui.shot("dashboard-first");
  });

  await step("the lock button locks; a wrong PIN is refused, the right one unlocks", async () => {
    await ui.s.click(css("lock-button"));
    await ui.waitPhase("locked");
    await ui.s.type(css("unlock-pin"), "0000");
    await ui.s.click(css("unlock-submit"));
    await ui.waitText("unlock-message", (t) => t === "That PIN isn't right. Try again.", "the wrong-PIN message");
    await ui.shot("locked");
    await ui.s.type(css("unlock-pin"), pin);
    await ui.s.click(css("unlock-submit"));
    await ui.waitPhase("ready");
  });

  await step("the catalog refreshes for the default space; an exam downloads with its students", async () => {
    await ui.go("catalog");
    // Locking signed the console out of the cloud: the catalog asks for the password again.
    await ui.s.type(css("cloud-password"), admin.password);
    const before = (await control(standin, "requests")).length;
    await ui.s.click(css("cloud-password-submit"));
    const groupsAsked = async () =>
      (await control(standin, "requests"))
        .slice(before)
        .filter((r) => r.operationName === "GetExamGroups")
        .map((r) => JSON.parse(r.body).variables?.input?.spaceId);
    await until(async () => (await groupsAsked()).length > 0, "the catalog refresh", 20_000);
    const spaces = await groupsAsked();
    check(spaces.every((id) => id === space), `exam groups asked for ${spaces}`);
    await until(async () => !(await ui.s.run(`return !!document.querySelector('${css("cloud-password")}')`)), "the password form to go");
    const item = css("catalog-exam", `[data-exam-id="${examId}"]`);
    await ui.s.waitFor(item, 20_000);
    await ui.s.click(`${item} ${css("download")}`);
    await ui.s.waitFor(css("stored-exam", `[data-exam-id="${examId}"]`), 30_000);
    await ui.shot("catalog");
    // The exam brought its class's students along.
    await ui.go("students");
    await ui.s.waitFor(css("student-row", `[data-student-id="${student.id}"]`));
    await ui.shot("students");
  });

  let studentUrl;
  await step("the dashboard shows the student address and its QR code; the hall is open", async () => {
    await ui.go("dashboard");
    studentUrl = await ui.waitText("student-url", (t) => /^https?:\/\/\S+$/.test(t), "the student address");
    check(await ui.s.run(`return !!document.querySelector('${css("qr")} svg')`), "no QR code");
    const open = () => ui.s.run(`return document.querySelector('${css("hall-toggle")}')?.dataset.open`);
    if ((await open()) !== "true") {
      await ui.s.click(css("hall-toggle"));
      const confirm = await ui.s.run(`return !!document.querySelector('${css("confirm-ok")}')`);
      if (confirm) await ui.s.click(css("confirm-ok"));
      await until(async () => (await open()) === "true", "the hall to open");
    }
    await ui.shot("dashboard");
    return studentUrl;
  });

  await step(`a student (${student.username}) signs in from Chromium and answers a few questions`, async () => {
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
    page = await (await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT } })).newPage();
    page.on("dialog", (d) => void d.accept());
    await page.goto(studentUrl);
    await page.getByTestId("username").fill(student.username);
    await page.getByTestId("sign-in").click();
    await page.locator(`[data-testid="exam-item"][data-exam-id="${examId}"]`).click();
    await page.getByTestId("start-exam").click();
    for (let i = 0; i < 3; i++) {
      await page.locator(`[data-testid="nav-question"][data-index="${i}"]`).click();
      const q = page.getByTestId("question");
      await until(async () => (await q.getAttribute("data-question-id")) === exam.questions[i].id, `question ${i}`);
      await q.locator("label:has(input[type=radio])").first().click();
    }
    await page.screenshot({ path: join(artifacts, "student-exam.png") });
  });

  await step("the submissions table with live refresh shows the submission without a refresh", async () => {
    await ui.go("submissions");
    await ui.chooseExam(examId);
    const row = css("submission", `[data-student-id="${student.id}"]`);
    const status = () => ui.s.run(`return document.querySelector('${row} [data-col="status"]')?.dataset.status`);
    await until(async () => (await status()) === "in_progress", "the attempt in progress");
    await ui.s.click(css("submissions-live"));
    check(await ui.s.run(`return document.querySelector('${css("submissions-live")}').checked`), "live refresh is off");
    await page.getByTestId("submit").click();
    await page.getByTestId("confirm-submit").click();
    await page.getByTestId("result").waitFor({ timeout: 15_000 });
    await page.screenshot({ path: join(artifacts, "student-result.png") });
    // Two live ticks (4 s each) at most, with no refresh pressed.
    await until(async () => (await status()) === "submitted", "the submitted status", 9_000);
    sessionId = await ui.s.run(`return document.querySelector('${row}').dataset.sessionId`);
    check(sessionId, "the row has no session id");
    await ui.shot("submissions");
    await ui.s.click(`${row} ${css("view")}`);
    await ui.s.waitFor(css("correction"));
    const items = await ui.s.run(`return document.querySelectorAll('${css("correction-item")}').length`);
    check(items === exam.questions.length, `${items} correction items, want ${exam.questions.length}`);
    await ui.shot("correction");
    await ui.s.click(css("correction-close"));
    await ui.s.click(css("submissions-live"));
  });

  await step("the results upload; the stand-in holds the session", async () => {
    await ui.go("upload");
    await ui.s.click(css("upload-start"));
    await ui.s.click(css("confirm-ok"));
    const synced = await until(async () => (await control(standin, "synced"))[examId], "an upload at the stand-in", 20_000);
    check(synced.spaceId === space, `uploaded to ${synced.spaceId}`);
    check(
      synced.sessions.some((s) => JSON.stringify(s).includes(sessionId)),
      `the upload holds ${JSON.stringify(synced.sessions).slice(0, 300)}`,
    );
    await ui.waitText("upload-result", (t) => t !== "", "the upload result");
    await ui.shot("upload");
  });

  await step("the results export and the backup go to the files the dialogs answer", async () => {
    const exported = join(files, "results.json");
    answerNextDialog(exported);
    await ui.s.click(css("export-results"));
    await until(() => existsSync(exported), "the exported file");
    const bundle = await until(() => {
      try {
        return JSON.parse(readFileSync(exported, "utf8"));
      } catch {
        return null;
      }
    }, "the export to be JSON");
    check(typeof bundle === "object", "the export is not a JSON object");
    checkAsked(0, { kind: "save", title: "Export results bundle", defaultPath: "cbt-results.json", filters: [{ name: "JSON", extensions: ["json"] }] });

    await ui.go("settings");
    await ui.waitText("storage-db", (t) => t !== "", "the database size");
    await ui.shot("settings");

    await ui.go("diagnostics");
    const backup = join(files, "backup.db");
    answerNextDialog(backup);
    await ui.s.click(css("backup-button"));
    await until(() => existsSync(backup) && readFileSync(backup).subarray(0, 16).toString("latin1") === "SQLite format 3\0", "an SQLite backup");
    checkAsked(1, { kind: "save", title: "Backup database", defaultPath: "exam-backup.db", filters: [{ name: "SQLite", extensions: ["db"] }] });
    await ui.shot("diagnostics");
  });

  await step("a restore of that backup restarts the program in place; the data home keeps the submission", async () => {
    const before = programPid;
    const readies = () => [...driver.output.matchAll(/host ready at/g)].length;
    const started = readies();
    answerNextDialog(join(files, "backup.db"));
    // A sound database offers no restore among its checks: the view's own restore button does.
    const action = css("diag-action", '[data-action="restore_backup"]');
    if (await ui.s.run(`return !!document.querySelector('${action}')`)) {
      await ui.s.click(action);
    } else {
      await ui.s.click(css("restore-button"));
      await ui.s.click(css("confirm-ok"));
    }
    await until(() => readies() > started, "the program to start again", 30_000);
    const { defaultPath, ...asked } = askedDialogs()[2] ?? {};
    check(
      JSON.stringify(asked) === JSON.stringify({ kind: "open", title: "Choose a backup to restore", filters: [{ name: "SQLite", extensions: ["db"] }] }) &&
        !defaultPath,
      `the restore asked ${JSON.stringify(askedDialogs()[2])}`,
    );
    check(findProgram(driver.child.pid) === before, "the restarted program has another process id");
    await session.close().catch(() => {});
    session = null;
    await until(async () => (await fetch(`http://127.0.0.1:${lanPort()}/v2/health`)).status === 200, "the LAN server to answer");
    process.kill(before, "SIGKILL");
    await until(() => findProgram(driver.child.pid) === null, "the program to end");
    programPid = null;

    ui = await startConsole();
    const phase = await ui.waitPhase("locked", "ready");
    await ui.shot(`restarted-${phase}`);
    if (phase === "locked") {
      await ui.s.type(css("unlock-pin"), pin);
      await ui.s.click(css("unlock-submit"));
      await ui.waitPhase("ready");
    }
    await ui.go("submissions");
    await ui.chooseExam(examId);
    await ui.s.waitFor(css("submission", `[data-session-id="${sessionId}"]`));
    await ui.shot("restarted-submissions");
    return `started at the ${phase} screen`;
  });
} catch (e) {
  failed = true;
  if (stepNo === 0) console.log(`not ok - setting up: ${e.message}`);
  if (session) {
    const png = await session.wd("GET", "/screenshot").catch(() => null);
    if (png) writeFileSync(join(artifacts, "failure.png"), Buffer.from(png, "base64"));
  }
  await page?.screenshot({ path: join(artifacts, "failure-student.png") }).catch(() => {});
} finally {
  if (session) await session.close().catch(() => {});
  await browser?.close().catch(() => {});
  killAll();
  if (failed) console.log(driver?.output ?? "");
  console.log(`1..${stepNo}`);
  console.log(`# screenshots in ${artifacts}`);
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
