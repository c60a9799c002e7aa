// The two handlers of the Messages front end, POST /v1/messages and POST
// /v1/messages/count_tokens, and the machinery of one translated call: the request event, error
// replies, the backend send, the blocking and the streamed reply, and the near-verbatim relay
// to Anthropic-native backends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "http/server.h"
#include "internal/apierr/anthropic.h"
#include "internal/core/env.h"
#include "internal/jsonx/jsonx.h"
#include "internal/routing/routing.h"
#include "internal/upstream/client.h"

namespace mirefold::messages {

// POST /v1/messages. Writes the whole reply (an error body, a JSON message or one event
// stream) and records exactly one "request" event.
void Handle(const std::shared_ptr<const core::Env>& env, http::ResponseWriter& w, http::Request& r,
            const std::string& body);

// POST /v1/messages/count_tokens: relayed to Anthropic-native backends, estimated locally for
// every other model. Records an event only when it relays.
void CountTokens(const std::shared_ptr<const core::Env>& env, http::ResponseWriter& w, http::Request& r,
                 const std::string& body);

// ---- Module-internal, declared for the web-search loop and the tests ----

inline constexpr std::string_view kRoute = "/v1/messages";

// A backend call's outcome: the open response, or the client error it turned into.
struct sendResult {
  std::optional<upstream::Response> response;
  apierr::Anthropic error;  // meaningful only without a response

  bool ok() const { return response.has_value(); }
};

// One translated Messages request. It refers to the Env and the writer of the request that made
// it, which outlive it.
struct call {
  const core::Env& env;
  http::ResponseWriter& w;
  base::Context ctx;
  std::string requested;  // the model name as the client sent it; replies echo it
  routing::Target target;
  jsonx::Value chatReq;   // the chat-completions body, without "model"
  std::vector<std::string> stopSequences;
  bool stream = false;    // the client asked for an event stream
  base::MonoTime started;

  // The "request" event with the configured model's id and the latency so far.
  void log(int status) const;
  // log, an "error" event from status 500 on, then the Anthropic error body.
  void fail(int status, std::string_view type, std::string_view message, const apierr::Header& headers = {}) const;
  void fail(const apierr::Anthropic& error) const { fail(error.Status, error.Type, error.Message, error.Header); }
  // Sends one chat-completions body; a status of 400 or more comes back as its client error.
  sendResult send(const jsonx::Value& body, bool streamFlag) const;
  // The whole translated call without web search.
  void run() const;
};

// A finished Anthropic message as a JSON reply, or replayed as an event stream.
void replyMessage(http::ResponseWriter& w, const jsonx::Value& message, bool stream);

// The relay of the body to an Anthropic-native backend at path ("/messages" or
// "/messages/count_tokens"); only the top-level "model" value is changed. Records its own
// "request" event (route "/v1" + path) once the backend's headers arrived.
// modelAt: jsonx::LocateMember(body, "model").
void passthrough(const core::Env& env, http::ResponseWriter& w, http::Request& r, std::string_view body,
                 const jsonx::Located& modelAt, std::string_view path, base::MonoTime started,
                 const routing::Target& target);

// The JSON object text with the value of its top-level member `name` replaced by Marshal of
// value; every other byte stays. Of duplicate members the last is replaced, the one a parser
// keeps. Without such a member the object is parsed, given it and written anew. Fails with
// "not a JSON object" or on malformed text. at: jsonx::LocateMember(json, name).
base::Result<std::string> setTopLevel(std::string_view json, const jsonx::Located& at, std::string_view name,
                                      const jsonx::Value& value);

// 200 {"input_tokens": estimate of the body}.
void countEstimate(http::ResponseWriter& w, std::string_view body);

// Whole milliseconds since started, truncated.
int64_t sinceMS(base::MonoTime started);

}  // namespace mirefold::messages
