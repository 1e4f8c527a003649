// Browser end-to-end run of the student app against a real host.
//   node ui-student/e2e/run.mjs --host build/core/quorvex-e2e-host --seed build/core/quorvex-seed
// Seeds a fresh database, starts the test host driver (commands over its stdin; killed and
// started again on the same database in one scenario), drives Debian's Chromium through the
// app and checks what the host stored. Exits non-zero on
// the first failure; screenshots and the host log go to build/e2e-artifacts/.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { isDeepStrictEqual } from 'node:util';
import { chromium } from 'playwright-core';

const args = parseArgs(process.argv.slice(2));
const hostBin = path.resolve(args.host ?? 'build/core/quorvex-e2e-host');
const seedBin = path.resolve(args.seed ?? 'build/core/quorvex-seed');
const artifacts = path.resolve(args.artifacts ?? 'build/e2e-artifacts');
const browserPath = args.browser ?? '/usr/bin/chromium';
const WAIT = 15_000;

function parseArgs(list) {
  const out = {};
  for (let i = 0; i < list.length; i += 2) {
    if (!list[i].startsWith('--') || list[i + 1] === undefined) {
      console.error('usage: run.mjs --host PATH --seed PATH [--artifacts DIR] [--browser PATH]');
      process.exit(2);
    }
    out[list[i].slice(2)] = list[i + 1];
  }
  return out;
}

