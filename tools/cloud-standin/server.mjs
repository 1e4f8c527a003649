// Stand-in for the maker's cloud GraphQL service, on 127.0.0.1 only.
//   node tools/cloud-standin/server.mjs [--port N] [--data FILE] [--print-data]
// Prints one line, "cloud stand-in listening on http://127.0.0.1:PORT/graphql/query", then
// serves until killed or, when its standard input is a pipe, until that pipe closes (so a
// test that dies takes its stand-in with it). README.md lists the data and the controls.
import fs from 'node:fs';
import http from 'node:http';
import { execute, parse, validate } from 'graphql';
import { Cloud, cloudSchema } from './cloud.mjs';
import { builtinHall, resolveMedia } from './hall.mjs';
import { BIG_NAME, bigPng, mediaCatalogue } from './media.mjs';

const GRAPHQL_PATH = '/graphql/query';
const FAULT_KINDS = ['graphql-error', 'slow', 'held', 'html-502', 'drop', 'status-500-error', 'empty-data', 'reply'];

function parseArgs(argv) {
  const args = { port: 0, data: null, printData: false };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    if (a === '--port' && argv[i + 1] !== undefined) args.port = Number(argv[++i]);
    else if (a === '--data' && argv[i + 1] !== undefined) args.data = argv[++i];
    else if (a === '--print-data') args.printData = true;
    else {
      process.stderr.write('usage: server.mjs [--port N] [--data FILE] [--print-data]\n');
      process.exit(2);
    }
  }
  if (!Number.isInteger(args.port) || args.port < 0 || args.port > 65535) {
    process.stderr.write('server.mjs: --port takes 0 to 65535\n');
    process.exit(2);
  }
  return args;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function send(res, status, body, type = 'application/json; charset=utf-8') {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  res.writeHead(status, { 'content-type': type, 'content-length': bytes.length });
  res.end(bytes);
}

function redirect(res, location) {
  const bytes = Buffer.from(`<html><body><a href="${location}">Moved</a></body></html>\n`);
  res.writeHead(302, { location, 'content-type': 'text/html; charset=utf-8', 'content-length': bytes.length });
  res.end(bytes);
}

// The operation a GraphQL body names, for the request log and for matching faults.
function operationNameOf(text) {
  try {
    const body = JSON.parse(text);
    if (typeof body?.operationName === 'string') return body.operationName;
    const op = parse(body.query).definitions.find((d) => d.kind === 'OperationDefinition');
    return op?.name?.value ?? null;
  } catch {
    return null;
  }
}

class Standin {
  constructor(hallTemplate) {
    this.hallTemplate = hallTemplate;
    this.media = mediaCatalogue();
    this.bigPictures = new Map();
    this.schema = cloudSchema();
    this.held = []; // what lets each request a held fault keeps go on
    this.reset();
  }

  reset() {
    this.releaseHeld();
    this.cloud = new Cloud(resolveMedia(this.hallTemplate, `${this.base}/media`));
    this.requests = [];
    this.refusals = [];
    this.faults = [];
  }

  get base() {
    return `http://127.0.0.1:${this.port ?? 0}`;
  }

  async handle(req, res) {
    const body = await readBody(req);
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/__control/')) return this.control(req.method, url.pathname, body, res);

    const text = body.toString('utf8');
    const isGraphql = url.pathname === GRAPHQL_PATH && req.method === 'POST';
    const operationName = isGraphql ? operationNameOf(text) : null;
    this.requests.push({ method: req.method, path: req.url, headers: { ...req.headers }, body: text, operationName });

    if (url.pathname === GRAPHQL_PATH) {
      if (req.method !== 'POST') {
        res.setHeader('allow', 'POST');
        return send(res, 405, { errors: [{ message: 'Use POST' }] });
      }
      const fault = this.takeFault(operationName);
      if (fault) {
        const done = await this.applyFault(fault, req, res);
        if (done) return undefined;
      }
      return this.graphql(req, text, res);
    }
    if (req.method === 'GET' && url.pathname.startsWith('/media/')) return this.serveMedia(url.pathname.slice(7), url.searchParams, res);
    return send(res, 404, '404 page not found\n', 'text/plain; charset=utf-8');
  }

