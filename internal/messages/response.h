// The reply side of a translated Messages call: a whole chat-completions reply turned into an
// Anthropic message, the usage and stop-reason rules that the streamed form shares, the mapping of
// an error that a backend sends inside a successful reply, and the replay of a finished message as
// an Anthropic event stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apierr/anthropic.h"
#include "internal/completions/completions.h"
#include "internal/httpx/httpx.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::messages {

// Every thinking block we write, whole or streamed, carries this in place of a real signature.
inline constexpr std::string_view kThinkingSignature = "mirefold";

// Where Anthropic events go (Ping is the Messages-style ping event).
using httpx::EventSink;
using httpx::StreamSink;

// {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}:
// prompt tokens served from the backend's cache count as cache reads, not as input.
jsonx::Value anthropicUsage(const completions::Usage& usage);

struct StopResult {
  std::string reason;                   // "stop_reason"
  std::optional<std::string> sequence;  // "stop_sequence"; set only for "stop_sequence"
};

// The Anthropic stop reason for a chat-completions finish reason. stopText is the matched stop
// text some backends report in the choice's "stop_reason".
StopResult resolveStopReason(std::string_view finishReason, std::string_view stopText, bool hasToolCalls,
                             const std::vector<std::string>& stopSequences);

// The client error for the value of a reply's (or chunk's) "error" member. Never carries retry
// headers and never passes the backend's own error type on.
apierr::Anthropic inBandError(const jsonx::Value& error);

// The Anthropic message for a whole chat-completions reply, echoing `model` (the name the client
// asked for); nullopt when the reply has no first choice object.
std::optional<jsonx::Value> translateMessage(const jsonx::Value& reply, std::string_view model,
                                             const std::vector<std::string>& stopSequences);

// Replays a finished Anthropic message as the event stream a streaming client expects:
// message_start, one ping, each block whole in a single delta, message_delta, message_stop.
// The caller opens the stream (status 200, no idle pinger) and closes it afterwards.
void emitMessageAsSSE(const jsonx::Value& message, EventSink& sink);
inline void emitMessageAsSSE(const jsonx::Value& message, httpx::Stream& stream) {
  StreamSink sink(stream);
  emitMessageAsSSE(message, sink);
}

}  // namespace mirefold::messages