let stepCount = 0;
function step(text) {
  console.log(`  ${String(++stepCount).padStart(2)}. ${text}`);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it answers something truthy; the last value goes into the failure.
async function until(probe, what, timeout = WAIT) {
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
    await sleep(200);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// --- the host driver: one command per line in, one JSON line out ---

class Host {
  static async start(dbPath, logPath) {
    const port = await freePort();
    const log = fs.openSync(logPath, 'w');
    const child = spawn(hostBin, ['--db', dbPath, '--port', String(port)], { stdio: ['pipe', 'pipe', log] });
    const host = new Host(child);
    const first = await Promise.race([
      host.nextLine(),
      new Promise((_, reject) => child.once('exit', (code) => reject(new Error(`host exited with ${code}`)))),
    ]);
    const match = /^ready (\d+)$/.exec(first);
    check(match, `host said "${first}" instead of ready`);
    host.port = Number(match[1]);
    return host;
  }

  constructor(child) {
    this.child = child;
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  async command(text) {
    this.child.stdin.write(text + '\n');
    const reply = JSON.parse(await this.nextLine());
    check(!reply.error, `host command "${text}" failed: ${reply.error}`);
    return reply;
  }

  async sessionOf(studentId, examId) {
    const all = await this.command('sessions');
    const found = all.find((s) => s.studentId === studentId && s.examId === examId);
    check(found, `no session of ${studentId} for ${examId}: ${JSON.stringify(all)}`);
    return found.id;
  }

  // A crash or a power cut: nothing is flushed and the memory (the tokens) is gone.
  get exited() {
    return this.child.exitCode !== null || this.child.signalCode !== null;
  }

  async kill() {
    if (this.exited) return;
    const exited = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGKILL');
    await exited;
  }

  async stop() {
    if (this.exited) return;
    this.child.stdin.end('quit\n');
    await Promise.race([new Promise((r) => this.child.once('exit', r)), sleep(3000)]);
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }
}

// The hall network between the browser and the host: passes everything through, except
// that while `dropSaves` is on, answer saves and submissions are lost on the way (the
// browser's own request blocking misses the keepalive requests sent as a page unloads),
// and while `heldReplies` is a list, the host's replies to answer saves wait in it. The next
// request for each path in `busyOnce` gets the 503 of a host short of room.
const BUSY_TEXT = 'The exam host is busy. Try again in a moment.';

class Hall {
  static async start(hostPort) {
    const hall = new Hall();
    hall.dropSaves = false;
    hall.heldReplies = null;
    hall.busyOnce = new Set();
    // Moves to the new port when the host is started again.
    hall.hostPort = hostPort;
    hall.server = http.createServer((req, res) => {
      if (hall.dropSaves && /^\/v2\/sessions\/[^/]+\/(answers|submit)$/.test(req.url)) {
        req.socket.destroy();
        return;
      }
      if (hall.busyOnce.delete(req.url)) {
        req.resume();
        res.writeHead(503, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: BUSY_TEXT }));
        return;
      }
      const upstream = http.request(
        { host: '127.0.0.1', port: hall.hostPort, method: req.method, path: req.url, headers: req.headers },
        (reply) => {
          const pass = () => {
            res.writeHead(reply.statusCode, reply.headers);
            reply.pipe(res);
          };
          if (hall.heldReplies && /\/answers$/.test(req.url)) hall.heldReplies.push(pass);
          else pass();
        },
      );
      upstream.on('error', () => req.socket.destroy());
      req.pipe(upstream);
    });
    // The live channel's WebSocket: the upgrade request and then both directions as they come.
    hall.server.on('upgrade', (req, socket, head) => {
      const upstream = net.connect(hall.hostPort, '127.0.0.1', () => {
        const lines = [`${req.method} ${req.url} HTTP/1.1`];
        for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
        upstream.write(lines.join('\r\n') + '\r\n\r\n');
        upstream.write(head);
        upstream.pipe(socket);
        socket.pipe(upstream);
      });
      upstream.on('error', () => socket.destroy());
      socket.on('error', () => upstream.destroy());
    });
    await new Promise((resolve) => hall.server.listen(0, '127.0.0.1', resolve));
    hall.port = hall.server.address().port;
    return hall;
  }

  releaseReplies() {
    const held = this.heldReplies ?? [];
    this.heldReplies = null;
    for (const pass of held) pass();
  }

  stop() {
    this.server.closeAllConnections();
    this.server.close();
  }
}

// --- app helpers, all through the data-testid hooks of the conventions ---

const byId = (page, id) => page.getByTestId(id);

async function signIn(page, username) {
  await byId(page, 'username').waitFor({ timeout: WAIT });
  await byId(page, 'username').fill(username);
  await byId(page, 'sign-in').click();
}

async function openExam(page, examId, pin) {
  const item = page.locator(`[data-testid="exam-item"][data-exam-id="${examId}"]`);
  await item.waitFor({ timeout: WAIT });
  await item.click();
  if (pin !== undefined) await byId(page, 'pin').fill(pin);
  await byId(page, 'start-exam').click();
  await byId(page, 'question').first().waitFor({ timeout: WAIT });
}

// The question on screen; navigates with the navigator buttons.
async function goTo(page, index) {
  await page.locator(`[data-testid="nav-question"][data-index="${index}"]`).click();
  const question = byId(page, 'question');
  await until(async () => (await question.count()) === 1 && (await question.getAttribute('data-question-id')), `question ${index}`);
  return question;
}

async function questionMap(page) {
  const count = await byId(page, 'nav-question').count();
  check(count > 0, 'no question navigator');
  const map = new Map();
  for (let i = 0; i < count; i++) {
    const q = await goTo(page, i);
    map.set(await q.getAttribute('data-question-id'), { index: i, type: await q.getAttribute('data-question-type') });
  }
  return map;
}

async function pickRadio(question, index) {
  const radios = question.locator('input[type=radio]');
  await question.locator('label:has(input[type=radio])').nth(index).click();
  await until(() => radios.nth(index).isChecked(), `option ${index} checked`);
}

async function radioLabels(question) {
  return question.locator('label:has(input[type=radio])').evaluateAll((ls) => ls.map((l) => l.textContent.trim()));
}

async function checkedRadio(question) {
  return question.locator('input[type=radio]').evaluateAll((rs) => rs.findIndex((r) => r.checked));
}

async function selectLabels(select) {
  return select.evaluate((s) => [...s.options].filter((o) => o.value !== '').map((o) => o.textContent.trim()));
}

async function selectedLabel(select) {
  return select.evaluate((s) => (s.value === '' ? '' : s.selectedOptions[0]?.textContent.trim() ?? ''));
}

async function puzzleOrder(question) {
  return question.getByTestId('puzzle-piece').evaluateAll((ps) => ps.map((p) => Number(p.dataset.optionIndex)));
}

// Moves pieces up until they stand in `target` order; always makes at least one move, so
// the app records an answer even when the shuffle happened to be right.
async function arrangePuzzle(question, target) {
  let moves = 0;
  for (let want = 0; want < target.length; want++) {
    for (;;) {
      const order = await puzzleOrder(question);
      const at = order.indexOf(target[want]);
      check(at >= want, `puzzle order ${order} lost piece ${target[want]}`);
      if (at === want) break;
      await question.locator(`[data-testid="puzzle-piece"][data-option-index="${target[want]}"]`).getByTestId('move-up').click();
      moves++;
      await until(async () => (await puzzleOrder(question)).indexOf(target[want]) === at - 1, 'puzzle piece moved up');
    }
  }
  if (moves === 0) {
    const first = question.locator(`[data-testid="puzzle-piece"][data-option-index="${target[0]}"]`);
    await first.getByTestId('move-down').click();
    await until(async () => (await puzzleOrder(question))[1] === target[0], 'puzzle piece moved down');
    await first.getByTestId('move-up').click();
  }
  await until(async () => isDeepStrictEqual(await puzzleOrder(question), target), `puzzle order ${target}`);
}

// The box of the picture itself (the hook may sit on a wrapper).
async function pinPictureBox(question) {
  const target = question.getByTestId('pin-image');
  const img = (await target.evaluate((el) => el.tagName)) === 'IMG' ? target : target.locator('img').first();
  await until(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), 'pin picture loaded');
  return img.boundingBox();
}

