// The two handlers of the Messages front end, POST /v1/messages and POST
// /v1/messages/count_tokens, and the near-verbatim relay to Anthropic-native backends. The
// translated call itself is in call.h, its web-search form in websearch.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "http/server.h"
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

// ---- Module-internal, declared for the tests ----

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

}  // namespace mirefold::messages
