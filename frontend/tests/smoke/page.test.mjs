// The built page in headless chromium against a fake program on 127.0.0.1: the first run,
// editing and saving with the keyboard, the update window through its phases, light and dark,
// and a provider with 10,000 models.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { fixture, startProgram } from './fake-program.mjs';

const executablePath = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => existsSync(p));
const artifacts = join(import.meta.dirname, '..', '..', 'test-results');

let browser;
before(async () => {
  mkdirSync(artifacts, { recursive: true });
  browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
});
after(async () => browser?.close());

function settingsAnswers(snapshot) {
  let snap = structuredClone(snapshot);
  const describe = (d) => ({ ...fixture('view-local.json'), draft: d });
  return {
    Load: () => snap,
    Describe: describe,
    Probe: (d) => ({ ...fixture('probe-local.json'), view: describe(d) }),
    Save: (d) => ({ ...fixture('save-ok.json'), saved: d }),
    ApplyKeys: () => {
      snap = fixture('snapshot-local.json');
      return fixture('keys-saved.json');
    },
    Update: () => updateState({}),
    Tools: () => snap.tools,
    OpenLaunch: () => null,
  };
}

function updateState(job, state = {}) {
  return {
    current: '0.2.1', disabled: '', checking: false, checkedAt: '', error: '', latest: '0.3.0', notes: 'Faster probes.',
    available: true, restartNeeded: false,
    job: { version: '0.3.0', phase: '', running: false, cancellable: false, received: 0, total: 0, message: '', detail: '', ...job },
    ...state,
  };
}

async function open(program, hash, scheme = 'light') {
  const page = await browser.newPage({ colorScheme: scheme });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(program.url(hash));
  return { page, errors };
}

describe('the settings window', () => {
  it('leads a first run from the welcome screen to the settings page', async () => {
    const program = await startProgram(settingsAnswers(fixture('snapshot-first-run.json')));
    const { page, errors } = await open(program, '');
    await page.getByRole('heading', { name: 'Welcome to mirefold' }).waitFor();
    await page.getByLabel('Paste your API key').fill('sk-test');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: "You're set up" }).waitFor();
    assert.deepEqual(program.named('ApplyKeys')[0].args.slice(1), [{ 'gateway.quenterra.example': 'sk-test' }, true]);
    await page.getByRole('button', { name: 'Open Settings' }).click();
    await page.getByRole('heading', { name: 'Providers' }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
    await program.close();
  });

  it('saves an edited draft with Control-S and reverts another edit', async () => {
    const program = await startProgram(settingsAnswers(fixture('snapshot-local.json')));
    const { page, errors } = await open(program, '');
    const port = page.getByLabel('Port');
    await port.waitFor();
    await page.keyboard.press('Control+s');
    assert.equal(program.named('Save').length, 0);
    await port.fill('18800');
    await page.getByText('Unsaved changes').waitFor();
    await page.keyboard.press('Control+s');
    await page.locator('.footer').getByText('Saved').waitFor();
    assert.equal(program.named('Save').length, 1);
    assert.equal(program.named('Save')[0].args[0].port, 18800);
    await port.fill('18900');
    await page.getByRole('button', { name: 'Revert' }).click();
    assert.equal(await port.inputValue(), '18800');
    assert.deepEqual(errors, []);
    await page.close();
    await program.close();
  });

  for (const scheme of ['light', 'dark']) {
    it(`draws the settings page in ${scheme}`, async () => {
      const program = await startProgram(settingsAnswers(fixture('snapshot-local.json')));
      const started = Date.now();
      const { page } = await open(program, '', scheme);
      await page.getByRole('heading', { name: 'Providers' }).waitFor();
      console.log(`settings page (${scheme}): first screen ${Date.now() - started} ms after the page was asked for`);
      await page.screenshot({ path: join(artifacts, `settings-${scheme}.png`), fullPage: true });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, scheme === 'light' ? 'rgb(242, 242, 247)' : 'rgb(28, 28, 30)');
      assert.ok(await page.evaluate(() => document.documentElement.classList.contains('mac')));
      await page.close();
      await program.close();
    });
  }

  it('stays usable with 10,000 models (a benchmark figure, not a limit)', async () => {
    const snap = fixture('snapshot-local.json');
    const items = Array.from({ length: 10000 }, (_, i) => ({
      tag: `local\u0001m${i}`, backend: 'local', upstream: `m${i}`, modelID: `m${i}`, enabled: true, title: `m${i}`,
      contextWindow: null, logprobs: null, vision: null, facts: '',
    }));
    snap.saved.models = items.map((it) => ({ id: it.modelID, backend: 'local', upstream: it.upstream }));
    snap.view.groups = [{ backend: 'local', items }];
    snap.probes = { local: { reachable: true, models: [] }, 'gateway.quenterra.example': { reachable: true, models: [] } };
    const answers = settingsAnswers(snap);
    answers.Describe = (d) => ({ ...snap.view, draft: d });
    const program = await startProgram(answers);
    const { page } = await open(program, '');
    const started = Date.now();
    await page.locator('#default-model option').nth(10000).waitFor({ state: 'attached' });
    const drawn = Date.now() - started;
    const typed = Date.now();
    await page.getByLabel('Port').fill('18801');
    await page.getByText('Unsaved changes').waitFor();
    console.log(`10,000 models: drawn in ${drawn} ms, an edit shown in ${Date.now() - typed} ms`);
    assert.equal(await page.locator('#default-model option').count(), 10001);
    await page.close();
    await program.close();
  });
});