async function imagesOf(question) {
  const imgs = question.locator('img');
  await until(
    () => imgs.evaluateAll((is) => is.length > 0 && is.every((i) => i.complete && i.naturalWidth > 0)),
    'pictures loaded',
  );
  return imgs.evaluateAll((is) => is.map((i) => i.getAttribute('src')));
}

// Text nodes a student can see, without the MathML copy (and its TeX source) kept for screen readers.
async function visibleText(question) {
  return question.evaluate((root) => {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    let text = '';
    for (let n = walker.nextNode(); n; n = walker.nextNode())
      if (!n.parentElement.closest('math, .katex-mathml, annotation, script, style')) text += n.textContent;
    return text;
  });
}

async function secondsLeft(page) {
  return Number(await byId(page, 'time-left').getAttribute('data-seconds'));
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifacts, name), fullPage: false });
}

// What each answer control of e-all is given, and the answer text the conventions say it stores.
const PIN_AT = { x: 0.7, y: 0.35 };
const plan = {
  'q01-obj': { type: 'objective', radio: 1, stored: '1' },
  'q02-math': { type: 'objective', radio: 1, stored: '1' },
  'q03-theory': { type: 'theory', text: 'Blue light scatters more.\nSo the sky looks blue.' },
  'q04-subj': { type: 'subjective', text: 'Au' },
  'q05-puzzle': { type: 'puzzle', order: [0, 1, 2, 3], json: [0, 1, 2, 3] },
  'q06-pin': { type: 'pin_on_image', pin: PIN_AT },
  'q07-slider': { type: 'slider', steps: 7, stored: '3.5' },
  // Item 2 stays unplaced and item 3 goes to the wrong group: the answer holds what was chosen.
  'q08-cat': { type: 'categorize', place: { 0: 'Mammal', 1: 'Bird', 3: 'Mammal' }, json: { 0: 'Mammal', 1: 'Bird', 3: 'Mammal' } },
  'q09-match': { type: 'match', pick: { 0: 'Paris', 1: 'Nairobi', 2: 'Tokyo' }, json: { 0: 'Paris', 1: 'Nairobi', 2: 'Tokyo' } },
  'q10-tf': { type: 'true_or_false', radio: 0, stored: '0' },
  'q11-poll': { type: 'poll', radio: 1, stored: '1' },
};

async function answer(page, question, id) {
  const p = plan[id];
  switch (p.type) {
    case 'objective':
    case 'true_or_false':
    case 'poll':
      await pickRadio(question, p.radio);
      break;
    case 'theory':
    case 'subjective': {
      const box = question.getByTestId('answer-text');
      check((await box.evaluate((el) => el.tagName)) === (p.type === 'theory' ? 'TEXTAREA' : 'INPUT'),
        `${id}: answer-text is the wrong kind of control`);
      check((await box.getAttribute('dir')) === 'auto', `${id}: answer-text does not follow its text's direction`);
      await box.fill(p.text);
      break;
    }
    case 'slider': {
      const slider = question.getByTestId('answer-slider');
      const attrs = await slider.evaluate((s) => [s.type, s.min, s.max, s.step]);
      check(isDeepStrictEqual(attrs, ['range', '0', '5', '0.5']), `${id}: slider is ${attrs}, want range 0..5 step 0.5`);
      await slider.focus();
      await page.keyboard.press('Home');
      for (let i = 0; i < p.steps; i++) await page.keyboard.press('ArrowRight');
      await until(async () => (await slider.inputValue()) === p.stored, `slider at ${p.stored}`);
      break;
    }
    case 'pin_on_image': {
      const box = await pinPictureBox(question);
      await page.mouse.click(box.x + p.pin.x * box.width, box.y + p.pin.y * box.height);
      await question.getByTestId('pin-marker').waitFor({ timeout: WAIT });
      break;
    }
    case 'categorize': {
      const selects = question.getByTestId('category-select');
      check((await selects.count()) === 4, `${id}: ${await selects.count()} category selects, want 4`);
      check(isDeepStrictEqual(await selectLabels(selects.first()), ['Mammal', 'Bird']),
        `${id}: categories ${await selectLabels(selects.first())}`);
      for (const [index, category] of Object.entries(p.place))
        await question.locator(`[data-testid="category-select"][data-option-index="${index}"]`).selectOption({ label: category });
      break;
    }
    case 'match': {
      const selects = question.getByTestId('match-select');
      check((await selects.count()) === 3, `${id}: ${await selects.count()} match selects, want 3`);
      const rights = await selectLabels(selects.first());
      check(isDeepStrictEqual([...rights].sort(), ['Nairobi', 'Paris', 'Tokyo']), `${id}: right sides ${rights}`);
      for (const [index, right] of Object.entries(p.pick))
        await question.locator(`[data-testid="match-select"][data-option-index="${index}"]`).selectOption({ label: right });
      break;
    }
    case 'puzzle':
      await arrangePuzzle(question, p.order);
      break;
    default:
      throw new Error(`no plan for ${id}`);
  }
}

