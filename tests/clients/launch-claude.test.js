// A launch of Claude Code from the application, read by the real `claude -p`: the environment
// and flags that the application's launch context renders (its port, its access token, its
// Claude Code settings file and the launch's chosen model per tier) are all it gets, and each
// tier's requests reach the backend under that tier's model.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as C from './lib/fake-chat.js';
import { baseEnv, launchFields, claudeBinary, requirePrivateNetwork, runBounded, sandboxDirs } from './lib/clis.js';
import { chatBackend, repoRoot, startEngine } from './lib/engine.js';

// What the application's launch gives Claude Code: { env: {NAME: value}, args: [...] }.
function appLaunchArgs(settingsPath, model, heavy, background) {
  const bin = process.env.MIREFOLD_APP_LAUNCH_ARGS || path.join(repoRoot, 'build/default/internal/app/app_launch_args');
  return launchFields(bin, [settingsPath, 'claude', model, heavy, background]);
}

describe('claude -p with the application\'s launch', { timeout: 300000 }, () => {
  let chat;
  let engine;
  before(async () => {
    chat = await C.startChatFake();
    engine = await startEngine({
      backends: [chatBackend(chat)],
      models: [
        { id: 'main-model', backend: 'chat', upstream: 'up-main' },
        { id: 'heavy-model', backend: 'chat', upstream: 'up-heavy' },
        { id: 'quick-model', backend: 'chat', upstream: 'up-quick' },
      ],
      roles: { main: 'main-model' },
    });
  });
  after(async () => {
    await engine?.stop();
    await chat?.close();
  });

  // The tier Claude Code is asked for, and the backend model its requests must reach.
  const tiers = [
    { name: 'the main model', flags: [], upstream: 'up-main' },
    { name: 'the heavy tier', flags: ['--model', 'opus'], upstream: 'up-heavy' },
    { name: 'the background tier', flags: ['--model', 'haiku'], upstream: 'up-quick' },
  ];
  for (const tier of tiers) {
    test(`${tier.name} answers through the engine`, async () => {
      requirePrivateNetwork();
      const launch = appLaunchArgs(engine.settingsPath, 'main-model', 'heavy-model', 'quick-model');
      assert.equal(launch.env.ANTHROPIC_BASE_URL, `http://127.0.0.1:${engine.port}`);
      assert.equal(launch.env.ANTHROPIC_AUTH_TOKEN, engine.token);
      assert.equal(launch.args[2], '--settings');
      assert.equal(launch.args[3], path.join(path.dirname(engine.settingsPath), 'claude-settings.json'));

      const dirs = sandboxDirs('launch-claude');
      chat.reply(C.answer({ content: ['Launched ', 'through mirefold.'] }));
      const seen = chat.requests.length;
      const argv = [...launch.args, '-p', 'Say hello.', '--output-format', 'json', '--no-session-persistence', ...tier.flags];
      const r = await runBounded(claudeBinary(), argv, {
        cwd: dirs.work,
        timeoutMs: 90000,
        env: {
          ...baseEnv(dirs.home),
          // No retries and no updater: a failure must show at once, and nothing else is fetched.
          CLAUDE_CODE_MAX_RETRIES: '0',
          DISABLE_AUTOUPDATER: '1',
          ...launch.env,
        },
      });
      dirs.cleanup();
      assert.equal(r.code, 0, `stderr: ${r.stderr.slice(-3000)}\nstdout: ${r.stdout.slice(-3000)}`);
      assert.equal(JSON.parse(r.stdout).result, 'Launched through mirefold.');
      const models = chat.requests.slice(seen).filter((rec) => rec.body).map((rec) => rec.body.model);
      assert.ok(models.includes(tier.upstream), JSON.stringify(models));
    });
  }
});
