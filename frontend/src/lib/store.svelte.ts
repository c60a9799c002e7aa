// The settings screen's store: the loaded snapshot, the user's draft and everything derived
// from it, and the operations the views call. Every bound call that sends the draft goes
// through one queue, so edits never overtake each other.
import type { Bridge } from './bridge';
import { kActivityKept, kSavedMessageMS } from './constants';
import { canonicalSettings, clone, emptySettings, errorText, normalizeDraft, plainText } from './settings';
import type {
  ChoiceGroup,
  Config,
  Entry,
  ImportPreview,
  ImportResult,
  KeyNeed,
  KeysResult,
  Message,
  Option,
  Platform,
  Probe,
  ProbeView,
  SaveResult,
  Snapshot,
  Status,
  ToolView,
  View,
  CheckResult,
  JobView,
} from './types';

export function initialStatus(): Status {
  return { kind: 'notConfigured', line: '', port: 0, level: 'idle' };
}

export function initialPlatform(): Platform {
  return { os: 'darwin', terminals: [], permissionModes: [], defaultPort: 18775, gatewayURL: '' };
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
}

export class SettingsStore {
  loaded = $state(false);
  saved = $state<Config>(emptySettings());
  draft = $state<Config>(emptySettings());
  groups = $state<ChoiceGroup[]>([]);
  status = $state<Status>(initialStatus());
  platform = $state<Platform>(initialPlatform());
  probes = $state<Record<string, Probe>>({});
  probing = $state<Record<string, boolean>>({});
  activity = $state<Entry[]>([]);
  loadWarning = $state('');
  message = $state<Message | null>(null);
  saving = $state(false);
  searchOptions = $state<Option[]>([]);
  searchValue = $state('off');
  documentsOptions = $state<Option[]>([]);
  documentsValue = $state('local');
  recommendation = $state('');
  getStarted = $state<KeyNeed | null>(null);
  setUp = $state(false);
  needs = $state<KeyNeed[]>([]);
  importPreview = $state<ImportPreview | null>(null);
  tools = $state<ToolView[]>([]);
  saves = $state(0);

  // The saved side is compared far less often than the draft changes, so it is kept apart.
  private savedCanonical = $derived(canonicalSettings(this.saved));
  dirty = $derived(this.loaded && canonicalSettings(this.draft) !== this.savedCanonical);

  // The tail of the call queue: settled whenever the last queued call has settled.
  queue: Promise<unknown> = Promise.resolve();

  constructor(
    readonly bridge: Bridge,
    private readonly timers: Timers = globalThis,
  ) {}

  // A plain copy of the draft as it is now, for sending.
  private draftCopy(): Config {
    return $state.snapshot(this.draft) as Config;
  }

  // Queues one call together with what the store does with its answer, so the next queued
  // call sees the draft as this one left it.
  run<T>(call: () => Promise<T>): Promise<T> {
    const result = this.queue.then(call);
    this.queue = result.catch(() => undefined);
    return result;
  }

