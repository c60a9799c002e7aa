// One translated Messages call to a chat-completions backend, the part that the plain call and
// the web-search loop share: the request event, error replies, the backend send, and the
// blocking or streamed reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "http/server.h"
#include "internal/apierr/anthropic.h"
#include "internal/completions/completions.h"
#include "internal/core/env.h"
#include "internal/jsonx/jsonx.h"
#include "internal/routing/routing.h"
#include "internal/upstream/client.h"

namespace mirefold::messages {

inline constexpr std::string_view kRoute = "/v1/messages";

// A backend call's outcome: the open response, or the client error it turned into.
using SendResult = completions::Outcome<apierr::Anthropic>;

// One translated Messages request. It refers to the Env and the writer of the request that made
// it, which outlive it.
struct Call {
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
  SendResult send(const jsonx::Value& body, completions::Reply reply) const;
  // The whole translated call without web search.
  void run() const;
};

// A finished Anthropic message as a JSON reply, or replayed as an event stream when stream.
void replyMessage(http::ResponseWriter& w, const jsonx::Value& message, bool stream);

}  // namespace mirefold::messages
