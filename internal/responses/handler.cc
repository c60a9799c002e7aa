/*
 * Takes a Responses request from raw body to written reply. Handle refuses what cannot be served,
 * picks model and backend, turns input and tools into one chat-completions body and packs the
 * result into a Call. Call::run makes a single backend call; when a hosted search tool was found,
 * SearchLoop repeats the call with the search results appended to the conversation. Both answer
 * either with one JSON object or through a Translator that writes events. Up to the moment the
 * client stream opens, a failure can be an HTTP error; after that the 200 is sent and the failure
 * has to travel as an event.
 */
#include "internal/responses/handler.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "internal/hooks/hooks.h"
#include "internal/httpx/httpx.h"
#include "internal/ids/ids.h"
#include "internal/media/media.h"
#include "internal/responses/request.h"
#include "internal/responses/stream.h"

namespace mirefold::responses {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

namespace {

void record(const core::Env& env, std::string_view model, int status, base::MonoTime started) {
  completions::Record(env, kRoute, model, status, started);
}

// The whole reply decoded, or nullopt when it could not be read or is no JSON.
std::optional<Value> decode(upstream::Response& reply) {
  base::Result<std::string> text = reply.Collect(0);
  if (!text) return std::nullopt;
  base::Result<Value> parsed = jsonx::Parse(*text);
  if (!parsed) return std::nullopt;
  return *std::move(parsed);
}

// For a reply that decode could not read as JSON. A reply that is JSON but holds no choices goes
// to blockingError, which can pass on the backend's own message.
apierr::OpenAI invalidReply() {
  return apierr::OAIServer(502, "invalid_upstream_response", "the backend returned an invalid response");
}

// Returns a copy, because the search loops append to the list while the call's own body must stay
// as it is for later rounds. A missing or non-array member gives an empty list.
Array messagesOf(const Value& chatReq) {
  if (const Array* list = jsonx::Arr(jsonx::Member(chatReq, "messages"))) return *list;
  return {};
}

// The assistant message of a blocking search round for the next round: the reply's own message
// with every member kept. A "web_search" call the model sent without an id got one from roundOf;
// it is written into the copy too, so that the tool messages answer a call the model can see.
Value assistantCopy(const Value& reply, const std::vector<hooks::SearchCall>& searches) {
  Object message;
  if (const Object* m = jsonx::Obj(jsonx::Get(reply, {"choices", int64_t{0}, "message"}))) message = *m;
  message.insert_or_assign("role", "assistant");
  if (!message.contains("content")) message.emplace("content", Value());
  auto found = message.find("tool_calls");
  if (const Array* calls = found == message.end() ? nullptr : found->second.array()) {
    Array patched;
    patched.reserve(calls->size());
    // Pairs the message's web_search calls with searches by position, so both must be in the same
    // order. For calls [f, web_search, web_search], f leaves k at 0 and the two searches take
    // entries 0 and 1.
    size_t k = 0;
    for (const Value& element : *calls) {
      // The bound on k passes surplus calls through unchanged instead of reading past the end of
      // searches.
      if (jsonx::Str(jsonx::Get(element, {"function", "name"})) != "web_search" || k >= searches.size()) {
        patched.push_back(element);
        continue;
      }
      // k advances even when the call has its own id; otherwise a later call without one would get
      // the wrong id.
      const hooks::SearchCall& held = searches[k++];
      if (!jsonx::Str(jsonx::Member(element, "id")).empty()) {
        patched.push_back(element);
        continue;
      }
      // The dereference holds because a function name was just read out of this element, which
      // only an object can have.
      Object copy = *element.object();
      copy.insert_or_assign("id", held.ID);
      patched.push_back(Value(std::move(copy)));
    }
    found->second = Value(std::move(patched));
  }
  return Value(std::move(message));
}

// Calls that the client has to carry out itself. Finished searches have another item type, so they
// do not stop the search loop.
bool isClientCall(const Value& item) {
  const std::string_view type = jsonx::Type(item);
  return type == "function_call" || type == "custom_tool_call";
}

// Looks a name up as a model id; the empty name finds nothing.
std::optional<config::Model> lookup(const core::Env& env, std::string_view id) {
  if (const config::Model* m = env.Routing.Model(id)) return *m;
  return std::nullopt;
}

}  // namespace

// ---- model names ----

std::optional<config::Model> resolve(std::string_view name, const core::Env& env) {
  const config::Roles& roles = env.Config.Roles;
  // The comparison is case-sensitive and comes first, so a configured model with this very id is
  // not picked by its name here.
  if (name == kAutoReviewModel) {
    if (env.Hooks.AutoMode) {
      if (std::optional<config::Model> decision = env.Hooks.AutoMode->DecisionModel()) return decision;
    }
    // A role that names an unknown model is skipped just like an empty one, so a bad decision role
    // still falls through to codex and then main.
    for (const std::string* role : {&roles.Decision, &roles.Codex, &roles.Main}) {
      if (std::optional<config::Model> m = lookup(env, *role)) return m;
    }
    return std::nullopt;
  }
  // The exact id goes before the agents' names: a configured model called "sonnet" wins over the
  // routing of that name.
  if (std::optional<config::Model> m = lookup(env, name)) return m;
  const std::string lower = base::ToLower(name);
  if (lower == "opus" || lower == "sonnet" || lower == "haiku" || lower.starts_with("claude")) {
    if (const config::Model* m = env.Routing.Resolve(name)) return *m;
    // An agent name that the routing cannot place ends here and does not fall back to the codex
    // role.
    return std::nullopt;
  }
  // With several ids that differ only in case, the first one in configuration order wins.
  for (const config::Model& m : env.Config.Models) {
    if (base::ToLower(m.ID) == lower) return m;
  }
  for (const std::string* role : {&roles.Codex, &roles.Main}) {
    if (std::optional<config::Model> m = lookup(env, *role)) return m;
  }
  return std::nullopt;
}

// ---- call ----

void Call::log(int status) const { record(env, target.Model.ID, status, started); }

// Writes a complete HTTP reply, so it may only be called before a client stream is started; later
// failures go through the translator's fail.
void Call::fail(const apierr::OpenAI& error) const {
  log(error.Status);
  if (error.Status >= 500) env.Log->Record(hooks::ErrorEvent(target.Model.ID, error.Message));
  (void)httpx::WriteReply(w, error.Wire());
}

SendResult Call::send(const Value& body, completions::Reply reply) const {
  return completions::Word<apierr::OpenAI>(
      completions::Send(env, ctx, target, body, reply), [](const base::Error& err) { return apierr::OAITransport(err); },
      [](int status, const http::Header& header, std::string_view text) {
        // The backend's headers go along because the client error can repeat one, such as
        // Retry-After on a 429.
        return apierr::OAIFromUpstream(status, text, header);
      });
}

// The form of the answer depends on what the backend sent as well as on what was asked: an event
// stream is translated live, a JSON body is replayed as events for a streaming client, or else
// answered as one object.
void Call::run() const {
  SendResult sent = send(chatReq, completions::ReplyFor(stream));
  if (!sent.ok()) {
    fail(sent.Error);
    return;
  }
  upstream::Response& reply = *sent.Response;

  if (stream && reply.IsEventStream()) {
    httpx::Stream client = httpx::StartStream(w, 200, {}, env.Tuning.PingInterval, httpx::Pings::kComment);
    StreamSink sink(client);
    Translator t(sink, requested, reg, jsonMode, completions::Held::kNone);
    t.start();
    // A false pump with done() set means the failure event is already out, so failing again would
    // give the client a second final event.
    if (t.pump(reply)) {
      t.finalize();
    } else if (!t.done()) {
      t.fail(kErrStreamTruncated);
    }
    // Logged after the stream, so the latency covers all of it and the status is the real outcome:
    // a cut stream records 502 although the client got HTTP 200.
    log(t.status());
    client.Close();
    (void)reply.Close();
    return;
  }

  std::optional<Value> decoded = decode(reply);
  if (!decoded) {
    fail(invalidReply());
    return;
  }
  if (stream) {
    // The backend answered a streaming request with one JSON body: the whole answer is replayed
    // as a stream of one chunk, so the client sees the same events as for a streamed answer.
    std::optional<std::string> line = chunkLine(*decoded);
    // The stream is not open yet, so a reply without choices can still become a plain HTTP error.
    if (!line) {
      fail(blockingError(*decoded));
      return;
    }
    log(200);
    httpx::Stream client = httpx::StartStream(w, 200, {}, base::Duration::zero(), httpx::Pings::kComment);
    StreamSink sink(client);
    Translator t(sink, requested, reg, jsonMode, completions::Held::kNone);
    t.start();
    t.line(*line);
    t.finalize();
    client.Close();
    return;
  }
  RoundResult round = roundOf(*decoded, reg, jsonMode, completions::Held::kNone);
  if (!round.found) {
    fail(blockingError(*decoded));
    return;
  }
  log(200);
  (void)httpx::WriteJSON(
      w, 200, responseObject(requested, std::move(round.items), round.text, round.finishReason, round.counts));
}

apierr::OpenAI blockingError(const Value& reply) {
  if (const Value* error = jsonx::Member(reply, "error")) return apierr::OAIInBand(*error);
  return apierr::OAIServer(502, "invalid_upstream_response", "the backend returned no choices");
}

// ---- the search loop ----

hooks::SearchRunner SearchLoop::runner() const { return hooks::SearchRunner(tool, c.env.Hooks.WebSearch, c.env.Log); }

// Every round starts from a fresh copy of the client's body, so dropping the tools or relaxing the
// choice in one round leaves the others alone.
Value SearchLoop::request(int round, Array messages) const {
  Object body;
  if (const Object* o = c.chatReq.object()) body = *o;
  body.insert_or_assign("messages", Value(std::move(messages)));
  // With MaxUses 5, rounds 0 to 5 offer the tools and round 6 does not, which leaves the model
  // nothing to do but answer. The two other members only make sense with tools and go too.
  if (round >= tool.MaxUses + 1) {
    body.erase("tools");
    body.erase("tool_choice");
    body.erase("parallel_tool_calls");
  } else if (round >= 1) {
    // Repeating a forced choice would make the model call again instead of answering. Str yields
    // an empty string for an object, so a choice naming one function is relaxed as well, while
    // "none" is kept.
    if (auto choice = body.find("tool_choice"); choice != body.end() && jsonx::Str(choice->second) != "none") {
      choice->second = Value("auto");
    }
  }
  return Value(std::move(body));
}

// Round 0 is sent before any client stream opens, so its failure keeps a proper HTTP status.
void SearchLoop::run() const {
  SendResult sent = c.send(request(0, messagesOf(c.chatReq)),
                           completions::ReplyFor(c.stream));
  if (!sent.ok()) {
    c.fail(sent.Error);
    return;
  }
  if (c.stream) {
    if (!sent.Response->IsEventStream()) {
      (void)sent.Response->Close();
      c.fail(apierr::OAIServer(502, "invalid_upstream_response", "the backend did not stream its answer"));
      return;
    }
    streamLoop(std::move(*sent.Response));
    return;
  }
  BlockingResult result = blocking(std::move(*sent.Response));
  if (!result.response) {
    c.fail(result.error);
    return;
  }
  c.log(200);
  (void)httpx::WriteJSON(c.w, 200, *result.response);
}

// One Translator serves all rounds, which keeps event numbering and the output list continuous for
// the client. Exits from the loop are breaks, not returns, so that the log entry and the close
// below are reached.
void SearchLoop::streamLoop(upstream::Response first) const {
  httpx::Stream client = httpx::StartStream(c.w, 200, {}, c.env.Tuning.PingInterval, httpx::Pings::kComment);
  StreamSink sink(client);
  Translator t(sink, c.requested, c.reg, c.jsonMode, completions::Held::kWebSearch);
  t.start();
  hooks::SearchRunner searches = runner();
  Array messages = messagesOf(c.chatReq);
  upstream::Response reply = std::move(first);

  for (int j = 0; j < maxRounds(); ++j) {
    if (j > 0) {
      t.nextRound();
      SendResult sent = c.send(request(j, messages), completions::Reply::kStream);
      if (!sent.ok()) {
        t.fail(sent.Error);
        break;
      }
      reply = std::move(*sent.Response);
    }
    const bool complete = t.pump(reply);
    (void)reply.Close();
    if (t.done()) break;  // the backend reported an error in the stream
    if (!complete) {
      t.fail(kErrStreamTruncated);
      break;
    }
    t.finishRound();
    const std::vector<hooks::SearchCall> held = t.heldCalls();
    if (held.empty()) {
      t.finalize();
      break;
    }
    // The searcher may take a while; the client connection should see traffic before it.
    sink.Ping();
    const std::vector<hooks::SearchOutcome> outcomes = searches.Answer(c.ctx, held);
    if (c.ctx.Done()) break;  // nobody is left to read a final event
    for (const hooks::SearchOutcome& o : outcomes) t.webSearch(o.Query, o.Hits, o.ErrorCode);
    // A client call needs the client's result, so the conversation cannot go on here. The round
    // test stops after the last permitted one: with MaxUses 5, round 6 still shows its outcomes
    // but starts no round 7.
    if (!t.openedClientCalls() && j < tool.MaxUses + 1) {
      for (Value& m : completions::Continuation(t.roundText(), t.roundReason(), held, outcomes)) {
        messages.push_back(std::move(m));
      }
      continue;
    }
    // The client's own calls go out with the finished searches; the model does not see their
    // results in this response.
    t.finalize();
    break;
  }
  c.log(t.status());
  client.Close();
}

// Collects items, text and usage over the rounds, while the finish reason is that of the latest
// round. A failure in any round returns the error alone and drops what was collected.
BlockingResult SearchLoop::blocking(upstream::Response first) const {
  hooks::SearchRunner searches = runner();
  Array messages = messagesOf(c.chatReq);
  Array items;
  std::string text;
  std::string finishReason;
  completions::Usage totals;
  upstream::Response reply = std::move(first);

  for (int i = 0; i < maxRounds(); ++i) {
    if (i > 0) {
      SendResult sent = c.send(request(i, messages), completions::Reply::kWhole);
      if (!sent.ok()) return {std::nullopt, sent.Error};
      reply = std::move(*sent.Response);
    }
    std::optional<Value> decoded = decode(reply);
    if (!decoded) return {std::nullopt, invalidReply()};
    RoundResult round = roundOf(*decoded, c.reg, c.jsonMode, completions::Held::kWebSearch);
    if (!round.found) return {std::nullopt, blockingError(*decoded)};

    finishReason = round.finishReason;
    // Has to be worked out before the next line moves the items away.
    const bool clientCalls = std::any_of(round.items.begin(), round.items.end(), isClientCall);
    for (Value& item : round.items) items.push_back(std::move(item));
    text += round.text;
    totals.Add(round.counts);
    if (round.searches.empty()) break;

    const std::vector<hooks::SearchOutcome> outcomes = searches.Answer(c.ctx, round.searches);
    for (const hooks::SearchOutcome& o : outcomes) {
      items.push_back(webSearchItem(ids::New("ws_"), o.Query, o.Hits, o.ErrorCode));
    }
    // Tested after the outcomes became items, so searches that ran are listed even when the loop
    // ends here, also when the client has gone.
    if (clientCalls || i >= tool.MaxUses + 1 || c.ctx.Done()) break;

    // The assistant message goes in before its tool messages, since each of those answers a call
    // made in it.
    messages.push_back(assistantCopy(*decoded, round.searches));
    for (const hooks::SearchOutcome& o : outcomes) messages.push_back(completions::ToolMessage(o));
  }
  return {responseObject(c.requested, std::move(items), text, finishReason, totals), {}};
}

// ---- the handler ----

void Handle(const std::shared_ptr<const core::Env>& envp, http::ResponseWriter& w, http::Request& r,
            const std::string& raw) {
  const base::MonoTime started = completions::Now();
  const core::Env& env = *envp;
  const base::Context ctx = r.Ctx;
  // Refusals before a backend is called: only the request event, with the model known so far.
  auto reject = [&](const apierr::OpenAI& err, std::string_view model) {
    record(env, model, err.Status, started);
    (void)httpx::WriteReply(w, err.Wire());
  };

  // Null stands both for text that is not JSON and for JSON that is not an object.
  const Value body = jsonx::ParseObject(raw);
  if (body.IsNull()) return reject(apierr::OAIInvalid("invalid JSON request body"), "");
  const std::string requested(jsonx::Str(jsonx::Member(body, "model")));
  if (requested.empty()) return reject(apierr::OAIInvalid("missing model field in request"), "");
  // Only a non-empty string is refused; a value of another type reads as empty and passes. In the
  // same way, store is refused only for a real boolean true.
  if (!jsonx::Str(jsonx::Member(body, "previous_response_id")).empty()) {
    return reject({400, "invalid_request_error", "previous_response_id_not_supported",
                   "previous_response_id is not supported; resend the full conversation in input", ""},
                  requested);
  }
  if (jsonx::BoolOK(jsonx::Member(body, "store")).value_or(false)) {
    return reject({400, "invalid_request_error", "store_not_supported",
                   "store=true is not supported; set store to false", ""},
                  requested);
  }

  std::optional<config::Model> model = resolve(requested, env);
  if (!model) {
    return reject(apierr::OAINotFound("unknown model: " + requested + " (no main model is configured)"), requested);
  }
  std::optional<routing::Target> target = env.Routing.Target(*model);
  if (!target) {
    return reject(
        apierr::OAINotFound("model " + model->ID + " has no configured backend (" + model->BackendID + ")"),
        model->ID);
  }
  if (target->IsAnthropic()) {
    return reject({400, "invalid_request_error", "unsupported_backend",
                   "the Responses API needs an OpenAI-compatible backend; " + model->ID + " is on an Anthropic backend",
                   ""},
                  model->ID);
  }

  Value input;
  if (const Value* in = jsonx::Member(body, "input")) input = *in;
  // A plain string input has no attachments and skips this step.
  if (const Array* list = input.array()) {
    media::Context mc;
    mc.Reader = env.Hooks.Documents;
    if (!env.Config.Roles.Vision.empty()) mc.Describer = env.Hooks.Images;
    mc.ModelHasVision = env.Facts && env.Facts->HasVision(ctx, *target, body);
    mc.ModelID = model->ID;
    mc.Fetcher = env.Client;
    mc.Log = env.Log;
    mc.MaxFetchBytes = 0;
    input = Value(media::ProcessResponsesInput(ctx, *list, mc));
  }
  // Checked once the attachments are done, which can involve fetching, so no translation or
  // backend call is made for a client that left.
  if (ctx.Done()) return reject(apierr::OAIServer(499, "cancelled", "cancelled"), model->ID);

  Array tools;
  if (const Array* list = jsonx::Arr(jsonx::Member(body, "tools"))) tools = *list;
  for (Value& t : additionalTools(input)) tools.push_back(std::move(t));
  TranslatedTools translated = translateTools(tools);
  const std::optional<hooks::SearchLimits> search = findSearchTool(translated.untranslated, translated.reg);

  // Needs the registry that translateTools filled, so the tools have to be translated first.
  std::optional<Array> messages = translateMessages(input, jsonx::Member(body, "instructions"), translated.reg);
  if (!messages) {
    return reject({400, "invalid_request_error", "invalid_prompt", "no valid input items", ""}, model->ID);
  }
  if (search) translated.tools.push_back(completions::WebSearchFunction());

  const int64_t window = env.Facts ? env.Facts->ContextWindow(ctx, *target) : 0;
  Value chatReq = chatRequest(body, std::move(*messages), std::move(translated.tools), translated.reg, window, *model);

  // Read from the finished chat body, so it matches what the backend is really asked for.
  const bool jsonMode = chatReq.object() != nullptr && chatReq.object()->contains("response_format");
  const bool stream = jsonx::BoolOK(jsonx::Member(body, "stream")).value_or(false);
  // The fields are given by position and must follow the order of Call's members. Target, body and
  // registry are moved out, so nothing below may use them.
  const Call c{requested, std::move(*target), std::move(chatReq), std::move(translated.reg), jsonMode, stream,
               env,       w,                  ctx,                started};
  if (search) {
    // The loop keeps a reference to c, which is fine because run returns before c goes out of
    // scope.
    SearchLoop{c, *search}.run();
  } else {
    c.run();
  }
}

}  // namespace mirefold::responses
