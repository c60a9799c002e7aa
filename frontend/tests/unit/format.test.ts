import { describe, expect, it } from 'vitest';
import {
  choiceText,
  gatewayExtras,
  hostOf,
  joinLink,
  megabytes,
  percent,
  plural,
  probeNote,
  shortenHome,
  timeOfDay,
  toolButton,
  toolHint,
  updateHint,
} from '../../src/lib/format';
import type { Probe, ToolView, UpdateState } from '../../src/lib/types';

describe('sizes and percentages', () => {
  it.each([
    [5_300_000, '5.3'],
    [25_000_000, '25'],
    [9_999_999, '10.0'],
    [10_000_000, '10'],
    [0, '0.0'],
    [123_456_789, '123'],
  ])('%d bytes are %s MB', (bytes, text) => {
    expect(megabytes(bytes)).toBe(text);
  });

  it.each([
    [5_300_000, 25_000_000, 21],
    [1, 3, 33],
    [2, 3, 67],
    [30, 20, 100],
    [10, 0, 0],
    [0, 100, 0],
  ])('%d of %d is %d %%', (received, total, pct) => {
    expect(percent(received, total)).toBe(pct);
  });
});

describe('words', () => {
  it.each([
    ['/Users/ann/src/app', '~/src/app'],
    ['/Users/ann', '~'],
    ['/home/ann/work', '~/work'],
    ['/Users', '/Users'],
    ['/srv/Users/ann/x', '/srv/Users/ann/x'],
    ['/tmp/x', '/tmp/x'],
  ])('%s shows as %s', (path, shown) => {
    expect(shortenHome(path)).toBe(shown);
  });

  it.each([
    [0, '0 models'],
    [1, '1 model'],
    [2, '2 models'],
  ])('%d', (n, text) => expect(plural(n, 'model')).toBe(text));

  it.each([
    ['http://127.0.0.1:8000/v1', '127.0.0.1:8000'],
    ['https://gateway.quenterra.example/v1', 'gateway.quenterra.example'],
    ['not a url', 'not a url'],
    ['', ''],
  ])('host of %s', (url, host) => expect(hostOf(url)).toBe(host));

  it.each([
    { kind: 'skerry', key: '', url: 'https://gw.example:8443/v1', link: 'https://gw.example:8443/join' },
    { kind: 'skerry', key: '  ', url: ' https://gw.example/v1 ', link: 'https://gw.example/join' },
    { kind: 'skerry', key: 'sk', url: 'https://gw.example/v1', link: '' },
    { kind: 'openai', key: '', url: 'https://gw.example/v1', link: '' },
    { kind: 'skerry', key: '', url: 'no url', link: '' },
  ])('the join link of a $kind provider at $url with key "$key"', ({ kind, key, url, link }) => {
    expect(joinLink(kind, key, url)).toBe(link);
  });

  it.each([
    [{ title: 'qwen', facts: '' }, 'qwen'],
    [{ title: 'qwen', facts: '32K context' }, 'qwen  ·  32K context'],
  ])('model choice %o', (item, text) => expect(choiceText(item as any)).toBe(text));
});

describe('probe lines', () => {
  const cases: { name: string; probe?: Probe; probing?: boolean; level: string; text: string; extras?: string }[] = [
    { name: 'running', probing: true, probe: { reachable: true, models: [] }, level: '', text: 'Testing…' },
    { name: 'never tested', level: '', text: 'Not tested' },
    { name: 'unreachable with a reason', probe: { reachable: false, error: 'connection refused', models: [] }, level: 'error', text: 'connection refused' },
    { name: 'unreachable without one', probe: { reachable: false, models: null }, level: 'error', text: 'Unreachable' },
    { name: 'one model', probe: { reachable: true, models: [{ upstream: 'a' }] }, level: 'ok', text: 'Reachable · 1 model' },
    {
      name: 'facts and latency',
      probe: { reachable: true, models: [{ upstream: 'a', logprobs: true }, { upstream: 'b', vision: true }, { upstream: 'c', logprobs: false }], latencyMS: 42 },
      level: 'ok',
      text: 'Reachable · 3 models · logprobs · vision · 42 ms',
    },
    {
      name: 'a gateway',
      probe: { reachable: true, models: [], gateway: { webSearch: true, documents: true } },
      level: 'ok',
      text: 'Reachable · 0 models · also web search · documents',
      extras: 'web search · documents',
    },
    {
      name: 'a gateway without extras',
      probe: { reachable: true, models: [], gateway: { webSearch: false, documents: false } },
      level: 'ok',
      text: 'Reachable · 0 models',
      extras: '',
    },
  ];
  it.each(cases)('$name', ({ probe, probing, level, text, extras }) => {
    expect(probeNote(probe, !!probing)).toEqual({ level, text });
    if (extras !== undefined) expect(gatewayExtras(probe)).toBe(extras);
  });
});

