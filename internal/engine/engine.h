// The local HTTP service the coding agents talk to: it listens on 127.0.0.1, checks the access
// token, answers the health check and the model list itself, hands every API request to its
// front end with the current settings snapshot, and, while it runs, swaps that snapshot and,
// when the port changes, its listener.
//
// The front ends are bound as plain functions (Handlers), so the engine builds on none of them;
// a route whose handler is empty is simply absent (404).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/server.h"
#include "internal/config/config.h"
#include "internal/core/env.h"
#include "internal/core/probe.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/upstream/client.h"

namespace mirefold::engine {

// The shape of every API handler of the front ends: the snapshot the request started with,
// the writer, the request, and its body already read in full (within the snapshot's limit).
using Handler = std::function<void(const std::shared_ptr<const core::Env>& env, http::ResponseWriter& w,
                                   http::Request& r, const std::string& body)>;

// The front ends' handlers, one per API route. An empty member leaves its route out.
struct Handlers {
  Handler Messages;     // POST /v1/messages
  Handler CountTokens;  // POST /v1/messages/count_tokens
  Handler Responses;    // POST /v1/responses
  Handler Chat;         // POST /v1/chat/completions
};

// What callers are told about the engine.
struct State {
  bool Running = false;
  int Port = 0;       // the port actually listened on; 0 while stopped
  std::string Error;  // the last start failure
};

// {"running": bool, "port": int (left out when 0), "error": text (left out when empty)}.
jsonx::Value ToJSON(const State& s);

// Time limits of the engine's own servers. Fixed in use; tests shorten them.
struct Limits {
  base::Duration ReadHeaderTimeout = std::chrono::seconds(30);
  // How long Stop lets requests in progress finish before it cuts them.
  base::Duration StopGrace = std::chrono::seconds(5);
  // How long a server left behind by a port change is given for its requests in progress;
  // after that nobody waits for them any more, but they are not cut either.
  base::Duration DrainLimit = std::chrono::minutes(15);
};

// Ping interval 15 s, default header timeout 600 s, request bodies up to 128 MiB.
core::Tuning DefaultTuning();

class Engine {
 public:
  // Use New or NewWithTuning.
  Engine(const config::Config& settings, std::shared_ptr<hooks::EventLog> log, hooks::Factory factory,
         core::Tuning tuning, Handlers handlers, Limits limits);
  // Cuts everything still open, the running server and every draining one, and joins every
  // task; call Stop first for a graceful end.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Listens on the current snapshot's port. Does nothing while a server runs. A failure is
  // "could not listen on 127.0.0.1:<port>: <reason>", kept in the state and recorded as an
  // "error" event.
  base::Error Start();
  // Shuts the running server down: requests in progress get the grace time, then are cut.
  // The snapshot stays, so a later Start listens on its port again.
  void Stop();
  // Builds and swaps in a snapshot of the settings; while running with another port, moves to
  // that port and leaves the old server draining. The access token of these settings is not
  // used. Concurrent calls take turns, so the snapshot and the port always come from the same
  // call.
  base::Error Apply(const config::Config& settings);

  engine::State State() const;
  std::shared_ptr<const core::Env> Env() const;

  // The provider probe, with the engine's own backend client.
  core::Probe Probe(const base::Context& ctx, const config::Backend& backend) const;

 private:
  struct Listening {
    std::unique_ptr<http::Server> server;
    int port = 0;
  };
  struct Drain {
    std::unique_ptr<http::Server> server;  // null once the task has let go of it
    bool done = false;
    std::thread task;
  };

  std::shared_ptr<const core::Env> newEnv(const config::Config& settings) const;
  base::Result<Listening> listen(int64_t port);
  http::Handler routes();
  void retire(std::unique_ptr<http::Server> old);
  void drain(Drain* d);
  void record(std::string message) const;

  const std::string token_;
  const std::shared_ptr<hooks::EventLog> log_;
  const hooks::Factory factory_;
  const core::Tuning tuning_;
  const upstream::Client client_;
  const std::shared_ptr<core::Facts> facts_;
  const Handlers handlers_;
  const Limits limits_;
  std::atomic<std::shared_ptr<const core::Env>> env_;

  // Held across a whole Apply, and taken before mu_.
  std::mutex applyMu_;  // guards: the order of Apply calls
  mutable std::mutex mu_;  // guards: server_, serverPort_, state_
  std::unique_ptr<http::Server> server_;
  int64_t serverPort_ = 0;
  engine::State state_;

  // Taken after mu_, never held while a server is destroyed.
  std::mutex drainMu_;  // guards: drains_, cut_
  std::list<Drain> drains_;
  bool cut_ = false;
};

// NewWithTuning with DefaultTuning().
std::unique_ptr<Engine> New(const config::Config& settings, std::shared_ptr<hooks::EventLog> log,
                            hooks::Factory factory, Handlers handlers = {});

// A new engine with its first snapshot, not yet listening. A null log discards events; an
// empty factory gives every snapshot no features.
std::unique_ptr<Engine> NewWithTuning(const config::Config& settings, std::shared_ptr<hooks::EventLog> log,
                                      hooks::Factory factory, core::Tuning tuning, Handlers handlers = {},
                                      Limits limits = {});

}  // namespace mirefold::engine
