/*
 * Sends chat requests upstream and converts between JSON values and the typed pieces used around
 * them: usage counts, decoded replies, tool calls and follow-up messages. Send picks the accepted
 * reply format and, for a refused request, already drains the error text. Reading is lenient: a
 * missing count becomes zero and a missing usage object an empty optional, so callers test for
 * emptiness instead of handling errors. The search loop's half works the other way, describing the
 * tool to the model and rebuilding the conversation with its calls and their results.
 */
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/saturate.h"
#include "internal/completions/completions.h"

namespace mirefold::completions {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

namespace {

// A member that is absent or no integer counts as zero, so a partial usage object still gives a
// usable Usage.
int64_t count(const Value* v) { return jsonx::Int(v).value_or(0); }

}  // namespace

// ---- timing and the request event ----

base::MonoTime Now() { return std::chrono::steady_clock::now(); }

// Both ends come from the steady clock, so setting the wall clock cannot distort the figure. The
// cast truncates: 1.9 ms is reported as 1.
int64_t SinceMS(base::MonoTime started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - started).count();
}

void Record(const core::Env& env, std::string_view route, std::string_view model, int status,
            base::MonoTime started) {
  env.Log->Record(hooks::RequestEvent(route, model, status, SinceMS(started)));
}

// ---- sending ----

