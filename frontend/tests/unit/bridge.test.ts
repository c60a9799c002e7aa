import { describe, expect, it } from 'vitest';
import { httpBridge, webViewBridge } from '../../src/lib/bridge';

describe('the web view host', () => {
  const cases: { name: string; reply: () => Promise<unknown>; result?: unknown; error?: string }[] = [
    { name: 'a JSON text', reply: async () => '{"kind":"running"}', result: { kind: 'running' } },
    { name: 'an empty answer', reply: async () => '', result: null },
    { name: 'a value the shell decoded', reply: async () => ({ ok: true }), result: { ok: true } },
    { name: 'a failure as text', reply: () => Promise.reject('the dialog failed'), error: 'Error: the dialog failed' },
    { name: 'a failure as Error', reply: () => Promise.reject(new Error('boom')), error: 'Error: boom' },
  ];
  it.each(cases)('$name', async ({ reply, result, error }) => {
    const posted: unknown[] = [];
    const bridge = webViewBridge({ postMessage: (m) => (posted.push(m), reply()) });
    const call = bridge.call('RenameProvider', { port: 1 }, 'a', 'b');
    if (error) await expect(call.catch((e) => String(e))).resolves.toBe(error);
    else await expect(call).resolves.toEqual(result);
    expect(posted).toEqual([{ method: 'RenameProvider', args: [{ port: 1 }, 'a', 'b'] }]);
  });

  it('hands events from the shell to the subscribers of that name until they leave', () => {
    const bridge = webViewBridge({ postMessage: async () => '' });
    const got: unknown[] = [];
    const off = bridge.on('status', (p) => got.push(p));
    bridge.on('tools', () => got.push('tools'));
    const emit = (globalThis as any).__mirefold.emit;
    emit('status', { level: 'ok' });
    emit('tools', '');
    off();
    emit('status', { level: 'error' });
    expect(got).toEqual([{ level: 'ok' }, 'tools']);
  });
});

describe('the loopback test transport', () => {
  const cases: { name: string; status: number; body: string; result?: unknown; error?: string }[] = [
    { name: 'a result', status: 200, body: '{"result":{"ok":true}}', result: { ok: true } },
    { name: 'no result', status: 200, body: '{"result":null}', result: null },
    { name: 'a failed call', status: 200, body: '{"error":"not a mirefold settings file"}', error: 'Error: not a mirefold settings file' },
    { name: 'a refused token', status: 403, body: '{"error":"forbidden"}', error: 'Error: forbidden' },
    { name: 'a broken answer', status: 502, body: '', error: 'Error: HTTP 502' },
  ];
  it.each(cases)('$name', async ({ status, body, result, error }) => {
    const seen: { url: string; init: RequestInit }[] = [];
    const fetchFn = (async (url: string, init: RequestInit) => {
      seen.push({ url, init });
      return new Response(body === '' ? null : body, { status });
    }) as unknown as typeof fetch;
    const bridge = httpBridge('http://127.0.0.1:5', 'tok', fetchFn);
    const call = bridge.call('Save', { port: 2 });
    if (error) await expect(call.catch((e) => String(e))).resolves.toBe(error);
    else await expect(call).resolves.toEqual(result);
    expect(seen[0].url).toBe('http://127.0.0.1:5/bridge/call');
    expect(seen[0].init.method).toBe('POST');
    expect((seen[0].init.headers as Record<string, string>)['X-Bridge-Token']).toBe('tok');
    expect(JSON.parse(seen[0].init.body as string)).toEqual({ method: 'Save', args: [{ port: 2 }] });
  });
});
