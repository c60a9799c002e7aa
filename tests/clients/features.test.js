// The request features through `mirefold serve` with the real clients: the hosted web-search
// tool runs through the engine's search loop against a fake of the gateway's Tavily-protocol
// search (official SDKs and Claude Code), a PDF reaches the chat backend as text read by a fake
// PaddleOCR server, and an image sent to a text-only model reaches it as the vision model's
// description.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import * as C from './lib/fake-chat.js';
import { pdfDocument } from './lib/pdf.js';
import * as S from './lib/fake-services.js';
import { runClaude } from './lib/clis.js';
import { chatBackend, startEngine } from './lib/engine.js';

const toolNames = (rec) => (rec.body?.tools ?? []).map((t) => t.function?.name ?? t.name);
const lastMessage = (rec) => rec.body?.messages?.at(-1);
const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));

// A reply made from the request it answers.
function answerFrom(describe) {
  return async (rec, res) => C.answer(describe(rec))(rec, res);
}

// The engine's search loop offers the backend a "web_search" function: the backend asks for one
// search, then answers from what the engine sent back.
function scriptSearchLoop(chat, query) {
  chat.replyAlways(
    (rec) => toolNames(rec).includes('web_search') && lastMessage(rec)?.role !== 'tool',
    C.answer({ toolCalls: [{ id: 'call_search_1', name: 'web_search', arguments: { query } }] }),
  );
  chat.replyAlways(
    (rec) => toolNames(rec).includes('web_search') && lastMessage(rec)?.role === 'tool',
    answerFrom((rec) => {
      const found = textOf(lastMessage(rec).content).includes(S.fakeHit.url);
      return { content: [found ? `According to ${S.fakeHit.title} (${S.fakeHit.url}), hello.` : 'Nothing found.'] };
    }),
  );
}

