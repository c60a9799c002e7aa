import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SettingsStore } from '../../src/lib/store.svelte';
import type { View } from '../../src/lib/types';
import { deferred, FakeBridge, fixture, settle } from './fake-bridge';

// A View whose draft is the one sent, with one marker changed, so a test can see which draft
// each queued call was given.
function echo(mark: (d: any) => void) {
  return (draft: any): View => {
    const view = fixture<View>('view-local.json');
    const d = structuredClone(draft);
    mark(d);
    view.draft = d;
    return view;
  };
}

// A store loaded from the local snapshot, with every provider already probed, so that loading
// starts no probe of its own unless a test wants it.
async function loaded(answers: Record<string, (...a: any[]) => unknown> = {}, snapshot = 'snapshot-local.json') {
  const snap = fixture(snapshot);
  if (snapshot === 'snapshot-local.json') {
    snap.probes = { local: { reachable: true, models: [] }, 'gateway.quenterra.example': { reachable: false, models: [] } };
  }
  const bridge = new FakeBridge({ Load: () => structuredClone(snap), Describe: echo(() => {}), ...answers });
  const store = new SettingsStore(bridge);
  await store.load();
  await settle();
  bridge.calls = [];
  return { bridge, store, snap };
}

describe('load', () => {
  it('takes the snapshot, normalises the draft and derives the choices of its view', async () => {
    const { store, snap } = await loaded();
    expect(store.loaded).toBe(true);
    expect(store.saved).toEqual(snap.saved);
    expect(store.draft.webSearch).toEqual({ provider: '', apiKey: '' });
    expect(store.draft.launch.openAtLogin).toBe(false);
    expect(store.groups.map((g) => g.backend)).toEqual(['local']);
    expect(store.searchOptions.map((o) => o.value)).toEqual(['tavily', 'brave', 'off']);
    expect(store.documentsValue).toBe('local');
    expect(store.tools.map((t) => t.tool)).toEqual(['claude', 'codex']);
    expect(store.activity.map((e) => e.id)).toEqual([2, 1]);
    expect(store.dirty).toBe(false);
  });

  it('fills what the snapshot leaves out with empty values', async () => {
    const { store } = await loaded({}, 'snapshot-first-run.json');
    expect(store.probes).toEqual({});
    expect(store.tools).toEqual([]);
    expect(store.getStarted?.id).toBe('gateway.quenterra.example');
  });

  it('probes once every provider without a cached probe, except a gateway without a key', async () => {
    const snap = fixture('snapshot-local.json');
    snap.saved.backends.push({ id: 'keyed', kind: 'skerry', baseURL: 'https://gateway.quenterra.example/v1', apiKey: 'k' });
    snap.saved.backends.push({ id: 'cached', kind: 'anthropic', baseURL: 'https://api.example/v1' });
    snap.probes = { cached: { reachable: true, models: [] } };
    const bridge = new FakeBridge({ Load: () => structuredClone(snap), Probe: (d: any) => fixture('probe-local.json') });
    const store = new SettingsStore(bridge);
    await store.load();
    await settle();
    expect(bridge.named('Probe').map((c) => c.args[1])).toEqual(['local', 'keyed']);
    expect(store.probes.local.latencyMS).toBe(42);
    expect(store.probing).toEqual({});
  });

  it('keeps a dirty draft and its choices on "settings:open" but refreshes the rest', async () => {
    const { bridge, store, snap } = await loaded();
    store.listen();
    store.draft.port = 20000;
    store.groups = [];
    const next = structuredClone(snap);
    next.status = { kind: 'stopped', line: 'Stopped', port: 0, level: 'idle' };
    next.activity = [];
    next.loadWarning = 'The settings file could not be read.';
    next.saved.backends[0].baseURL = 'http://127.0.0.1:9999/v1';
    next.tools = [];
    next.getStarted = fixture('snapshot-first-run.json').getStarted;
    bridge.answers.Load = () => next;
    bridge.emit('settings:open', '');
    await settle();
    expect(store.draft.port).toBe(20000);
    expect(store.draft.backends![0].baseURL).toBe('http://127.0.0.1:8000/v1');
    expect(store.groups).toEqual([]);
    expect(store.status.kind).toBe('stopped');
    expect(store.activity).toEqual([]);
    expect(store.tools).toEqual([]);
    expect(store.loadWarning).toBe('The settings file could not be read.');
    expect(store.saved.backends![0].baseURL).toBe('http://127.0.0.1:9999/v1');
    expect(store.getStarted?.id).toBe('gateway.quenterra.example');
  });

  it('replaces a clean draft with the freshly loaded settings', async () => {
    const { bridge, store, snap } = await loaded();
    const next = structuredClone(snap);
    next.saved.port = 19000;
    bridge.answers.Load = () => next;
    await store.load();
    expect(store.draft.port).toBe(19000);
    expect(store.dirty).toBe(false);
  });
});