std::string ReadPrefix(upstream::Response& response, int64_t limit) {
  std::string out;
  if (response.Body) {
    char buf[32 * 1024];
    // A limit of zero or less reads nothing.
    while (static_cast<int64_t>(out.size()) < limit) {
      // The last request is cut to what is left, so out never grows past the limit. With a limit
      // of 40000, a full first read of 32768 leaves 7232 to ask for.
      const size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
      base::Result<size_t> n = response.Body->Read(buf, want);
      // An error and the end of the body are treated alike: the bytes read before it are still
      // returned.
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
  }
  // What arrived is all the caller gets; a failure to close changes nothing about it.
  (void)response.Close();
  return out;
}

Sent Send(const core::Env& env, const base::Context& ctx, const routing::Target& target, const Value& body,
          Reply reply) {
  const routing::Accept accept = reply == Reply::kStream ? routing::Accept::kEventStream : routing::Accept::kJSON;
  Sent out{env.Client.Send(ctx, target.ChatRequest(body, accept), env.HeaderTimeout()), {}};
  // ReadPrefix also closes the response, so a refused reply has no body left for the caller; any
  // other reply is handed over unread.
  if (out.Refused()) out.Refusal = ReadPrefix(*out.Reply, kErrorBodyLimit);
  return out;
}

// ---- usage ----

void Usage::Add(const Usage& o) {
  // The counts are taken from upstream as sent. A huge one pins the sum at the limit, where plain
  // signed addition would overflow.
  Prompt = base::SaturatingAdd(Prompt, o.Prompt);
  Completion = base::SaturatingAdd(Completion, o.Completion);
  Cached = base::SaturatingAdd(Cached, o.Cached);
  Reasoning = base::SaturatingAdd(Reasoning, o.Reasoning);
}

// No object at all, null included, gives nullopt, which differs from an object full of zeros:
// StreamDecoder::Line keeps the usage it already has in the first case and replaces it in the
// second.
std::optional<Usage> ParseUsage(const Value* u) {
  if (jsonx::Obj(u) == nullptr) return std::nullopt;
  return Usage{
      .Prompt = count(jsonx::Member(*u, "prompt_tokens")),
      .Completion = count(jsonx::Member(*u, "completion_tokens")),
      .Cached = count(jsonx::Get(*u, {"prompt_tokens_details", "cached_tokens"})),
      .Reasoning = count(jsonx::Get(*u, {"completion_tokens_details", "reasoning_tokens"})),
  };
}

// ---- whole replies ----

ToolCallParts ReadToolCall(const Value& element) {
  // Streamed pieces go through here too, so an empty ID, Name or Args means that this piece did
  // not carry it. A missing index reads as 0.
  const Value* fn = jsonx::Member(element, "function");
  return ToolCallParts{
      .Index = jsonx::Int(jsonx::Member(element, "index")).value_or(0),
      .ID = jsonx::Str(jsonx::Member(element, "id")),
      .Name = jsonx::Str(jsonx::Get(fn, {"name"})),
      .Args = jsonx::Str(jsonx::Get(fn, {"arguments"})),
  };
}

// Only the first choice is read. Usage is taken before the choice is checked, so a reply without
// choices still reports it. Choice and Message point into reply, which must outlive the result.
ReplyChoice DecodeReply(const Value& reply) {
  ReplyChoice r;
  r.Usage = ParseUsage(jsonx::Member(reply, "usage"));
  r.Choice = jsonx::Get(reply, {"choices", int64_t{0}});
  if (r.Choice == nullptr) return r;
  r.Message = jsonx::Member(*r.Choice, "message");
  r.FinishReason = jsonx::Str(jsonx::Member(*r.Choice, "finish_reason"));
  r.StopText = jsonx::Str(jsonx::Member(*r.Choice, "stop_reason"));
  const Value* reasoning = jsonx::Get(r.Message, {"reasoning_content"});
  // The second name is consulted only when the first gives no text; the check below then keeps
  // whichever was found only if it is a string.
  if (jsonx::Str(reasoning).empty()) reasoning = jsonx::Get(r.Message, {"reasoning"});
  if (reasoning != nullptr && reasoning->string() != nullptr) r.Reasoning = reasoning;
  r.Content = jsonx::Str(jsonx::Get(r.Message, {"content"}));
  r.ToolCalls = jsonx::Arr(jsonx::Get(r.Message, {"tool_calls"}));
  return r;
}

// ---- request bodies ----

Object& DeepMerge(Object& target, const Object& source) {
  // Objects on both sides merge key by key; everything else, arrays and null included, is replaced
  // by the source's value. Merging {"a":{"y":2},"b":[2]} into {"a":{"x":1},"b":[1]} gives
  // {"a":{"x":1,"y":2},"b":[2]}.
  for (const auto& [key, value] : source) {
    auto it = target.find(key);
    if (it != target.end() && it->second.object() != nullptr && value.object() != nullptr) {
      // The target's object may be a subtree of the client's request: merge into a copy.
      Object nested = *it->second.object();
      // The recursion changes only the copy, so the iterator still refers to this entry when the
      // result is stored.
      DeepMerge(nested, *value.object());
      it->second = Value(std::move(nested));
    } else {
      target.insert_or_assign(key, value);
    }
  }
  return target;
}

std::optional<MaxTokens> RequestedMaxTokens(Value& body) {
  Object* o = body.mutableObject();
  if (o == nullptr) return std::nullopt;
  auto it = o->find("max_tokens");
  if (it == o->end()) return std::nullopt;
  std::optional<int64_t> requested = jsonx::Int(&it->second);
  // Zero, negative and non-integer limits count as not requested. Otherwise the result points at
  // the member inside body, so it can be rewritten in place while that object stays unchanged.
  if (!requested || *requested <= 0) return std::nullopt;
  return MaxTokens{&it->second, *requested};
}

// ---- the search loop's chat side ----

Value WebSearchFunction() {
  Value query = Object{{"type", "string"}, {"description", "The search query"}};
  Value parameters = Object{{"type", "object"},
                            {"properties", Object{{"query", std::move(query)}}},
                            {"required", Array{"query"}}};
  // The name must stay equal to the one StreamDecoder::toolDelta holds back and Continuation
  // replays.
  return Object{
      {"type", "function"},
      {"function",
       Object{{"name", "web_search"},
              {"description",
               "Search the web for current information. Returns the top results with title, URL and a snippet. Use "
               "it for anything that may have changed or that you do not know; you can search again with a better "
               "query."},
              {"parameters", std::move(parameters)}}}};
}

Value FunctionCall(std::string_view id, std::string_view name, const Value* args) {
  // The chat format carries arguments as JSON text inside a string, not as a nested object. Absent
  // or null arguments become an empty object's text.
  std::string text = args != nullptr && !args->IsNull() ? jsonx::Marshal(*args) : std::string("{}");
  return Object{{"id", id}, {"type", "function"}, {"function", Object{{"name", name}, {"arguments", std::move(text)}}}};
}

Value ToolMessage(const hooks::SearchOutcome& o) {
  return Object{{"role", "tool"}, {"tool_call_id", o.CallID}, {"content", o.ModelText()}};
}

Array Continuation(std::string_view text, std::string_view reasoning, const std::vector<hooks::SearchCall>& calls,
                   const std::vector<hooks::SearchOutcome>& outcomes) {
  // A turn that only called tools has null content, not an empty string.
  Object assistant{{"role", "assistant"}, {"content", text.empty() ? Value() : Value(text)}};
  if (!reasoning.empty()) {
    // Sent under both names that DecodeReply understands.
    assistant.emplace("reasoning_content", reasoning);
    assistant.emplace("reasoning", reasoning);
  }
  Array toolCalls;
  toolCalls.reserve(calls.size());
  for (const hooks::SearchCall& held : calls) {
    // Repeated as the model sent them; only text that is no JSON at all becomes {}.
    base::Result<Value> args = jsonx::Parse(held.Args);
    // The pointer into args is good only for this iteration, which suffices because FunctionCall
    // turns it into text at once.
    toolCalls.push_back(FunctionCall(held.ID, "web_search", args ? &*args : nullptr));
  }
  assistant.emplace("tool_calls", Value(std::move(toolCalls)));

  Array out;
  out.reserve(1 + outcomes.size());
  out.push_back(Value(std::move(assistant)));
  // The results follow the assistant message whose calls they answer, matched by tool_call_id. Two
  // calls with two outcomes make three messages.
  for (const hooks::SearchOutcome& o : outcomes) out.push_back(ToolMessage(o));
  return out;
}

}  // namespace mirefold::completions