describe('the update window', () => {
  it('follows a job through every phase', async () => {
    let state = updateState({});
    const program = await startProgram({ Update: () => state, StartUpdate: () => state, CancelUpdate: () => null, CloseUpdate: () => null });
    const { page, errors } = await open(program, '#/update');
    await page.getByRole('heading', { name: 'Update mirefold' }).waitFor();
    while (program.listeners() === 0) await new Promise((r) => setImmediate(r));
    const steps = [
      [{ phase: 'download', running: true, cancellable: true, received: 5_300_000, total: 25_000_000 }, 'Updating mirefold to 0.3.0…', '5.3 of 25 MB'],
      [{ phase: 'verify', running: true, received: 25_000_000, total: 25_000_000 }, 'Updating mirefold to 0.3.0…', 'Check the download'],
      [{ phase: 'install', running: true }, 'Updating mirefold to 0.3.0…', 'Restart mirefold'],
      [{ phase: 'restart', running: false }, 'Restarting mirefold…', 'Restart mirefold'],
      [{ phase: 'failed', message: "The update didn't work.", detail: 'rename failed' }, "Couldn't update mirefold", "The update didn't work."],
      [{ phase: 'cancelled', message: 'The update was cancelled.' }, 'Update cancelled', 'The update was cancelled.'],
    ];
    for (const [job, heading, text] of steps) {
      state = updateState(job);
      program.emit('update', state);
      await page.getByRole('heading', { name: heading }).waitFor();
      await page.getByText(text).first().waitFor();
      if (job.phase === 'download') {
        assert.equal(await page.locator('progress').getAttribute('value'), '21');
        assert.equal(await page.getByRole('button', { name: 'Cancel' }).isEnabled(), true);
      }
      if (job.phase === 'install') assert.equal(await page.getByRole('button', { name: 'Cancel' }).isEnabled(), false);
      await page.screenshot({ path: join(artifacts, `update-${job.phase}.png`) });
    }
    await page.getByRole('button', { name: 'Try again' }).click();
    assert.equal(program.named('StartUpdate').length, 1);
    assert.deepEqual(errors, []);
    await page.close();
    await program.close();
  });
});

describe('the install window', () => {
  it('follows a job to its failure and a new one to its success', async () => {
    const job = (j) => ({ tool: 'codex', name: 'Codex', verb: 'install', lines: [], running: true, done: false, ok: false, message: '', tail: null, version: '', ...j });
    const program = await startProgram({ Job: () => job({ running: false, verb: '' }), CancelJob: () => null, OpenLaunch: () => null, CloseWindow: () => null });
    const { page, errors } = await open(program, '#/install/codex');
    await page.getByRole('heading', { name: 'Installing Codex…' }).waitFor();
    while (program.listeners() === 0) await new Promise((r) => setImmediate(r));
    const lines = Array.from({ length: 260 }, (_, i) => `step ${i}`);
    program.emit('job', job({ tool: 'claude', name: 'Claude Code', lines: ['not this window'] }));
    program.emit('job', job({ lines }));
    await page.getByText('step 259').waitFor();
    assert.equal(await page.getByText('not this window').count(), 0);
    const log = await page.locator('pre.log').textContent();
    assert.equal(log.split('\n').length, 200);
    assert.ok(await page.locator('pre.log').evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1));
    await page.getByRole('button', { name: 'Cancel' }).click();
    program.emit('job', job({ running: false, done: true, message: 'npm failed.', tail: ['npm ERR! code E404'] }));
    await page.getByRole('heading', { name: "Couldn't install Codex" }).waitFor();
    await page.getByRole('button', { name: 'Show details' }).click();
    await page.getByText('npm ERR! code E404').waitFor();
    await page.screenshot({ path: join(artifacts, 'install-failed.png') });
    program.emit('job', job({ verb: 'update', lines: ['again'] }));
    await page.getByRole('heading', { name: 'Updating Codex…' }).waitFor();
    program.emit('job', job({ verb: 'update', running: false, done: true, ok: true, message: 'Codex 0.5.0 is installed.' }));
    await page.getByRole('heading', { name: 'Codex 0.5.0 is installed.' }).waitFor();
    await page.getByRole('button', { name: 'Launch Codex' }).click();
    while (program.named('CloseWindow').length === 0) await new Promise((r) => setImmediate(r));
    assert.deepEqual(program.calls.map((c) => c.method), ['Job', 'CancelJob', 'OpenLaunch', 'CloseWindow']);
    assert.deepEqual(program.named('CloseWindow')[0].args, ['install', 'codex']);
    assert.deepEqual(errors, []);
    await page.close();
    await program.close();
  });
});