describe('dirty', () => {
  const cases: { name: string; change: (s: SettingsStore) => void; dirty: boolean }[] = [
    { name: 'open at login on and off', change: (s) => ((s.draft.launch.openAtLogin = true), (s.draft.launch.openAtLogin = false)), dirty: false },
    { name: 'the access token', change: (s) => (s.draft.accessToken = 'x'), dirty: false },
    { name: 'a recent folder', change: (s) => s.draft.launch.recentFolders!.push('/tmp'), dirty: false },
    { name: 'the port', change: (s) => (s.draft.port = 18776), dirty: true },
    { name: 'a provider base URL', change: (s) => (s.draft.backends![0].baseURL = 'http://h/v1'), dirty: true },
    { name: 'the terminal', change: (s) => (s.draft.launch.terminal = 'terminal'), dirty: true },
  ];
  it.each(cases)('$name', async ({ change, dirty }) => {
    const { store } = await loaded();
    change(store);
    expect(store.dirty).toBe(dirty);
  });

  it('is false before the first load', () => {
    const store = new SettingsStore(new FakeBridge());
    store.draft.port = 1;
    expect(store.dirty).toBe(false);
  });
});

describe('the call queue', () => {
  it('starts a queued call only after the one before settled, with the draft it left', async () => {
    const first = deferred<View>();
    const { bridge, store } = await loaded({
      SetSearch: () => first.promise,
      SetDocuments: echo((d) => (d.documents.via = 'second')),
    });
    const a = store.setSearch('brave');
    const b = store.setDocuments('paddle');
    await settle();
    expect(bridge.calls.map((c) => c.method)).toEqual(['SetSearch']);
    first.resolve(echo((d) => (d.webSearch.provider = 'brave'))(bridge.calls[0].args[0]));
    await a;
    await b;
    expect(bridge.calls.map((c) => c.method)).toEqual(['SetSearch', 'SetDocuments']);
    expect(bridge.calls[1].args[0].webSearch.provider).toBe('brave');
    expect(store.draft.webSearch.provider).toBe('brave');
    expect(store.draft.documents.via).toBe('second');
  });

  it('goes on after a failed call, which leaves the draft as it was', async () => {
    const { bridge, store } = await loaded({
      AddProvider: () => {
        throw new Error('refused');
      },
      SetDefaultModel: echo((d) => (d.launch.defaultModel = 'qwen')),
    });
    const before = JSON.stringify(store.draft);
    const a = store.addProvider();
    const b = store.setDefaultModel('qwen');
    expect(await a).toBeUndefined();
    expect(JSON.stringify(store.draft)).toBe(before);
    await b;
    expect(bridge.calls.map((c) => c.method)).toEqual(['AddProvider', 'SetDefaultModel']);
    expect(store.draft.launch.defaultModel).toBe('qwen');
    expect(store.message).toBeNull();
  });

  it('lets an edit answer overwrite what was typed while it ran', async () => {
    const pending = deferred<View>();
    const { bridge, store } = await loaded({ Describe: () => pending.promise });
    const r = store.refresh();
    await settle();
    store.draft.port = 30000;
    pending.resolve(echo(() => {})(bridge.calls[0].args[0]));
    await r;
    expect(store.draft.port).toBe(18775);
  });
});

