// The built page in headless chromium against the real application: the desktop application
// without a desktop (tests/e2e/page_app.cc: App, the GUI and its bound methods on the loopback
// test bridge, a temporary HOME, a fake hosted gateway and a loopback update server). Each
// window the application shows is opened in the browser at the page address it names. One
// application runs through the whole story in order: welcome, set-up, settings, edit, revert
// and save, Control-S, import preview and keys, the launch window (no CLI is installed at first,
// so it offers the install), the install window through a failed and a good install (the
// application's coding CLIs are the harness's own), a launch (its terminal only recorded), and
// the update window
// through every phase to the restart. Screenshots of each screen, light and dark, go to
// frontend/test-results/app-*.png, and each is checked not to be blank.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const root = join(import.meta.dirname, '..', '..', '..');
const harness = process.env.MIREFOLD_PAGE_APP ?? join(root, 'build', 'default', 'tests', 'e2e', 'mirefold_page_app');
const executablePath = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => existsSync(p));
const artifacts = join(import.meta.dirname, '..', '..', 'test-results');

// The application under test, its lines on standard output read as they come.
function startApp(home, env) {
  const child = spawn(harness, [], {
    env: { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const lines = [];
  const waiters = [];
  let cursor = 0;
  let bridge = null;
  let stderr = '';
  const wake = () => waiters.splice(0).forEach((w) => w());
  createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push({ text: l, at: performance.now() });
    wake();
  });
  createInterface({ input: child.stderr }).on('line', (l) => {
    stderr += l + '\n';
    const m = /^mirefold: test bridge on (\S+)$/.exec(l);
    if (m) bridge = new URL(m[1]);
    wake();
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => { wake(); resolve(code); }));
  let code = null;
  exited.then((c) => (code = c));
  const until = async (test) => {
    for (;;) {
      const got = test();
      if (got) return got;
      if (code !== null) throw new Error(`the application ended (${code}) while the test waited:\n${stderr}`);
      await new Promise((r) => waiters.push(r));
    }
  };
  return {
    // The next line from here on that starts with the prefix.
    async line(prefix) {
      return until(() => {
        for (; cursor < lines.length; cursor++) {
          if (lines[cursor].text.startsWith(prefix)) return lines[cursor++];
        }
        return null;
      });
    },
    // Any line so far that starts with the prefix and holds the text.
    async seen(prefix, text = '') {
      return until(() => lines.find((l) => l.text.startsWith(prefix) && l.text.includes(text)));
    },
    bridge: () => until(() => bridge),
    send: (command) => child.stdin.write(command + '\n'),
    exited,
    stderr: () => stderr,
    kill: () => code === null && child.kill('SIGKILL'),
  };
}

// Every event the application sends, read from the bridge's event stream.
function followEvents(bridge) {
  const events = [];
  const stop = new AbortController();
  const url = `${bridge.origin}/bridge/events?token=${bridge.searchParams.get('bridge')}`;
  fetch(url, { signal: stop.signal })
    .then(async (res) => {
      const decoder = new TextDecoder();
      let buf = '';
      for await (const chunk of res.body) {
        buf += decoder.decode(chunk, { stream: true });
        for (let i; (i = buf.indexOf('\n\n')) >= 0;) {
          const block = buf.slice(0, i);
          buf = buf.slice(i + 2);
          const name = /^event: (.*)$/m.exec(block)?.[1];
          const data = /^data: (.*)$/m.exec(block)?.[1];
          if (name && data) events.push({ name, payload: JSON.parse(data) });
        }
      }
    })
    .catch(() => {});
  return { events, stop: () => stop.abort() };
}

let browser;
let home;
let app;
let events;
let settings; // the settings window's page, kept open as a real window is
let settingsPath;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  home = mkdtempSync(join(tmpdir(), 'mirefold-page-app-'));
  writeFileSync(
    join(home, 'lab.mirefold'),
    readJSON(join(root, 'tests', 'golden', 'import-preview.json')).data,
  );
  browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
  app = startApp(home, {
    MIREFOLD_PAGE_OPEN: join(home, 'lab.mirefold'),
    MIREFOLD_PAGE_FOLDER: home,
  });
  events = followEvents(await app.bridge());
  settingsPath = (await app.seen('settings ')).text.slice('settings '.length);
});

after(async () => {
  events?.stop();
  await browser?.close();
  app?.kill();
  if (home) rmSync(home, { recursive: true, force: true });
});

