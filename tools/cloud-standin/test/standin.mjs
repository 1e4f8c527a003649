// Starts server.mjs as a child the way the host's tests do, and talks to it.
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url));

export async function startStandin(args = []) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`stand-in exited with ${code}`)));
  });
  const match = /^cloud stand-in listening on (http:\/\/127\.0\.0\.1:(\d+))\/graphql\/query$/.exec(first);
  if (!match) throw new Error(`stand-in said "${first}"`);
  const base = match[1];
  const endpoint = `${base}/graphql/query`;

  async function post(body, headers = {}) {
    const res = await fetch(endpoint, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...headers },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // Not JSON: the caller looks at text.
    }
    return { status: res.status, type: res.headers.get('content-type'), text, json };
  }

  return {
    child,
    base,
    endpoint,
    port: Number(match[2]),
    post,
    // One operation as the host sends it: {query, variables} and a bearer token when given.
    gql(op, token, variables = op.variables) {
      return post({ query: op.query, variables }, token ? { authorization: `Bearer ${token}` } : {});
    },
    async control(method, path, body) {
      const res = await fetch(`${base}${path}`, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const json = await res.json();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(json)}`);
      return json;
    },
    stop() {
      if (child.exitCode !== null) return Promise.resolve();
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      return gone;
    },
  };
}
