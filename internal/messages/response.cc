/*
 * Turns a whole chat-completions reply into an Anthropic message value, and plays a finished
 * message out again as stream events. translateMessage decodes the reply, appends blocks in the
 * order thinking, text, tool calls, and takes the stop reason and token counts from
 * resolveStopReason and anthropicUsage. emitMessageAsSSE wraps the blocks in the opening and
 * closing events and leaves the events of a single block to emitBlock. inBandError stands apart
 * and turns an error value into a client error. No state is kept between calls, so a message need
 * not come from translateMessage to be replayed.
 */
#include "internal/messages/response.h"

#include <algorithm>
#include <utility>

#include "internal/apierr/scrub.h"
#include "internal/ids/ids.h"
#include "internal/thinktag/thinktag.h"

namespace mirefold::messages {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

namespace {

// Takes a Value, not a string, so that a long reasoning text can be shared with the reply.
Value thinkingBlock(Value text) {
  return Object{{"type", "thinking"}, {"thinking", std::move(text)}, {"signature", kThinkingSignature}};
}

Value textBlock(std::string text) { return Object{{"type", "text"}, {"text", std::move(text)}}; }

Value toolUseBlock(const Value& call) {
  const completions::ToolCallParts part = completions::ReadToolCall(call);
  Value input = jsonx::ParseObject(part.Args);
  // Arguments that are absent, broken or not an object, such as "[1,2]", leave a null here. The
  // tool input has to be an object, so {} takes its place.
  if (input.IsNull()) input = Value::NewObject();
  // A later tool result refers to its call by this id, so a missing or empty one is replaced by a
  // fresh one.
  std::string id(part.ID.empty() ? ids::New("toolu_") : std::string(part.ID));
  // The name goes on as the backend wrote it.
  const Value* name = jsonx::Get(call, {"function", "name"});
  return Object{{"type", "tool_use"}, {"id", std::move(id)}, {"name", name ? *name : Value("")}, {"input", input}};
}

// The member when it is a string (shared, not copied), else "".
Value stringMember(const Value& v, std::string_view key) {
  const Value* m = jsonx::Member(v, key);
  return m != nullptr && m->string() != nullptr ? *m : Value("");
}

// A shallow copy of an object's members; an empty object for anything else.
Object membersOf(const Value* v) {
  const Object* o = jsonx::Obj(v);
  return o ? *o : Object{};
}

// The member's value, or `otherwise` when it is absent or null.
Value memberOr(const Value& v, std::string_view key, Value otherwise) {
  const Value* m = jsonx::Member(v, key);
  return m ? *m : std::move(otherwise);
}

// The start event shows the block with its text or input emptied, and the deltas then bring the
// whole value. A client that appends deltas to the start block would otherwise end up with the
// text twice.
void emitBlock(EventSink& sink, int64_t index, const Value& block) {
  const std::string_view type = jsonx::Type(block);
  const Value idx(index);
  auto delta = [&](Value d) { sink.Event("content_block_delta", Object{{"index", idx}, {"delta", std::move(d)}}); };

  if (type == "text") {
    sink.Event("content_block_start", Object{{"index", idx}, {"content_block", textBlock("")}});
    delta(Object{{"type", "text_delta"}, {"text", stringMember(block, "text")}});
  } else if (type == "thinking") {
    sink.Event("content_block_start",
               Object{{"index", idx},
                      {"content_block", Object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
    delta(Object{{"type", "thinking_delta"}, {"thinking", stringMember(block, "thinking")}});
    // An empty signature the message already holds is passed on as it is.
    const Value* sig = jsonx::Member(block, "signature");
    delta(Object{{"type", "signature_delta"}, {"signature", sig ? *sig : Value(kThinkingSignature)}});
  } else if (type == "tool_use" || type == "server_tool_use") {
    Object start = membersOf(&block);
    // Only the copy's input is emptied; the message being replayed keeps its own.
    start["input"] = Value::NewObject();
    sink.Event("content_block_start", Object{{"index", idx}, {"content_block", Value(std::move(start))}});
    const Value* input = jsonx::Member(block, "input");
    // The input travels as JSON text inside a string, so {"a":1} is sent as "{\"a\":1}".
    delta(Object{{"type", "input_json_delta"}, {"partial_json", input ? jsonx::Marshal(*input) : std::string("{}")}});
  } else {
    // Other block types, such as a web search result, go out complete in the start event and get
    // no delta.
    sink.Event("content_block_start", Object{{"index", idx}, {"content_block", block}});
  }
  sink.Event("content_block_stop", Object{{"index", idx}});
}

}  // namespace

Value anthropicUsage(const completions::Usage& u) {
  // Clamping to 0..Prompt keeps input_tokens from going negative: 150 cached of 100 prompt tokens
  // counts as 100 read and 0 input, and -5 cached counts as 0.
  const int64_t c = std::min(std::max<int64_t>(u.Cached, 0), u.Prompt);
  return Object{{"input_tokens", u.Prompt - c},
                {"output_tokens", u.Completion},
                {"cache_creation_input_tokens", int64_t{0}},
                {"cache_read_input_tokens", c}};
}

StopResult resolveStopReason(std::string_view finish, std::string_view stopText, bool hasToolCalls,
                             const std::vector<std::string>& stopSequences) {
  // Tested first, so tool calls win over a matched stop sequence. "length" is left out on purpose
  // of this row: a reply cut off amid its calls still reports max_tokens.
  if (hasToolCalls && (finish == "stop" || finish == "tool_calls" || finish.empty())) return {"tool_use", {}};
  // The match is exact, and the test for empty text keeps an empty entry in stopSequences from
  // matching a reply that reported no stop text.
  if (finish == "stop" && !stopText.empty() &&
      std::find(stopSequences.begin(), stopSequences.end(), stopText) != stopSequences.end()) {
    return {"stop_sequence", std::string(stopText)};
  }
  if (finish == "length") return {"max_tokens", {}};
  if (finish == "tool_calls" || finish == "function_call") return {"tool_use", {}};
  return {"end_turn", {}};
}

apierr::Anthropic inBandError(const Value& error) {
  std::string text(error.string() ? *error.string() : jsonx::Str(jsonx::Member(error, "message")));
  if (text.empty()) text = "the backend reported an error";
  std::optional<int64_t> code = jsonx::Int(jsonx::Member(error, "code"));
  // A code that is text or not integral, such as 404.5, counts as missing, so status gets its
  // turn. With neither, c is 0 and falls outside 400..499 below.
  if (!code) code = jsonx::Int(jsonx::Member(error, "status"));
  const int64_t c = code.value_or(0);
  const std::string_view type = jsonx::Str(jsonx::Member(error, "type"));

  // Runs before the code is looked at, so a context overflow reported with code 500 still becomes
  // a 400.
  if (std::string rewritten = apierr::RewriteContextLength(text, type, 0, 0); !rewritten.empty()) {
    return apierr::Anthropic{400, "invalid_request_error", std::move(rewritten), {}};
  }
  if (c < 400 || c > 499) return apierr::Anthropic{529, "overloaded_error", apierr::Scrub(text), {}};
  // Only the status and type of the mapping are used; the message stays the backend's text after
  // scrubbing.
  const apierr::Anthropic mapped = apierr::FromUpstream(static_cast<int>(c), "", {}, apierr::BackendType::kDrop);
  return apierr::Anthropic{mapped.Status, mapped.Type, apierr::Scrub(text), {}};
}

std::optional<Value> translateMessage(const Value& reply, std::string_view model,
                                      const std::vector<std::string>& stopSequences) {
  const completions::ReplyChoice r = completions::DecodeReply(reply);
  // Only a missing choice object ends the translation. A choice without a message still yields a
  // message with empty content.
  if (jsonx::Obj(r.Choice) == nullptr) return std::nullopt;

  Array content;
  const bool fieldReasoning = !r.ReasoningText().empty();
  if (fieldReasoning) content.push_back(thinkingBlock(*r.Reasoning));

  if (!r.Content.empty()) {
    thinktag::Stripped split = thinktag::Strip(r.Content);
    // Reasoning the backend put in its own fields wins over reasoning written between tags.
    if (!split.Reasoning.empty() && !fieldReasoning) content.push_back(thinkingBlock(Value(std::move(split.Reasoning))));
    if (!split.Content.empty()) content.push_back(textBlock(std::move(split.Content)));
  }

  if (r.ToolCalls) {
    for (const Value& call : *r.ToolCalls) content.push_back(toolUseBlock(call));
  }

  StopResult stop = resolveStopReason(r.FinishReason, r.StopText, r.HasToolCalls(), stopSequences);
  return Value(Object{
      {"id", ids::New("msg_")},
      {"type", "message"},
      {"role", "assistant"},
      {"content", std::move(content)},
      {"model", model},
      {"stop_reason", std::move(stop.reason)},
      {"stop_sequence", stop.sequence ? Value(std::move(*stop.sequence)) : Value()},
      {"usage", anthropicUsage(r.Usage.value_or(completions::Usage{}))},
  });
}

void emitMessageAsSSE(const Value& message, EventSink& sink) {
  Object start = membersOf(&message);
  // Content, stop reason and output count are not yet known when a live stream opens, so they
  // start blank here and message_delta brings the final values.
  start["content"] = Value::NewArray();
  start["stop_reason"] = Value();
  start["stop_sequence"] = Value();
  Object startUsage = membersOf(jsonx::Member(message, "usage"));
  startUsage["output_tokens"] = int64_t{0};
  start["usage"] = Value(std::move(startUsage));
  sink.Event("message_start", Object{{"message", Value(std::move(start))}});
  sink.Ping();

  if (const Array* blocks = jsonx::Arr(jsonx::Member(message, "content"))) {
    int64_t index = 0;
    for (const Value& block : *blocks) emitBlock(sink, index++, block);
  }

  sink.Event("message_delta",
             Object{{"delta", Object{{"stop_reason", memberOr(message, "stop_reason", "end_turn")},
                                     {"stop_sequence", memberOr(message, "stop_sequence", Value())}}},
                    {"usage", memberOr(message, "usage", Value::NewObject())}});
  sink.Event("message_stop", Value());
}

}  // namespace mirefold::messages
