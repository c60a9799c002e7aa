// Runs the real coding CLIs (Claude Code, Codex) headless against a local address, each with a
// throw-away home folder. They only ever run inside a private network namespace whose sole
// interface is loopback (scripts/client-tests puts the whole test run in one), so nothing they
// try to reach beyond the engine or a fake can leave the machine.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const clientsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modulesDir = path.join(clientsDir, 'node_modules');

// True when every network address this process can see is a loopback one.
export function privateNetwork() {
  const addrs = Object.values(os.networkInterfaces()).flat();
  return addrs.every((a) => a.internal);
}

export function requirePrivateNetwork() {
  if (!privateNetwork()) {
    throw new Error(
      'the real CLIs run only inside a private network namespace (loopback only); ' +
        'run this file through scripts/client-tests, which sets one up',
    );
  }
}

export function claudeBinary() {
  // The wrapper package's postinstall copies the native binary over bin/claude.exe; the
  // platform package holds the same binary whether or not that script ran.
  const candidates = [
    path.join(modulesDir, `@anthropic-ai/claude-code-${process.platform}-${process.arch}`, 'claude'),
    path.join(modulesDir, '@anthropic-ai/claude-code/bin/claude.exe'),
  ];
  const found = candidates.find((p) => fs.existsSync(p));
  if (!found) throw new Error(`Claude Code is not installed under ${modulesDir}: run scripts/client-tests`);
  return found;
}

export function codexEntry() {
  const p = path.join(modulesDir, '@openai/codex/bin/codex.js');
  if (!fs.existsSync(p)) throw new Error(`Codex is not installed under ${modulesDir}: run scripts/client-tests`);
  return p;
}

// Codex refuses to set up its helper commands under the system temporary folder, so the
// sandboxes live in /var/tmp where there is one.
function sandboxBase() {
  if (process.env.MIREFOLD_SANDBOX_BASE) return process.env.MIREFOLD_SANDBOX_BASE;
  try {
    fs.accessSync('/var/tmp', fs.constants.W_OK);
    return '/var/tmp';
  } catch {
    return os.tmpdir();
  }
}

// A home folder and a working folder for one CLI run, removed by cleanup() unless
// MIREFOLD_KEEP_TMP is set (then their path is printed for a look).
export function sandboxDirs(prefix) {
  const root = fs.mkdtempSync(path.join(sandboxBase(), `mirefold-${prefix}-`));
  const home = path.join(root, 'home');
  const work = path.join(root, 'work');
  fs.mkdirSync(home, { mode: 0o700 });
  fs.mkdirSync(work);
  return {
    root,
    home,
    work,
    cleanup() {
      if (process.env.MIREFOLD_KEEP_TMP) {
        process.stderr.write(`kept ${root}\n`);
        return;
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// Spawns `cmd` in its own process group and kills the whole group when `timeoutMs` runs out.
export function runBounded(cmd, args, { cwd, env, timeoutMs, input }) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(cmd, args, { cwd, env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.on('data', (d) => {
      stdout += d;
    });
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
    const killGroup = (sig) => {
      try {
        process.kill(-child.pid, sig);
      } catch {
        // already gone
      }
    };
    const timer = setTimeout(() => {
      timedOut = true;
      killGroup('SIGTERM');
      setTimeout(() => killGroup('SIGKILL'), 2000).unref();
    }, timeoutMs);
    child.on('error', (err) => {
      stderr += String(err);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      killGroup('SIGKILL'); // leftovers the CLI started and did not wait for
      resolve({ code, signal, stdout, stderr, timedOut, ms: Date.now() - started });
    });
  });
}

export function baseEnv(home) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    USER: 'tester',
    LANG: 'C.UTF-8',
    TERM: 'dumb',
    NO_COLOR: '1',
    TMPDIR: os.tmpdir(),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
  };
}

// The settings file that the launcher hands Claude Code: no attribution lines.
const claudeSettings = '{"attribution":{"commit":"","pr":""}}\n';

// Runs `claude -p prompt --output-format json` wired the way the launcher wires it: base URL,
// token, model slots and the non-essential-traffic switch. Returns the process result plus
// `result` (the parsed JSON result object, or null) and the sandbox folders (`dirs`), which the
// caller removes with dirs.cleanup() once it has looked at the files.
export async function runClaude({
  baseURL,
  token,
  prompt,
  model = 'main-model',
  heavyModel = model,
  smallModel = model,
  permissionMode = 'acceptEdits',
  args = [],
  env = {},
  timeoutMs = 90000,
  files = {},
  dirs: given,
} = {}) {
  requirePrivateNetwork();
  const dirs = given ?? sandboxDirs('claude');
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dirs.work, name)), { recursive: true });
    fs.writeFileSync(path.join(dirs.work, name), content);
  }
  const settingsPath = path.join(dirs.home, 'claude-settings.json');
  fs.writeFileSync(settingsPath, claudeSettings, { mode: 0o600 });
  const fullEnv = {
    ...baseEnv(dirs.home),
    ANTHROPIC_BASE_URL: baseURL,
    ANTHROPIC_AUTH_TOKEN: token,
    ANTHROPIC_MODEL: model,
    ANTHROPIC_DEFAULT_SONNET_MODEL: model,
    ANTHROPIC_DEFAULT_SONNET_MODEL_NAME: model,
    ANTHROPIC_DEFAULT_OPUS_MODEL: heavyModel,
    ANTHROPIC_DEFAULT_OPUS_MODEL_NAME: heavyModel,
    ANTHROPIC_DEFAULT_FABLE_MODEL: heavyModel,
    ANTHROPIC_DEFAULT_FABLE_MODEL_NAME: heavyModel,
    ANTHROPIC_DEFAULT_HAIKU_MODEL: smallModel,
    ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME: smallModel,
    ANTHROPIC_SMALL_FAST_MODEL: smallModel,
    CLAUDE_CODE_AUTO_MODE_SERVER: '0',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    API_TIMEOUT_MS: String(timeoutMs),
    // No retries: a test that expects an error must see it at once, not after back-off.
    CLAUDE_CODE_MAX_RETRIES: '0',
    DISABLE_AUTOUPDATER: '1',
    ...env,
  };
  const argv = [
    '-p',
    prompt,
    '--output-format',
    'json',
    '--permission-mode',
    permissionMode,
    '--settings',
    settingsPath,
    '--no-session-persistence',
    ...args,
  ];
  const r = await runBounded(claudeBinary(), argv, { cwd: dirs.work, env: fullEnv, timeoutMs });
  let result = null;
  try {
    result = JSON.parse(r.stdout);
  } catch {
    result = null;
  }
  return { ...r, result, dirs };
}