// The control still shows what `answer` gave it (after a reload).
async function shows(question, id) {
  const p = plan[id];
  switch (p.type) {
    case 'objective':
    case 'true_or_false':
    case 'poll':
      return (await checkedRadio(question)) === p.radio;
    case 'theory':
    case 'subjective':
      return (await question.getByTestId('answer-text').inputValue()) === p.text;
    case 'slider':
      return (await question.getByTestId('answer-slider').inputValue()) === p.stored;
    case 'pin_on_image':
      return question.getByTestId('pin-marker').isVisible();
    case 'categorize':
      for (const [index, category] of Object.entries(p.place))
        if ((await selectedLabel(question.locator(`[data-testid="category-select"][data-option-index="${index}"]`))) !== category) return false;
      return (await selectedLabel(question.locator('[data-testid="category-select"][data-option-index="2"]'))) === '';
    case 'match':
      for (const [index, right] of Object.entries(p.pick))
        if ((await selectedLabel(question.locator(`[data-testid="match-select"][data-option-index="${index}"]`))) !== right) return false;
      return true;
    case 'puzzle':
      return isDeepStrictEqual(await puzzleOrder(question), p.order);
  }
  return false;
}

function checkStoredAnswer(id, text) {
  const p = plan[id];
  if (p.type === 'pin_on_image') {
    check(/^\{"x":(0|1|0\.\d{1,4}),"y":(0|1|0\.\d{1,4})\}$/.test(text), `${id}: stored ${text}, want {"x":X,"y":Y} with 4 decimals at most`);
    const { x, y } = JSON.parse(text);
    check(Math.abs(x - p.pin.x) < 0.01 && Math.abs(y - p.pin.y) < 0.01, `${id}: stored ${text}, clicked at ${JSON.stringify(p.pin)}`);
    return;
  }
  if (p.json !== undefined) {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      throw new Error(`${id}: stored ${JSON.stringify(text)} is not JSON`);
    }
    check(isDeepStrictEqual(value, p.json), `${id}: stored ${text}, want ${JSON.stringify(p.json)}`);
    return;
  }
  const want = p.stored ?? p.text;
  check(text === want, `${id}: stored ${JSON.stringify(text)}, want ${JSON.stringify(want)}`);
}

// --- scenarios ---