  listen(): () => void {
    const offs = [
      this.bridge.on('status', (s: Status) => {
        this.status = s;
      }),
      this.bridge.on('activity', (e: Entry) => {
        this.activity = [e, ...this.activity].slice(0, kActivityKept);
      }),
      this.bridge.on('settings:open', () => {
        void this.load();
      }),
      this.bridge.on('tools', () => {
        this.bridge.call<ToolView[] | null>('Tools').then(
          (t) => {
            this.tools = t ?? [];
          },
          () => {},
        );
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  async load(): Promise<void> {
    try {
      await this.run(async () => this.take(await this.bridge.call<Snapshot>('Load')));
    } catch (e) {
      this.message = { level: 'error', text: errorText(e) };
      return;
    }
    for (const b of this.draft.backends ?? []) {
      if (this.probes[b.id]) continue;
      if (b.kind === 'skerry' && (b.apiKey ?? '').trim() === '') continue;
      void this.probe(b.id);
    }
  }

  private take(snap: Snapshot): void {
    // Judged against the settings loaded before, so that a change made elsewhere to the live
    // settings replaces a clean draft instead of making it look edited.
    const keep = this.loaded && this.dirty;
    this.saved = snap.saved;
    this.platform = snap.platform;
    this.status = snap.status;
    this.probes = snap.probes ?? {};
    this.activity = snap.activity ?? [];
    this.loadWarning = snap.loadWarning ?? '';
    this.getStarted = snap.getStarted ?? null;
    this.tools = snap.tools ?? [];
    if (!keep) {
      this.draft = normalizeDraft(clone(snap.saved));
      this.derive(snap.view);
    }
    this.loaded = true;
  }

  derive(view: View): void {
    this.groups = view.groups ?? [];
    this.searchOptions = view.search ?? [];
    this.searchValue = view.searchValue;
    this.documentsOptions = view.documents ?? [];
    this.documentsValue = view.documentsValue;
    this.recommendation = view.recommendation ?? '';
  }

  apply(view: View): void {
    this.draft = normalizeDraft(view.draft);
    this.derive(view);
  }

  // One edit call with the draft as it stands when the call's turn comes. A failed edit
  // leaves everything as it was and gives undefined.
  async edit(method: string, ...args: unknown[]): Promise<View | undefined> {
    try {
      return await this.run(async () => {
        const view = await this.bridge.call<View>(method, this.draftCopy(), ...args);
        this.apply(view);
        return view;
      });
    } catch {
      return undefined;
    }
  }

  refresh() {
    return this.edit('Describe');
  }

  setDefaultModel(id: string) {
    return this.edit('SetDefaultModel', id);
  }

  addProvider() {
    return this.edit('AddProvider');
  }

  // The cached probe follows the provider to its new id only once the rename took effect, so
  // a refused rename (for one, to an id another provider has) changes no provider's probe.
  async renameProvider(oldID: string, newID: string) {
    const view = await this.edit('RenameProvider', oldID, newID);
    const next = newID.trim();
    if (!view || next === oldID) return view;
    const ids = new Set((view.draft.backends ?? []).map((b) => b.id));
    if (ids.has(next) && !ids.has(oldID) && this.probes[oldID]) {
      const probes = { ...this.probes };
      probes[next] = probes[oldID];
      delete probes[oldID];
      this.probes = probes;
    }
    return view;
  }

  removeProvider(id: string) {
    const probes = { ...this.probes };
    delete probes[id];
    this.probes = probes;
    return this.edit('RemoveProvider', id);
  }

  setSearch(value: string) {
    return this.edit('SetSearch', value);
  }

  setDocuments(value: string) {
    return this.edit('SetDocuments', value);
  }

  async probe(id: string): Promise<void> {
    if (this.probing[id]) return;
    this.probing = { ...this.probing, [id]: true };
    try {
      await this.run(async () => {
        const pv = await this.bridge.call<ProbeView>('Probe', this.draftCopy(), id);
        this.probes = { ...this.probes, [id]: pv.probe };
        this.apply(pv.view);
      });
    } catch {
      // a failed probe changes nothing; the row leaves "Testing…"
    } finally {
      const probing = { ...this.probing };
      delete probing[id];
      this.probing = probing;
    }
  }

  private savedMessage(): void {
    this.message = { level: 'ok', text: 'Saved' };
    this.saves += 1;
    const count = this.saves;
    this.timers.setTimeout(() => {
      // Another save since, or any newer message, keeps the footer as it is.
      const m = this.message;
      if (this.saves === count && m?.level === 'ok' && m.text === 'Saved') this.message = null;
    }, kSavedMessageMS);
  }

  async save(): Promise<void> {
    if (this.saving) return;
    this.saving = true;
    try {
      const ok = await this.run(async () => {
        const r = await this.bridge.call<SaveResult>('Save', this.draftCopy());
        this.status = r.status;
        if (!r.ok) {
          this.message = { level: 'error', text: (r.problems ?? []).join(' ') };
          return false;
        }
        this.saved = r.saved;
        this.draft = normalizeDraft(clone(r.saved));
        this.loadWarning = '';
        if (r.note) {
          this.message = { level: 'warn', text: r.note };
          this.saves += 1;
        } else {
          this.savedMessage();
        }
        return true;
      });
      if (ok) await this.refresh();
    } catch (e) {
      this.message = { level: 'error', text: errorText(e) };
    } finally {
      this.saving = false;
    }
  }

  revert() {
    this.draft = normalizeDraft(clone($state.snapshot(this.saved) as Config));
    this.message = null;
    return this.refresh();
  }

  // Tries the pasted keys (provider id to key text) and, when asked, saves. Gives the
  // failures per provider; a failure of the call itself is thrown to the caller.
  async applyKeys(keys: Record<string, string>, save: boolean): Promise<Record<string, string>> {
    const errors = await this.run(async () => {
      const r = await this.bridge.call<KeysResult>('ApplyKeys', this.draftCopy(), keys, save);
      if (!r.ok) {
        this.apply(r.view);
        if (r.save && !r.save.ok) {
          this.message = { level: 'error', text: (r.save.problems ?? []).join(' ') };
        }
        return r.errors ?? {};
      }
      if (r.save) {
        this.saved = r.save.saved;
        this.status = r.save.status;
        this.draft = normalizeDraft(clone(r.save.saved));
        this.derive(r.view);
        this.savedMessage();
      } else {
        this.apply(r.view);
      }
      return null;
    });
    if (errors) return errors;
    if (this.getStarted) this.setUp = true;
    this.getStarted = null;
    try {
      const snap = await this.bridge.call<Snapshot>('Load');
      this.probes = snap.probes ?? {};
    } catch {
      // the probes stay as they were
    }
    return {};
  }

  async exportSettings(): Promise<void> {
    try {
      const path = await this.bridge.call<string>('Export');
      if (path) this.message = { level: 'ok', text: 'Exported to ' + path };
    } catch (e) {
      this.message = { level: 'error', text: "Couldn't export: " + plainText(e) };
    }
  }

  async chooseImport(): Promise<void> {
    try {
      this.importPreview = (await this.bridge.call<ImportPreview | null>('Import')) ?? null;
    } catch (e) {
      this.message = { level: 'error', text: errorText(e) };
    }
  }

  async confirmImport(): Promise<void> {
    const preview = this.importPreview;
    if (!preview) return;
    this.importPreview = null;
    try {
      await this.run(async () => {
        const r = await this.bridge.call<ImportResult>('ImportInto', this.draftCopy(), preview.data);
        this.apply(r.view);
        this.needs = r.needs ?? [];
        this.message = this.needs.length > 0 ? null : { level: 'warn', text: 'Imported. Review and Save.' };
      });
    } catch (e) {
      this.message = { level: 'error', text: errorText(e) };
    }
  }

  async clearActivity(): Promise<void> {
    try {
      await this.bridge.call('ClearActivity');
      this.activity = [];
    } catch {
      // the list stays as it is
    }
  }

  // Install, OpenLaunch and OpenURL only ask the program to show something; what they answer
  // (or a failure) has nothing for the settings screen to show.
  install(tool: string, action: string): Promise<JobView | undefined> {
    return this.bridge.call<JobView>('Install', tool, action).catch(() => undefined);
  }

  openLaunch(tool: string): Promise<void> {
    return this.bridge.call('OpenLaunch', tool).then(
      () => {},
      () => {},
    );
  }

  testOCR(url: string) {
    return this.bridge.call<CheckResult>('TestOCR', url);
  }

  testSearch() {
    const ws = this.draft.webSearch ?? {};
    return this.bridge.call<CheckResult>('TestSearch', ws.provider ?? '', ws.apiKey ?? '');
  }

  openURL(url: string): Promise<void> {
    return this.bridge.call('OpenURL', url).then(
      () => {},
      () => {},
    );
  }
}
