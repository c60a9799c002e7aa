// The launcher's Codex flags, read by the real `codex exec`: the provider, its address, its key
// variable, the model (an id full of characters that need escaping) and the context window come
// only from the rendered `-c` overrides; the config.toml of this home names no provider at all.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as C from './lib/fake-chat.js';
import { baseEnv, launchFields, codexEntry, codexExecFlags, requirePrivateNetwork, runBounded, sandboxDirs } from './lib/clis.js';
import { chatBackend, repoRoot, startEngine } from './lib/engine.js';

const hostileModel = 'org/we"ird\\model\twith \'quotes\' $(x) \u0001';

// What the launcher's Build gives for Codex: { env: {NAME: value}, args: [...] }.
function launchArgs(port, token, model, contextWindow) {
  const bin = process.env.MIREFOLD_LAUNCH_ARGS || path.join(repoRoot, 'build/default/internal/launch/launch_args');
  return launchFields(bin, ['codex', String(port), token, model, String(contextWindow)]);
}

describe('codex exec with the launcher\'s flags', { timeout: 180000 }, () => {
  let chat;
  let engine;
  before(async () => {
    chat = await C.startChatFake();
    engine = await startEngine({
      backends: [chatBackend(chat)],
      models: [
        { id: 'main-model', backend: 'chat', upstream: 'up-main', contextWindow: 200000 },
        { id: hostileModel, backend: 'chat', upstream: 'up-hostile', contextWindow: 64000 },
      ],
      roles: { main: 'main-model' },
    });
  });
  after(async () => {
    await engine?.stop();
    await chat?.close();
  });

  test('reaches the engine with the rendered provider, key and model', async () => {
    requirePrivateNetwork();
    const launch = launchArgs(engine.port, engine.token, hostileModel, 64000);
    assert.equal(launch.args[0], '--approve-for-me');
    assert.deepEqual(Object.keys(launch.env), ['MIREFOLD_TOKEN']);

    const dirs = sandboxDirs('launch-codex');
    const codexHome = path.join(dirs.home, '.codex');
    fs.mkdirSync(codexHome, { recursive: true });
    fs.writeFileSync(
      path.join(codexHome, 'config.toml'),
      ['check_for_update_on_startup = false', 'approval_policy = "never"', '', '[analytics]', 'enabled = false', ''].join('\n'),
    );
    chat.reply(C.answer({ content: ['Launched ', 'through mirefold.'] }));
    const seen = chat.requests.length;
    const argv = [
      codexEntry(),
      'exec',
      ...launch.args,
      // Retries would only hide a failure behind back-off.
      '-c',
      'model_providers.mirefold.request_max_retries=0',
      '-c',
      'model_providers.mirefold.stream_max_retries=0',
      ...codexExecFlags,
      'Say hello.',
    ];
    const r = await runBounded(process.execPath, argv, {
      cwd: dirs.work,
      timeoutMs: 90000,
      env: {
        ...baseEnv(dirs.home),
        CODEX_HOME: codexHome,
        ...launch.env,
      },
    });
    dirs.cleanup();
    const events = r.stdout
      .split('\n')
      .filter((l) => l.trim().startsWith('{'))
      .map((l) => JSON.parse(l));
    const said = events.filter((e) => e.type === 'item.completed' && e.item?.type === 'agent_message').map((e) => e.item.text);
    assert.equal(r.code, 0, `stderr: ${r.stderr.slice(-3000)}\nstdout: ${r.stdout.slice(-3000)}`);
    assert.deepEqual(said, ['Launched through mirefold.']);
    // The engine knew the model by the exact id Codex sent, so the backend got its upstream name.
    const mine = chat.requests.slice(seen);
    assert.ok(mine.length >= 1);
    assert.ok(mine.every((rec) => rec.body.model === 'up-hostile'), JSON.stringify(mine.map((rec) => rec.body.model)));
  });
});