async function newPage(browser, viewport, mobile = false) {
  const context = await browser.newContext({ viewport, isMobile: mobile, hasTouch: mobile, deviceScaleFactor: 1 });
  const page = await context.newPage();
  // Leaving mid-exam asks "leave this page?"; the student says yes.
  page.on('dialog', (dialog) => void dialog.accept());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

function checkNoPageErrors(page) {
  check(page.errors.length === 0, `uncaught errors in the page: ${page.errors.join(' | ')}`);
}

// Reloading may land on the exam screen directly or on the list, where the start resumes.
async function backToExam(page, examId, pin) {
  const question = byId(page, 'question');
  const item = page.locator(`[data-testid="exam-item"][data-exam-id="${examId}"]`);
  const seen = await until(async () => {
    if (await question.isVisible()) return 'exam';
    if (await item.isVisible()) return 'list';
    if (await byId(page, 'start-exam').isVisible()) return 'start';
    if (await byId(page, 'username').isVisible()) return 'sign-in';
    return false;
  }, 'a screen after the reload');
  if (seen === 'sign-in') throw new Error('the reload signed the student out');
  if (seen === 'list') await openExam(page, examId, pin);
  if (seen === 'start') {
    if (await byId(page, 'pin').isVisible()) await byId(page, 'pin').fill(pin);
    await byId(page, 'start-exam').click();
    await question.first().waitFor({ timeout: WAIT });
  }
  return seen;
}

async function scenarioFullExam(browser, host, hall, base) {
  console.log('scenario 1: every question type, reload, broadcast, extra time, submit');
  const page = await newPage(browser, { width: 1280, height: 800 });
  const saves = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && /\/v2\/sessions\/[^/]+\/(answers|submit)$/.test(r.url())) saves.push(r.postDataJSON());
  });
  await page.goto(base);

  step('an unapproved walk-in is refused at sign-in');
  await signIn(page, 'linus');
  await byId(page, 'error').waitFor({ timeout: WAIT });
  check((await byId(page, 'error').textContent()).trim() !== '', 'empty sign-in error');

  step('sign in as "  ADA " (spaces and capitals)');
  await signIn(page, '  ADA ');
  await page.locator('[data-testid="exam-item"]').first().waitFor({ timeout: WAIT });
  const listed = await page.locator('[data-testid="exam-item"]').evaluateAll((is) => is.map((i) => i.dataset.examId).sort());
  check(isDeepStrictEqual(listed, ['e-all', 'e-short', 'e-strict']), `exam list ${listed}`);

  step('a wrong PIN is refused, 2468 starts e-all');
  await page.locator('[data-testid="exam-item"][data-exam-id="e-all"]').click();
  await byId(page, 'pin').fill('1111');
  await byId(page, 'start-exam').click();
  await byId(page, 'error').filter({ hasText: 'Incorrect exam PIN' }).waitFor({ timeout: WAIT });
  await byId(page, 'pin').fill('2468');
  await byId(page, 'start-exam').click();
  await byId(page, 'question').first().waitFor({ timeout: WAIT });
  const sessionId = await host.sessionOf('st-ada', 'e-all');

  step('every question is there with its type');
  const questions = await questionMap(page);
  check(questions.size === Object.keys(plan).length, `${questions.size} questions on screen, want ${Object.keys(plan).length}`);
  for (const [id, p] of Object.entries(plan))
    check(questions.get(id)?.type === p.type, `${id}: type ${questions.get(id)?.type}, want ${p.type}`);

  step('pictures and maths are shown');
  {
    const q = await goTo(page, questions.get('q01-obj').index);
    const srcs = await imagesOf(q);
    for (const want of ['/cbt-assets/figures/solar%20system.png', '/cbt-assets/mars.png'])
      check(srcs.includes(want), `q01-obj pictures ${srcs}, want ${want}`);
    check((await radioLabels(q))[1].includes('Mars'), `q01-obj labels ${await radioLabels(q)}`);
    const m = await goTo(page, questions.get('q02-math').index);
    const text = await visibleText(m);
    check(!text.includes('\\sqrt') && !text.includes('$'), `maths shown as source: ${text}`);
  }

  step('answer every question through its control');
  for (const [id, { index }] of questions) {
    const q = await goTo(page, index);
    await answer(page, q, id);
  }
  await until(async () => (await byId(page, 'answered-count').textContent()).trim() === '11 / 11 answered', 'answered count 11 / 11');
  await goTo(page, questions.get('q06-pin').index);
  await screenshot(page, 'exam-1280x800.png');

  // The saves are lost on the way during the reload (the page sends its queue as it
  // unloads), so the last change lives only in the browser's queue.
  step('with saves lost on the network, a last text change is queued and the page reloads');
  const subject = await goTo(page, questions.get('q04-subj').index);
  const sentText = plan['q04-subj'].text;
  plan['q04-subj'].text = 'Au (gold)';
  const before = await secondsLeft(page);
  hall.dropSaves = true;
  await subject.getByTestId('answer-text').fill(plan['q04-subj'].text);
  await page.reload();
  const landed = await backToExam(page, 'e-all', '2468');
  step(`after the reload (${landed === 'exam' ? 'the exam screen came back' : `resumed from the ${landed} screen`}) every answer is still shown`);
  const held = await host.command(`session ${sessionId}`);
  check(held.status === 'in_progress', `the reload left the session ${held.status}`);
  check(held.answers.find((a) => a.questionId === 'q04-subj')?.answer === sentText, 'the queued change got through');
  for (const [id, { index }] of questions) {
    const q = await goTo(page, index);
    await until(() => shows(q, id), `${id} shown as answered after the reload`);
  }
  const after = await secondsLeft(page);
  check(after <= before + 2, `countdown went from ${before} to ${after} over a reload`);
  hall.dropSaves = false;

  step('an answer changed after the reload replaces the earlier one');
  plan['q11-poll'].radio = 2;
  plan['q11-poll'].stored = '2';
  await answer(page, await goTo(page, questions.get('q11-poll').index), 'q11-poll');

  step('a broadcast reaches the page, as text only');
  const message = 'Ten minutes left, <img src=x onerror="window.__broadcastRan=1"><b>check</b> your work';
  await host.command(`broadcast ${message}`);
  await until(async () => (await byId(page, 'broadcast').textContent()).includes(message), 'the broadcast shown');
  check((await byId(page, 'broadcast').evaluate((e) => e.children.length)) === 0, 'the broadcast made elements');
  check(!(await page.evaluate(() => window.__broadcastRan)), 'the broadcast ran script');

  step('extra time reaches the countdown');
  const start = await secondsLeft(page);
  await host.command(`extend ${sessionId} 600`);
  await until(async () => (await secondsLeft(page)) > start + 500, `time-left above ${start + 500}`);

  step('submit and see the result with the score');
  await byId(page, 'submit').click();
  await byId(page, 'confirm-submit').click();
  await byId(page, 'result').waitFor({ timeout: WAIT });
  // Mars, 12 and True are right, the poll carries no mark.
  await until(async () => (await byId(page, 'score').textContent()).includes('3'), 'score 3 shown');
  check(saves.every((s) => s.autoSubmit === undefined || s.autoSubmit === false), 'an autosave asked for automatic submission');

  step('the host holds exactly the answers given');
  const stored = await host.command(`session ${sessionId}`);
  check(stored.status === 'submitted', `status ${stored.status}`);
  check(stored.totalScore === 3, `totalScore ${stored.totalScore}`);
  const ids = stored.answers.map((a) => a.questionId).sort();
  check(isDeepStrictEqual(ids, Object.keys(plan).sort()), `stored answers for ${ids}`);
  for (const a of stored.answers) checkStoredAnswer(a.questionId, a.answer);
  checkNoPageErrors(page);
  await page.context().close();
}

