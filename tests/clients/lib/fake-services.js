// A fake of the hosted gateway's feature services on 127.0.0.1:0: POST /v1/search speaks the
// Tavily search protocol and /layout-parsing the PaddleOCR one (GET is the probe). Used as a
// `skerry` provider (for search) and as a PaddleOCR server address (for documents); every
// request is in `fake.requests`.
import { ScriptedServer, jsonReply, rawReply } from './fake-http.js';

export const fakeHit = { title: 'Fake Result Title', url: 'https://example.test/fake-hit', content: 'The fake search service says hello.' };

export function tavilyResults(hits = [fakeHit]) {
  return jsonReply({ query: 'fake', results: hits.map((h) => ({ ...h, published_date: '2026-01-02' })) });
}

export function layoutParsing(pages) {
  return jsonReply({ errorCode: 0, errorMsg: 'Success', result: { layoutParsingResults: pages.map((text) => ({ markdown: { text } })) } });
}

export const isSearch = (rec) => rec.method === 'POST' && rec.path === '/v1/search';
export const isProbe = (rec) => rec.method === 'GET' && rec.path === '/layout-parsing';
export const isLayoutParsing = (rec) => rec.method === 'POST' && rec.path === '/layout-parsing';

export async function startServicesFake() {
  const fake = new ScriptedServer('services', { accepts: (rec) => isSearch(rec) || isProbe(rec) || isLayoutParsing(rec) });
  fake.replyAlways(isProbe, rawReply(200, 'ok'));
  return fake.start();
}

// The provider entry that makes the engine search through this fake.
export function gatewayBackend(fake, id = 'gateway', apiKey = 'sk-gateway-key') {
  return { id, kind: 'skerry', baseURL: `${fake.url}/v1`, apiKey };
}
