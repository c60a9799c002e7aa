// The per-configuration snapshot every request shares (Env), the internal model caller that
// the request features reach configured models through (Caller), and the engine-lifetime cache
// of model capabilities the settings leave open (Facts).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/config/config.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/routing/routing.h"
#include "internal/upstream/client.h"

namespace mirefold::core {

// The engine's fixed timing and size settings.
struct Tuning {
  base::Duration PingInterval{};          // idle time before an event stream sends a keep-alive
  base::Duration DefaultHeaderTimeout{};  // backend header wait when the settings say nothing
  int64_t MaxRequestBody = 0;             // largest request body the engine reads, in bytes
};

// The engine's one capability cache: context windows and vision support found by asking the
// backends. Found values stay for the life of the engine; a look-up that found nothing counts
// for 300 s and is then tried again. Shared by every Env the engine builds; safe for concurrent
// use, and no lock is held during a network call.
class Facts {
 public:
  // The clock must outlive the Facts.
  explicit Facts(upstream::Client client, const base::Clock& clock = base::Clock::Real());
  Facts(const Facts&) = delete;
  Facts& operator=(const Facts&) = delete;

  // The context window in tokens; 0 when unknown. The settings' value wins; chat-completions
  // backends are asked through their model list, at most once per model key at a time.
  int64_t ContextWindow(const base::Context& ctx, const routing::Target& target);
  // Whether the model takes images. The settings' value wins; Anthropic backends always do;
  // otherwise a request without any image part is false without asking, and one with an image
  // is probed (concurrent requests may probe side by side).
  bool HasVision(const base::Context& ctx, const routing::Target& target, const jsonx::Value& body);

 private:
  template <class T>
  struct Fact {
    std::optional<T> value;
    base::MonoTime at;
  };
  static std::string key(const routing::Target& target);
  template <class T>
  bool fresh(const Fact<T>& f) const;

  upstream::Client client_;
  const base::Clock* clock_;
  std::mutex mu_;  // guards: window_, vision_
  std::map<std::string, Fact<int64_t>, std::less<>> window_;
  std::map<std::string, Fact<bool>, std::less<>> vision_;
};

std::shared_ptr<Facts> NewFacts(upstream::Client client, const base::Clock& clock = base::Clock::Real());

class Env;

// The internal model caller of one Env: a non-streaming chat-completions call to a configured
// model. It refers back to its Env without owning it (the Env owns the features that own the
// Caller), so a call made after the Env is gone fails instead of reaching freed memory.
class Caller final : public hooks::ModelCaller {
 public:
  explicit Caller(std::weak_ptr<const Env> env) : env_(std::move(env)) {}

  // Sends a copy of body with "stream": false to the model's backend and returns the HTTP
  // status and the decoded reply (a reply that is no JSON comes back as {"error":{"message":
  // <text>}}). The status is not judged. Fails when the model has no configured backend or
  // one of kind "anthropic", and with the send or read failure unchanged.
  base::Result<hooks::ChatResult> Chat(const base::Context& ctx, const config::Model& model,
                                       const jsonx::Value& body) override;

 private:
  std::weak_ptr<const Env> env_;
};

// The immutable snapshot of one configuration. Built by NewEnv and never changed afterwards;
// held as std::shared_ptr<const Env>, which the engine swaps atomically on a settings change
// while each request keeps the one it started with.
class Env {
 public:
  config::Config Config;            // this snapshot's own copy of the settings
  routing::Routing Routing;         // over Config
  hooks::Hooks Hooks;               // every member null when the engine has no factory
  std::shared_ptr<core::Caller> Caller;
  upstream::Client Client;          // the engine's one shared backend client
  std::shared_ptr<hooks::EventLog> Log;  // never null
  core::Tuning Tuning;
  std::shared_ptr<core::Facts> Facts;    // the engine's one capability cache

  // headerTimeoutSeconds when above 0 (whole nanoseconds, truncated; a value too large for a
  // duration gives the longest one), else Tuning.DefaultHeaderTimeout.
  base::Duration HeaderTimeout() const;

  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  friend std::shared_ptr<const Env> NewEnv(const config::Config&, upstream::Client, std::shared_ptr<core::Facts>,
                                           std::shared_ptr<hooks::EventLog>, core::Tuning, const hooks::Factory&);
  Env(const config::Config& settings, upstream::Client client);
};

// Builds a snapshot: copies the settings, sets the routing over the copy, takes the engine's
// client, facts, log (a do-nothing log when null) and tuning, binds a fresh Caller to the new
// Env and, when factory is set, builds the features with the settings copy, the Caller and
// the log.
std::shared_ptr<const Env> NewEnv(const config::Config& settings, upstream::Client client,
                                  std::shared_ptr<core::Facts> facts, std::shared_ptr<hooks::EventLog> log,
                                  core::Tuning tuning, const hooks::Factory& factory);

// Whether a decoded request holds an image part (an object whose "type" is "image",
// "image_url" or "input_image") anywhere. Walks with a work list, so any depth is safe.
bool ContainsImage(const jsonx::Value& v);

}  // namespace mirefold::core