async function scenarioTimeRunsOut(browser, host, base, hall) {
  console.log('scenario 2: time runs out on a phone-sized screen');
  const page = await newPage(browser, { width: 360, height: 740 }, true);
  await page.goto(base);

  step('grace starts e-short (no PIN) while the host is busy: its text is shown, the page gets in by itself');
  await signIn(page, 'grace');
  hall.busyOnce = new Set(['/v2/exams/e-short', '/v2/exams/e-short/start']);
  await page.locator('[data-testid="exam-item"][data-exam-id="e-short"]').click();
  await byId(page, 'busy').filter({ hasText: BUSY_TEXT }).waitFor({ timeout: WAIT });
  await byId(page, 'start-exam').click();
  await byId(page, 'busy').filter({ hasText: BUSY_TEXT }).waitFor({ timeout: WAIT });
  await byId(page, 'question').first().waitFor({ timeout: WAIT });
  check(hall.busyOnce.size === 0, `busy replies left unasked: ${[...hall.busyOnce]}`);
  const sessionId = await host.sessionOf('st-grace', 'e-short');
  const q = await goTo(page, 0);
  check((await q.getAttribute('data-question-id')) === 'x1-obj', 'first question is not x1-obj');
  hall.heldReplies = [];
  await pickRadio(q, 1);
  await until(async () => hall.heldReplies.length === 1, "the answer's save held on its way back");
  await screenshot(page, 'exam-360x740.png');

  // Long enough for a busy machine to see the reply taken before the time runs out.
  step("the countdown is cut to 10 s; the save's reply, figured before the cut, comes after it");
  await host.command(`timer ${sessionId} 10`);
  await until(async () => (await secondsLeft(page)) <= 10, 'time-left at most 10');
  hall.releaseReplies();
  await until(async () => /All answers saved/.test(await page.locator('.save-status').textContent()), 'the save acknowledged');
  check((await secondsLeft(page)) <= 10, `the late reply set the countdown back to ${await secondsLeft(page)} s`);

  step('the attempt is submitted without the student');
  await byId(page, 'result').waitFor({ timeout: 30_000 });
  const stored = await until(async () => {
    const s = await host.command(`session ${sessionId}`);
    return ['submitted', 'auto_submitted'].includes(s.status) && s;
  }, 'the session to be submitted');
  const held = stored.answers.find((a) => a.questionId === 'x1-obj');
  check(held?.answer === '1', `x1-obj stored as ${held?.answer}`);
  step(`stored status: ${stored.status}`);
  checkNoPageErrors(page);
  await page.context().close();
  return stored.status;
}