// The flags of every headless `codex exec` run here: JSON events, no git check, no session
// files, and nothing it would fetch or sync offline.
export const codexExecFlags = [
  '--json',
  '--skip-git-repo-check',
  '--ephemeral',
  // An unknown key in our config.toml must fail the run, not be ignored quietly.
  '--strict-config',
  '--disable',
  'plugins',
  '--disable',
  'remote_plugin',
  '--disable',
  'apps',
];

// Runs `codex exec --json --skip-git-repo-check prompt` against a Responses server at `baseURL`
// (the address that ends in /v1), with a provider of our own whose key comes from MIREFOLD_TOKEN
// and with every retry switched off. `config` adds top-level config.toml lines. Telemetry,
// plugin sync and update checks are off: offline they only cost seconds of DNS time-outs.
// Returns the process result plus `events` (the parsed JSON lines) and `dirs`.
export async function runCodex({
  baseURL,
  token,
  prompt,
  model = 'main-model',
  args = [],
  env = {},
  timeoutMs = 90000,
  files = {},
  config = [],
  dirs: given,
} = {}) {
  requirePrivateNetwork();
  const dirs = given ?? sandboxDirs('codex');
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dirs.work, name)), { recursive: true });
    fs.writeFileSync(path.join(dirs.work, name), content);
  }
  const codexHome = path.join(dirs.home, '.codex');
  fs.mkdirSync(codexHome, { recursive: true });
  const q = (s) => JSON.stringify(s);
  fs.writeFileSync(
    path.join(codexHome, 'config.toml'),
    [
      `model = ${q(model)}`,
      'model_provider = "mirefold"',
      'check_for_update_on_startup = false',
      // exec cannot ask anyone, so it must not wait for an approval.
      'approval_policy = "never"',
      ...config,
      '',
      '[analytics]',
      'enabled = false',
      '',
      '[otel]',
      'exporter = "none"',
      'trace_exporter = "none"',
      'metrics_exporter = "none"',
      '',
      '[model_providers.mirefold]',
      'name = "mirefold"',
      `base_url = ${q(baseURL)}`,
      'wire_api = "responses"',
      'env_key = "MIREFOLD_TOKEN"',
      'request_max_retries = 0',
      'stream_max_retries = 0',
      'stream_idle_timeout_ms = 60000',
      '',
    ].join('\n'),
  );
  const fullEnv = {
    ...baseEnv(dirs.home),
    CODEX_HOME: codexHome,
    MIREFOLD_TOKEN: token,
    ...env,
  };
  const argv = [codexEntry(), 'exec', ...codexExecFlags, ...args, prompt];
  const r = await runBounded(process.execPath, argv, { cwd: dirs.work, env: fullEnv, timeoutMs });
  const events = [];
  for (const line of r.stdout.split('\n')) {
    const t = line.trim();
    if (!t.startsWith('{')) continue;
    try {
      events.push(JSON.parse(t));
    } catch {
      // not an event line
    }
  }
  return { ...r, events, dirs };
}

// Runs a launch-arguments helper (build/default/internal/launch/launch_args,
// build/default/internal/app/app_launch_args) and reads what it prints: the environment as
// NAME=VALUE fields, an empty field, then the arguments, every field NUL-terminated.
// Returns { env: {NAME: value}, args: [...] }.
export function launchFields(bin, argv) {
  const r = spawnSync(bin, argv);
  assert.equal(r.status, 0, `${bin}: ${r.stderr}`);
  const fields = r.stdout.toString('utf8').split('\0');
  fields.pop();
  const gap = fields.indexOf('');
  const env = Object.fromEntries(fields.slice(0, gap).map((f) => [f.slice(0, f.indexOf('=')), f.slice(f.indexOf('=') + 1)]));
  return { env, args: fields.slice(gap + 1) };
}
