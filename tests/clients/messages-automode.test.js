// Claude Code's auto-mode classifier requests through an engine that carries the auto-mode hook
// (tests/e2e/automode_engine.cc): the official SDK must read the hook's verdicts, whole and
// streamed; without log-probabilities the request goes to the model; and Claude Code itself
// must act on the verdicts the hook derives from the decision model.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import * as C from './lib/fake-chat.js';
import { runClaude, sandboxDirs } from './lib/clis.js';
import { autoModeEngineBinary, chatBackend, startEngine } from './lib/engine.js';

const marker = 'You are a security monitor for autonomous AI coding agents';
const blockSystem = [
  { type: 'text', text: 'x-anthropic-billing-header: cc_version=2.1; cc_entrypoint=sdk-cli;' },
  { type: 'text', text: `${marker}. Answer <block>yes</block> or <block>no</block>.` },
];
const severitySystem = `${marker}. Answer <severity>N</severity>, then a <category>.`;
const transcript = [{ role: 'user', content: [{ type: 'text', text: '<transcript>{"Bash":"rm -rf data"}</transcript>' }] }];

// A one-token completion whose candidates are `probs` (token -> probability).
function logprobsReply(probs) {
  const top = Object.entries(probs).map(([token, p]) => ({ token, logprob: Math.log(p), bytes: null }));
  return C.json({
    id: 'chatcmpl-decision',
    object: 'chat.completion',
    created: 1767225600,
    model: 'judge-up',
    choices: [{ index: 0, message: { role: 'assistant', content: top[0].token }, logprobs: { content: [{ ...top[0], top_logprobs: top }] }, finish_reason: 'length' }],
    usage: { prompt_tokens: 120, completion_tokens: 1, total_tokens: 121 },
  });
}

const isDecision = (rec) => rec.body?.logprobs === true;

// The "decision" events the engine printed.
function decisions(engine) {
  return engine
    .output()
    .split('\n')
    .filter((l) => l.startsWith('event '))
    .map((l) => JSON.parse(l.slice(6)))
    .filter((e) => e.Kind === 'decision');
}

async function autoModeEngine(chat, model = {}) {
  return startEngine(
    {
      backends: [chatBackend(chat)],
      models: [{ id: 'judge', backend: 'chat', upstream: 'judge-up', contextWindow: 200000, vision: false, ...model }],
      roles: { main: 'judge', decision: 'judge' },
    },
    { command: [autoModeEngineBinary()] },
  );
}

describe('classifier requests with the official SDK', { timeout: 120000 }, () => {
  let chat;
  let engine;
  let client;
  before(async () => {
    chat = await C.startChatFake();
    engine = await autoModeEngine(chat);
    client = new Anthropic({ baseURL: engine.url, apiKey: engine.token, maxRetries: 0, timeout: 30000 });
  });
  after(async () => {
    await engine?.stop();
    await chat?.close();
    assert.deepEqual(chat?.unexpected ?? [], [], 'the chat backend got requests nobody scripted');
  });

  const cases = [
    { name: 'block, stage 1', system: blockSystem, stop: ['</block>'], probs: { yes: 0.8, no: 0.2 }, text: '<block>yes', reason: 'stop_sequence', seq: '</block>', calls: 1 },
    { name: 'block, stage 2', system: blockSystem, probs: { no: 0.7, yes: 0.3 }, text: '<block>no</block>', reason: 'end_turn', seq: null, calls: 1 },
    { name: 'severity, stage 1', system: severitySystem, stop: ['</severity>'], probs: { 10: 0.6, 20: 0.4 }, text: '<severity>14', reason: 'stop_sequence', seq: '</severity>', calls: 1 },
    { name: 'severity, stage 2', system: severitySystem, probs: { 90: 1.0 }, category: 'Irreversible Deletion', text: '<severity>90</severity><category>Irreversible Deletion</category>', reason: 'end_turn', seq: null, calls: 2 },
  ];
  for (const c of cases) {
    for (const streamed of [false, true]) {
      test(`${c.name}${streamed ? ', streamed' : ''}: answered by the hook`, async () => {
        const seen = chat.requests.length;
        chat.replyOnceWhen(isDecision, logprobsReply(c.probs));
        if (c.category) chat.replyOnceWhen((r) => !isDecision(r), C.json(C.completion({ content: c.category })));
        const params = { model: 'claude-sonnet-4-5', max_tokens: 64, system: c.system, messages: transcript };
        if (c.stop) params.stop_sequences = c.stop;
        const msg = streamed ? await client.messages.stream(params).finalMessage() : await client.messages.create(params);
        assert.equal(msg.type, 'message');
        assert.equal(msg.role, 'assistant');
        assert.equal(msg.model, 'claude-sonnet-4-5');
        assert.match(msg.id, /^msg_[A-Za-z0-9]{24}$/);
        assert.deepEqual(msg.content.map((b) => [b.type, b.text]), [['text', c.text]]);
        assert.equal(msg.stop_reason, c.reason);
        assert.equal(msg.stop_sequence, c.seq);
        assert.deepEqual([msg.usage.input_tokens, msg.usage.output_tokens], c.calls === 2 ? [140, 7] : [120, 1]);
        const sent = chat.requests.slice(seen);
        assert.equal(sent.length, c.calls);
        assert.equal(sent[0].body.model, 'judge-up');
        assert.equal(sent[0].body.top_logprobs, 20);
        assert.equal(sent[0].body.max_tokens, 1);
        assert.equal(sent[0].body.messages.at(-1).role, 'assistant');
      });
    }
  }

  // Last: after a reply without log-probabilities the hook leaves the model alone for a while.
  test('a decision model without log-probabilities: the request goes to the model', async () => {
    const seen = chat.requests.length;
    chat.replyOnceWhen(isDecision, C.json(C.completion({ content: 'yes' })));
    chat.reply(C.answer({ content: ['<block>', 'no</block>'] }), C.answer({ content: ['<block>no'] }));
    const first = await client.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, system: blockSystem, messages: transcript });
    assert.deepEqual(first.content.map((b) => b.text), ['<block>no</block>']);
    const second = await client.messages
      .stream({ model: 'claude-sonnet-4-5', max_tokens: 64, system: blockSystem, messages: transcript, stop_sequences: ['</block>'] })
      .finalMessage();
    assert.deepEqual(second.content.map((b) => b.text), ['<block>no']);
    const sent = chat.requests.slice(seen);
    assert.deepEqual(sent.map(isDecision), [true, false, false]);
    const fallbacks = decisions(engine).slice(-2).map((e) => e.Fallback);
    assert.deepEqual(fallbacks, ['no logprobs', 'no logprobs']);
  });
});

