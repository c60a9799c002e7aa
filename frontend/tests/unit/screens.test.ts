// The screens drawn into jsdom against the scripted bridge: what reaches the user as text,
// the keyboard, and the labels every control needs.
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import SettingsScreen from '../../src/settings/SettingsScreen.svelte';
import LaunchScreen from '../../src/screens/LaunchScreen.svelte';
import { FakeBridge, fixture, settle } from './fake-bridge';

let mounted: Record<string, any>[] = [];
afterEach(() => {
  mounted.forEach((m) => unmount(m));
  mounted = [];
  document.body.innerHTML = '';
});

async function draw(component: any, props: Record<string, unknown>) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push(mount(component, { target, props }));
  await settle();
  flushSync();
  return target;
}

function click(el: Element | null) {
  (el as HTMLElement).click();
  flushSync();
}

const byText = (root: Element, selector: string, text: string) =>
  [...root.querySelectorAll(selector)].find((e) => (e.textContent ?? '').replace('›', '').trim().startsWith(text)) ?? null;

function settingsBridge(snapshot: any) {
  return new FakeBridge({
    Load: () => structuredClone(snapshot),
    Describe: (d: any) => ({ ...fixture('view-local.json'), draft: d }),
    Update: () => ({
      current: '0.2.1', disabled: '', checking: false, checkedAt: '', error: '', latest: '', notes: '', available: false,
      restartNeeded: false, job: { version: '', phase: '', running: false, cancellable: false, received: 0, total: 0, message: '', detail: '' },
    }),
    Save: () => fixture('save-ok.json'),
    Probe: () => fixture('probe-local.json'),
  });
}

describe('the settings screen', () => {
  it('shows texts from the program as text, never as markup', async () => {
    const snap = fixture('snapshot-local.json');
    const evil = '<img src=x onerror="window.hacked=1">';
    snap.saved.backends[0].id = evil;
    snap.view.draft = snap.saved;
    snap.loadWarning = '<b>bold</b> warning';
    snap.activity[0].text = '<script>window.hacked=1</script>';
    snap.status.line = '<i>running</i>';
    snap.probes = { [evil]: { reachable: false, error: '<u>refused</u>', models: [] } };
    const root = await draw(SettingsScreen, { bridge: settingsBridge(snap) });
    click(byText(root, 'button', 'Recent activity'));
    click(root.querySelector('.prov-head'));
    expect(root.querySelector('img, b, i, u, script')).toBeNull();
    expect(root.textContent).toContain(evil);
    expect(root.textContent).toContain('<b>bold</b> warning');
    expect(root.textContent).toContain('<script>window.hacked=1</script>');
    expect(root.textContent).toContain('<u>refused</u>');
    expect(root.textContent).toContain('<i>running</i>');
    expect((globalThis as any).hacked).toBeUndefined();
  });

  it('saves with Control-S or Command-S only while the draft is changed', async () => {
    const bridge = settingsBridge(fixture('snapshot-local.json'));
    const root = await draw(SettingsScreen, { bridge });
    const press = (init: KeyboardEventInit) => {
      const ev = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      window.dispatchEvent(ev);
      return ev;
    };
    expect(press({ key: 's', ctrlKey: true }).defaultPrevented).toBe(true);
    await settle();
    expect(bridge.named('Save')).toHaveLength(0);
    const save = byText(root, 'button', 'Save') as HTMLButtonElement;
    expect(save.disabled).toBe(true);

    const port = root.querySelector('#port') as HTMLInputElement;
    port.value = '18776';
    port.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(root.querySelector('.footer')!.textContent).toContain('Unsaved changes');
    expect(save.disabled).toBe(false);
    expect((byText(root, 'button', 'Export') as HTMLButtonElement).title).toBe('Save first');
    press({ key: 'S', metaKey: true });
    press({ key: 's', ctrlKey: true });
    await settle();
    flushSync();
    expect(bridge.named('Save')).toHaveLength(1);
    expect(bridge.named('Save')[0].args[0].port).toBe(18776);
    expect(root.querySelector('.footer')!.textContent).toContain('Saved');
  });

  it('gives every control a name', async () => {
    const snap = fixture('snapshot-local.json');
    snap.needs = [];
    const root = await draw(SettingsScreen, { bridge: settingsBridge(snap) });
    click(byText(root, 'button', 'More'));
    click(byText(root, 'button', 'Recent activity'));
    root.querySelectorAll('.prov-head').forEach((h) => click(h));
    const controls = [...root.querySelectorAll('input, select, button')];
    expect(controls.length).toBeGreaterThan(0);
    const unnamed = controls.filter((c) => {
      if (c.getAttribute('aria-label')) return false;
      if (c instanceof HTMLButtonElement) return (c.textContent ?? '').trim() === '';
      return (c as HTMLInputElement).labels?.length === 0;
    });
    expect(unnamed.map((c) => c.outerHTML)).toEqual([]);
  });

  it('asks a first run for its key and shows the set-up screen after it', async () => {
    const bridge = settingsBridge(fixture('snapshot-first-run.json'));
    bridge.answers.ApplyKeys = () => fixture('keys-saved.json');
    const root = await draw(SettingsScreen, { bridge });
    expect(root.querySelector('h1')!.textContent).toBe('Welcome to mirefold');
    expect(root.textContent).toContain('Claude Code and Codex on the models at gateway.quenterra.example. Paste your API key to start.');
    const key = root.querySelector('#welcome-key') as HTMLInputElement;
    expect(document.activeElement).toBe(key);
    const go = byText(root, 'button', 'Continue') as HTMLButtonElement;
    expect(go.disabled).toBe(true);
    key.value = 'sk-1';
    key.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    key.form!.requestSubmit();
    await settle();
    flushSync();
    expect(bridge.named('ApplyKeys')[0].args.slice(1)).toEqual([{ 'gateway.quenterra.example': 'sk-1' }, true]);
    expect(root.querySelector('h1')!.textContent).toBe("You're set up");
    expect(root.textContent).toContain('The models on local are ready for Claude Code and Codex.');
    click(byText(root, 'button', 'Open Settings'));
    expect(byText(root, 'h2', 'Providers')).not.toBeNull();
  });
});

