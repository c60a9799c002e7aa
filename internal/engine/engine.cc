/*
 * Keeps the settings snapshot and the listener apart. A request under /v1/ that reaches a handler
 * loads env_ once and works with that snapshot to its end, while server_, serverPort_ and state_
 * describe the listener and change together under mu_. Start, and Apply when the port differs, get
 * a serving server from listen, which builds its routes anew. A server that Apply replaces goes
 * through retire to a thread running drain, and its entry stays in drains_ until a later retire
 * erases it or the engine goes.
 */
#include "internal/engine/engine.h"

#include <fmt/format.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpx/httpx.h"
#include "internal/routing/routing.h"

namespace mirefold::engine {

namespace {

// Both model-list shapes name the same instant: 2026-01-01T00:00:00Z.
constexpr std::string_view kCreatedAt = "2026-01-01T00:00:00Z";
// Unix seconds; change it together with kCreatedAt.
constexpr int64_t kCreated = 1767225600;

struct Entry {
  std::string id;
  std::string display;
};

// Configured models come first, then the aliases, and modelsList takes first_id and last_id from
// this order. An alias "sonnet" for model A becomes id "sonnet", display "A (sonnet)".
std::vector<Entry> listEntries(const core::Env& env) {
  std::vector<Entry> out;
  for (const config::Model& m : env.Config.Models) out.push_back({m.ID, m.ID});
  for (const routing::Alias& a : env.Routing.Aliases()) {
    out.push_back({a.Name, fmt::format("{} ({})", a.Model.ID, a.Name)});
  }
  return out;
}

// A non-empty anthropic-version header selects the first shape; without it, or with an empty
// value, the client gets the second.
void modelsList(const core::Env& env, http::ResponseWriter& w, http::Request& r) {
  std::vector<Entry> entries = listEntries(env);
  jsonx::Array data;
  jsonx::Object reply;
  if (!r.Header.Get("anthropic-version").empty()) {
    for (const Entry& e : entries) {
      data.push_back(jsonx::Value(jsonx::Object{
          {"type", jsonx::Value("model")},
          {"id", jsonx::Value(e.id)},
          {"display_name", jsonx::Value(e.display)},
          {"created_at", jsonx::Value(kCreatedAt)},
      }));
    }
    // The whole list goes out in one reply, so no further page exists.
    reply.emplace("has_more", jsonx::Value(false));
    // An empty list gives null here, not an empty string; front() and back() need at least one
    // entry.
    reply.emplace("first_id", entries.empty() ? jsonx::Value() : jsonx::Value(entries.front().id));
    reply.emplace("last_id", entries.empty() ? jsonx::Value() : jsonx::Value(entries.back().id));
  } else {
    for (const Entry& e : entries) {
      data.push_back(jsonx::Value(jsonx::Object{
          {"id", jsonx::Value(e.id)},
          {"object", jsonx::Value("model")},
          {"created", jsonx::Value(kCreated)},
          {"owned_by", jsonx::Value("mirefold")},
      }));
    }
    reply.emplace("object", jsonx::Value("list"));
  }
  reply.emplace("data", jsonx::Value(std::move(data)));
  (void)httpx::WriteJSON(w, 200, jsonx::Value(std::move(reply)));
}

}  // namespace

jsonx::Value ToJSON(const State& s) {
  jsonx::Object o;
  o.emplace("running", jsonx::Value(s.Running));
  if (s.Port != 0) o.emplace("port", jsonx::Value(s.Port));
  if (!s.Error.empty()) o.emplace("error", jsonx::Value(s.Error));
  return jsonx::Value(std::move(o));
}

core::Tuning DefaultTuning() {
  return core::Tuning{
      .PingInterval = std::chrono::seconds(15),
      .DefaultHeaderTimeout = std::chrono::seconds(600),
      .MaxRequestBody = int64_t{128} << 20,
  };
}

Engine::Engine(const config::Config& settings, std::shared_ptr<hooks::EventLog> log, hooks::Factory factory,
               core::Tuning tuning, Handlers handlers, Limits limits)
    : token_(settings.AccessToken),
      log_(log ? std::move(log) : std::make_shared<hooks::NopLog>()),
      factory_(std::move(factory)),
      tuning_(tuning),
      client_(upstream::NewClient()),
      facts_(core::NewFacts(client_)),
      handlers_(std::move(handlers)),
      limits_(limits) {
  // Built in the body because newEnv reads members that must be initialised first; this already
  // runs the factory once.
  env_.store(newEnv(settings));
}

// Servers are closed before their tasks are joined, since a task waits without limit for its
// server to become idle.
Engine::~Engine() {
  std::list<Drain> drains;
  {
    std::lock_guard lock(drainMu_);
    cut_ = true;
    for (Drain& d : drains_) {
      if (d.server) d.server->Close();
    }
  }
  // The tasks take drainMu_ themselves, so they are joined without it; no new task can start
  // once cut_ is set.
  for (Drain& d : drains_) {
    if (d.task.joinable()) d.task.join();
  }
  // Handlers capture this, so the running server goes while the members still exist, and outside
  // mu_.
  std::unique_ptr<http::Server> running;
  {
    std::lock_guard lock(mu_);
    running = std::move(server_);
  }
  running.reset();
}

// Snapshots share the engine's client, facts, log and tuning; the settings, and what the factory
// makes of them, are their own.
std::shared_ptr<const core::Env> Engine::newEnv(const config::Config& settings) const {
  return core::NewEnv(settings, client_, facts_, log_, tuning_, factory_);
}

// An atomic load, so it works while mu_ is held, as in Start. The returned pointer keeps a
// replaced snapshot alive for its user.
std::shared_ptr<const core::Env> Engine::Env() const { return env_.load(); }

// The return type is qualified because inside the class the method's name hides the type's.
engine::State Engine::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The backend comes from the caller, not the snapshot, so one that was never applied can be
// probed.
core::Probe Engine::Probe(const base::Context& ctx, const config::Backend& backend) const {
  return core::ProbeBackend(ctx, client_, backend);
}

// Start and Apply call this with mu_ held, so a log's Record must not call back into State, Start
// or Stop.
void Engine::record(std::string message) const {
  hooks::Event e;
  e.Kind = "error";
  e.Message = std::move(message);
  log_->Record(e);
}

// The token check wraps the whole inner router, so an unknown path under /v1/ answers 401 without
// a token and 404 with one.
http::Handler Engine::routes() {
  auto withEnv = [this](const Handler& h) -> http::Handler {
    return [this, h](http::ResponseWriter& w, http::Request& r) {
      // Loaded before the body because it sets the body limit; the same snapshot then goes to the
      // handler, even if Apply swaps env_ meanwhile.
      std::shared_ptr<const core::Env> env = Env();
      std::optional<std::string> body = httpx::ReadBody(w, r, env->Tuning.MaxRequestBody);
      // ReadBody has already answered the client, for example with 413.
      if (!body) return;
      h(env, w, r, *body);
    };
  };

  http::Router inner;
  inner.Handle("GET", "/v1/models", [this](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<const core::Env> env = Env();
    modelsList(*env, w, r);
  });
  const std::pair<const char*, const Handler*> api[] = {
      {"/v1/messages", &handlers_.Messages},
      {"/v1/messages/count_tokens", &handlers_.CountTokens},
      {"/v1/responses", &handlers_.Responses},
      {"/v1/chat/completions", &handlers_.Chat},
  };
  for (const auto& [path, h] : api) {
    if (*h) inner.Handle("POST", path, withEnv(*h));
  }

  http::Router outer;
  outer.Handle("GET", "/healthz", [](http::ResponseWriter& w, http::Request&) {
    (void)httpx::WriteJSON(w, 200, jsonx::Value(jsonx::Object{{"status", jsonx::Value("ok")}}));
  });
  outer.HandlePrefix("/v1/", httpx::RequireToken(token_, inner.AsHandler()));
  return outer.AsHandler();
}

// Touches no member, so on failure the caller's current server and state stay as they were.
base::Result<Engine::Listening> Engine::listen(int64_t port) {
  http::ServerOptions options;
  options.ReadHeaderTimeout = limits_.ReadHeaderTimeout;
  auto server = std::make_unique<http::Server>(routes(), options);
  // The server refuses anything outside 0..65535 itself; keep such a port out of int's way.
  const int asked = port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port);
  base::Result<int> got = server->Listen(asked);
  // Names the port as configured: 5000000000 is passed on as -1 but still appears in full here.
  if (!got) return base::Fail(base::Error::Wrap(fmt::format("could not listen on 127.0.0.1:{}", port), got.error()));
  // Captures the log rather than this, so the callback does not depend on the engine. A closed
  // server is the normal end and is not recorded.
  server->Start([log = log_](base::Error err) {
    if (!err || err.Is(http::kErrServerClosed)) return;
    hooks::Event e;
    e.Kind = "error";
    e.Message = "engine: " + err.message();
    log->Record(e);
  });
  return Listening{std::move(server), *got};
}

