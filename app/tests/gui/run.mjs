// Drives the real desktop program through WebKitWebDriver (W3C WebDriver over plain
// fetch): the window, the console served from the app scheme, the invoke bridge, the
// content-security policy, navigation refusal, the LAN server answering meanwhile, file
// dialogs through the automation stand-in, the console's own CSV downloads and pictures
// from the host's media folder.
// It starts on a seeded hall whose console is locked, unlocks it with the PIN from the
// page and runs a hall command.
// Run under a display: xvfb-run -a node app/tests/gui/run.mjs <quorvex binary> <artifacts folder> [<quorvex-seed binary>]
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { Driver, sleep, until } from "./lib.mjs";

const binary = resolve(process.argv[2] ?? "build/app/quorvex");
const artifacts = resolve(process.argv[3] ?? "build/gui-artifacts");
const seed = resolve(process.argv[4] ?? join(binary, "../../core/quorvex-seed"));
const consolePin = "2468";
const consoleTitle = "Brindlewax Quorvex \u2014 Admin Console";

let failures = 0;
const check = (name, pass, detail = "") => {
  console.log(`${pass ? "ok" : "not ok"} - ${name}${pass ? "" : `: ${detail}`}`);
  if (!pass) failures++;
};

const home = mkdtempSync(join(tmpdir(), "quorvex-gui-"));
// Where the program keeps its database under this XDG_DATA_HOME.
execFileSync(seed, ["--db", join(home, "data", "com.brindlewax.quorvex.v2", "exam.db"), "--console-pin", consolePin], {
  stdio: "ignore",
});
// A picture in the media folder the LAN server serves beside the database.
const picture = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
mkdirSync(join(home, "data", "com.brindlewax.quorvex.v2", "cbt-assets"), { recursive: true });
writeFileSync(join(home, "data", "com.brindlewax.quorvex.v2", "cbt-assets", "q1.png"), Buffer.from(picture, "base64"));
// GLib finds the download folder in user-dirs.dirs; the program creates it when missing.
const downloads = join(home, "Saved files");
mkdirSync(join(home, "config"));
writeFileSync(join(home, "config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Saved files"\n');
const dialogs = join(home, "dialogs");
mkdirSync(dialogs);
let driver;
let session;
const wd = (method, path, body) => driver.wd(method, path, body);
try {
  driver = await Driver.start({
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    QUORVEX_LOG_STYLE: "never",
    QUORVEX_AUTOMATION_DIALOGS: dialogs,
  });
  session = (await driver.session(binary)).id;
  const s = `/session/${session}`;
  const run = (script) => wd("POST", `${s}/execute/sync`, { script, args: [] });

  // The page may still be loading when the session starts.
  let title = "";
  for (let i = 0; i < 100 && title !== consoleTitle; i++) {
    title = await wd("GET", `${s}/title`);
    if (title !== consoleTitle) await sleep(100);
  }
  check("console page title", title === consoleTitle, JSON.stringify(title));
  const url = await wd("GET", `${s}/url`);
  check("console served from the app scheme", url.startsWith("quorvex://localhost/"), url);
  // The title is in the page's head; the script renders into it a moment later.
  let children = -1;
  for (let i = 0; i < 100 && !(children > 0); i++) {
    children = await run("return document.getElementById('root')?.childElementCount ?? -1");
    if (!(children > 0)) await sleep(100);
  }
  check("console script ran", children > 0, String(children));
  // Under nosniff the engine drops a style sheet whose response lacks its content type.
  const rules = await run("return [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0)");
  check("console style sheet applied", rules > 0, String(rules));

  const rect = await wd("GET", `${s}/window/rect`);
  check("window size 1180 x 820", rect.width === 1180 && rect.height === 820, JSON.stringify(rect));
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  const ids = [...tree.matchAll(/^\s*(0x[0-9a-f]+) "Brindlewax/gm)].map((m) => m[1]);
  const names = ids.map((id) => execFileSync("xprop", ["-id", id, "_NET_WM_NAME"], { encoding: "utf8" }).trim());
  check(
    "window title",
    names.some((n) => n === `_NET_WM_NAME(UTF8_STRING) = "${consoleTitle}"`),
    JSON.stringify(names),
  );

  check("is_logged_in answers false", (await run('return await window.quorvex.invoke("is_logged_in", {})')) === false);
  const unknown = await run(
    'try { await window.quorvex.invoke("Is_logged_in", {}); return "resolved"; } catch (e) { return e; }',
  );
  check("unknown command rejects", unknown === "command not found", JSON.stringify(unknown));
  const locked = await run(
    'try { await window.quorvex.invoke("list_exams", {}); return "resolved"; } catch (e) { return e; }',
  );
  check("command error reaches the page as text", typeof locked === "string" && locked !== "resolved", JSON.stringify(locked));

  const invoke = (name, args) =>
    run(
      `try { return { ok: await window.quorvex.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)}) }; }` +
        " catch (e) { return { error: e }; }",
    );
  const lanPort = Number(driver.output.match(/host ready at [0-9.]+:(\d+)/)?.[1] ?? 4001);
  const hall = async () => (await fetch(`http://127.0.0.1:${lanPort}/v2/hall`)).json();
  // The LAN server binds its port in a task of its own, after "host ready".
  await until(async () => (await fetch(`http://127.0.0.1:${lanPort}/v2/health`)).status === 200, "the LAN server to answer");

  check("seeded console starts locked", (await invoke("app_bootstrap", {})).ok === "locked");
  const refused = await invoke("set_hall_open", { open: false });
  check("hall command refused while locked", refused.error === "Console is locked", JSON.stringify(refused));
  check("wrong PIN answers false", (await invoke("unlock", { pin: "0000" })).ok === false);
  check("PIN unlocks", (await invoke("unlock", { pin: ` ${consolePin} ` })).ok === true);
  check("unlocked console is ready", (await invoke("app_bootstrap", {})).ok === "ready");
  const lock = await invoke("set_hall_open", { open: false });
  check("hall command answers null", lock.ok === null && !("error" in lock), JSON.stringify(lock));
  check("students see the hall locked", (await hall()).open === false);
  await invoke("set_hall_open", { open: true });
  // Keys are read in the page: the driver's own serialisation does not keep their order.
  const statsKeys = await run(
    'return Object.keys(await window.quorvex.invoke("hall_stats", { spaceId: null })).join(",");',
  );
  check(
    "hall figures in their order",
    statsKeys ===
      "exams,examsToday,students,submissionsToday,submissionsTodaySynced,totalSubmissions,totalSubmissionsSynced,inProgress",
    statsKeys,
  );

  const inlineRan = await run(
    "const el = document.createElement('script'); el.textContent = 'window.inlineRan = true';" +
      "document.head.appendChild(el); return window.inlineRan === true;",
  );
  check("inline script refused by the policy", inlineRan === false);
  const styled = await run(
    "const d = document.createElement('div'); d.innerHTML = '<span style=\"display:block;height:7px\">x</span>';" +
      "document.body.appendChild(d); const h = getComputedStyle(d.firstChild).height; d.remove(); return h;",
  );
  check("inline style attributes allowed (KaTeX)", styled === "7px", JSON.stringify(styled));

  await run("location.href = 'file:///etc/hostname'; return null;");
  await sleep(500);
  const stayed = await wd("GET", `${s}/url`);
  check("navigation away from the app scheme refused", stayed.startsWith("quorvex://localhost/"), stayed);

  // File dialogs: the stand-in records each call's options and answers from its folder.
  const dialog = (kind, options) =>
    run(
      `try { return { ok: await window.quorvex.dialog.${kind}(${JSON.stringify(options)}) }; }` +
        " catch (e) { return { error: e }; }",
    );
  const exportOptions = { title: "Export results bundle", defaultPath: "cbt-results.json", filters: [{ name: "JSON", extensions: ["json"] }] };
  const restoreOptions = { title: "Choose a backup to restore", filters: [{ name: "SQLite", extensions: ["db"] }] };
  writeFileSync(join(dialogs, "answer"), "/srv/exports/cbt-results.json\n");
  const chosen = await dialog("save", exportOptions);
  check("save dialog answers the chosen path", chosen.ok === "/srv/exports/cbt-results.json", JSON.stringify(chosen));
  check("the answer is used once", !existsSync(join(dialogs, "answer")));
  const cancelled = await dialog("open", restoreOptions);
  check("cancelled open dialog answers null", cancelled.ok === null && !("error" in cancelled), JSON.stringify(cancelled));
  const several = await dialog("open", { ...restoreOptions, multiple: true });
  check("open dialog for several files refused", several.error === "only one file can be chosen", JSON.stringify(several));
  const asked = readFileSync(join(dialogs, "asked.jsonl"), "utf8");
  check(
    "dialog calls recorded with their options",
    asked ===
      `${JSON.stringify({ kind: "save", ...exportOptions })}\n` +
        `${JSON.stringify({ kind: "open", title: restoreOptions.title, defaultPath: null, filters: restoreOptions.filters })}\n`,
    asked,
  );
  check("dialog bridge frozen", (await run("return Object.isFrozen(window.quorvex.dialog)")) === true);

  // The console saves its CSV tables itself; each lands beside the last, never over it.
  const csv = '"First name","Last name"\n"Ada","Obi"';
  const downloadCsv = `const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([${JSON.stringify(csv)}], { type: 'text/csv' }));
    a.download = 'Physics_2-results.csv'; document.body.appendChild(a); a.click(); a.remove(); return null;`;
  // The program logs each saved path once the file is complete.
  const saved = (name) => driver.output.includes(`saved a download to ${join(downloads, name)}\n`);
  await run(downloadCsv);
  await until(() => saved("Physics_2-results.csv"), "the first CSV download");
  await run(downloadCsv);
  await until(() => saved("Physics_2-results (1).csv"), "the second CSV download");
  check(
    "CSV downloads land in the download folder under their own names",
    readFileSync(join(downloads, "Physics_2-results.csv"), "utf8") === csv &&
      readFileSync(join(downloads, "Physics_2-results (1).csv"), "utf8") === csv,
    JSON.stringify(readdirSync(downloads)),
  );
  await run(
    "location.href = URL.createObjectURL(new Blob(['<p>x</p>'], { type: 'text/html' })); return null;",
  );
  await sleep(500);
  const afterBlob = await wd("GET", `${s}/url`);
  check(
    "a blob never replaces the console, nor is it saved without a download link",
    afterBlob.startsWith("quorvex://localhost/") && readdirSync(downloads).length === 2,
    `${afterBlob} ${JSON.stringify(readdirSync(downloads))}`,
  );

  // Question pictures come from the host's LAN address (or the web).
  const pictureSize = await run(
    `return await new Promise((done) => { const img = new Image();
      img.onload = () => done(img.naturalWidth); img.onerror = () => done('refused');
      img.src = 'http://127.0.0.1:${lanPort}/cbt-assets/q1.png'; });`,
  );
  check("pictures load from the host's media folder", pictureSize === 1, JSON.stringify(pictureSize));

  const health = await fetch(`http://127.0.0.1:${lanPort}/v2/health`);
  check(`LAN server answers on ${lanPort}`, health.status === 200, String(health.status));

  mkdirSync(artifacts, { recursive: true });
  const shot = await wd("GET", `${s}/screenshot`);
  writeFileSync(join(artifacts, "console.png"), Buffer.from(shot, "base64"));
  console.log(`screenshot: ${join(artifacts, "console.png")}`);
} catch (e) {
  check("driving the program", false, e.message);
} finally {
  if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
  driver?.kill();
  rmSync(home, { recursive: true, force: true });
}
if (failures) console.log(driver?.output ?? "");
process.exit(failures ? 1 : 0);
