// How the screens write sizes, counts, folders, times and the facts of probes, tools and
// updates. Pure functions, so the tables in tests/ can hold them to every word.
import type { ChoiceItem, Config, Entry, Probe, ToolView, UpdateState } from './types';
import { ActInstall, ActUpdate } from './constants';

// Megabytes of 1,000,000 bytes: one decimal below 10 MB, none from there on.
export function megabytes(bytes: number): string {
  const mb = bytes / 1_000_000;
  return bytes < 10_000_000 ? mb.toFixed(1) : mb.toFixed(0);
}

// Received over total as a whole percentage, at most 100; 0 while the total is unknown.
export function percent(received: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((received / total) * 100));
}

// A folder under a home folder ("/Users/NAME" on macOS, "/home/NAME" here) starts with "~".
export function shortenHome(path: string): string {
  const m = /^\/(?:Users|home)\/[^/]+(\/.*)?$/.exec(path);
  if (!m) return path;
  return '~' + (m[1] ?? '');
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// The host (with port) of a base URL; the text itself when it is no URL.
export function hostOf(baseURL: string): string {
  try {
    const u = new URL(baseURL);
    if (u.host) return u.host;
  } catch {
    // not a URL
  }
  return baseURL;
}

// The sign-up page of a gateway provider still without a key: its origin and "/join".
export function joinLink(kind: string, apiKey: string | undefined, baseURL: string): string {
  if (kind !== 'skerry' || (apiKey ?? '').trim() !== '') return '';
  try {
    const u = new URL(baseURL.trim());
    if (!u.host || u.origin === 'null') return '';
    return u.origin + '/join';
  } catch {
    return '';
  }
}

export function gatewayExtras(probe: Probe | undefined): string {
  const g = probe?.gateway;
  if (!g) return '';
  const parts: string[] = [];
  if (g.webSearch) parts.push('web search');
  if (g.documents) parts.push('documents');
  return parts.join(' · ');
}

export type DotLevel = 'ok' | 'warn' | 'warning' | 'error' | 'idle' | 'normal';

export function probeDot(probe: Probe | undefined): DotLevel {
  if (!probe) return 'idle';
  return probe.reachable ? 'ok' : 'error';
}

// The "Connection" line of a provider row.
export function probeNote(probe: Probe | undefined, probing: boolean): { level: DotLevel | ''; text: string } {
  if (probing) return { level: '', text: 'Testing…' };
  if (!probe) return { level: '', text: 'Not tested' };
  if (!probe.reachable) return { level: 'error', text: probe.error || 'Unreachable' };
  const models = probe.models ?? [];
  const parts = [plural(models.length, 'model')];
  if (models.some((m) => m.logprobs === true)) parts.push('logprobs');
  if (models.some((m) => m.vision === true)) parts.push('vision');
  if ((probe.latencyMS ?? 0) > 0) parts.push(`${probe.latencyMS} ms`);
  let text = 'Reachable · ' + parts.join(' · ');
  const extras = gatewayExtras(probe);
  if (extras) text += ' · also ' + extras;
  return { level: 'ok', text };
}

export function modelsOf(cfg: Config, backendID: string): number {
  return (cfg.models ?? []).filter((m) => m.backend === backendID).length;
}

// The text of one model choice.
export function choiceText(item: ChoiceItem): string {
  return item.facts ? `${item.title}  ·  ${item.facts}` : item.title;
}

// The hint of a tool's row in the Launch section.
export function toolHint(t: ToolView): string {
  if (t.problem) return t.problem;
  if (!t.checked) return 'Checking…';
  if (!t.installed) return 'Not installed';
  let hint = t.version ? 'Version ' + t.version : 'Installed';
  if (t.action === ActUpdate && t.latest) hint += ` · ${t.latest} available`;
  return hint;
}

export function toolButton(t: ToolView): string {
  if (t.action === ActInstall) return 'Install';
  if (t.action === ActUpdate) return 'Update';
  return '';
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

// An entry's time of day in local time, "HH:MM:SS".
export function timeOfDay(time: string): string {
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return '';
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function entryDot(e: Entry): boolean {
  return e.level !== 'normal';
}

// The hint of the update row; `asked` is whether the user pressed "Check for updates" here.
export function updateHint(s: UpdateState, asked: boolean): string {
  if (s.disabled) return s.disabled;
  if (s.restartNeeded) return 'Quit and reopen mirefold to finish updating';
  if (s.job?.running) return `Updating to ${s.job.version}…`;
  if (s.checking) return 'Checking for updates…';
  if (s.available) return `Version ${s.latest} is available`;
  if (s.error && asked) return s.error;
  if (s.checkedAt) return 'Up to date';
  return '';
}