base::Error Engine::Start() {
  std::lock_guard lock(mu_);
  if (server_) return {};
  // Apply stores its snapshot before it takes mu_. So either the new port is read here, or Apply
  // finds this server afterwards and moves it.
  const int64_t port = Env()->Config.Port;
  base::Result<Listening> l = listen(port);
  if (!l) {
    state_ = engine::State{false, 0, l.error().message()};
    record("engine: " + l.error().message());
    return l.error();
  }
  server_ = std::move(l->server);
  // The configured port, not the one listened on: with 0 the state shows the system's choice,
  // while a later Apply with 0 still counts as unchanged.
  serverPort_ = port;
  state_ = engine::State{true, l->port, ""};
  return {};
}

// Takes the server out under mu_ and shuts it down without it, so State answers at once and
// already says stopped during the grace time.
void Engine::Stop() {
  std::unique_ptr<http::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    serverPort_ = 0;
    state_ = engine::State{};
  }
  if (!server) return;
  (void)server->Shutdown(limits_.StopGrace);  // cuts what is left when the grace runs out
  server.reset();
}

base::Error Engine::Apply(const config::Config& settings) {
  // Without this, two calls could store their snapshots in one order and move the port in the
  // other, leaving the engine on a port its settings do not name.
  std::lock_guard applyLock(applyMu_);
  std::shared_ptr<const core::Env> env = newEnv(settings);  // runs the factory: no engine lock
  env_.store(env);

  std::unique_ptr<http::Server> old;
  {
    std::lock_guard lock(mu_);
    const int64_t port = env->Config.Port;
    // While stopped, the stored snapshot is enough: the next Start reads its port.
    if (!server_ || serverPort_ == port) return {};
    // The new port is opened before the old server is given up. If that fails, the old one serves
    // on with the new snapshot, and the unchanged serverPort_ lets the same settings try again.
    base::Result<Listening> l = listen(port);
    if (!l) {
      record(fmt::format("engine: could not move to port {}: {}", port, l.error().message()));
      return l.error();
    }
    old = std::move(server_);
    server_ = std::move(l->server);
    serverPort_ = port;
    state_ = engine::State{true, l->port, ""};
  }
  // Refuse new connections on the old port before Apply returns; its requests in progress run
  // on in the draining task.
  old->Drain();
  retire(std::move(old));
  return {};
}

