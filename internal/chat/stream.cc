/*
 * Turns Anthropic Messages events into chat-completion chunks, and splits a finished completion
 * into the same kind of chunks. In the live case the caller passes lines to line() until it
 * returns false or the input ends, then calls finish(); the role flag, tool numbering, token
 * counts and finish reason gathered on the way shape the closing chunks at "message_stop". Chunks
 * leave through data(), which frames the JSON for the raw writer, while in-stream errors are
 * framed by errorLine(). replay() drives the chunk methods directly and writes the done line
 * itself, without line() or finish().
 */
#include "internal/chat/stream.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/saturate.h"
#include "base/text.h"
#include "internal/apierr/scrub.h"
#include "internal/chat/translate.h"
#include "internal/ids/ids.h"

namespace mirefold::chat {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

namespace {

constexpr std::string_view kDone = "data: [DONE]\n\n";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string errorLine(std::string_view message) {
  std::string out = "data: ";
  jsonx::MarshalTo(out, Value(Object{{"error", Value(Object{
                                                   {"message", Value(message)},
                                                   {"type", Value("server_error")},
                                                   {"param", Value()},
                                                   {"code", Value("upstream_error")},
                                               })}}));
  out += "\n\n";
  return out;
}

AnthropicStream::AnthropicStream(RawWriter raw, std::string model, UsageChunk withUsage)
    : raw_(std::move(raw)),
      model_(std::move(model)),
      withUsage_(withUsage),
      id_(ids::New("chatcmpl-")),
      created_(nowSeconds()) {}

void AnthropicStream::data(const Value& v) {
  // The blank line ends the event, so the JSON between must hold no raw line break; JSON strings
  // carry theirs escaped.
  std::string out = "data: ";
  jsonx::MarshalTo(out, v);
  out += "\n\n";
  raw_(out);
}

void AnthropicStream::chunk(Value delta, std::string_view finishReason) {
  Value choice(Object{
      {"index", Value(0)},
      {"delta", std::move(delta)},
      {"finish_reason", finishReason.empty() ? Value() : Value(finishReason)},
  });
  data(Value(Object{
      {"id", Value(id_)},
      {"object", Value("chat.completion.chunk")},
      {"created", Value(created_)},
      {"model", Value(model_)},
      {"choices", Value(Array{std::move(choice)})},
  }));
}

void AnthropicStream::usageChunk(Value usage) {
  data(Value(Object{
      {"id", Value(id_)},
      {"object", Value("chat.completion.chunk")},
      {"created", Value(created_)},
      {"model", Value(model_)},
      {"choices", Value::NewArray()},
      {"usage", std::move(usage)},
  }));
}

void AnthropicStream::role() {
  // Several events call this, so whichever comes first opens the stream, even when "message_start"
  // never arrived.
  if (roleSent_) return;
  roleSent_ = true;
  chunk(Value(Object{{"role", Value("assistant")}}));
}

Value AnthropicStream::usage() const {
  // Works on a copy, and needs inputUsage_ to hold an object, which is why it starts as an empty
  // one. A missing prompt count adds 0; 150 prompt and 20 output tokens give a total of 170, and a
  // sum beyond 64 bits stays at the maximum.
  Object out = *inputUsage_.object();
  int64_t prompt = jsonx::Int(jsonx::Member(inputUsage_, "prompt_tokens")).value_or(0);
  out.insert_or_assign("completion_tokens", Value(outputTokens_));
  out.insert_or_assign("total_tokens", Value(base::SaturatingAdd(prompt, outputTokens_)));
  return Value(std::move(out));
}

void AnthropicStream::fail(std::string_view message) {
  // The first ending wins: after "message_stop" or an earlier error nothing more is written here.
  if (finished_) return;
  failed_ = true;
  finished_ = true;
  raw_(errorLine(message));
}

bool AnthropicStream::line(std::string_view line) {
  if (finished_) return false;
  // True means skip and read on. A bare "data:" is exactly five characters, so substr(5) below
  // yields an empty view.
  if (line.size() < 5 || !line.starts_with("data:")) return true;
  std::string_view payload = base::TrimSpace(line.substr(5));
  if (payload.empty()) return true;
  // sawStop_ stays false here, so finish() reports the stream as incomplete.
  if (payload == "[DONE]") return false;
  Value event = jsonx::ParseObject(payload);
  if (event.IsNull()) return true;
  std::string_view type = jsonx::Type(event);

  if (type == "message_start") {
    const Value* u = jsonx::Get(event, {"message", "usage"});
    // Qualified because the member usage() hides the free function of that name.
    inputUsage_ = chat::usage(u);
    outputTokens_ = intOf(u, {"output_tokens"});
    role();
  } else if (type == "content_block_start") {
    role();
    std::optional<int64_t> index = jsonx::Int(jsonx::Member(event, "index"));
    const Value* block = jsonx::Member(event, "content_block");
    if (index && jsonx::Type(block) == "tool_use") {
      // Backend indexes count text blocks too, while tool calls are numbered from 0 on their own:
      // tool blocks 1 and 3 become calls 0 and 1. The map leads later argument fragments to the
      // right call.
      int64_t tool = nextTool_++;
      toolIndex_[*index] = tool;
      Value call(Object{
          {"index", Value(tool)},
          {"id", orEmpty(jsonx::Member(*block, "id"))},
          {"type", Value("function")},
          {"function", Value(Object{{"name", orEmpty(jsonx::Member(*block, "name"))}, {"arguments", Value("")}})},
      });
      chunk(Value(Object{{"tool_calls", Value(Array{std::move(call)})}}));
    }
  } else if (type == "content_block_delta") {
    role();
    const Value* delta = jsonx::Member(event, "delta");
    std::string_view kind = jsonx::Type(delta);
    if (kind == "text_delta") {
      if (std::string_view t = jsonx::Str(jsonx::Member(*delta, "text")); !t.empty()) {
        chunk(Value(Object{{"content", Value(t)}}));
      }
    } else if (kind == "thinking_delta") {
      if (std::string_view t = jsonx::Str(jsonx::Member(*delta, "thinking")); !t.empty()) {
        chunk(Value(Object{{"reasoning_content", Value(t)}}));
      }
    } else if (kind == "input_json_delta") {
      std::optional<int64_t> index = jsonx::Int(jsonx::Member(event, "index"));
      if (index) {
        // A fragment for a block that was not announced as "tool_use" is dropped.
        if (auto it = toolIndex_.find(*index); it != toolIndex_.end()) {
          Value call(Object{
              {"index", Value(it->second)},
              {"function", Value(Object{{"arguments", orEmpty(jsonx::Member(*delta, "partial_json"))}})},
          });
          chunk(Value(Object{{"tool_calls", Value(Array{std::move(call)})}}));
        }
      }
    }
  } else if (type == "message_delta") {
    if (std::string_view stop = jsonx::Str(jsonx::Get(event, {"delta", "stop_reason"})); !stop.empty()) {
      finishReason_ = finishReason(stop);
    }
    if (const Value* u = jsonx::Member(event, "usage")) {
      // Zero counts as not reported and keeps the number from "message_start".
      if (int64_t out = intOf(u, {"output_tokens"}); out != 0) outputTokens_ = out;
      // Replaces the input usage whole instead of merging: after 100 input and 50 cached tokens, a
      // delta with 7 input tokens leaves a prompt of 7 and no cached detail.
      if (intOf(u, {"input_tokens"}) != 0 || intOf(u, {"cache_read_input_tokens"}) != 0) {
        inputUsage_ = chat::usage(u);
      }
    }
  } else if (type == "message_stop") {
    // This call still returns true; the next one sees finished_ and returns false.
    sawStop_ = true;
    role();
    chunk(Value::NewObject(), finishReason_);
    if (withUsage_ == UsageChunk::kInclude) usageChunk(usage());
    finished_ = true;
  } else if (type == "error") {
    std::string_view message = jsonx::Str(jsonx::Get(event, {"error", "message"}));
    fail(message.empty() ? std::string("upstream stream error") : apierr::Scrub(message));
    return false;
  }
  return true;
}

void AnthropicStream::finish() {
  // After an "error" event fail() does nothing, so the client gets one error and then the done
  // line.
  if (!sawStop_) fail(kStreamEnded);
  raw_(kDone);
}

void replay(const Value& completion, const RawWriter& raw, UsageChunk withUsage) {
  AnthropicStream s(raw, std::string(jsonx::Str(jsonx::Member(completion, "model"))), withUsage);
  const Value* choice = jsonx::Get(completion, {"choices", int64_t{0}});
  const Value* message = jsonx::Get(choice, {"message"});
  // A message that is not an object is treated as absent.
  if (message != nullptr && message->object() == nullptr) message = nullptr;

  s.role();
  if (message != nullptr) {
    if (std::string_view c = jsonx::Str(jsonx::Member(*message, "content")); !c.empty()) {
      s.chunk(Value(Object{{"content", Value(c)}}));
    }
    if (std::string_view r = jsonx::Str(jsonx::Member(*message, "reasoning_content")); !r.empty()) {
      s.chunk(Value(Object{{"reasoning_content", Value(r)}}));
    }
    if (const Array* calls = jsonx::Arr(jsonx::Member(*message, "tool_calls"))) {
      for (size_t j = 0; j < calls->size(); ++j) {
        Object call;
        if (const Object* o = (*calls)[j].object()) call = *o;
        // Overwrites an index the call already has, so position decides: a second call marked 9
        // goes out as 1. An entry that is not an object becomes just its index.
        call.insert_or_assign("index", Value(static_cast<int64_t>(j)));
        s.chunk(Value(Object{{"tool_calls", Value(Array{Value(std::move(call))})}}));
      }
    }
  }
  std::string_view finish = jsonx::Str(jsonx::Get(choice, {"finish_reason"}));
  s.chunk(Value::NewObject(), finish.empty() ? std::string_view("stop") : finish);
  if (withUsage == UsageChunk::kInclude) {
    if (const Value* u = jsonx::Member(completion, "usage")) s.usageChunk(*u);
  }
  raw(kDone);
}

}  // namespace mirefold::chat
