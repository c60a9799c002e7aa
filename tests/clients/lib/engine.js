// Runs `mirefold serve` as a child process with a settings file of the test's making, waits for
// its address line and its health check, and stops it again (SIGTERM, then SIGKILL after 5 s).
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function engineBinary() {
  return process.env.MIREFOLD_BIN || path.join(repoRoot, 'build/default/mirefold');
}

// `serve` with only the auto-mode hook installed (tests/e2e/automode_engine.cc), built beside
// the engine; it prints every event as a line "event {json}".
export function autoModeEngineBinary() {
  return path.join(path.dirname(engineBinary()), 'tests/e2e/mirefold_automode_engine');
}

export function newToken() {
  return crypto.randomBytes(32).toString('base64url');
}

export async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve, reject) => {
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', resolve);
  });
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

// Backend entries for the settings file, pointing at a running fake.
export function chatBackend(fake, id = 'chat', apiKey = 'sk-fake-chat-key') {
  return { id, kind: 'openai', baseURL: `${fake.url}/v1`, apiKey };
}

export function anthropicBackend(fake, id = 'anthropic', apiKey = 'sk-ant-fake-key') {
  return { id, kind: 'anthropic', baseURL: `${fake.url}/v1`, apiKey };
}

// Engines still running when the test process ends are killed, so a failed test never leaves a
// listener behind.
const live = new Set();
process.on('exit', () => {
  for (const c of live) c.kill('SIGKILL');
});

const addressLine = /mirefold engine on (http:\/\/127\.0\.0\.1:(\d+))/;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function healthy(url, deadline) {
  while (Date.now() < deadline) {
    try {
      const res = await fetch(`${url}/healthz`, { signal: AbortSignal.timeout(1000) });
      if (res.status === 200) return true;
    } catch {
      // not up yet
    }
    await sleep(50);
  }
  return false;
}

// settings: the parts of the settings document the test cares about (backends, models, roles,
// headerTimeoutSeconds, ...); the port and the token are filled in unless given.
// Options: `command` replaces the program (a list: program and leading arguments, before
// "serve"), `env` adds variables, `stopGraceMs` is the wait between SIGTERM and SIGKILL.
// Returns { url, port, token, settingsPath, output(), stop(), exited }.
export async function startEngine(
  settings = {},
  { command = [engineBinary()], env = {}, startTimeoutMs = 15000, stopGraceMs = 5000 } = {},
) {
  const [bin, ...lead] = command;
  if (!fs.existsSync(bin)) {
    throw new Error(`${bin} does not exist: build mirefold first (cmake --build --preset default), or set MIREFOLD_BIN`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirefold-engine-'));
  const token = settings.accessToken ?? newToken();
  const doc = {
    port: settings.port ?? (await freePort()),
    accessToken: token,
    backends: [],
    models: [],
    roles: { main: '' },
    ...settings,
  };
  doc.accessToken = token;
  const settingsPath = path.join(dir, 'mirefold.json');
  fs.writeFileSync(settingsPath, JSON.stringify(doc, null, 2), { mode: 0o600 });

  const child = spawn(bin, [...lead, 'serve', settingsPath], {
    cwd: dir,
    env: { PATH: process.env.PATH, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  live.add(child);
  let out = '';
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      live.delete(child);
      resolve({ code, signal });
    });
  });
  let gone = null;
  exited.then((r) => {
    gone = r;
  });

  const found = new Promise((resolve) => {
    const onData = (d) => {
      out += d;
      const m = out.match(addressLine);
      if (m) resolve(m);
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (d) => {
      out += d;
    });
    exited.then(() => resolve(null));
  });

  const deadline = Date.now() + startTimeoutMs;
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve('timeout'), startTimeoutMs);
  });
  const m = await Promise.race([found, late]);
  clearTimeout(timer);
  const engine = {
    child,
    token,
    settingsPath,
    dir,
    url: '',
    port: 0,
    exited,
    output: () => out,
    stop: () => stopProcess(child, exited, stopGraceMs).finally(() => fs.rmSync(dir, { recursive: true, force: true })),
  };
  if (!m || m === 'timeout') {
    await engine.stop();
    const why = m === 'timeout' ? `no address line within ${startTimeoutMs} ms` : `it exited (${JSON.stringify(gone)})`;
    throw new Error(`mirefold serve did not start: ${why}; output:\n${out}`);
  }
  engine.url = m[1];
  engine.port = Number(m[2]);
  if (!(await healthy(engine.url, deadline))) {
    await engine.stop();
    throw new Error(`mirefold serve printed its address but GET /healthz did not answer 200; output:\n${out}`);
  }
  return engine;
}

// SIGTERM, then SIGKILL when the process is still there after `graceMs`.
export async function stopProcess(child, exited, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return exited;
  child.kill('SIGTERM');
  let timer;
  const grace = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), graceMs);
  });
  const first = await Promise.race([exited, grace]);
  clearTimeout(timer);
  if (first) return { ...first, killed: false };
  child.kill('SIGKILL');
  return { ...(await exited), killed: true };
}
