// POST /v1/responses for Responses API clients (Codex). The route is stateless: a request that
// points to an earlier response or asks to store one is refused, and the client resends the
// whole conversation every time. The request becomes one chat-completions request to a
// chat-completions backend, and the reply (or its event stream) becomes one Responses object
// (or the Responses event stream).
//
// A request carrying the hosted web-search tool is served by the engine's own search loop: the
// chat model is offered a "web_search" function in its place, its calls are run through the
// web-search feature and answered in further rounds, and the client sees "web_search_call"
// items instead of function calls.
//
// No state survives a request. Every request records exactly one "request" event, and failures
// of status 500 and up written as an error body add one "error" event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "http/server.h"
#include "internal/apierr/openai.h"
#include "internal/completions/completions.h"
#include "internal/config/config.h"
#include "internal/core/env.h"
#include "internal/jsonx/jsonx.h"
#include "internal/responses/response.h"
#include "internal/hooks/websearch.h"
#include "internal/responses/search.h"
#include "internal/responses/tools.h"
#include "internal/routing/routing.h"
#include "internal/upstream/client.h"

namespace mirefold::responses {

// The engine's handler shape: the snapshot loaded when the request arrived, the writer, the
// request (its context is the context of every backend call) and the body, already read within
// the body limit. Runs on the server's task for the request and returns when the reply is done.
void Handle(const std::shared_ptr<const core::Env>& env, http::ResponseWriter& w, http::Request& r,
            const std::string& body);

// ---- Module-internal, declared for the tests ----

inline constexpr std::string_view kRoute = "/v1/responses";

// The model name Codex sends its auto-review requests under; never looked up as a model id.
inline constexpr std::string_view kAutoReviewModel = "codex-auto-review";

// The configured model that serves the requested name, or nullopt. Auto-review requests go to
// the auto-mode hook's decision model, else the decision, codex or main role; any other name
// to the model of that exact id, to the routing of the agents' own names (opus, sonnet, haiku,
// claude…), to a model whose id differs only in letter case, else the codex or main role.
std::optional<config::Model> resolve(std::string_view name, const core::Env& env);

// A backend call's outcome: the open reply, or the client error it turned into.
using SendResult = completions::Outcome<apierr::OpenAI>;

// One translated Responses request. It refers to the Env and the writer of the request that
// made it, which outlive it.
struct Call {
  std::string requested;  // the model name as the client sent it; every object and event echoes it
  routing::Target target;
  jsonx::Value chatReq;   // the chat-completions body, without "model"
  Registry reg;
  bool jsonMode = false;  // the chat body carries "response_format"
  bool stream = false;    // the client asked for an event stream
  const core::Env& env;
  http::ResponseWriter& w;
  base::Context ctx;
  base::MonoTime started;

  // The "request" event with the configured model's id and the latency so far.
  void log(int status) const;
  // log, an "error" event from status 500 on, then the OpenAI error body.
  void fail(const apierr::OpenAI& error) const;
  // Sends one chat-completions body; a transport failure or a status of 400 or more comes back
  // as its client error (the error body read to at most 1 MiB).
  SendResult send(const jsonx::Value& body, completions::Reply reply) const;
  // The whole call without web search.
  void run() const;
};

// The client error for a decoded reply without choices: its in-band "error", else 502
// "the backend returned no choices".
apierr::OpenAI blockingError(const jsonx::Value& reply);

// A Responses object, or the error that ended the blocking search loop.
struct BlockingResult {
  std::optional<jsonx::Value> response;
  apierr::OpenAI error;  // meaningful only without a response
};

// The web-search emulation of one request.
struct SearchLoop {
  const Call& c;
  hooks::SearchLimits tool;

  // MaxUses + 2 model rounds at most; the last one is sent without tools.
  int64_t maxRounds() const { return hooks::SearchRounds(tool.MaxUses); }
  // The request's one search runner, shared by all its rounds.
  hooks::SearchRunner runner() const;
  // Sends round 0 and serves the rest in the streaming or the blocking form.
  void run() const;
  // The chat-completions body of one round (0-based) over the messages so far: a forced tool
  // choice applies to round 0 only, and the last round offers no tools.
  jsonx::Value request(int round, jsonx::Array messages) const;
  void streamLoop(upstream::Response first) const;
  BlockingResult blocking(upstream::Response first) const;
};

}  // namespace mirefold::responses