describe('save', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends one Save when pressed twice', async () => {
    const answer = deferred();
    const { bridge, store } = await loaded({ Save: () => answer.promise });
    store.draft.port = 18776;
    const a = store.save();
    const b = store.save();
    answer.resolve(fixture('save-ok.json'));
    await a;
    await b;
    expect(bridge.named('Save')).toHaveLength(1);
    expect(bridge.named('Save')[0].args[0].port).toBe(18776);
    expect(store.saving).toBe(false);
  });

  it('takes the saved settings, says "Saved" for 2.5 s and refreshes the view', async () => {
    const { bridge, store } = await loaded({ Save: () => fixture('save-ok.json') });
    store.loadWarning = 'old warning';
    store.draft.port = 18776;
    await store.save();
    expect(store.saved.port).toBe(18776);
    expect(store.draft.roles.small).toBe('qwen');
    expect(store.dirty).toBe(false);
    expect(store.loadWarning).toBe('');
    expect(store.status.port).toBe(18776);
    expect(store.message).toEqual({ level: 'ok', text: 'Saved' });
    expect(store.saves).toBe(1);
    expect(bridge.calls.map((c) => c.method)).toEqual(['Save', 'Describe']);
    vi.advanceTimersByTime(2499);
    expect(store.message?.text).toBe('Saved');
    vi.advanceTimersByTime(1);
    expect(store.message).toBeNull();
  });

  it('keeps the "Saved" of a second save that came within the 2.5 s', async () => {
    const { store } = await loaded({ Save: () => fixture('save-ok.json') });
    await store.save();
    vi.advanceTimersByTime(2000);
    await store.save();
    vi.advanceTimersByTime(600);
    expect(store.message?.text).toBe('Saved');
    vi.advanceTimersByTime(2000);
    expect(store.message).toBeNull();
  });

  it('keeps a newer message when the "Saved" timer runs out', async () => {
    const { store } = await loaded({
      Save: () => fixture('save-ok.json'),
      Export: () => {
        throw new Error('disk full');
      },
    });
    await store.save();
    await store.exportSettings();
    vi.advanceTimersByTime(3000);
    expect(store.message).toEqual({ level: 'error', text: "Couldn't export: Error: disk full" });
  });

  it('shows a note as a warning that stays', async () => {
    const { store } = await loaded({ Save: () => fixture('save-note.json') });
    await store.save();
    expect(store.message).toEqual({ level: 'warn', text: 'Port 18776 is busy, so the engine runs on 18777.' });
    vi.advanceTimersByTime(10000);
    expect(store.message?.level).toBe('warn');
    expect(store.saves).toBe(1);
  });

  it('puts the problems of a refused save into the footer and keeps the draft', async () => {
    const { bridge, store } = await loaded({ Save: () => fixture('save-refused.json') });
    store.draft.port = 80;
    await store.save();
    expect(store.message).toEqual({
      level: 'error',
      text: 'The port must be between 1024 and 65535. Provider "local" needs a base URL.',
    });
    expect(store.draft.port).toBe(80);
    expect(store.dirty).toBe(true);
    expect(store.saves).toBe(0);
    expect(bridge.calls.map((c) => c.method)).toEqual(['Save']);
  });

  it('shows the sentence of a failed Save call and keeps the draft', async () => {
    const { store } = await loaded({
      Save: () => {
        throw new Error('{"message":"The settings file could not be written."}');
      },
    });
    store.draft.port = 18790;
    await store.save();
    expect(store.message).toEqual({ level: 'error', text: 'The settings file could not be written.' });
    expect(store.draft.port).toBe(18790);
    expect(store.saving).toBe(false);
  });

  it('revert puts the saved settings back and clears the message', async () => {
    const { bridge, store } = await loaded();
    store.draft.port = 1;
    store.message = { level: 'error', text: 'x' };
    await store.revert();
    expect(store.draft.port).toBe(18775);
    expect(store.message).toBeNull();
    expect(bridge.calls.map((c) => c.method)).toEqual(['Describe']);
  });
});

