/*
 * Answers a model's web search calls on the proxy side and shows them to the client as
 * server_tool_use and web_search_tool_result blocks. run sends the first round, then hands the
 * response to streaming or blocking, depending on what the client asked for and what the backend
 * sent back. Both repeat the same cycle: take the search calls out of the reply, have one shared
 * SearchRunner answer them, show the results to the client, and append the calls and results to a
 * growing conversation that request turns into the next round's body. The cycle ends when a round
 * makes no search, calls one of the client's own tools, fails, is cancelled or is the last one
 * allowed.
 */
#include "internal/messages/websearch.h"

#include <utility>

#include "base/base64.h"
#include "base/text.h"
#include "internal/apierr/scrub.h"
#include "internal/ids/ids.h"
#include "internal/completions/completions.h"
#include "internal/messages/response.h"

namespace mirefold::messages {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

namespace {

// A null or non-array value gives an empty list, and elements that aren't strings are skipped
// without an error.
std::vector<std::string> stringElements(const Value* list) {
  std::vector<std::string> out;
  if (const Array* items = jsonx::Arr(list)) {
    for (const Value& v : *items) {
      if (const std::string* s = v.string()) out.push_back(*s);
    }
  }
  return out;
}

// The assistant message of a blocking round for the next round's conversation: the reply's own
// message, with the ids the translation gave to calls that came without one, so that each
// tool message answers a call the model can find.
Value assistantFromReply(const Value& reply, const std::vector<std::string>& callIDs) {
  Object m;
  if (const Object* o = jsonx::Obj(jsonx::Get(reply, {"choices", int64_t{0}, "message"}))) m = *o;
  m.insert_or_assign("role", Value("assistant"));
  // A message without content gets an explicit null, so the key is present in what goes back to
  // the backend.
  if (auto content = m.find("content"); content == m.end()) m.emplace("content", Value());
  auto calls = m.find("tool_calls");
  if (calls != m.end() && calls->second.array() != nullptr) {
    Array fixed = *calls->second.array();
    // Calls and ids are paired by position, and the shorter list sets the bound. An id that is
    // already there stays: calls with ids "" and "b" and callIDs {"x", "b"} come out as "x" and
    // "b".
    for (size_t k = 0; k < fixed.size() && k < callIDs.size(); ++k) {
      const Object* call = fixed[k].object();
      if (call == nullptr || !jsonx::Str(jsonx::Member(fixed[k], "id")).empty()) continue;
      Object withID = *call;
      withID.insert_or_assign("id", Value(callIDs[k]));
      fixed[k] = Value(std::move(withID));
    }
    calls->second = Value(std::move(fixed));
  }
  return Value(std::move(m));
}

}  // namespace

// The first matching tool wins and later ones are ignored; nullopt means the request offers no web
// search.
std::optional<hooks::SearchLimits> findWebSearch(const Value* tools) {
  const Array* list = jsonx::Arr(tools);
  if (list == nullptr) return std::nullopt;
  for (const Value& t : *list) {
    std::string_view type = jsonx::Str(jsonx::Member(t, "type"));
    // The prefix is 11 characters long and includes the last underscore, so a tool whose type is
    // plain "web_search" doesn't match.
    if (type.size() < 11 || !type.starts_with("web_search_")) continue;
    hooks::SearchLimits tool;
    std::optional<int64_t> uses = jsonx::Int(jsonx::Member(t, "max_uses"));
    // A missing, zero or negative max_uses falls back to the default; 3 stays 3.
    tool.MaxUses = uses && *uses >= 1 ? *uses : hooks::kSearchMaxUses;
    tool.AllowedDomains = stringElements(jsonx::Member(t, "allowed_domains"));
    tool.BlockedDomains = stringElements(jsonx::Member(t, "blocked_domains"));
    return tool;
  }
  return std::nullopt;
}

// ---- outcomes ----

namespace {

// The content has two shapes: a single error object when the search failed, otherwise an array,
// which is empty when there were no hits.
Value searchResultContent(const hooks::SearchOutcome& outcome) {
  if (!outcome.ErrorCode.empty()) {
    return Object{{"type", "web_search_tool_result_error"}, {"error_code", outcome.ErrorCode}};
  }
  Array results;
  results.reserve(outcome.Hits.size());
  for (const hooks::SearchHit& h : outcome.Hits) {
    // encrypted_content carries the clipped snippet in Base64, with the title standing in for an
    // empty snippet. page_age is left out, not sent empty, when it isn't known.
    Object r{{"type", "web_search_result"},
             {"url", h.URL},
             {"title", h.Title},
             {"encrypted_content", base::Base64Encode(hooks::ClipSnippet(h.Snippet.empty() ? h.Title : h.Snippet))}};
    if (!h.PageAge.empty()) r.emplace("page_age", h.PageAge);
    results.push_back(Value(std::move(r)));
  }
  return Value(std::move(results));
}

}  // namespace

Value ServerSearch::resultContent() const { return searchResultContent(outcome); }

// Both blocks carry the same id, which is how the client matches a result to its search.
Array ServerSearch::blocks() const {
  return Array{
      Object{{"type", "server_tool_use"},
             {"id", id},
             {"name", "web_search"},
             {"input", Object{{"query", outcome.Query}}}},
      Object{{"type", "web_search_tool_result"}, {"tool_use_id", id}, {"content", resultContent()}},
  };
}

// Each outcome gets a fresh srvtoolu_ id for the client's blocks, separate from the id the model
// gave its call.
std::vector<ServerSearch> answerSearches(hooks::SearchRunner& runner, const base::Context& ctx,
                                         const std::vector<hooks::SearchCall>& calls) {
  std::vector<hooks::SearchOutcome> outcomes = runner.Answer(ctx, calls);
  std::vector<ServerSearch> out;
  out.reserve(outcomes.size());
  for (hooks::SearchOutcome& o : outcomes) out.push_back(ServerSearch{ids::New("srvtoolu_"), std::move(o)});
  return out;
}

// The streamed counterpart of ServerSearch::blocks. The input block opens empty and the whole
// query follows as one JSON delta. The pair takes two indexes: if the next index is 4, the search
// is block 4, its result block 5, and advanceIndex(2) leaves 6 for what follows. A failed search
// is shown but not counted.
void writeSearch(StreamTranslator& t, std::string_view id, const hooks::SearchOutcome& outcome) {
  t.start();
  const int64_t i = t.nextIndex();
  t.emit("content_block_start",
         Object{{"index", i},
                {"content_block",
                 Object{{"type", "server_tool_use"}, {"id", id}, {"name", "web_search"}, {"input", Value::NewObject()}}}});
  t.emit("content_block_delta",
         Object{{"index", i},
                {"delta", Object{{"type", "input_json_delta"},
                                 {"partial_json", jsonx::Marshal(Value(Object{{"query", outcome.Query}}))}}}});
  t.emit("content_block_stop", Object{{"index", i}});
  t.emit("content_block_start",
         Object{{"index", i + 1},
                {"content_block",
                 Object{{"type", "web_search_tool_result"}, {"tool_use_id", id}, {"content", searchResultContent(outcome)}}}});
  t.emit("content_block_stop", Object{{"index", i + 1}});
  t.advanceIndex(2);
  if (outcome.ErrorCode.empty()) t.countSearch();
}

// ---- the loop ----

Value SearchLoop::request(int64_t round, const Array& conversation) const {
  Object body;
  if (const Object* o = c.chatReq.object()) body = *o;
  body.insert_or_assign("messages", Value(conversation));
  // The last round offers no tools, so the model has to answer from what it has. This test comes
  // first, so it also covers round 0 when that is the last round.
  if (round >= lastRound()) {
    body.erase("tools");
    body.erase("tool_choice");
    body.erase("parallel_tool_calls");
  } else if (round > 0) {
    auto choice = body.find("tool_choice");
    // A choice that forces a tool applies to round 0 only; kept in later rounds, it would make the
    // model call again instead of answering. A null choice and "none" are left alone.
    if (choice != body.end() && !choice->second.IsNull() && jsonx::Str(choice->second) != "none") {
      choice->second = Value("auto");
    }
  }
  return Value(std::move(body));
}

void SearchLoop::run() const {
  static const Array kNone;
  const Array* messages = jsonx::Arr(jsonx::Member(c.chatReq, "messages"));
  SendResult first =
      c.send(request(0, messages ? *messages : kNone), completions::ReplyFor(c.stream));
  // Nothing has been sent to the client yet, so a failure here can still go out as an ordinary
  // error response.
  if (!first.ok()) {
    c.fail(first.Error);
    return;
  }
  // One runner serves all rounds, so its limits and its count of successes cover the whole
  // message.
  hooks::SearchRunner runner(tool, c.env.Hooks.WebSearch, c.env.Log);
  // Both conditions matter: a client that asked for a stream still goes to blocking when the
  // backend answers with something other than an event stream.
  if (c.stream && first.Response->IsEventStream()) {
    httpx::Stream client = httpx::StartStream(c.w, 200, {}, c.env.Tuning.PingInterval, httpx::Pings::kEvent);
    streaming(std::move(*first.Response), runner, client);
    client.Close();
    return;
  }
  blocking(std::move(*first.Response), runner);
}

void SearchLoop::streaming(upstream::Response first, hooks::SearchRunner& runner, httpx::Stream& stream) const {
  StreamSink sink(stream);
  StreamTranslator t(sink, c.requested, c.stopSequences, completions::Held::kWebSearch);
  t.start();
  Array conversation;
  if (const Array* messages = jsonx::Arr(jsonx::Member(c.chatReq, "messages"))) conversation = *messages;

  upstream::Response response = std::move(first);
  for (int64_t i = 0; i < maxRounds(); ++i) {
    if (i > 0) {
      t.nextRound();
      SendResult next = c.send(request(i, conversation), completions::Reply::kStream);
      if (!next.ok()) {
        // The client's stream is already open, so the error goes through the translator, not
        // through c.fail.
        t.fail(next.Error);
        break;
      }
      response = std::move(*next.Response);
    }
    const bool complete = pump(response, t);
    // This comes before the completeness test, so a message that has already ended isn't failed
    // again for a cut-off stream.
    if (t.done()) break;
    if (!complete) {
      t.fail(kErrStreamEnded);
      break;
    }
    t.finishRound();
    const std::vector<completions::ToolCall> held = t.held();
    if (held.empty()) {
      t.finalize();
      break;
    }

    // Searches can take a while, so the client gets a sign of life before they start.
    sink.Ping();
    std::vector<hooks::SearchCall> calls;
    calls.reserve(held.size());
    for (const completions::ToolCall& h : held) calls.push_back({h.CallID, h.Args});
    const std::vector<hooks::SearchOutcome> outcomes = runner.Answer(c.ctx, calls);
    // Once the context is done, the loop leaves without writing results or finalizing; only the
    // log call below still runs.
    if (c.ctx.Done()) break;
    for (const hooks::SearchOutcome& o : outcomes) writeSearch(t, ids::New("srvtoolu_"), o);
    // With a client tool block open, the message must end here, since only the client can supply
    // that tool's result. The searches made beside it have already been written.
    if (t.openedToolBlocks() || i >= lastRound()) {
      t.finalize();
      break;
    }
    for (Value& m : completions::Continuation(t.roundText(), t.roundReason(), calls, outcomes)) {
      conversation.push_back(std::move(m));
    }
  }
  c.log(t.status());
}

// Gathers content and usage over all rounds and writes one reply at the end, so a failure in any
// round can still be sent as a plain error.
void SearchLoop::blocking(upstream::Response first, hooks::SearchRunner& runner) const {
  Array conversation;
  if (const Array* messages = jsonx::Arr(jsonx::Member(c.chatReq, "messages"))) conversation = *messages;
  Array content;
  completions::Usage sums;
  Value last;

  upstream::Response response = std::move(first);
  for (int64_t i = 0; i < maxRounds(); ++i) {
    if (i > 0) {
      Value body = request(i, conversation);
      // A client stream answered with JSON: the later rounds ask for JSON outright.
      Object& members = *body.mutableObject();
      if (jsonx::Bool(jsonx::Member(body, "stream"))) {
        members.insert_or_assign("stream", Value(false));
        // stream_options is only valid on a streaming request, so it goes together with the flag.
        members.erase("stream_options");
      }
      SendResult next = c.send(body, completions::Reply::kWhole);
      if (!next.ok()) {
        c.fail(next.Error);
        return;
      }
      response = std::move(*next.Response);
    }

    base::Result<std::string> text = response.Collect(0);
    std::optional<Value> message;
    Value reply;
    if (text) {
      if (base::Result<Value> parsed = jsonx::Parse(*text)) {
        reply = std::move(*parsed);
        message = translateMessage(reply, c.requested, c.stopSequences);
      }
    }
    // A failed read, invalid JSON and a reply that can't be translated all end up here as the same
    // 502.
    if (!message) {
      c.fail(502, "api_error", "the backend returned an invalid response");
      return;
    }
    const completions::Usage usage =
        completions::ParseUsage(jsonx::Member(reply, "usage")).value_or(completions::Usage{});

    std::vector<hooks::SearchCall> calls;
    std::vector<std::string> callIDs;  // of every tool_use block, in the order of the reply's calls
    int clientTools = 0;
    if (const Array* blocks = jsonx::Arr(jsonx::Member(*message, "content"))) {
      for (const Value& b : *blocks) {
        if (jsonx::Type(b) != "tool_use") {
          content.push_back(b);
          continue;
        }
        std::string id(jsonx::Str(jsonx::Member(b, "id")));
        // The id is copied before the move below empties it. Client tool calls are listed too,
        // because assistantFromReply matches ids by position over all calls.
        callIDs.push_back(id);
        if (jsonx::Str(jsonx::Member(b, "name")) == "web_search") {
          const Value* input = jsonx::Member(b, "input");
          calls.push_back({std::move(id), input ? jsonx::Marshal(*input) : std::string("{}")});
        } else {
          content.push_back(b);
          ++clientTools;
        }
      }
    }

    std::vector<ServerSearch> outcomes;
    if (!calls.empty()) {
      outcomes = answerSearches(runner, c.ctx, calls);
      for (const ServerSearch& o : outcomes) {
        // Search blocks follow all other blocks of their round, so a round's text comes before its
        // searches.
        for (Value& b : o.blocks()) content.push_back(std::move(b));
      }
    }
    const bool more = !calls.empty() && clientTools == 0 && i < lastRound() && !c.ctx.Done();
    // The sums are taken before the exit test, so the final round's tokens count too.
    sums.Add(usage);
    last = std::move(*message);
    if (!more) break;

    conversation.push_back(assistantFromReply(reply, callIDs));
    // Tool messages are built from the outcome; the srvtoolu_ id stays on the client's side.
    for (const ServerSearch& o : outcomes) conversation.push_back(completions::ToolMessage(o.outcome));
  }

  Object final;
  // The last round's message supplies the outer fields, while content, stop reason and usage are
  // replaced with values for the whole exchange.
  if (const Object* o = last.object()) final = *o;
  bool toolUse = false;
  for (const Value& b : content) toolUse = toolUse || jsonx::Type(b) == "tool_use";
  std::string stop(jsonx::Str(jsonx::Member(last, "stop_reason")));
  if (stop.empty()) stop = "end_turn";
  // Web search calls were taken out of the content, so "tool_use" holds only if a client tool
  // block remains. A last reply that only searched would otherwise leave the client waiting to run
  // a tool, so it becomes "end_turn"; "max_tokens" without client tools passes through unchanged.
  if (toolUse) {
    stop = "tool_use";
  } else if (stop == "tool_use") {
    stop = "end_turn";
  }
  if (stop != "stop_sequence") final.insert_or_assign("stop_sequence", Value());
  final.insert_or_assign("stop_reason", Value(stop));
  final.insert_or_assign("content", Value(std::move(content)));
  Value usage = anthropicUsage(sums);
  usage.mutableObject()->insert_or_assign("server_tool_use",
                                          Value(Object{{"web_search_requests", runner.Successes()}}));
  final.insert_or_assign("usage", std::move(usage));

  c.log(200);
  replyMessage(c.w, Value(std::move(final)), c.stream);
}

}  // namespace mirefold::messages
