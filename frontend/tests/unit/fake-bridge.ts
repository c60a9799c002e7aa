// A scripted stand-in for the program behind the bridge: each method answers from a table,
// every call is recorded with a deep copy of its arguments, and events are sent by hand.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Bridge, EventHandler } from '../../src/lib/bridge';

export function fixture<T = any>(name: string): T {
  return JSON.parse(readFileSync(join(import.meta.dirname, '..', 'fixtures', name), 'utf8'));
}

// A record as the application writes it (tests/golden, written by the application core's own
// tests), so that the page's tests read the same bytes the C++ tests check.
export function golden<T = any>(name: string): T {
  return JSON.parse(readFileSync(join(import.meta.dirname, '..', '..', '..', 'tests', 'golden', name), 'utf8'));
}

export type Answer = (...args: any[]) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(err: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeBridge implements Bridge {
  calls: { method: string; args: any[] }[] = [];
  answers: Record<string, Answer> = {};
  private handlers = new Map<string, Set<EventHandler>>();

  constructor(answers: Record<string, Answer> = {}) {
    this.answers = answers;
  }

  call<T>(method: string, ...args: unknown[]): Promise<T> {
    this.calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
    const answer = this.answers[method];
    if (!answer) return Promise.reject(new Error(`no answer for ${method}`));
    try {
      return Promise.resolve(answer(...args) as T);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  on(name: string, handler: EventHandler): () => void {
    let set = this.handlers.get(name);
    if (!set) this.handlers.set(name, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  emit(name: string, payload: unknown): void {
    for (const h of this.handlers.get(name) ?? []) h(payload);
  }

  named(method: string) {
    return this.calls.filter((c) => c.method === method);
  }
}

// Lets every queued promise callback run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