describe('providers and their probes', () => {
  const renames: { name: string; typed: string; result: (d: any) => void; probeUnder: string[] }[] = [
    { name: 'a rename moves the probe', typed: 'box', result: (d) => (d.backends[0].id = 'box'), probeUnder: ['box'] },
    { name: 'the trimmed name counts', typed: '  box ', result: (d) => (d.backends[0].id = 'box'), probeUnder: ['box'] },
    { name: 'a refused rename moves nothing', typed: 'gateway.quenterra.example', result: () => {}, probeUnder: ['local'] },
  ];
  it.each(renames)('$name', async ({ typed, result, probeUnder }) => {
    const { store } = await loaded({ RenameProvider: echo(result) });
    const mine = store.probes.local;
    const other = store.probes['gateway.quenterra.example'];
    await store.renameProvider('local', typed);
    expect(Object.keys(store.probes).filter((k) => JSON.stringify(store.probes[k]) === JSON.stringify(mine))).toEqual(
      probeUnder,
    );
    expect(store.probes['gateway.quenterra.example']).toEqual(other);
  });

  it('removing a provider drops its probe', async () => {
    const { bridge, store } = await loaded({ RemoveProvider: echo((d) => d.backends.shift()) });
    await store.removeProvider('local');
    expect(store.probes.local).toBeUndefined();
    expect(bridge.calls[0].args[1]).toBe('local');
    expect(store.draft.backends!.map((b) => b.id)).toEqual(['gateway.quenterra.example']);
  });

  it('runs one probe per provider at a time and ends "Testing…" after a failure', async () => {
    const pending = deferred();
    const { bridge, store } = await loaded({ Probe: () => pending.promise });
    const a = store.probe('local');
    const b = store.probe('local');
    expect(store.probing.local).toBe(true);
    await b;
    pending.reject(new Error('unreachable'));
    await a;
    expect(bridge.named('Probe')).toHaveLength(1);
    expect(store.probing).toEqual({});
    expect(store.probes.local.reachable).toBe(true);
  });
});

describe('key onboarding', () => {
  it('a first-run key accepted and saved leads to the set-up screen', async () => {
    const { bridge, store } = await loaded(
      { ApplyKeys: () => fixture('keys-saved.json'), Load: () => ({ ...fixture('snapshot-first-run.json'), probes: { x: { reachable: true, models: [] } } }) },
      'snapshot-first-run.json',
    );
    const errors = await store.applyKeys({ 'gateway.quenterra.example': 'sk-1' }, true);
    expect(errors).toEqual({});
    expect(bridge.calls[0].args.slice(1)).toEqual([{ 'gateway.quenterra.example': 'sk-1' }, true]);
    expect(store.setUp).toBe(true);
    expect(store.getStarted).toBeNull();
    expect(store.saved.port).toBe(18776);
    expect(store.status.port).toBe(18776);
    expect(store.groups.map((g) => g.backend)).toEqual(['local']);
    expect(store.message).toEqual({ level: 'ok', text: 'Saved' });
    expect(Object.keys(store.probes)).toEqual(['x']);
    expect(bridge.calls.map((c) => c.method)).toEqual(['ApplyKeys', 'Load']);
  });

  const refusals: { name: string; file: string; errors: Record<string, string>; message: unknown }[] = [
    { name: 'a refused key', file: 'keys-refused.json', errors: { 'gateway.quenterra.example': 'The key was not accepted.' }, message: null },
    {
      name: 'a refused save',
      file: 'keys-save-refused.json',
      errors: {},
      message: { level: 'error', text: 'The port must be between 1024 and 65535. Provider "local" needs a base URL.' },
    },
  ];
  it.each(refusals)('$name keeps the welcome screen', async ({ file, errors, message }) => {
    const { store } = await loaded({ ApplyKeys: () => fixture(file) }, 'snapshot-first-run.json');
    expect(await store.applyKeys({ 'gateway.quenterra.example': 'bad' }, true)).toEqual(errors);
    expect(store.getStarted).not.toBeNull();
    expect(store.setUp).toBe(false);
    expect(store.message).toEqual(message);
    expect(store.draft.backends!.map((b) => b.id)).toEqual(['local', 'gateway.quenterra.example']);
  });

  it('passes a failure of the call itself on to the screen', async () => {
    const { store } = await loaded(
      {
        ApplyKeys: () => {
          throw new Error('context canceled');
        },
      },
      'snapshot-first-run.json',
    );
    await expect(store.applyKeys({ a: 'b' }, true)).rejects.toThrow('context canceled');
    expect(store.getStarted).not.toBeNull();
  });
});