describe('tool rows', () => {
  const tool = (t: Partial<ToolView>): ToolView => ({
    tool: 'claude', name: 'Claude Code', checked: true, installed: true, version: '', latest: '', action: '',
    installURL: '', problem: '', busy: false, ...t,
  });
  it.each([
    { name: 'a problem wins', t: tool({ problem: 'npm is missing.', checked: false }), hint: 'npm is missing.', button: '' },
    { name: 'not checked yet', t: tool({ checked: false }), hint: 'Checking…', button: '' },
    { name: 'not installed', t: tool({ installed: false, action: 'install' }), hint: 'Not installed', button: 'Install' },
    { name: 'installed without a version', t: tool({}), hint: 'Installed', button: '' },
    { name: 'an update', t: tool({ version: '2.1.3', latest: '2.1.4', action: 'update' }), hint: 'Version 2.1.3 · 2.1.4 available', button: 'Update' },
    { name: 'an update of unknown version', t: tool({ version: '2.1.3', action: 'update' }), hint: 'Version 2.1.3', button: 'Update' },
    { name: 'latest known, no update', t: tool({ version: '2.1.4', latest: '2.1.4' }), hint: 'Version 2.1.4', button: '' },
  ])('$name', ({ t, hint, button }) => {
    expect(toolHint(t)).toBe(hint);
    expect(toolButton(t)).toBe(button);
  });
});

describe('the update row hint', () => {
  const job = { version: '', phase: '', running: false, cancellable: false, received: 0, total: 0, message: '', detail: '' };
  const state = (s: Partial<UpdateState>): UpdateState => ({
    current: '0.2.1', disabled: '', checking: false, checkedAt: '', error: '', latest: '', notes: '', available: false,
    restartNeeded: false, job, ...s,
  });
  it.each([
    { name: 'disabled', s: state({ disabled: 'This is a development build.', checking: true }), asked: true, hint: 'This is a development build.' },
    { name: 'restart pending', s: state({ restartNeeded: true, available: true }), asked: false, hint: 'Quit and reopen mirefold to finish updating' },
    { name: 'a job', s: state({ job: { ...job, running: true, version: '0.3.0' }, checking: true }), asked: false, hint: 'Updating to 0.3.0…' },
    { name: 'checking', s: state({ checking: true, available: true }), asked: false, hint: 'Checking for updates…' },
    { name: 'available', s: state({ available: true, latest: '0.3.0', error: 'x' }), asked: true, hint: 'Version 0.3.0 is available' },
    { name: 'an error the user asked for', s: state({ error: "Couldn't reach the update server.", checkedAt: '2026-12-27T09:00:00Z' }), asked: true, hint: "Couldn't reach the update server." },
    { name: 'an error nobody asked for', s: state({ error: "Couldn't reach the update server.", checkedAt: '2026-12-27T09:00:00Z' }), asked: false, hint: 'Up to date' },
    { name: 'never checked', s: state({}), asked: false, hint: '' },
  ])('$name', ({ s, asked, hint }) => expect(updateHint(s, asked)).toBe(hint));
});

describe('activity times', () => {
  it('writes the local time of day with two digits each', () => {
    const d = new Date(2026, 11, 27, 3, 4, 5, 678);
    expect(timeOfDay(d.toISOString())).toBe('03:04:05');
    expect(timeOfDay('2026-12-27T09:00:00.123456789+01:00')).toBe(timeOfDay('2026-12-27T08:00:00Z'));
    expect(timeOfDay('not a time')).toBe('');
  });
});