  serveMedia(name, params, res) {
    const status = /^status\/(\d{3})$/.exec(name);
    if (status) return send(res, Number(status[1]), '', 'text/plain');
    // A moved picture, with the page a web server sends beside the Location, and a link
    // that only ever points at itself.
    const moved = /^redirect\/(.+)$/.exec(name);
    if (moved) return redirect(res, `/media/${moved[1]}`);
    if (name === 'loop') return redirect(res, '/media/loop');
    const big = BIG_NAME.exec(name);
    if (big) {
      const kb = Number(params.get('kb') ?? 200);
      if (!Number.isInteger(kb) || kb < 1 || kb > 4096) return send(res, 400, 'kb takes 1 to 4096\n', 'text/plain; charset=utf-8');
      // Made once per name and size: a timed run should time the host, not the stand-in.
      const key = `${big[1]}?${kb}`;
      if (!this.bigPictures.has(key)) this.bigPictures.set(key, bigPng(Number(big[1]), kb));
      return send(res, 200, this.bigPictures.get(key), 'image/png');
    }
    const file = this.media.get(name);
    if (!file) return send(res, 404, 'no such picture\n', 'text/plain; charset=utf-8');
    return send(res, 200, file.bytes, file.type);
  }

  // A request the schema or the envelope rules refuse: 400, and counted for the tests.
  refuse(res, ...messages) {
    this.refusals.push(messages.join('\n'));
    return send(res, 400, { errors: messages.map((message) => ({ message })) });
  }

  async graphql(req, text, res) {
    if (!/^application\/json\b/i.test(req.headers['content-type'] ?? '')) {
      return this.refuse(res, 'Content-Type must be application/json');
    }
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      return this.refuse(res, 'Body is not JSON');
    }
    if (!body || typeof body !== 'object' || Array.isArray(body) || typeof body.query !== 'string') {
      return this.refuse(res, 'Body must be an object with a text member "query"');
    }
    const variables = body.variables ?? {};
    if (typeof variables !== 'object' || Array.isArray(variables)) return this.refuse(res, '"variables" must be an object');

    let document;
    try {
      document = parse(body.query);
    } catch (e) {
      return this.refuse(res, e.message);
    }
    const invalid = validate(this.schema, document);
    if (invalid.length) return this.refuse(res, ...invalid.map((e) => e.message));