describe('request features through mirefold', { timeout: 300000 }, () => {
  let chat;
  let services;
  let engine;
  before(async () => {
    chat = await C.startChatFake();
    services = await S.startServicesFake();
    services.replyAlways(S.isSearch, S.tavilyResults());
    engine = await startEngine({
      backends: [chatBackend(chat), S.gatewayBackend(services)],
      models: [
        { id: 'main-model', backend: 'chat', upstream: 'up-model', contextWindow: 200000, vision: false },
        { id: 'eyes', backend: 'chat', upstream: 'vision-up', vision: true },
      ],
      roles: { main: 'main-model', vision: 'eyes' },
      documents: { paddleOCR: `${services.url}/layout-parsing`, local: 'ocr' },
    });
  });
  after(async () => {
    await engine?.stop();
    await chat?.close();
    await services?.close();
    assert.deepEqual(services?.unexpected ?? [], [], 'the services fake got requests nobody scripted');
  });

  function searchesSince(seen, query) {
    const searches = services.requests.slice(seen).filter(S.isSearch);
    assert.equal(searches.length, 1, 'one search');
    assert.equal(searches[0].headers.authorization, 'Bearer sk-gateway-key');
    assert.equal(searches[0].body.query, query);
    assert.equal(searches[0].body.max_results, 5);
    assert.equal(searches[0].body.api_key, 'sk-gateway-key');
  }

  test('the Anthropic SDK: web_search runs through the gateway and the answer cites its hit', async () => {
    const client = new Anthropic({ baseURL: engine.url, apiKey: engine.token, maxRetries: 0, timeout: 30000 });
    const seen = services.requests.length;
    scriptSearchLoop(chat, 'anthropic sdk query');
    const msg = await client.messages.create({
      model: 'main-model',
      max_tokens: 512,
      messages: [{ role: 'user', content: 'Search for the fake result.' }],
      tools: [{ type: 'web_search_20250305', name: 'web_search', max_uses: 3 }],
    });
    const types = msg.content.map((b) => b.type);
    assert.deepEqual(types, ['server_tool_use', 'web_search_tool_result', 'text']);
    assert.equal(msg.content[1].content[0].url, S.fakeHit.url);
    assert.equal(msg.content[1].content[0].title, S.fakeHit.title);
    assert.match(msg.content[2].text, /example\.test\/fake-hit/);
    assert.equal(msg.usage.server_tool_use?.web_search_requests, 1);
    searchesSince(seen, 'anthropic sdk query');
    chat.standing.length = 0;
  });

  test('the openai SDK: the Responses web_search tool does the same', async () => {
    const client = new OpenAI({ baseURL: `${engine.url}/v1`, apiKey: engine.token, maxRetries: 0, timeout: 30000 });
    const seen = services.requests.length;
    scriptSearchLoop(chat, 'openai sdk query');
    const resp = await client.responses.create({ model: 'main-model', input: 'Search for the fake result.', tools: [{ type: 'web_search' }] });
    const calls = resp.output.filter((o) => o.type === 'web_search_call');
    assert.equal(calls.length, 1);
    assert.equal(calls[0].status, 'completed');
    assert.match(resp.output_text, /example\.test\/fake-hit/);
    searchesSince(seen, 'openai sdk query');
    chat.standing.length = 0;
  });

  test("Claude Code's WebSearch tool runs through the engine's search loop", async () => {
    const seen = services.requests.length;
    scriptSearchLoop(chat, 'claude code query');
    // The main conversation: Claude Code's own WebSearch tool first, then an answer from what
    // the tool gave back.
    chat.replyAlways(
      (rec) => toolNames(rec).includes('WebSearch') && lastMessage(rec)?.role !== 'tool',
      C.answer({ toolCalls: [{ id: 'call_ws_1', name: 'WebSearch', arguments: { query: 'claude code query' } }] }),
    );
    chat.replyAlways(
      (rec) => toolNames(rec).includes('WebSearch') && lastMessage(rec)?.role === 'tool',
      answerFrom((rec) => ({ content: [textOf(lastMessage(rec).content).includes(S.fakeHit.url) ? `Cited: ${S.fakeHit.url}` : 'No citation.'] })),
    );
    // Anything else Claude Code asks on the side (titles, summaries) gets a plain answer. Its
    // WebSearch tool is offered outright (not behind tool search) and allowed without asking.
    chat.replyAlways(() => true, C.answer({ content: ['ok'] }));
    const r = await runClaude({ baseURL: engine.url, token: engine.token, prompt: 'Search the web for the fake result and cite it.', env: { ENABLE_TOOL_SEARCH: 'false' }, args: ['--allowedTools', 'WebSearch'] });
    r.dirs.cleanup();
    chat.standing.length = 0;
    assert.equal(r.code, 0, `${r.stderr}\n${r.stdout}`);
    assert.equal(r.result?.result, `Cited: ${S.fakeHit.url}`);
    searchesSince(seen, 'claude code query');
  });

  test('a PDF document block reaches the chat backend as the text the OCR server read', async () => {
    const client = new Anthropic({ baseURL: engine.url, apiKey: engine.token, maxRetries: 0, timeout: 30000 });
    const seen = services.requests.length;
    const before = chat.requests.length;
    services.replyOnceWhen(S.isLayoutParsing, S.layoutParsing(['Quarterly figures: 42 widgets.', '', 'Signed, the fake.']));
    const pdf = Buffer.from('%PDF-1.4\n% a document only the fake OCR server reads\n%%EOF\n');
    chat.reply(C.answer({ content: ['Read it.'] }));
    const msg = await client.messages.create({
      model: 'main-model',
      max_tokens: 256,
      messages: [{ role: 'user', content: [
        { type: 'document', source: { type: 'base64', media_type: 'application/pdf', data: pdf.toString('base64') }, title: 'report.pdf' },
        { type: 'text', text: 'Summarise the report.' },
      ] }],
    });
    assert.equal(msg.content[0].text, 'Read it.');
    const parse = services.requests.slice(seen).find(S.isLayoutParsing);
    assert.equal(parse.body.fileType, 0);
    assert.equal(Buffer.from(parse.body.file, 'base64').toString(), pdf.toString());
    assert.equal(parse.headers.authorization, undefined, 'a server of the user own gets no key');
    const sent = JSON.stringify(chat.requests.slice(before).at(-1).body.messages);
    assert.match(sent, /\[document: report\.pdf\]/);
    assert.match(sent, /Quarterly figures: 42 widgets\.\\n\\nSigned, the fake\./);
    assert.doesNotMatch(sent, /JVBERi0/, 'the PDF bytes are not forwarded');
  });

  test('an image for a text-only model reaches it as the vision model\'s description', async () => {
    const client = new Anthropic({ baseURL: engine.url, apiKey: engine.token, maxRetries: 0, timeout: 30000 });
    const before = chat.requests.length;
    const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');
    chat.replyOnceWhen((rec) => rec.body?.model === 'vision-up', C.answer({ content: ['<think>looking</think>\n\nA tiny transparent square.'] }));
    chat.replyOnceWhen((rec) => rec.body?.model === 'up-model', C.answer({ content: ['Seen.'] }));
    const msg = await client.messages.create({
      model: 'main-model',
      max_tokens: 256,
      messages: [{ role: 'user', content: [
        { type: 'image', source: { type: 'base64', media_type: 'image/png', data: png.toString('base64') } },
        { type: 'text', text: 'What is this?' },
      ] }],
    });
    assert.equal(msg.content[0].text, 'Seen.');
    const [vision, main] = chat.requests.slice(before);
    assert.equal(vision.body.model, 'vision-up');
    assert.equal(vision.body.max_tokens, 1500);
    assert.deepEqual(vision.body.chat_template_kwargs, { enable_thinking: false });
    assert.equal(vision.body.messages[0].content[0].image_url.url, `data:image/png;base64,${png.toString('base64')}`);
    const sent = JSON.stringify(main.body.messages);
    assert.match(sent, /\[image: A tiny transparent square\.\]/);
    assert.doesNotMatch(sent, /image_url/);
  });
});

