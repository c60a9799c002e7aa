// Model routing: turns the model name a coding agent sends into one of the configured models,
// pairs a model with its backend, lists the agents' alias names, and builds the outgoing
// request for a backend in either dialect.
//
// Routing only reads the settings it was given and keeps no state, so one Routing is shared by
// every request task of a snapshot without locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"
#include "internal/config/config.h"
#include "internal/jsonx/jsonx.h"
#include "internal/upstream/client.h"

namespace mirefold::routing {

// The reply a chat-completions request asks for in its Accept header: one JSON body, or an
// event stream.
enum class Accept { kJSON, kEventStream };

// A configured model together with the backend that serves it. A plain value: each request
// keeps its own copy.
struct Target {
  config::Model Model;
  config::Backend Backend;

  // The backend speaks the Anthropic Messages API (kind exactly "anthropic"); every other
  // kind is spoken to in the chat-completions dialect.
  bool IsAnthropic() const;
  // The backend's base URL without its trailing slashes, followed by path.
  std::string URL(std::string_view path) const;
  // A chat-completions request: body with "model" set to the upstream name, written as
  // jsonx::Marshal writes it; the caller's object is untouched. Nothing else is added; the
  // callers set "stream" themselves and say which reply they accept.
  upstream::Request ChatRequest(const jsonx::Value& body, Accept accept) const;
  // An Anthropic Messages request at path ("/messages", "/messages/count_tokens") carrying the
  // body bytes unchanged. Of the client's headers only the first Accept, anthropic-version
  // (default "2023-06-01") and anthropic-beta values are passed on.
  upstream::Request AnthropicRequest(std::string_view path, std::string body,
                                     const http::Header& clientHeaders) const;
};

// An alias name the agents use ("sonnet", "opus", "haiku") and the model it stands for.
struct Alias {
  std::string Name;
  config::Model Model;
};

class Routing {
 public:
  // Reads settings for its whole life: the document must outlive the Routing unchanged.
  explicit Routing(const config::Config& settings) : config_(&settings) {}

  const config::Config& Config() const { return *config_; }

  // Each lookup returns a pointer into the settings document, nullptr when nothing is found.

  // The first model with exactly this id; the empty id never matches.
  const config::Model* Model(std::string_view id) const;
  // The model of the main role.
  const config::Model* Main() const;
  // The model of id when there is one, else the main model (the opus and small roles).
  const config::Model* role(std::string_view id) const;
  // The configured model for a requested name. Fails only when the main role names no
  // existing model and the name falls through to it.
  const config::Model* Resolve(std::string_view name) const;
  // The model with the first backend whose id equals its backend field.
  std::optional<routing::Target> Target(const config::Model& model) const;
  // Whether some backend speaks the Anthropic Messages API; without one, no Target does.
  bool HasAnthropicBackend() const;
  // ("sonnet", main), ("opus", opus role), ("haiku", small role), each when it has a model.
  std::vector<routing::Alias> Aliases() const;

 private:
  const config::Config* config_;
};

}  // namespace mirefold::routing