    const auth = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    const result = await execute({
      schema: this.schema,
      document,
      rootValue: this.cloud.rootValue,
      contextValue: { token: auth?.[1] },
      variableValues: variables,
      operationName: body.operationName ?? undefined,
    });
    // Without data the request never ran: its variables did not fit the schema.
    if (!('data' in result)) return this.refuse(res, ...result.errors.map((e) => e.message));
    return send(res, 200, result);
  }

  // --- faults ---

  takeFault(operationName) {
    let chosen = null;
    for (const f of this.faults) {
      if (f.operation !== '*' && f.operation !== operationName) continue;
      if (f.after > 0) f.after -= 1;
      else if (!chosen) chosen = f;
    }
    if (chosen) {
      chosen.times -= 1;
      if (chosen.times <= 0) this.faults.splice(this.faults.indexOf(chosen), 1);
    }
    return chosen;
  }

  // Answers the request as the fault says; false when the request is to be served after all.
  async applyFault(f, req, res) {
    switch (f.kind) {
      case 'slow':
        await new Promise((resolve) => setTimeout(resolve, f.delayMs));
        return false;
      case 'held':
        await new Promise((resolve) => this.held.push(resolve));
        return false;
      case 'graphql-error':
        send(res, 200, { data: null, errors: [{ message: f.message ?? 'Internal server error' }] });
        return true;
      case 'status-500-error':
        send(res, 500, { errors: [{ message: f.message ?? 'Internal server error' }] });
        return true;
      case 'empty-data':
        send(res, 200, { data: null });
        return true;
      case 'html-502':
        send(res, 502, '<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>\n', 'text/html');
        return true;
      case 'drop':
        req.socket.destroy();
        return true;
      case 'reply':
        send(res, f.status, typeof f.body === 'string' ? f.body : JSON.stringify(f.body));
        return true;
      default:
        return false;
    }
  }

  // Lets every held request be served; how many there were.
  releaseHeld() {
    const held = this.held;
    this.held = [];
    for (const resolve of held) resolve();
    return held.length;
  }

  armFault(asked) {
    const f = {
      operation: asked.operation,
      kind: asked.kind,
      after: asked.after ?? 0,
      times: asked.times ?? 1,
      delayMs: asked.delayMs ?? 5000,
      message: asked.message,
      status: asked.status ?? 200,
      body: asked.body,
    };
    if (typeof f.operation !== 'string' || f.operation === '') throw new Error('operation is required (a name or "*")');
    if (!FAULT_KINDS.includes(f.kind)) throw new Error(`kind must be one of ${FAULT_KINDS.join(', ')}`);
    for (const key of ['after', 'times', 'delayMs', 'status']) {
      if (!Number.isInteger(f[key]) || f[key] < 0) throw new Error(`${key} must be a whole number`);
    }
    if (f.kind === 'reply' && f.body === undefined) throw new Error('a reply fault needs a body');
    if (f.times === 0) return { armed: this.faults.length };
    this.faults.push(f);
    return { armed: this.faults.length };
  }

  // --- controls ---

  control(method, path, raw, res) {
    let body = {};
    try {
      if (raw.length) body = JSON.parse(raw.toString('utf8'));
    } catch {
      return send(res, 400, { error: 'control bodies are JSON' });
    }
    const route = `${method} ${path}`;
    try {
      switch (route) {
        case 'GET /__control/requests':
          return send(res, 200, this.requests);
        case 'GET /__control/refused':
          return send(res, 200, { count: this.refusals.length, messages: this.refusals });
        case 'GET /__control/synced':
          return send(res, 200, this.cloud.synced);
        case 'POST /__control/reset':
          this.reset();
          return send(res, 200, { ok: true });
        case 'POST /__control/fault':
          return send(res, 200, this.armFault(body ?? {}));
        case 'POST /__control/release':
          return send(res, 200, { released: this.releaseHeld() });
        case 'POST /__control/exam':
          return send(res, 200, this.cloud.changeExam(body ?? {}));
        case 'POST /__control/sync':
          return send(res, 200, this.cloud.setSyncMode(body ?? {}));
        default:
          return send(res, 404, { error: `no control ${route}` });
      }
    } catch (e) {
      return send(res, 400, { error: e.message });
    }
  }
}

function loadHall(file) {
  if (!file) return builtinHall();
  const hall = JSON.parse(fs.readFileSync(file, 'utf8'));
  for (const key of ['accounts', 'spaces', 'classGroups', 'subjects', 'examGroups', 'exams', 'students', 'questionBanks']) {
    if (!Array.isArray(hall[key])) throw new Error(`${file}: "${key}" must be a list`);
  }
  return hall;
}

function serve(args) {
  const standin = new Standin(loadHall(args.data));
  const server = http.createServer((req, res) => {
    standin.handle(req, res).catch((e) => {
      process.stderr.write(`cloud stand-in: ${e.stack ?? e}\n`);
      if (!res.headersSent) send(res, 500, { errors: [{ message: String(e.message) }] });
      else res.destroy();
    });
  });
  server.listen(args.port, '127.0.0.1', () => {
    standin.port = server.address().port;
    standin.reset(); // media URLs carry the port now known
    process.stdout.write(`cloud stand-in listening on ${standin.base}${GRAPHQL_PATH}\n`);
  });
  server.on('error', (e) => {
    process.stderr.write(`cloud stand-in: ${e.message}\n`);
    process.exit(1);
  });

  let stdin = null;
  try {
    stdin = fs.fstatSync(0);
  } catch {
    // No standard input at all: serve until killed.
  }
  if (stdin?.isFIFO() || stdin?.isSocket()) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('close', () => process.exit(0));
    process.stdin.resume();
  }
  process.on('SIGTERM', () => process.exit(0));
  process.on('SIGINT', () => process.exit(0));
}

const args = parseArgs(process.argv.slice(2));
if (args.printData) process.stdout.write(`${JSON.stringify(builtinHall(), null, 2)}\n`);
else serve(args);
