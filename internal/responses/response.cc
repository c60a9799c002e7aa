/*
 * Builds Responses JSON from a chat-completions reply that has already been parsed. roundOf splits
 * the decoded reply into reasoning, text and calls, sends the text through cleanStructuredOutput
 * where a JSON answer was asked for, and hands the pieces to the item builders. responseObject
 * then wraps a list of items, a finish reason and counts in the outer object. chunkLine takes
 * another path: it rearranges the raw reply without splitting it, so think tags in the content
 * stay in place. The functions share no state, and fresh ids come from ids::New.
 */
#include "internal/responses/response.h"

#include <chrono>
#include <utility>

#include "base/saturate.h"
#include "base/text.h"
#include "internal/ids/ids.h"
#include "internal/thinktag/thinktag.h"

namespace mirefold::responses {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

namespace {

constexpr std::string_view kThinking = "**Thinking**";
constexpr std::string_view kFence = "```";

Value object1(std::string_view key, Value v) {
  Object o;
  o.emplace(key, std::move(v));
  return Value(std::move(o));
}

// The text comes in by value, so roundOf passes a copy and keeps r.text whole for its caller. The
// id is made here, whereas reasoningItem and webSearchItem are given theirs.
Value messageItem(std::string text, ItemStatus status) {
  Object part;
  part.emplace("type", Value("output_text"));
  part.emplace("text", Value(std::move(text)));
  part.emplace("annotations", Value(Array{}));
  Object item;
  item.emplace("id", Value(ids::New("msg_")));
  item.emplace("type", Value("message"));
  item.emplace("role", Value("assistant"));
  item.emplace("status", Value(statusName(status)));
  item.emplace("content", Value(Array{Value(std::move(part))}));
  return Value(std::move(item));
}

// Keeps the order of the hits and takes over just URL and title; the other fields of a hit do not
// reach the client.
Value sources(const std::vector<hooks::SearchHit>& hits) {
  Array out;
  out.reserve(hits.size());
  for (const hooks::SearchHit& h : hits) {
    Object s;
    s.emplace("type", Value("url_citation"));
    s.emplace("url", Value(h.URL));
    s.emplace("title", Value(h.Title));
    out.emplace_back(std::move(s));
  }
  return Value(std::move(out));
}

// The parsed value is dropped: callers want to know whether a span is JSON and then return the
// original characters, so the spacing in {"a": 1} survives. Scalars such as 42 pass too.
bool parses(std::string_view text) { return jsonx::Parse(text).has_value(); }

}  // namespace

Value responsesUsage(const completions::Usage& u) {
  Object o;
  o.emplace("input_tokens", Value(u.Prompt));
  o.emplace("input_tokens_details", object1("cached_tokens", Value(u.Cached)));
  o.emplace("output_tokens", Value(u.Completion));
  o.emplace("output_tokens_details", object1("reasoning_tokens", Value(u.Reasoning)));
  // Cached and reasoning tokens are details of the two counts and are not added again: 10 prompt
  // and 5 completion tokens give 15, even with 3 cached and 2 reasoning. The sum stops at the
  // 64-bit limit because signed overflow would be undefined.
  o.emplace("total_tokens", Value(base::SaturatingAdd(u.Prompt, u.Completion)));
  return Value(std::move(o));
}

std::string reasoningSummary(std::string_view reasoning) {
  std::string_view trimmed = base::TrimSpace(reasoning);
  std::string out(kThinking);
  if (!trimmed.empty()) out.append("\n\n").append(trimmed);
  return out;
}

Value reasoningItem(std::string_view id, std::string_view text, ItemStatus status) {
  Object summary;
  summary.emplace("type", Value("summary_text"));
  summary.emplace("text", Value(reasoningSummary(text)));
  Object content;
  content.emplace("type", Value("reasoning_text"));
  content.emplace("text", Value(text));
  Object item;
  item.emplace("id", Value(id));
  item.emplace("type", Value("reasoning"));
  item.emplace("summary", Value(Array{Value(std::move(summary))}));
  item.emplace("content", Value(Array{Value(std::move(content))}));
  if (status == ItemStatus::kIncomplete) item.emplace("status", Value(statusName(status)));
  return Value(std::move(item));
}

RoundResult roundOf(const Value& reply, const Registry& reg, bool structured, completions::Held held) {
  RoundResult r;
  const completions::ReplyChoice decoded = completions::DecodeReply(reply);
  if (decoded.Choice == nullptr) return r;
  r.found = true;
  r.finishReason = std::string(decoded.FinishReason);
  if (decoded.Usage) r.counts = *decoded.Usage;

  // A reasoning field takes precedence over think tags. The content is stripped either way, so
  // with both present the tagged text is dropped and does not leak into the answer.
  std::string reasoning(decoded.ReasoningText());
  if (!decoded.Content.empty()) {
    thinktag::Stripped split = thinktag::Strip(decoded.Content);
    r.text = std::move(split.Content);
    if (reasoning.empty()) reasoning = std::move(split.Reasoning);
  }
  const bool hasCalls = decoded.HasToolCalls();
  // Runs after the think block is gone, since a leading block would keep the answer from parsing,
  // and before the text is tested for emptiness and put into the message item.
  if (structured && !hasCalls) r.text = cleanStructuredOutput(r.text);

  // A reply cut by the output limit was cut in what the model wrote last; a whole reply is
  // written as reasoning, then the answer, then the calls in their order.
  const bool cut = r.finishReason == "length";
  // Each caller passes whether its piece is the last one written. For a cut reply with two calls,
  // i + 1 == 2 holds just for the second, so the first call stays completed and the second becomes
  // incomplete.
  auto statusOf = [cut](bool last) { return cut && last ? ItemStatus::kIncomplete : ItemStatus::kCompleted; };
  if (!reasoning.empty()) {
    r.items.push_back(reasoningItem(ids::New("rs_"), reasoning, statusOf(r.text.empty() && !hasCalls)));
  }
  if (!r.text.empty()) r.items.push_back(messageItem(r.text, statusOf(!hasCalls)));
  if (hasCalls) {
    const jsonx::Array& calls = *decoded.ToolCalls;
    for (size_t i = 0; i < calls.size(); ++i) {
      const completions::ToolCallParts part = completions::ReadToolCall(calls[i]);
      std::string callID(part.ID);
      // The client answers a call by its call id, so a call that came without one is given a
      // generated id.
      if (callID.empty()) callID = ids::New("call_");
      // A held call skips the item but still counts as a position in the loop. If it is the last
      // call of a cut reply, no earlier item is marked incomplete in its place. Its arguments are
      // kept as received, even empty, while an item gets "{}" for empty arguments.
      if (held == completions::Held::kWebSearch && part.Name == "web_search") {
        r.searches.push_back({std::move(callID), std::string(part.Args)});
        continue;
      }
      r.items.push_back(reg.outputItem(ids::New("fc_"), callID, part.Name, part.Args.empty() ? "{}" : part.Args,
                                       statusOf(i + 1 == calls.size())));
    }
  }
  return r;
}

Value webSearchItem(std::string_view id, std::string_view query, const std::vector<hooks::SearchHit>& hits,
                    std::string_view errorCode) {
  Object action;
  action.emplace("type", Value("search"));
  action.emplace("query", Value(query));
  Object item;
  item.emplace("id", Value(id));
  item.emplace("type", Value("web_search_call"));
  item.emplace("status", Value(errorCode.empty() ? "completed" : "failed"));
  item.emplace("action", Value(std::move(action)));
  // Independent of the status: hits are listed whenever there are some, and an empty list leaves
  // the member out.
  if (!hits.empty()) item.emplace("sources", sources(hits));
  return Value(std::move(item));
}

Value responseObject(std::string_view model, Array output, std::string_view outputText, std::string_view finishReason,
                     const completions::Usage& counts, const base::Clock& clock) {
  std::string_view status = "completed";
  // Both start as JSON null and are written even when the finish reason sets neither, so the two
  // members are present in every response object.
  Value error;
  Value incomplete;
  if (finishReason == "length") {
    status = "incomplete";
    incomplete = object1("reason", Value("max_output_tokens"));
  } else if (finishReason == "content_filter") {
    status = "failed";
    Object e;
    e.emplace("code", Value("content_filter"));
    e.emplace("message", Value("the response was blocked by the backend's content filter"));
    error = Value(std::move(e));
  }
  // The cast drops the fraction: 1700000000.9 seconds becomes 1700000000.
  int64_t created = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  Object o;
  o.emplace("id", Value(ids::New("resp_")));
  o.emplace("object", Value("response"));
  o.emplace("created_at", Value(created));
  o.emplace("model", Value(model));
  o.emplace("status", Value(status));
  o.emplace("error", std::move(error));
  o.emplace("incomplete_details", std::move(incomplete));
  o.emplace("output", Value(std::move(output)));
  o.emplace("output_text", Value(outputText));
  o.emplace("usage", responsesUsage(counts));
  return Value(std::move(o));
}

std::optional<std::string> chunkLine(const Value& reply) {
  const Value* choice = jsonx::Get(reply, {"choices", 0});
  if (choice == nullptr) return std::nullopt;
  const Value* message = jsonx::Member(*choice, "message");

  Object delta;
  delta.emplace("role", Value("assistant"));
  // Copies just these members into the delta; others, such as a refusal, are left behind.
  for (std::string_view key : {"content", "reasoning_content", "reasoning"}) {
    if (const Value* v = jsonx::Get(message, {key})) delta.emplace(key, *v);
  }
  if (const Array* calls = jsonx::Arr(jsonx::Get(message, {"tool_calls"})); calls != nullptr && !calls->empty()) {
    Array indexed;
    indexed.reserve(calls->size());
    for (size_t i = 0; i < calls->size(); ++i) {
      const Object* call = (*calls)[i].object();
      Object copy = call != nullptr ? *call : Object();
      // Overwrites on purpose: a call that already carries index 7 at position 0 must get 0, and
      // emplace would keep the 7. An entry that is not an object becomes an object with just its
      // index, so later calls keep their positions.
      copy.insert_or_assign("index", Value(static_cast<int64_t>(i)));
      indexed.emplace_back(std::move(copy));
    }
    delta.emplace("tool_calls", Value(std::move(indexed)));
  }

  Object c;
  c.emplace("index", Value(0));
  c.emplace("delta", Value(std::move(delta)));
  const Value* finish = jsonx::Member(*choice, "finish_reason");
  c.emplace("finish_reason", finish != nullptr ? *finish : Value("stop"));
  Object chunk;
  chunk.emplace("choices", Value(Array{Value(std::move(c))}));
  if (const Value* u = jsonx::Member(reply, "usage")) chunk.emplace("usage", *u);

  // The line ends with the JSON; no line break is appended.
  std::string line = "data: ";
  jsonx::MarshalTo(line, Value(std::move(chunk)));
  return line;
}

std::string cleanStructuredOutput(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (parses(trimmed)) return std::string(trimmed);

  // For a fence with no line break, such as ```{"a":1}```, nothing but the marks is removed. A
  // missing closing fence is accepted, as the suffix is cut only when present.
  if (trimmed.starts_with(kFence)) {
    std::string_view rest = trimmed.substr(kFence.size());
    // The fence's first line names the language.
    if (size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
    rest = base::TrimSpace(rest);
    if (rest.ends_with(kFence)) rest.remove_suffix(kFence.size());
    rest = base::TrimSpace(rest);
    if (parses(rest)) return std::string(rest);
  }

  // Searching from both ends keeps nested objects whole: in prose around {"a":{"b":2}} the last
  // brace is the outer one. For "} {" the first "{" is at 2 and the last "}" at 0, so no span is
  // taken.
  size_t first = trimmed.find('{');
  size_t last = trimmed.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && first < last) {
    std::string_view object = trimmed.substr(first, last - first + 1);
    if (parses(object)) return std::string(object);
  }
  // Returns the untrimmed argument, so an answer that holds no JSON reaches the client exactly as
  // the model wrote it.
  return std::string(text);
}

}  // namespace mirefold::responses