function readJSON(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

function settingsFile() {
  return readJSON(settingsPath);
}

// Opens the page of a window the application showed ("show NAME URL").
async function openWindow(shown, scheme = 'light') {
  const bridge = await app.bridge();
  const address = shown.text.split(' ')[2] ?? '/';
  const hash = address.includes('#') ? address.slice(address.indexOf('#')) : '';
  const page = await browser.newPage({ colorScheme: scheme, viewport: { width: 640, height: 780 } });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(`${bridge.origin}/?bridge=${bridge.searchParams.get('bridge')}${hash}`);
  return page;
}

// Distinct colours in a screenshot, counted in the browser: a blank or one-colour picture has
// one or two.
async function colours(page, png) {
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = new OffscreenCanvas(img.width, img.height);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const data = ctx.getImageData(0, 0, img.width, img.height).data;
    const seen = new Set();
    for (let i = 0; i < data.length && seen.size < 64; i += 4) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    return seen.size;
  }, png.toString('base64'));
}

// The screen in light and in dark, written as artifacts and checked not to be blank.
async function shoot(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const png = await page.screenshot({ path: join(artifacts, `app-${name}-${scheme}.png`), fullPage: true });
    assert.ok((await colours(page, png)) > 8, `${name} in ${scheme} looks blank`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

describe('the application through its settings page', { concurrency: false }, () => {
  it('opens the welcome screen on a first start, and the key leads to set-up', async () => {
    const shown = await app.line('show settings ');
    settings = await openWindow(shown);
    await settings.getByRole('heading', { name: 'Welcome to mirefold' }).waitFor();
    const firstScreen = performance.now() - shown.at;
    console.log(`first screen ${Math.round(firstScreen)} ms after the application showed the settings window`);
    await settings.getByText('Claude Code and Codex on the models at 127.0.0.1').waitFor();
    await shoot(settings, 'welcome');
    await settings.getByLabel('Paste your API key').fill('sk-e2e-key');
    await settings.keyboard.press('Enter');
    await settings.getByRole('heading', { name: "You're set up" }).waitFor();
    await shoot(settings, 'set-up');
    const saved = settingsFile();
    assert.equal(saved.backends[0].apiKey, 'sk-e2e-key');
    assert.equal(saved.roles.main !== undefined && saved.roles.main !== '', true);
    await settings.getByRole('button', { name: 'Open Settings' }).click();
    await settings.getByRole('heading', { name: 'Providers' }).waitFor();
    await shoot(settings, 'settings');
  });

  it('reverts an edit, saves one with the button and one with Control-S', async () => {
    const port = settings.getByLabel('Port');
    const before = await port.inputValue();
    await port.fill('18790');
    await settings.getByText('Unsaved changes').waitFor();
    await settings.getByRole('button', { name: 'Revert' }).click();
    assert.equal(await port.inputValue(), before);
    assert.equal(settingsFile().port, Number(before));

    await port.fill('18791');
    await settings.getByRole('button', { name: 'Save', exact: true }).click();
    await settings.locator('.footer').getByText('Saved').waitFor();
    assert.equal(settingsFile().port, 18791);

    await port.fill('18792');
    await settings.getByText('Unsaved changes').waitFor();
    await settings.keyboard.press('Control+s');
    await settings.locator('.footer').getByText('Saved').waitFor();
    assert.equal(settingsFile().port, 18792);
    assert.deepEqual(settings.errors, []);
  });

  it('previews an import, asks for its keys, and leaves the saved settings alone', async () => {
    await settings.getByRole('button', { name: 'Import…' }).click();
    await app.line('dialog OPEN ');
    const preview = settings.getByRole('heading', { name: 'Import settings' });
    await preview.waitFor();
    await settings.getByText('lab (Anthropic)').waitFor();
    await settings.getByText('opus on lab').waitFor();
    await shoot(settings, 'import-preview');
    await settings.getByRole('button', { name: 'Import', exact: true }).click();
    await settings.getByLabel('API key for lab').waitFor();
    await shoot(settings, 'import-keys');
    await settings.getByRole('button', { name: 'Later' }).click();
    await settings.getByText('Unsaved changes').waitFor();
    assert.equal(settingsFile().backends.some((b) => b.id === 'lab'), false);
    await settings.getByRole('button', { name: 'Revert' }).click();
    await settings.getByText('Unsaved changes').waitFor({ state: 'detached' });
    assert.deepEqual(settings.errors, []);
  });

  it('shows the launch window the tray opens, with the models and a folder chosen', async () => {
    app.send('click Launch Claude Code…');
    const shown = await app.line('show launch-claude ');
    assert.equal(shown.text, 'show launch-claude /#/launch/claude');
    const page = await openWindow(shown);
    await page.getByRole('heading', { name: 'Launch Claude Code' }).waitFor();
    await page.getByText("Claude Code isn't installed yet.").waitFor();
    const models = (await page.locator('#launch-model option').allTextContents()).map((t) => t.replace(/\s+/g, ' '));
    assert.deepEqual(models, ['coder-one · logprobs · vision', 'coder-two · logprobs · vision']);
    await page.getByRole('button', { name: 'Change…' }).click();
    await app.line('dialog FOLDER ');
    await page.locator('#launch-folder').waitFor();
    await shoot(page, 'launch');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('installs Claude Code through a failed and a good install, then launches it', async () => {
    app.send('click Launch Claude Code…');
    const launchPage = await openWindow(await app.line('show launch-claude '));
    await launchPage.getByText("Claude Code isn't installed yet.").waitFor();

    // The first install, from the launch window's button, fails with the installer's sentence.
    await launchPage.getByRole('button', { name: 'Install Claude Code' }).click();
    const shown = await app.line('show install-claude ');
    assert.equal(shown.text, 'show install-claude /#/install/claude');
    const page = await openWindow(shown);
    const heading = (name) => page.getByRole('heading', { name }).waitFor();
    const output = page.getByLabel('Output');
    await heading('Installing Claude Code…');
    await output.getByText('Checking the download').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).waitFor();
    await shoot(page, 'install-running');
    app.send('install fail');
    await heading("Couldn't install Claude Code");
    const bin = join(home, '.local', 'bin');
    await page.getByText(`The installer couldn't write to ${bin}.`).waitFor();
    await page.getByRole('button', { name: 'Show details' }).click();
    await page.getByText('installer: exit status 1').waitFor();
    await shoot(page, 'install-failed');
    await page.getByRole('button', { name: 'Close' }).click();
    await app.line('hide install-claude');
    await launchPage.getByText("Claude Code isn't installed yet.").waitFor();

    // The second, from the tray, succeeds; the same window shows it.
    const item = 'Install Claude Code…';
    await app.seen('menu ', item);
    app.send(`click ${item}`);
    await app.line('show install-claude ');
    await heading('Installing Claude Code…');
    await output.getByText('Checking the download').waitFor();
    app.send('install ok');
    await heading('Claude Code 2.0.1 is ready.');
    await output.getByText(`Installed Claude Code 2.0.1 in ${bin}`).waitFor();
    await shoot(page, 'install-done');
    await page.getByRole('button', { name: 'Launch Claude Code' }).click();
    await app.line('show launch-claude ');
    await app.line('hide install-claude');
    assert.deepEqual(page.errors, []);
    await page.close();

    // The launch window, now that the CLI is installed: a model other than the main one, the
    // folder from the dialog, and Launch; the terminal gets the session and the window hides.
    await launchPage.getByText("Claude Code isn't installed yet.").waitFor({ state: 'detached' });
    const model = launchPage.locator('#launch-model');
    const second = await model.locator('option', { hasText: 'coder-two' }).getAttribute('value');
    await model.selectOption(second);
    await launchPage.getByRole('button', { name: 'Change…' }).click();
    await app.line('dialog FOLDER ');
    await launchPage.locator('#launch-folder').waitFor();
    await launchPage.getByRole('button', { name: 'Launch', exact: true }).click();
    const launched = JSON.parse((await app.line('launch ')).text.slice('launch '.length));
    await app.line('hide launch-claude');
    assert.equal(launched.folder, home);
    assert.equal(launched.pathDir, bin);
    const command = launched.command.split('\n');
    assert.match(command.at(-1), /^claude /);
    const main = command.find((l) => l.startsWith('export ANTHROPIC_MODEL='));
    assert.ok(main?.includes('coder-two'), launched.command);
    assert.deepEqual(launchPage.errors, []);
    await launchPage.close();
  });

  it('takes the update window through every phase to the restart', async () => {
    // The check at start-up puts the update into the tray menu.
    const label = 'Update mirefold to 9.9.9…';
    await app.seen('menu ', label);
    app.send(`click ${label}`);
    const shown = await app.line('show update ');
    const page = await openWindow(shown);
    const heading = (name) => page.getByRole('heading', { name }).waitFor();

    await heading('Updating mirefold to 9.9.9…');
    await page.getByRole('button', { name: 'Cancel' }).waitFor();
    await page.locator('progress').waitFor();
    await shoot(page, 'update-download');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await heading('Update cancelled');
    await shoot(page, 'update-cancelled');

    await page.getByRole('button', { name: 'Try again' }).click();
    await heading('Updating mirefold to 9.9.9…');
    app.send('download bad');
    await heading("Couldn't update mirefold");
    await shoot(page, 'update-failed');

    await page.getByRole('button', { name: 'Try again' }).click();
    await heading('Updating mirefold to 9.9.9…');
    app.send('download ok');
    await heading('Restarting mirefold…');
    await shoot(page, 'update-restart');
    assert.deepEqual(page.errors, []);

    // The new copy is in place of the old one and started; the application then ends.
    await app.seen('restart ');
    assert.equal(await app.exited, 0);
    assert.equal(readFileSync(join(home, 'mirefold-app', 'mirefold'), 'utf8'), 'n'.repeat(64 << 10));
    const phases = new Set(events.events.filter((e) => e.name === 'update').map((e) => e.payload.job.phase));
    for (const phase of ['download', 'verify', 'install', 'restart', 'failed', 'cancelled']) {
      assert.ok(phases.has(phase), `no update event in phase ${phase}: ${[...phases]}`);
    }
  });
});
