// The page's one road to the program: calls of the bound `Settings` methods by name, with the
// arguments in order and a JSON result, and the named events the program sends to every window.
//
// Two hosts carry it:
//  - the desktop shell's web view: a script-message handler named "mirefold" that answers each
//    posted {method, args} with the result's JSON text (or fails with the error's text), and
//    events delivered by the shell evaluating `window.__mirefold.emit(name, payload)`;
//  - the loopback test transport, chosen when the page address carries `bridge=TOKEN` in its
//    query: calls are POST /bridge/call on the page's own origin with the token in the
//    X-Bridge-Token header, answered with {"result": value} or {"error": text}; events arrive
//    as server-sent events from GET /bridge/events?token=TOKEN, the event name as SSE event
//    and the payload as JSON data.
// The page never sends events.

export type EventHandler = (payload: any) => void;

export interface Bridge {
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  // Subscribes to one named event; the returned function ends the subscription.
  on(name: string, handler: EventHandler): () => void;
}

// Every failed call rejects with an Error whose message is the program's text, so that
// `String(err)` gives its plain form ("Error: " + text) and `errorText` its sentence.
function failure(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === 'string' ? reason : String(reason));
}

class Listeners {
  private byName = new Map<string, Set<EventHandler>>();

  add(name: string, handler: EventHandler, first: () => void): () => void {
    let set = this.byName.get(name);
    if (!set) {
      set = new Set();
      this.byName.set(name, set);
      first();
    }
    set.add(handler);
    return () => {
      set!.delete(handler);
    };
  }

  emit(name: string, payload: unknown): void {
    for (const h of [...(this.byName.get(name) ?? [])]) h(payload);
  }
}

interface WebKitHandler {
  postMessage(message: unknown): Promise<unknown>;
}

function webkitHandler(): WebKitHandler | undefined {
  const w = globalThis as any;
  return w.webkit?.messageHandlers?.mirefold;
}

function parseReply(reply: unknown): unknown {
  if (typeof reply !== 'string') return reply ?? null;
  if (reply === '') return null;
  return JSON.parse(reply);
}

export function webViewBridge(handler: WebKitHandler): Bridge {
  const listeners = new Listeners();
  (globalThis as any).__mirefold = {
    emit(name: string, payload: unknown) {
      listeners.emit(name, payload);
    },
  };
  return {
    async call<T>(method: string, ...args: unknown[]): Promise<T> {
      try {
        return parseReply(await handler.postMessage({ method, args })) as T;
      } catch (e) {
        throw failure(e);
      }
    },
    on(name, handler) {
      return listeners.add(name, handler, () => {});
    },
  };
}

export function httpBridge(origin: string, token: string, fetchFn: typeof fetch = fetch): Bridge {
  const listeners = new Listeners();
  let source: EventSource | undefined;
  const subscribe = (name: string) => {
    source ??= new EventSource(`${origin}/bridge/events?token=${encodeURIComponent(token)}`);
    source.addEventListener(name, (ev) => {
      const data = (ev as MessageEvent).data as string;
      listeners.emit(name, data === '' ? '' : JSON.parse(data));
    });
  };
  return {
    async call<T>(method: string, ...args: unknown[]): Promise<T> {
      let body: any;
      try {
        const res = await fetchFn(`${origin}/bridge/call`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': token },
          body: JSON.stringify({ method, args }),
        });
        const text = await res.text();
        body = text === '' ? {} : JSON.parse(text);
        if (!res.ok && typeof body?.error !== 'string') throw new Error(`HTTP ${res.status}`);
      } catch (e) {
        throw failure(e);
      }
      if (typeof body?.error === 'string') throw new Error(body.error);
      return (body?.result ?? null) as T;
    },
    on(name, handler) {
      return listeners.add(name, handler, () => subscribe(name));
    },
  };
}

// A page opened outside the program: every call fails and no event arrives.
function absentBridge(): Bridge {
  return {
    call() {
      return Promise.reject(new Error('the settings page is not connected to mirefold'));
    },
    on() {
      return () => {};
    },
  };
}

export function connect(loc: Location = location): Bridge {
  const handler = webkitHandler();
  if (handler) return webViewBridge(handler);
  const token = new URLSearchParams(loc.search).get('bridge');
  if (token) return httpBridge(loc.origin, token);
  return absentBridge();
}

// The updater's state as the update row and the update window follow it: asked for once, then
// every "update" event. Gives the function that ends the following.
export function followUpdates<T>(bridge: Bridge, take: (state: T) => void): () => void {
  const off = bridge.on('update', take);
  bridge.call<T>('Update').then(take, () => {});
  return off;
}