async function scenarioAnswerTooLong(browser, host, base) {
  console.log('scenario 4: an answer too long to save is kept beside its question, the others still save');
  const page = await newPage(browser, { width: 1280, height: 800 });
  const saves = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && /\/v2\/sessions\/[^/]+\/answers$/.test(r.url())) saves.push(r.postDataJSON());
  });
  await page.goto(base);

  step('ada starts e-short and pastes 70 000 characters into its text answer');
  await signIn(page, 'ada');
  await openExam(page, 'e-short');
  const sessionId = await host.sessionOf('st-ada', 'e-short');
  const questions = await questionMap(page);
  const long = 'x'.repeat(70_000);
  const text = await goTo(page, questions.get('x2-subj').index);
  await text.getByTestId('answer-text').fill(long);
  const note = text.getByTestId('answer-held');
  await note.waitFor({ timeout: WAIT });
  check((await note.getAttribute('role')) === 'alert', 'the note beside the answer is not an alert');
  check((await note.textContent()).includes('at most 64 KiB'), `the note says "${await note.textContent()}"`);
  check((await text.getByTestId('answer-text').inputValue()) === long, 'the long answer left its control');

  step('the other answer still saves; the long one never goes out');
  await pickRadio(await goTo(page, questions.get('x1-obj').index), 1);
  await until(async () => {
    const s = await host.command(`session ${sessionId}`);
    return s.answers.some((a) => a.questionId === 'x1-obj' && a.answer === '1');
  }, 'x1-obj stored');
  await until(async () => /Question \d was not saved/.test(await page.locator('.save-status').textContent()), 'the save status naming the held answer');
  check(saves.every((s) => s.answers.every((a) => a.questionId !== 'x2-subj')), 'the long answer was sent');

  step('back on its question the note is still there; the submit dialog counts it');
  const again = await goTo(page, questions.get('x2-subj').index);
  await again.getByTestId('answer-held').waitFor({ timeout: WAIT });
  check((await again.getByTestId('answer-text').inputValue()) === long, 'the long answer was lost on the way back');
  await byId(page, 'submit').click();
  await until(async () => /^1 answer \(question \d\) .* the answer last saved for that question goes in/.test(await byId(page, 'held-count').textContent()),
    'the submit dialog counting the held answer and saying what goes in instead');
  await byId(page, 'confirm-submit').click();
  await byId(page, 'result').waitFor({ timeout: WAIT });
  const stored = await host.command(`session ${sessionId}`);
  check(stored.status === 'submitted', `status ${stored.status}`);
  const ids = stored.answers.map((a) => a.questionId);
  check(isDeepStrictEqual(ids, ['x1-obj']), `stored answers for ${ids}, want x1-obj only`);
  checkNoPageErrors(page);
  await page.context().close();
}

async function scenarioHallLock(browser, host, base) {
  console.log('scenario 5: true/false without options, hall locked');
  const page = await newPage(browser, { width: 1280, height: 800 });
  await page.goto(base);
  step('ada starts e-strict; its true/false question offers True and False');
  await signIn(page, 'ada');
  await openExam(page, 'e-strict');
  const questions = await questionMap(page);
  const tf = await goTo(page, questions.get('s2-tf').index);
  check(isDeepStrictEqual(await radioLabels(tf), ['True', 'False']), `s2-tf labels ${await radioLabels(tf)}`);
  step('locking the hall covers the page');
  await host.command('lock');
  await byId(page, 'hall-locked').waitFor({ timeout: WAIT });
  await page.context().close();
}

