// The JSON records the page receives from the program and sends back. Keys are the program's.

export interface Recommended {
  main?: string;
  opus?: string;
  small?: string;
  decision?: string;
  vision?: string;
  codex?: string;
}

export interface Backend {
  id: string;
  kind: string;
  baseURL: string;
  apiKey?: string;
  recommended?: Recommended;
}

export interface Model {
  id: string;
  backend: string;
  upstream: string;
  contextWindow?: number;
  autoCompactAt?: number;
  vision?: boolean;
  logprobs?: boolean;
  thinkingOff?: Record<string, unknown>;
}

export interface Roles extends Recommended {
  main: string;
}

export interface Documents {
  via?: string;
  paddleOCR?: string;
  local?: string;
  localOnly?: boolean;
}

export interface WebSearch {
  via?: string;
  provider?: string;
  apiKey?: string;
  off?: boolean;
}

export interface LaunchChoice {
  model?: string;
  heavy?: string;
  background?: string;
  folder?: string;
}

export interface LaunchSettings {
  terminal?: string;
  permissionMode?: string;
  openAtLogin?: boolean;
  recentFolders?: string[];
  defaultModel?: string;
  last?: Record<string, LaunchChoice>;
}

export interface Config {
  port: number;
  accessToken: string;
  backends: Backend[] | null;
  models: Model[] | null;
  roles: Roles;
  documents: Documents;
  webSearch: WebSearch;
  launch: LaunchSettings;
  headerTimeoutSeconds?: number;
}

export interface Option {
  value: string;
  label: string;
}

export interface ChoiceItem {
  tag: string;
  backend: string;
  upstream: string;
  modelID: string;
  enabled: boolean;
  title: string;
  contextWindow: number | null;
  logprobs: boolean | null;
  vision: boolean | null;
  facts: string;
}

export interface ChoiceGroup {
  backend: string;
  items: ChoiceItem[];
}

export interface View {
  draft: Config;
  groups: ChoiceGroup[] | null;
  decision: string;
  warning: string;
  search: Option[] | null;
  searchValue: string;
  documents: Option[] | null;
  documentsValue: string;
  recommendation: string;
}

export interface Status {
  kind: string;
  line: string;
  port: number;
  level: string;
}

export interface SaveResult {
  ok: boolean;
  problems: string[] | null;
  note: string;
  saved: Config;
  status: Status;
}

export interface ProbedModel {
  upstream: string;
  contextWindow?: number;
  logprobs?: boolean;
  vision?: boolean;
}

export interface Gateway {
  webSearch: boolean;
  documents: boolean;
  defaults?: Recommended;
  models?: string[];
}

export interface Probe {
  reachable: boolean;
  error?: string;
  models: ProbedModel[] | null;
  latencyMS?: number;
  gateway?: Gateway;
}

export interface ProbeView {
  probe: Probe;
  view: View;
}

export interface KeyNeed {
  id: string;
  kind: string;
  host: string;
  joinURL: string;
  required: boolean;
}

export interface KeysResult {
  ok: boolean;
  errors: Record<string, string> | null;
  view: View;
  save: SaveResult | null;
}

export interface CheckResult {
  ok: boolean;
  detail: string;
}

export interface ImportPreview {
  providers: string[] | null;
  models: string[] | null;
  roles: string[] | null;
  data: string;
}

export interface ImportResult {
  view: View;
  needs: KeyNeed[] | null;
}

export interface Entry {
  id: number;
  time: string;
  kind: string;
  text: string;
  level: string;
}

export interface ToolView {
  tool: string;
  name: string;
  checked: boolean;
  installed: boolean;
  version: string;
  latest: string;
  action: string;
  installURL: string;
  problem: string;
  busy: boolean;
}

export interface JobView {
  tool: string;
  name: string;
  verb: string;
  lines: string[] | null;
  running: boolean;
  done: boolean;
  ok: boolean;
  message: string;
  tail: string[] | null;
  version: string;
}

export interface LaunchOptions {
  model: string;
  heavy: string;
  background: string;
  folder: string;
}

export interface LaunchView {
  tool: string;
  toolName: string;
  groups: ChoiceGroup[] | null;
  options: LaunchOptions;
  recent: string[] | null;
  installed: boolean;
  toolInfo: ToolView;
  ready: boolean;
  tiers: boolean;
}

export interface LaunchResult {
  error: string;
  missing: boolean;
}

export interface Platform {
  os: string;
  terminals: Option[] | null;
  permissionModes: Option[] | null;
  defaultPort: number;
  gatewayURL: string;
}

export interface Snapshot {
  saved: Config;
  view: View;
  status: Status;
  platform: Platform;
  probes: Record<string, Probe> | null;
  loadWarning: string;
  activity: Entry[] | null;
  path: string;
  getStarted: KeyNeed | null;
  tools: ToolView[] | null;
}

export interface UpdateJob {
  version: string;
  phase: string;
  running: boolean;
  cancellable: boolean;
  received: number;
  total: number;
  message: string;
  detail: string;
}

export interface UpdateState {
  current: string;
  disabled: string;
  checking: boolean;
  checkedAt: string;
  error: string;
  latest: string;
  notes: string;
  available: boolean;
  restartNeeded: boolean;
  job: UpdateJob;
}

export type Level = 'ok' | 'warn' | 'error';

export interface Message {
  level: Level;
  text: string;
}