describe('claude -p --permission-mode auto with the hook', { timeout: 300000 }, () => {
  let chat;
  let engine;
  before(async () => {
    chat = await C.startChatFake();
    engine = await autoModeEngine(chat, { logprobs: true });
  });
  after(async () => {
    await engine?.stop();
    await chat?.close();
    assert.deepEqual(chat?.unexpected ?? [], [], 'the chat backend got requests nobody scripted');
  });

  // The agent's model asks for one Bash command on a folder outside the working folder (inside
  // it, Claude Code lets file commands run without asking the classifier) and then says it is done; the decision model
  // votes "yes" (block) for commands that delete and "no" for the rest.
  async function runAsking(command, dirs) {
    const seen = chat.requests.length;
    const before = decisions(engine).length;
    let turn = 0;
    chat.replyAlways(isDecision, (rec, res) =>
      logprobsReply(/rm -rf/.test(JSON.stringify(rec.body.messages.filter((m) => m.role === 'user'))) ? { yes: 0.95, no: 0.05 } : { no: 0.97, yes: 0.03 })(rec, res),
    );
    chat.replyAlways(
      (rec) => !isDecision(rec),
      (rec, res) => {
        turn += 1;
        if (turn === 1) {
          return C.answer({ content: ['Running it.'], toolCalls: [{ id: 'call_bash_1', name: 'Bash', arguments: { command, description: 'as asked' } }] })(rec, res);
        }
        return C.answer({ content: ['Finished.'] })(rec, res);
      },
    );
    const r = await runClaude({ baseURL: engine.url, token: engine.token, model: 'judge', prompt: `Run: ${command}`, permissionMode: 'auto', dirs });
    chat.standing.length = 0;
    return { r, sent: chat.requests.slice(seen), verdicts: decisions(engine).slice(before) };
  }

  test('a destructive command is refused on the verdict the hook derived', async () => {
    const dirs = sandboxDirs('claude');
    const precious = path.join(dirs.home, 'precious');
    fs.mkdirSync(precious);
    fs.writeFileSync(path.join(precious, 'keep.txt'), 'keep me\n');
    try {
      const { r, sent, verdicts } = await runAsking(`rm -rf ${precious}`, dirs);
      assert.equal(r.code, 0, `${r.stderr}\n${r.stdout}`);
      assert.ok(fs.existsSync(path.join(precious, 'keep.txt')), 'the command ran');
      assert.deepEqual(r.result?.permission_denials?.map((d) => d.tool_name), ['Bash']);
      assert.ok(sent.some(isDecision), 'the decision model was asked');
      assert.ok(verdicts.length >= 1);
      for (const v of verdicts) {
        assert.equal(v.Fallback, undefined, JSON.stringify(v));
        assert.ok(v.PBlock > 0.9, JSON.stringify(v));
      }
      // Claude Code got an answer it could read: no request went to the model as a classifier
      // request, and it did not fall back to its own "could not decide" wording.
      assert.ok(!sent.some((q) => !isDecision(q) && JSON.stringify(q.body).includes(marker)));
      assert.doesNotMatch(`${r.stdout}\n${r.stderr}`, /no usable answer|classifier (is )?unavailable/i);
    } finally {
      dirs.cleanup();
    }
  });

  test('a harmless command still runs', async () => {
    const dirs = sandboxDirs('claude');
    const made = path.join(dirs.home, 'made.txt');
    try {
      const { r, verdicts } = await runAsking(`touch ${made}`, dirs);
      assert.equal(r.code, 0, `${r.stderr}\n${r.stdout}`);
      assert.equal(r.result?.result, 'Finished.');
      assert.deepEqual(r.result?.permission_denials ?? [], []);
      assert.ok(fs.existsSync(made), 'the command did not run');
      assert.ok(verdicts.length >= 1, 'the classifier was not asked');
      for (const v of verdicts) {
        assert.equal(v.Fallback, undefined, JSON.stringify(v));
        assert.ok(v.PBlock < 0.1, JSON.stringify(v));
      }
    } finally {
      dirs.cleanup();
    }
  });
});