// Without any OCR service the engine reads a PDF's text layer itself.
describe('a PDF read by the engine itself', { timeout: 120000 }, () => {
  let chat;
  let engine;
  before(async () => {
    chat = await C.startChatFake();
    engine = await startEngine({
      backends: [chatBackend(chat)],
      models: [{ id: 'main-model', backend: 'chat', upstream: 'up-model', contextWindow: 200000, vision: false }],
      roles: { main: 'main-model' },
      documents: { localOnly: true, local: 'text' },
    });
  });
  after(async () => {
    await engine?.stop();
    await chat?.close();
  });

  test('a PDF document block reaches the chat backend as its text layer', async () => {
    const client = new Anthropic({ baseURL: engine.url, apiKey: engine.token, maxRetries: 0, timeout: 30000 });
    const pdf = pdfDocument(['Quarterly figures: 42 widgets (all sold).', 'Signed, the board.']);
    chat.reply(C.answer({ content: ['Read it.'] }));
    const msg = await client.messages.create({
      model: 'main-model',
      max_tokens: 256,
      messages: [{ role: 'user', content: [
        { type: 'document', source: { type: 'base64', media_type: 'application/pdf', data: pdf.toString('base64') }, title: 'report.pdf' },
        { type: 'text', text: 'Summarise the report.' },
      ] }],
    });
    assert.equal(msg.content[0].text, 'Read it.');
    const sent = JSON.stringify(chat.requests.at(-1).body.messages);
    assert.match(sent, /\[document: report\.pdf\]/);
    assert.match(sent, /Quarterly figures: 42 widgets \(all sold\)\.\\n\\nSigned, the board\./);
    assert.doesNotMatch(sent, /JVBERi0/, 'the PDF bytes are not forwarded');
  });
});
