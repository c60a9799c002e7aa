// A loopback server for the built page: it serves frontend/dist and plays the program behind
// the page's HTTP test transport (POST /bridge/call, GET /bridge/events), answering from the
// fixtures and from the few rules the smoke run needs. Calls and events are recorded.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { randomBytes } from 'node:crypto';

const here = import.meta.dirname;
const dist = join(here, '..', '..', 'dist');
export const fixture = (name) => JSON.parse(readFileSync(join(here, '..', 'fixtures', name), 'utf8'));

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

export async function startProgram(answers) {
  const token = randomBytes(16).toString('hex');
  const calls = [];
  const streams = new Set();

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/bridge/events') {
      if (url.searchParams.get('token') !== token) return void res.writeHead(403).end();
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write(': open\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (url.pathname === '/bridge/call' && req.method === 'POST') {
      if (req.headers['x-bridge-token'] !== token) {
        return void res.writeHead(403, { 'Content-Type': 'application/json' }).end('{"error":"forbidden"}');
      }
      let body = '';
      for await (const chunk of req) body += chunk;
      const { method, args } = JSON.parse(body);
      calls.push({ method, args });
      let reply;
      try {
        const answer = answers[method];
        if (!answer) throw new Error(`no answer for ${method}`);
        reply = { result: (await answer(...args)) ?? null };
      } catch (e) {
        reply = { error: e.message };
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(reply));
      return;
    }
    const path = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = normalize(join(dist, path));
    if (!file.startsWith(dist + '/')) return void res.writeHead(404).end();
    try {
      const bytes = readFileSync(file);
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' }).end(bytes);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    token,
    calls,
    url: (hash = '') => `http://127.0.0.1:${port}/?bridge=${token}${hash}`,
    named: (method) => calls.filter((c) => c.method === method),
    emit(name, payload) {
      for (const s of streams) s.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
    },
    listeners: () => streams.size,
    async close() {
      for (const s of streams) s.end();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