describe('the launch window', () => {
  const view = (folder: string, recent: string[]) => ({
    tool: 'claude', toolName: 'Claude Code', groups: fixture('view-local.json').groups,
    options: { model: 'qwen', heavy: '', background: '', folder }, recent, installed: true,
    toolInfo: { tool: 'claude', name: 'Claude Code', checked: true, installed: true, version: '2.1.3', latest: '', action: '', installURL: '', problem: '', busy: false },
    ready: true, tiers: true,
  });

  const cases = [
    { name: 'no folder: Enter does nothing', folder: '', recent: [], launches: 0, shown: 'Choose the folder to work in' },
    { name: 'a folder under the home folder', folder: '/Users/ann/src/app', recent: ['/srv/x'], launches: 1, shown: '~/src/app' },
    { name: 'recent folders but none chosen', folder: '', recent: ['/srv/x'], launches: 0, shown: 'Choose the folder to work in' },
  ];
  it.each(cases)('$name', async ({ folder, recent, launches, shown }) => {
    const bridge = new FakeBridge({ LaunchView: () => view(folder, recent), Launch: () => ({ error: '', missing: false }) });
    const root = await draw(LaunchScreen, { bridge, tool: 'claude' });
    expect(root.querySelector('h1')!.textContent).toBe('Launch Claude Code');
    expect(root.textContent).toContain(shown);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    await settle();
    expect(bridge.named('Launch')).toHaveLength(launches);
    expect((byText(root, 'button', 'Launch') as HTMLButtonElement).disabled).toBe(launches === 0);
  });

  it('keeps a changed folder over "launch:open" and offers the install after a missing CLI', async () => {
    let installed = true;
    const bridge = new FakeBridge({
      LaunchView: () => ({ ...view('/Users/ann/a', ['/Users/ann/a']), installed }),
      ChooseFolder: () => '/Users/ann/b',
      Launch: () => {
        installed = false;
        return { error: "Claude Code (claude) wasn't found on your PATH or in the usual install locations. Install Claude Code, then launch again.", missing: true };
      },
    });
    const root = await draw(LaunchScreen, { bridge, tool: 'claude' });
    click(byText(root, 'button', 'Change…'));
    await settle();
    flushSync();
    bridge.emit('launch:open', 'claude');
    await settle();
    flushSync();
    expect((root.querySelector('#launch-folder') as HTMLSelectElement).value).toBe('/Users/ann/b');
    click(byText(root, 'button', 'Launch'));
    await settle();
    flushSync();
    expect(bridge.named('Launch')[0].args[1].folder).toBe('/Users/ann/b');
    expect(root.textContent).toContain("wasn't found on your PATH");
    expect(root.textContent).toContain("Claude Code isn't installed yet.");
    expect(byText(root, 'button', 'Install Claude Code')).not.toBeNull();
  });
});