async function scenarioHostRestart(browser, host, hall, dbPath, base, onRestart) {
  console.log('scenario 3: the host is killed mid-exam and started again on the same database');
  const page = await newPage(browser, { width: 1280, height: 800 });
  await page.goto(base);
  step('grace starts e-all with its PIN and answers two questions');
  await signIn(page, 'grace');
  await openExam(page, 'e-all', '2468');
  const sessionId = await host.sessionOf('st-grace', 'e-all');
  const questions = await questionMap(page);
  const given = ['q01-obj', 'q10-tf'];
  for (const id of given) await answer(page, await goTo(page, questions.get(id).index), id);
  await until(async () => (await host.command(`session ${sessionId}`)).answers.length === given.length, 'two answers stored');

  step('the host dies (SIGKILL); three more answers are given while it is down');
  await host.kill();
  const whileDown = ['q07-slider', 'q02-math', 'q03-theory'];
  for (const id of whileDown) await answer(page, await goTo(page, questions.get(id).index), id);
  const where = await byId(page, 'question').getAttribute('data-question-id');
  await until(async () => /Not saved yet/.test(await page.locator('.save-status').textContent()), 'the save shown as failed');

  step('the host starts again on the same database; the page says it restarted');
  const restarted = await Host.start(dbPath, path.join(artifacts, 'host-restarted.log'));
  onRestart(restarted);
  hall.hostPort = restarted.port;
  // The next save (the typed answer's, or the one sent when the live channel reconnects)
  // meets the forgotten token; the student presses nothing.
  await byId(page, 'host-restarted').waitFor({ timeout: 20_000 });
  await screenshot(page, 'host-restarted.png');
  check(await byId(page, 'resume-pin').isVisible(), 'the notice asks no PIN for an exam that has one');
  check((await byId(page, 'host-restarted').getByRole('button').count()) === 1, 'the notice offers more than one button');

  step('one button signs in again, resumes (through a busy host) and sends the answers kept in the browser');
  hall.busyOnce = new Set(['/v2/exams/e-all/start']);
  await byId(page, 'resume-pin').fill('2468');
  await byId(page, 'resume-exam').click();
  await byId(page, 'resume-error').filter({ hasText: BUSY_TEXT }).waitFor({ timeout: WAIT });
  await byId(page, 'host-restarted').waitFor({ state: 'detached', timeout: WAIT });
  check(hall.busyOnce.size === 0, 'the resume never met the busy host');
  check((await byId(page, 'question').getAttribute('data-question-id')) === where, `the page moved away from ${where}`);
  const held = await until(async () => {
    const s = await restarted.command(`session ${sessionId}`);
    return s.answers.length === given.length + whileDown.length && s;
  }, 'the answers given while the host was down to be stored', WAIT);
  check(held.status === 'in_progress', `resumed session is ${held.status}`);
  const live = await restarted.command(`extend ${sessionId} 0`);
  const shown = await secondsLeft(page);
  check(Math.abs(shown - live.remainingSecs) <= 2, `countdown shows ${shown}, the host has ${live.remainingSecs}`);

  step('the reconnected live socket keeps the countdown in step: a time_sync answers its heartbeat');
  await restarted.command(`quiet-timer ${sessionId} 4321`);
  await until(async () => Math.abs((await secondsLeft(page)) - 4321) <= 10, 'the countdown near 4321 s', 15_000);

  step('one more answer, then submission with every answer stored');
  await answer(page, await goTo(page, questions.get('q11-poll').index), 'q11-poll');
  await byId(page, 'submit').click();
  await byId(page, 'confirm-submit').click();
  await byId(page, 'result').waitFor({ timeout: WAIT });
  const stored = await restarted.command(`session ${sessionId}`);
  check(stored.status === 'submitted', `status ${stored.status}`);
  const ids = stored.answers.map((a) => a.questionId).sort();
  const want = [...given, ...whileDown, 'q11-poll'].sort();
  check(isDeepStrictEqual(ids, want), `stored answers for ${ids}, want ${want}`);
  for (const a of stored.answers) checkStoredAnswer(a.questionId, a.answer);
  checkNoPageErrors(page);
  await page.context().close();
}

async function main() {
  for (const [what, file] of [['host driver', hostBin], ['seed tool', seedBin], ['browser', browserPath]])
    check(fs.existsSync(file), `${what} not found: ${file}`);
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-e2e-'));
  const dbPath = path.join(work, 'exam.db');
  console.log(`database ${dbPath}, artefacts ${artifacts}`);
  console.log(execFileSync(seedBin, ['--db', dbPath], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim());

  let host = await Host.start(dbPath, path.join(artifacts, 'host.log'));
  const hall = await Hall.start(host.port);
  const base = `http://127.0.0.1:${hall.port}/`;
  console.log(`host ready on port ${host.port}, browsers go through ${base}`);
  const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'] });
  let failed = false;
  try {
    await scenarioFullExam(browser, host, hall, base);
    const status = await scenarioTimeRunsOut(browser, host, base, hall);
    await scenarioHostRestart(browser, host, hall, dbPath, base, (restarted) => (host = restarted));
    await scenarioAnswerTooLong(browser, host, base);
    await scenarioHallLock(browser, host, base);
    console.log(`passed (the time-out ended as "${status}")`);
  } catch (e) {
    failed = true;
    console.error(`FAILED: ${e.message}`);
    for (const context of browser.contexts())
      for (const page of context.pages())
        await page.screenshot({ path: path.join(artifacts, 'failure.png') }).catch(() => {});
    console.error(`screenshot and host log in ${artifacts}; database kept in ${work}`);
  } finally {
    await browser.close().catch(() => {});
    hall.stop();
    await host.stop();
  }
  if (!failed) fs.rmSync(work, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(`FAILED: ${e.stack ?? e.message}`);
  process.exit(1);
});
