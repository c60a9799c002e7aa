// The store and the settings rules fed with the records the application itself writes
// (tests/golden), and the hand-written fixtures the other tables use held against them, so that
// a record the program changes cannot leave the page's tests reading an old shape.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { canonicalSettings, normalizeDraft } from '../../src/lib/settings';
import { SettingsStore } from '../../src/lib/store.svelte';
import { FakeBridge, fixture, golden, settle } from './fake-bridge';

// Every settings document inside a golden record.
const documents: { name: string; doc: () => any }[] = [
  { name: 'view.json draft', doc: () => golden('view.json').draft },
  { name: 'view-empty.json draft', doc: () => golden('view-empty.json').draft },
  { name: 'probe-view.json draft', doc: () => golden('probe-view.json').view.draft },
  { name: 'keys-result.json draft', doc: () => golden('keys-result.json').view.draft },
  { name: 'import-result.json draft', doc: () => golden('import-result.json').view.draft },
  { name: 'save-result-saved.json saved', doc: () => golden('save-result-saved.json').saved },
  { name: 'save-result-refused.json saved', doc: () => golden('save-result-refused.json').saved },
];

describe('the settings documents the application sends', () => {
  it.each(documents)('$name: normalising keeps every value and is not an edit', ({ doc }) => {
    const sent = doc();
    const once = normalizeDraft(sent);
    expect(normalizeDraft(once)).toEqual(once);
    expect(canonicalSettings(once)).toBe(canonicalSettings(sent));
    for (const [key, value] of Object.entries(sent)) {
      if (typeof value !== 'object' || Array.isArray(value)) expect((once as any)[key]).toEqual(value);
    }
    expect(once.backends!.map((b) => b.id)).toEqual((sent.backends ?? []).map((b: any) => b.id));
  });
});

// A store loaded with the golden View as both the saved settings and the draft.
async function loaded(answers: Record<string, (...a: any[]) => unknown> = {}) {
  const view = golden('view.json');
  const snap = {
    ...fixture('snapshot-local.json'),
    saved: view.draft,
    view,
    probes: { 'gw.example': { reachable: true, models: [] }, local: { reachable: true, models: [] } },
  };
  const bridge = new FakeBridge({ Load: () => structuredClone(snap), Describe: (d: any) => ({ ...golden('view.json'), draft: d }), ...answers });
  const store = new SettingsStore(bridge);
  await store.load();
  await settle();
  bridge.calls = [];
  return { bridge, store };
}

describe('the store with the application\'s records', () => {
  it('loads a View clean, with its choices and its warning', async () => {
    const { store } = await loaded();
    expect(store.dirty).toBe(false);
    expect(store.groups.map((g) => g.items.map((i) => i.title))).toEqual([['big', 'small']]);
    expect(store.searchValue).toBe('via:gw.example');
    expect(store.documentsValue).toBe('auto');
  });

  const saves: { name: string; file: string; message: unknown; saves: number; dirty: boolean }[] = [
    { name: 'a save taken', file: 'save-result-saved.json', message: { level: 'ok', text: 'Saved' }, saves: 1, dirty: false },
    {
      name: 'a save refused',
      file: 'save-result-refused.json',
      message: { level: 'error', text: 'The port must be between 1024 and 65535.' },
      saves: 0,
      dirty: true,
    },
  ];
  it.each(saves)('$name', async ({ file, message, saves: count, dirty }) => {
    const answer = golden(file);
    const { store } = await loaded({ Save: (d: any) => (answer.ok ? { ...answer, saved: d } : answer) });
    store.draft.port = 80;
    await store.save();
    expect(store.message).toEqual(message);
    expect(store.saves).toBe(count);
    expect(store.dirty).toBe(dirty);
    expect(store.draft.port).toBe(80);
  });

  it('caches the probe of a ProbeView and takes its View', async () => {
    const { store } = await loaded({ Probe: () => golden('probe-view.json') });
    await store.probe('local');
    expect(store.probes.local).toEqual(golden('probe-view.json').probe);
    expect(store.groups.map((g) => g.backend)).toEqual(['gw.example', 'local']);
  });

  it('gives the key errors of a KeysResult by provider', async () => {
    const { store } = await loaded({ ApplyKeys: () => golden('keys-result.json') });
    expect(await store.applyKeys({ 'gw.example': 'sk-bad' }, true)).toEqual(golden('keys-result.json').errors);
    expect(store.saves).toBe(0);
  });

  it('takes the key needs of an ImportResult', async () => {
    const { store } = await loaded({ ImportInto: () => golden('import-result.json') });
    store.importPreview = golden('import-preview.json');
    await store.confirmImport();
    expect(store.importPreview).toBeNull();
    expect(store.needs).toEqual(golden('import-result.json').needs);
    expect(store.draft.backends!.map((b) => b.id)).toEqual(['gw.example', 'local', 'lab']);
    expect(store.dirty).toBe(true);
  });
});

// The members a record of the application has and the hand-written one lacks. Settings
// documents leave empty members out, so they are compared by the members of the View only.
function missing(real: any, hand: any, path = ''): string[] {
  if (real === null || hand === null || typeof real !== 'object' || typeof hand !== 'object') return [];
  if (Array.isArray(real)) return real.length > 0 && Array.isArray(hand) && hand.length > 0 ? missing(real[0], hand[0], `${path}[0]`) : [];
  const out: string[] = [];
  for (const key of Object.keys(real)) {
    if (!(key in hand)) out.push(`${path}.${key}`);
    else if (!['draft', 'saved', 'probe', 'errors'].includes(key)) out.push(...missing(real[key], hand[key], `${path}.${key}`));
  }
  return out;
}

const kinds: Record<string, string> = {
  'view-local.json': 'view.json',
  'probe-local.json': 'probe-view.json',
  'save-ok.json': 'save-result-saved.json',
  'save-note.json': 'save-result-saved.json',
  'save-refused.json': 'save-result-refused.json',
  'keys-saved.json': 'keys-result.json',
  'keys-refused.json': 'keys-result.json',
  'keys-save-refused.json': 'keys-result.json',
  'import-clean.json': 'import-result.json',
  'import-needs.json': 'import-result.json',
};

describe('the hand-written fixtures', () => {
  it.each(Object.entries(kinds))('%s has every member of %s', (hand, real) => {
    expect(missing(golden(real), fixture(hand))).toEqual([]);
  });

  it('each is held against a record of the application, but the snapshots the GUI sends', () => {
    const files = readdirSync(join(import.meta.dirname, '..', 'fixtures')).filter((f) => f.endsWith('.json'));
    expect(files.filter((f) => !(f in kinds)).sort()).toEqual(['snapshot-first-run.json', 'snapshot-local.json']);
  });
});
