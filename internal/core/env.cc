/*
 * Builds the snapshot a request runs against and answers what the settings may leave open about a
 * model: its context window and whether it takes images. NewEnv wires the parts in order, with the
 * features last because they receive the snapshot's own settings, caller and log. Caller::Chat
 * goes back through a weak reference to that snapshot for routing, client and header timeout.
 * Facts keeps its answers in two maps under one mutex, released while a backend is asked, so
 * checking an entry and storing the answer are separate lock holds.
 */
#include "internal/core/env.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/core/probe.h"

namespace mirefold::core {

namespace {

// How long a look-up that found nothing counts before it is tried again.
constexpr base::Duration kMissRetry = std::chrono::seconds(300);
constexpr base::Duration kWindowListTimeout = std::chrono::seconds(5);
constexpr base::Duration kVisionProbeTimeout = std::chrono::seconds(20);

// The limit is tested before the cast because converting a double that does not fit int64_t is
// undefined behaviour. For example, 0.5 gives 500000000 ns, while 9.3e9 s is 9.3e18 ns, above 2^63
// (about 9.22e18), and gives the longest duration.
base::Duration headerTimeoutFor(double seconds, base::Duration fallback) {
  if (!(seconds > 0)) return fallback;  // NaN too
  const double ns = seconds * 1e9;
  // 2^63 is exactly representable; anything at or above it does not fit a nanosecond count.
  constexpr double kLimit = 9223372036854775808.0;
  if (ns >= kLimit) return base::Duration::max();
  // A positive setting never becomes "no wait at all" through truncation.
  return base::Duration(std::max<int64_t>(1, static_cast<int64_t>(ns)));
}

}  // namespace

// ---- Facts ----

Facts::Facts(upstream::Client client, const base::Clock& clock) : client_(std::move(client)), clock_(&clock) {}

std::shared_ptr<Facts> NewFacts(upstream::Client client, const base::Clock& clock) {
  return std::make_shared<Facts>(std::move(client), clock);
}

// The model's own ID is left out, so two configured models with the same provider and upstream
// name share one entry.
std::string Facts::key(const routing::Target& target) {
  return target.Backend.ID + "|" + target.Backend.BaseURL + "|" + target.Model.Upstream;
}

template <class T>
bool Facts::fresh(const Fact<T>& f) const {
  // The comparison is strict: a miss still counts at 299 s and is stale at exactly 300 s. A found
  // value ignores its age.
  return f.value.has_value() || clock_->Monotonic() - f.at < kMissRetry;
}

int64_t Facts::ContextWindow(const base::Context& ctx, const routing::Target& target) {
  if (target.Model.ContextWindow) return *target.Model.ContextWindow;
  if (!config::ChatCompletions(target.Backend.Kind)) return 0;

  const std::string k = key(target);
  {
    // The check and the placeholder share one lock hold, so of two simultaneous callers one lists
    // and the other gets 0 at once instead of waiting.
    std::lock_guard lock(mu_);
    if (auto it = window_.find(k); it != window_.end() && fresh(it->second)) return it->second.value.value_or(0);
    // The placeholder keeps a burst of requests for the same model from listing many times.
    window_.insert_or_assign(k, Fact<int64_t>{std::nullopt, clock_->Monotonic()});
  }

  std::optional<int64_t> window;
  if (auto listed = ListModels(ctx, client_, target.Backend, kWindowListTimeout)) {
    for (const ProbedModel& m : *listed) {
      if (m.Upstream == target.Model.Upstream) window = m.ContextWindow;
    }
  }

  // A failed listing is stored as a miss too, and its 300 s start anew here, after the look-up.
  std::lock_guard lock(mu_);
  window_.insert_or_assign(k, Fact<int64_t>{window, clock_->Monotonic()});
  return window.value_or(0);
}

bool Facts::HasVision(const base::Context& ctx, const routing::Target& target, const jsonx::Value& body) {
  if (target.Model.Vision) return *target.Model.Vision;
  if (target.IsAnthropic()) return true;
  // This comes before the cache, so a body without an image gets false even if the model is known
  // to take images.
  if (!ContainsImage(body)) return false;

  const std::string k = key(target);
  {
    std::lock_guard lock(mu_);
    if (auto it = vision_.find(k); it != vision_.end() && fresh(it->second)) return it->second.value.value_or(false);
  }

  // No placeholder is stored first: a concurrent image request would read it as false.
  std::optional<bool> vision = ProbeVision(ctx, client_, kVisionProbeTimeout, target);

  std::lock_guard lock(mu_);
  vision_.insert_or_assign(k, Fact<bool>{vision, clock_->Monotonic()});
  return vision.value_or(false);
}

// ---- Caller ----

base::Result<hooks::ChatResult> Caller::Chat(const base::Context& ctx, const config::Model& model,
                                             const jsonx::Value& body) {
  // The locked pointer keeps the snapshot, and with it the client, alive until the call returns.
  std::shared_ptr<const Env> env = env_.lock();
  if (!env) return base::Fail(base::Error::New(fmt::format("model {} cannot be called: its configuration is gone", model.ID)));

  std::optional<routing::Target> target = env->Routing.Target(model);
  if (!target) return base::Fail(base::Error::New(fmt::format("model {} has no configured backend", model.ID)));
  if (target->IsAnthropic()) {
    return base::Fail(base::Error::New(fmt::format("model {} is on an Anthropic backend, not Chat Completions", model.ID)));
  }

  // A body that is not an object is dropped, and the copy starts empty.
  jsonx::Object copy;
  if (const jsonx::Object* o = body.object()) copy = *o;
  copy.insert_or_assign("stream", jsonx::Value(false));

  base::Result<upstream::Response> resp =
      env->Client.Send(ctx, target->ChatRequest(jsonx::Value(std::move(copy)), routing::Accept::kJSON),
                       env->HeaderTimeout());
  if (!resp) return base::Fail(resp.error());
  const int status = resp->Status;
  base::Result<std::string> raw = resp->Collect(0);
  if (!raw) return base::Fail(raw.error());

  // Parsing decides the shape, not the status: a JSON error body passes through as it is.
  if (base::Result<jsonx::Value> doc = jsonx::Parse(*raw)) return hooks::ChatResult{status, std::move(*doc)};
  jsonx::Object message;
  message.emplace("message", jsonx::Value(std::move(*raw)));
  jsonx::Object wrapped;
  wrapped.emplace("error", jsonx::Value(std::move(message)));
  return hooks::ChatResult{status, jsonx::Value(std::move(wrapped))};
}

// ---- Env ----

Env::Env(const config::Config& settings, upstream::Client client)
    : Config(settings), Routing(Config), Client(std::move(client)) {}

base::Duration Env::HeaderTimeout() const {
  return headerTimeoutFor(Config.HeaderTimeoutSeconds, Tuning.DefaultHeaderTimeout);
}

std::shared_ptr<const Env> NewEnv(const config::Config& settings, upstream::Client client,
                                  std::shared_ptr<core::Facts> facts, std::shared_ptr<hooks::EventLog> log,
                                  core::Tuning tuning, const hooks::Factory& factory) {
  std::shared_ptr<Env> env(new Env(settings, client));
  env->Log = log ? std::move(log) : std::make_shared<hooks::NopLog>();
  env->Tuning = tuning;
  env->Facts = facts ? std::move(facts) : NewFacts(std::move(client));
  // The weak reference can be made only once the shared pointer owns the Env.
  env->Caller = std::make_shared<core::Caller>(std::weak_ptr<const Env>(env));
  if (factory) env->Hooks = factory(env->Config, env->Caller, env->Log);
  return env;
}

// ---- ContainsImage ----

bool ContainsImage(const jsonx::Value& v) {
  // The list holds pointers into v, so nothing is copied.
  std::vector<const jsonx::Value*> work{&v};
  while (!work.empty()) {
    const jsonx::Value* cur = work.back();
    work.pop_back();
    if (const jsonx::Object* o = cur->object()) {
      if (auto t = o->find("type"); t != o->end()) {
        if (const std::string* s = t->second.string(); s != nullptr && (*s == "image" || *s == "image_url" || *s == "input_image")) {
          return true;
        }
      }
      for (const auto& member : *o) work.push_back(&member.second);
    } else if (const jsonx::Array* a = cur->array()) {
      for (const jsonx::Value& e : *a) work.push_back(&e);
    }
  }
  return false;
}

}  // namespace mirefold::core