describe('import and export', () => {
  const imports: { name: string; file: string; needs: number; message: unknown }[] = [
    { name: 'providers that need keys', file: 'import-needs.json', needs: 1, message: null },
    { name: 'nothing that needs a key', file: 'import-clean.json', needs: 0, message: { level: 'warn', text: 'Imported. Review and Save.' } },
  ];
  it.each(imports)('confirming an import with $name', async ({ file, needs, message }) => {
    const { bridge, store } = await loaded({ ImportInto: () => fixture(file) });
    store.message = { level: 'ok', text: 'Exported to /x' };
    store.importPreview = { providers: ['team (Skerrygate)'], models: [], roles: [], data: '{"share":1}' };
    await store.confirmImport();
    expect(bridge.calls[0].args[1]).toBe('{"share":1}');
    expect(store.importPreview).toBeNull();
    expect(store.needs).toHaveLength(needs);
    expect(store.message).toEqual(message);
    expect(store.draft.backends!.map((b) => b.id)).toEqual(['local', 'team']);
    expect(store.dirty).toBe(true);
    expect(bridge.named('Save')).toHaveLength(0);
  });

  it('a failed import shows its sentence and leaves the draft', async () => {
    const { store } = await loaded({
      ImportInto: () => {
        throw new Error('not a mirefold settings file');
      },
    });
    store.importPreview = { providers: [], models: [], roles: [], data: 'x' };
    const before = JSON.stringify(store.draft);
    await store.confirmImport();
    expect(store.message).toEqual({ level: 'error', text: 'not a mirefold settings file' });
    expect(JSON.stringify(store.draft)).toBe(before);
  });

  it('confirming without a preview sends nothing', async () => {
    const { bridge, store } = await loaded();
    await store.confirmImport();
    expect(bridge.calls).toEqual([]);
  });

  const chooses: { name: string; answer: () => unknown; preview: unknown; message: unknown }[] = [
    { name: 'a chosen file', answer: () => ({ providers: [], models: [], roles: [], data: 'd' }), preview: { providers: [], models: [], roles: [], data: 'd' }, message: null },
    { name: 'a cancelled dialog', answer: () => null, preview: null, message: null },
    {
      name: 'a file that is no share file',
      answer: () => {
        throw new Error('{"message":"not a mirefold settings file"}');
      },
      preview: null,
      message: { level: 'error', text: 'not a mirefold settings file' },
    },
  ];
  it.each(chooses)('choosing an import: $name', async ({ answer, preview, message }) => {
    const { store } = await loaded({ Import: answer });
    await store.chooseImport();
    expect(store.importPreview).toEqual(preview);
    expect(store.message).toEqual(message);
  });

  const exportsTable: { name: string; answer: () => unknown; message: unknown }[] = [
    { name: 'a path', answer: () => '/Users/ann/mirefold settings.mirefold', message: { level: 'ok', text: 'Exported to /Users/ann/mirefold settings.mirefold' } },
    { name: 'a cancel', answer: () => '', message: null },
    {
      name: 'a failure, in its plain form',
      answer: () => {
        throw new Error('{"message":"permission denied"}');
      },
      message: { level: 'error', text: 'Couldn\'t export: Error: {"message":"permission denied"}' },
    },
  ];
  it.each(exportsTable)('export: $name', async ({ answer, message }) => {
    const { store } = await loaded({ Export: answer });
    await store.exportSettings();
    expect(store.message).toEqual(message);
  });
});

describe('events', () => {
  it('keeps the newest 200 activity entries, newest first', async () => {
    const { bridge, store } = await loaded();
    store.listen();
    store.activity = Array.from({ length: 200 }, (_, i) => ({ id: 200 - i, time: '', kind: 'notice', text: '', level: 'normal' }));
    bridge.emit('activity', { id: 201, time: '', kind: 'notice', text: 'new', level: 'normal' });
    expect(store.activity).toHaveLength(200);
    expect(store.activity[0].id).toBe(201);
    expect(store.activity[199].id).toBe(2);
  });

  it('takes a status and asks for the tools after "tools"', async () => {
    const { bridge, store } = await loaded({ Tools: () => null });
    const stop = store.listen();
    bridge.emit('status', { kind: 'failed', line: 'Port busy', port: 0, level: 'error' });
    bridge.emit('tools', '');
    await settle();
    expect(store.status.line).toBe('Port busy');
    expect(store.tools).toEqual([]);
    stop();
    bridge.emit('status', { kind: 'running', line: 'later', port: 1, level: 'ok' });
    expect(store.status.line).toBe('Port busy');
  });
});

describe('unqueued calls', () => {
  it('tests web search with the draft provider and key, empty when missing', async () => {
    const { bridge, store } = await loaded({ TestSearch: () => ({ ok: true, detail: 'The key works.' }) });
    expect(await store.testSearch()).toEqual({ ok: true, detail: 'The key works.' });
    store.draft.webSearch = { provider: 'brave', apiKey: 'k' };
    await store.testSearch();
    expect(bridge.named('TestSearch').map((c) => c.args)).toEqual([
      ['', ''],
      ['brave', 'k'],
    ]);
  });
});
