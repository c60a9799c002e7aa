// Chat-completion chunk streams written for OpenAI Chat Completions clients whose model sits on an
// Anthropic-native backend: the live translation of an Anthropic Messages event stream, line by
// line as it arrives, and the replay of an already finished "chat.completion" as a stream.
//
// Both write server-sent-event data lines only ("data: <json>\n\n") and always end with the
// "data: [DONE]" line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.h"

namespace mirefold::chat {

// Writes bytes to the client; the front end passes httpx::Stream::Raw.
using RawWriter = std::function<void(std::string_view)>;

// The in-stream error for a backend stream that ended before it was complete.
inline constexpr std::string_view kStreamEnded = "the backend's stream ended before it was complete";

// The data line of an in-stream error: the OpenAI error envelope with the message, type
// "server_error" and code "upstream_error".
std::string errorLine(std::string_view message);

// Whether a stream ends with the usage chunk before "[DONE]" (the client's
// stream_options.include_usage).
enum class UsageChunk { kOmit, kInclude };

// Used by the request's own task only; the client stream serialises the writes against its
// keep-alive pings.
class AnthropicStream {
 public:
  // A new "chatcmpl-" id and the creation time, shared by every chunk; model is the name that
  // the client asked for.
  AnthropicStream(RawWriter raw, std::string model, UsageChunk withUsage);

  // One backend line without its line end; false when the caller is to stop reading (after
  // "message_stop", an "error" event or the backend's "[DONE]").
  bool line(std::string_view line);
  // Once after the reading stopped, whatever the reason: the in-stream error when the
  // backend's stream never reached "message_stop", then the "[DONE]" line.
  void finish();
  // An in-stream error was written.
  bool failed() const { return failed_; }

  // ---- internal, used by replay ----
  void data(const jsonx::Value& v);
  // A chunk with the delta and finish reason (null when empty).
  void chunk(jsonx::Value delta, std::string_view finishReason = {});
  void usageChunk(jsonx::Value usage);
  // The role chunk, once.
  void role();
  // The in-stream error with the text, unless the translation is already finished.
  void fail(std::string_view message);
  // The stream's usage: the input usage with the output tokens set.
  jsonx::Value usage() const;

 private:
  RawWriter raw_;
  std::string model_;
  UsageChunk withUsage_;
  std::string id_;
  int64_t created_;
  bool roleSent_ = false;
  std::string finishReason_ = "stop";
  jsonx::Value inputUsage_ = jsonx::Value::NewObject();
  int64_t outputTokens_ = 0;
  int64_t nextTool_ = 0;
  std::map<int64_t, int64_t> toolIndex_;
  bool sawStop_ = false;
  bool failed_ = false;
  bool finished_ = false;
};

inline AnthropicStream newAnthropicStream(RawWriter raw, std::string model, UsageChunk withUsage) {
  return AnthropicStream(std::move(raw), std::move(model), withUsage);
}

// Writes a finished "chat.completion" as a whole chunk stream: role, content, reasoning, each
// tool call whole, the final chunk, the usage chunk when asked for and present, "[DONE]". The
// chunks get a new id and creation time.
void replay(const jsonx::Value& completion, const RawWriter& raw, UsageChunk withUsage);

}  // namespace mirefold::chat
