// Pure rules of the settings draft: its empty form, the fill-in of missing members, the
// comparison behind "Unsaved changes", and how a failed call reads as text.
import type { Config } from './types';

export function emptySettings(): Config {
  return {
    port: 0,
    accessToken: '',
    backends: [],
    models: [],
    roles: { main: '' },
    documents: {},
    webSearch: {},
    launch: {},
  };
}

export function clone<T>(value: T): T {
  return value === undefined ? value : JSON.parse(JSON.stringify(value));
}

// Fills in what the screens bind to, so that an input never writes into a missing object.
// Changes and returns the object it was given.
export function normalizeDraft(cfg: any): Config {
  const c = cfg ?? {};
  if (!Array.isArray(c.backends)) c.backends = [];
  if (!Array.isArray(c.models)) c.models = [];
  if (c.roles == null || typeof c.roles !== 'object') c.roles = { main: '' };
  for (const key of ['documents', 'webSearch', 'launch']) {
    if (c[key] == null || typeof c[key] !== 'object') c[key] = {};
  }
  if (!c.documents.local) c.documents.local = 'ocr';
  c.documents.paddleOCR ??= '';
  c.webSearch.provider ??= '';
  c.webSearch.apiKey ??= '';
  c.launch.terminal ??= '';
  c.launch.permissionMode ??= '';
  c.launch.openAtLogin ??= false;
  return c as Config;
}

function rebuild(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(rebuild);
  if (value !== null && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value).sort()) {
      const v = rebuild((value as Record<string, unknown>)[key]);
      if (v === '' || v === null || v === undefined || v === false) continue;
      if (Array.isArray(v) && v.length === 0) continue;
      out[key] = v;
    }
    return out;
  }
  return value;
}

// The text two settings are compared by. Empty members, key order, the access token and the
// recent folders make no difference.
export function canonicalSettings(cfg: Config | null | undefined): string {
  const c: any = { ...(cfg ?? {}) };
  delete c.accessToken;
  const launch = { ...(c.launch ?? {}) };
  delete launch.recentFolders;
  c.launch = launch;
  return JSON.stringify(rebuild(c));
}

// The sentence of a failed call: the failure's message, or the `message` member when that
// message is itself a JSON object carrying one.
export function errorText(err: unknown): string {
  const text = err instanceof Error ? err.message : typeof err === 'string' ? err : String(err);
  try {
    const parsed = JSON.parse(text);
    if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) && typeof parsed.message === 'string') {
      return parsed.message;
    }
  } catch {
    // not JSON: the text itself
  }
  return text;
}

// The plain text form of a failure: its error name, a colon, a blank and its message.
export function plainText(err: unknown): string {
  return String(err);
}