void Engine::retire(std::unique_ptr<http::Server> old) {
  std::lock_guard lock(drainMu_);
  for (auto it = drains_.begin(); it != drains_.end();) {
    // The task sets done under drainMu_ as its last step, so joining with that lock held cannot
    // deadlock.
    if (it->done) {
      it->task.join();  // it has only to return
      it = drains_.erase(it);
    } else {
      ++it;
    }
  }
  // A list keeps this entry's address valid for the task while others are added or erased.
  Drain& d = drains_.emplace_back();
  d.server = std::move(old);
  // The destructor has already made its round of Close calls, so this server would be missed.
  if (cut_) d.server->Close();
  // The task first waits for drainMu_, so d.task is assigned before drain goes on.
  d.task = std::thread([this, &d] { drain(&d); });
}

void Engine::drain(Drain* d) {
  http::Server* server;
  {
    std::lock_guard lock(drainMu_);
    // Stays valid without the lock, since this task alone moves the pointer out.
    server = d->server.get();
  }
  if (!server->WaitIdle(limits_.DrainLimit)) {
    // Nobody waits for the stragglers any more, but they are not cut: the server has to outlive
    // its last connection (or the engine, whose destruction cuts it).
    while (!server->WaitIdle(std::chrono::hours(1))) {
    }
  }
  // Moved out under the lock, destroyed without it: the destructor finds either a server to close
  // or null.
  std::unique_ptr<http::Server> gone;
  {
    std::lock_guard lock(drainMu_);
    gone = std::move(d->server);
  }
  gone.reset();
  std::lock_guard lock(drainMu_);
  d->done = true;
}

std::unique_ptr<Engine> New(const config::Config& settings, std::shared_ptr<hooks::EventLog> log,
                            hooks::Factory factory, Handlers handlers) {
  return NewWithTuning(settings, std::move(log), std::move(factory), DefaultTuning(), std::move(handlers));
}

std::unique_ptr<Engine> NewWithTuning(const config::Config& settings, std::shared_ptr<hooks::EventLog> log,
                                      hooks::Factory factory, core::Tuning tuning, Handlers handlers,
                                      Limits limits) {
  return std::make_unique<Engine>(settings, std::move(log), std::move(factory), tuning, std::move(handlers),
                                  limits);
}

}  // namespace mirefold::engine
