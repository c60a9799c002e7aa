import { describe, expect, it } from 'vitest';
import { canonicalSettings, emptySettings, errorText, normalizeDraft, plainText } from '../../src/lib/settings';
import { fixture } from './fake-bridge';

const base = () => normalizeDraft(fixture('view-local.json').draft);

describe('canonicalSettings: what makes a draft dirty', () => {
  const cases: { name: string; change: (c: any) => void; dirty: boolean }[] = [
    { name: 'nothing changed', change: () => {}, dirty: false },
    { name: 'open at login on and off again', change: (c) => ((c.launch.openAtLogin = true), (c.launch.openAtLogin = false)), dirty: false },
    { name: 'an absent default filled in', change: (c) => ((c.launch.terminal = ''), (c.webSearch.apiKey = '')), dirty: false },
    { name: 'an optional field cleared back to empty', change: (c) => (c.backends[0].apiKey = ''), dirty: false },
    { name: 'an empty object where none was', change: (c) => (c.backends[0].recommended = { main: '' }), dirty: true },
    { name: 'another access token', change: (c) => (c.accessToken = 'other'), dirty: false },
    { name: 'other recent folders', change: (c) => (c.launch.recentFolders = ['/tmp', '/srv']), dirty: false },
    { name: 'keys in another order', change: (c) => (c.roles = { main: c.roles.main, ...c.roles }), dirty: false },
    { name: 'the port', change: (c) => (c.port = 18776), dirty: true },
    { name: 'the port cleared to 0', change: (c) => (c.port = 0), dirty: true },
    { name: 'a provider field', change: (c) => (c.backends[0].baseURL = 'http://127.0.0.1:9000/v1'), dirty: true },
    { name: 'a provider key', change: (c) => (c.backends[0].apiKey = 'sk-1'), dirty: true },
    { name: 'a choice', change: (c) => (c.launch.terminal = 'iterm'), dirty: true },
    { name: 'open at login switched on', change: (c) => (c.launch.openAtLogin = true), dirty: true },
    { name: 'the order of providers', change: (c) => c.backends.reverse(), dirty: true },
    { name: 'a remembered launch choice', change: (c) => (c.launch.last = { claude: { folder: '/tmp' } }), dirty: true },
  ];
  it.each(cases)('$name', ({ change, dirty }) => {
    const saved = base();
    const draft = base();
    change(draft);
    expect(canonicalSettings(draft) !== canonicalSettings(saved)).toBe(dirty);
  });

  it('counts a missing launch object as an empty one', () => {
    const a: any = emptySettings();
    delete a.launch;
    expect(canonicalSettings(a)).toBe(canonicalSettings(emptySettings()));
  });

  it('keeps empty objects and zeros, drops empty texts, nulls, false and empty lists', () => {
    const c: any = { port: 0, roles: {}, a: '', b: null, d: false, e: [], f: [[], '', 0] };
    expect(canonicalSettings(c)).toBe('{"f":[[],"",0],"launch":{},"port":0,"roles":{}}');
  });
});

describe('normalizeDraft', () => {
  const cases: { name: string; input: any; expected: any }[] = [
    {
      name: 'an empty object',
      input: {},
      expected: {
        backends: [],
        models: [],
        roles: { main: '' },
        documents: { local: 'ocr', paddleOCR: '' },
        webSearch: { provider: '', apiKey: '' },
        launch: { terminal: '', permissionMode: '', openAtLogin: false },
      },
    },
    {
      name: 'null lists and an empty local extraction',
      input: { port: 1, backends: null, models: null, roles: { main: 'm', small: 's' }, documents: { local: '' } },
      expected: {
        port: 1,
        backends: [],
        models: [],
        roles: { main: 'm', small: 's' },
        documents: { local: 'ocr', paddleOCR: '' },
        webSearch: { provider: '', apiKey: '' },
        launch: { terminal: '', permissionMode: '', openAtLogin: false },
      },
    },
    {
      name: 'set values stay',
      input: {
        documents: { local: 'text', paddleOCR: 'http://h:8002/layout-parsing', via: 'gw' },
        webSearch: { provider: 'brave', apiKey: 'k', off: true },
        launch: { terminal: 'iterm', permissionMode: 'plan', openAtLogin: true, recentFolders: ['/a'] },
      },
      expected: {
        backends: [],
        models: [],
        roles: { main: '' },
        documents: { local: 'text', paddleOCR: 'http://h:8002/layout-parsing', via: 'gw' },
        webSearch: { provider: 'brave', apiKey: 'k', off: true },
        launch: { terminal: 'iterm', permissionMode: 'plan', openAtLogin: true, recentFolders: ['/a'] },
      },
    },
  ];
  it.each(cases)('$name', ({ input, expected }) => {
    expect(normalizeDraft(input)).toEqual(expected);
  });

  it('leaves the normalised draft of a saved fixture clean against it', () => {
    const saved = fixture('save-ok.json').saved;
    expect(canonicalSettings(normalizeDraft(structuredClone(saved)))).toBe(canonicalSettings(saved));
  });
});

describe('errorText and the plain text form', () => {
  const cases: { name: string; err: unknown; text: string; plain: string }[] = [
    { name: 'a sentence', err: new Error('The key was refused.'), text: 'The key was refused.', plain: 'Error: The key was refused.' },
    {
      name: 'a JSON object with a message',
      err: new Error('{"message":"not a mirefold settings file","code":3}'),
      text: 'not a mirefold settings file',
      plain: 'Error: {"message":"not a mirefold settings file","code":3}',
    },
    { name: 'a JSON object whose message is no text', err: new Error('{"message":5}'), text: '{"message":5}', plain: 'Error: {"message":5}' },
    { name: 'a JSON list', err: new Error('["message"]'), text: '["message"]', plain: 'Error: ["message"]' },
    { name: 'JSON null', err: new Error('null'), text: 'null', plain: 'Error: null' },
    { name: 'a bare text', err: 'dialog failed', text: 'dialog failed', plain: 'dialog failed' },
    { name: 'a bare JSON text', err: '{"message":"inner"}', text: 'inner', plain: '{"message":"inner"}' },
  ];
  it.each(cases)('$name', ({ err, text, plain }) => {
    expect(errorText(err)).toBe(text);
    expect(plainText(err)).toBe(plain);
  });
});
