// What the tests of the front ends share: features that answer from a script, a request to hand
// to a handler, an Env over scripted loopback backends, and a reader of the event streams the
// handlers write.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.h"
#include "internal/config/config.h"
#include "internal/core/env.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::fakes {

// A searcher answering from a script; it remembers every query and the last domain lists.
class FakeSearcher final : public hooks::WebSearcher {
 public:
  using Script = std::function<base::Result<std::vector<hooks::SearchHit>>(std::string_view query)>;
  explicit FakeSearcher(Script script) : script_(std::move(script)) {}

  base::Result<std::vector<hooks::SearchHit>> Search(const base::Context&, std::string_view query,
                                                     const std::vector<std::string>& allowed,
                                                     const std::vector<std::string>& blocked) override {
    {
      std::lock_guard lock(mu_);
      queries_.emplace_back(query);
      allowed_ = allowed;
      blocked_ = blocked;
    }
    return script_(query);
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<std::string> allowed() const {
    std::lock_guard lock(mu_);
    return allowed_;
  }
  std::vector<std::string> blocked() const {
    std::lock_guard lock(mu_);
    return blocked_;
  }

 private:
  Script script_;
  mutable std::mutex mu_;  // guards: queries_, allowed_, blocked_
  std::vector<std::string> queries_;
  std::vector<std::string> allowed_;
  std::vector<std::string> blocked_;
};

// n hits "Title i <query>" at https://example.com/i with snippet "Snippet i"; the first one
// carries firstPageAge.
inline std::vector<hooks::SearchHit> HitsFor(std::string_view query, int n, std::string_view firstPageAge) {
  std::vector<hooks::SearchHit> hits;
  for (int i = 1; i <= n; ++i) {
    hits.push_back({"Title " + std::to_string(i) + " " + std::string(query), "https://example.com/" + std::to_string(i),
                    "Snippet " + std::to_string(i), i == 1 ? std::string(firstPageAge) : ""});
  }
  return hits;
}

class FakeAutoMode final : public hooks::AutoMode {
 public:
  bool classifier = false;
  std::optional<jsonx::Value> reply;
  std::optional<config::Model> decision;
  int decisionAsked = 0;

  std::optional<config::Model> DecisionModel() override {
    ++decisionAsked;
    return decision;
  }
  bool IsClassifierRequest(const jsonx::Value&) override { return classifier; }
  std::optional<jsonx::Value> Respond(const base::Context&, const jsonx::Value&) override { return reply; }
};

class FakeReader final : public hooks::DocumentReader {
 public:
  hooks::DocumentOutput Read(const base::Context&, const hooks::DocumentInput& in) override {
    return {"read: " + in.Title, "", 1, 0, "text"};
  }
};

class FakeDescriber final : public hooks::ImageDescriber {
 public:
  std::string Describe(const base::Context&, std::string_view, std::string_view) override {
    ++calls;
    return "a red square";
  }
  int calls = 0;
};

// A model of the settings; its context window is known, so nothing asks the backend.
inline config::Model ChatModel(std::string id, std::string backend, std::string upstream) {
  config::Model m;
  m.ID = std::move(id);
  m.BackendID = std::move(backend);
  m.Upstream = std::move(upstream);
  m.ContextWindow = 1000000;
  m.Vision = false;
  return m;
}

// A backend of the settings without recommendations.
inline config::Backend BackendOf(std::string id, std::string kind, std::string baseURL, std::string key) {
  return config::Backend{
      .ID = std::move(id), .Kind = std::move(kind), .BaseURL = std::move(baseURL), .APIKey = std::move(key),
      .Recommended = {}};
}

// The tuning the front-end tests run with: no idle pings, a 30 s header wait, 1 MiB bodies.
inline core::Tuning TestTuning() { return core::Tuning{base::Duration::zero(), std::chrono::seconds(30), 1 << 20}; }

// An Env over the settings with a fresh client, whose features are exactly hooks.
inline std::shared_ptr<const core::Env> FrontEndEnv(const config::Config& cfg, std::shared_ptr<hooks::EventLog> log,
                                                    const hooks::Hooks& hooks, const core::Tuning& tuning) {
  upstream::Client client = upstream::NewClient();
  return core::NewEnv(cfg, client, core::NewFacts(client), std::move(log), tuning,
                      [hooks](const config::Config&, std::shared_ptr<hooks::ModelCaller>,
                              std::shared_ptr<hooks::EventLog>) { return hooks; });
}

inline http::Request Post(std::string path, base::Context ctx = base::Context::WithCancel(base::Context()),
                          http::Header header = {}) {
  http::Request r;
  r.Method = "POST";
  r.Target = path;
  r.Path = std::move(path);
  r.Header = std::move(header);
  r.Ctx = std::move(ctx);
  return r;
}

struct StreamEvent {
  std::string name;
  jsonx::Value data;
};

// The named events of an event-stream body, in order.
inline std::vector<StreamEvent> ParseSSE(std::string_view body) {
  std::vector<StreamEvent> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view block = body.substr(pos, end - pos);
    pos = end + 2;
    StreamEvent e;
    for (size_t line = 0; line < block.size();) {
      size_t nl = block.find('\n', line);
      if (nl == std::string_view::npos) nl = block.size();
      std::string_view l = block.substr(line, nl - line);
      if (l.starts_with("event: ")) e.name = std::string(l.substr(7));
      if (l.starts_with("data: ")) e.data = jsonx::ParseObject(l.substr(6));
      line = nl + 1;
    }
    if (!e.name.empty()) out.push_back(std::move(e));
  }
  return out;
}

inline std::vector<std::string> Names(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const StreamEvent& e : events) out.push_back(e.name);
  return out;
}

}  // namespace mirefold::fakes
