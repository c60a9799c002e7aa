// What the handler and web-search tests share: an Env over scripted loopback backends with
// recordable features, a request to hand to the handlers, and decoders for what they wrote.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"
#include "internal/config/config.h"
#include "internal/core/env.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/messages/handler.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/recording_log.h"

namespace mirefold::messages::testing {

using recordingLog = fakes::RecordingLog;

// A searcher answering from a script; it remembers every query and its domain lists.
class fakeSearcher final : public hooks::WebSearcher {
 public:
  using Script = std::function<base::Result<std::vector<hooks::SearchHit>>(std::string_view query)>;
  explicit fakeSearcher(Script script) : script_(std::move(script)) {}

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
  mutable std::mutex mu_;
  std::vector<std::string> queries_;
  std::vector<std::string> allowed_;
  std::vector<std::string> blocked_;
};

inline std::vector<hooks::SearchHit> hitsFor(std::string_view query, int n) {
  std::vector<hooks::SearchHit> hits;
  for (int i = 1; i <= n; ++i) {
    hits.push_back({"Title " + std::to_string(i) + " " + std::string(query), "https://example.com/" + std::to_string(i),
                    "Snippet " + std::to_string(i), i == 1 ? "2 days ago" : ""});
  }
  return hits;
}

class fakeAutoMode final : public hooks::AutoMode {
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

class fakeReader final : public hooks::DocumentReader {
 public:
  hooks::DocumentOutput Read(const base::Context&, const hooks::DocumentInput& in) override {
    return {"read: " + in.Title, "", 1, 0, "text"};
  }
};

class fakeDescriber final : public hooks::ImageDescriber {
 public:
  std::string Describe(const base::Context&, std::string_view, std::string_view) override {
    ++calls;
    return "a red square";
  }
  int calls = 0;
};

// Settings over one chat-completions backend ("oa", model "m" sent as "up-m") and one
// Anthropic backend ("an", model "c" sent as "claude-up"); "m" is the main model.
struct setup {
  fakes::OpenAIBackend chat;
  fakes::AnthropicBackend anthropic;
  std::shared_ptr<recordingLog> log = std::make_shared<recordingLog>();
  hooks::Hooks hooks;
  config::Config cfg;
  core::Tuning tuning{base::Duration::zero(), std::chrono::seconds(30), 1 << 20};

  setup() {
    cfg.Backends = {
        config::Backend{.ID = "oa", .Kind = "openai", .BaseURL = chat.BaseURL(), .APIKey = "sk-oa", .Recommended = {}},
        config::Backend{
            .ID = "an", .Kind = "anthropic", .BaseURL = anthropic.BaseURL(), .APIKey = "sk-an", .Recommended = {}},
    };
    cfg.Models = {model("m", "oa", "up-m"), model("c", "an", "claude-up")};
    cfg.Roles.Main = "m";
  }

  // Only the chat-completions backend and its model: no request can be relayed.
  void withoutAnthropic() {
    std::erase_if(cfg.Backends, [](const config::Backend& b) { return b.ID == "an"; });
    std::erase_if(cfg.Models, [](const config::Model& m) { return m.ID == "c"; });
  }

  static config::Model model(std::string id, std::string backend, std::string upstream) {
    config::Model m;
    m.ID = std::move(id);
    m.BackendID = std::move(backend);
    m.Upstream = std::move(upstream);
    m.ContextWindow = 1000000;  // known, so nothing asks the backend
    m.Vision = false;
    return m;
  }

  std::shared_ptr<const core::Env> env() const {
    upstream::Client client = upstream::NewClient();
    hooks::Hooks h = hooks;
    return core::NewEnv(cfg, client, core::NewFacts(client), log, tuning,
                        [h](const config::Config&, std::shared_ptr<hooks::ModelCaller>,
                            std::shared_ptr<hooks::EventLog>) { return h; });
  }
};

inline http::Request post(std::string path, base::Context ctx = base::Context::WithCancel(base::Context()),
                          http::Header header = {}) {
  http::Request r;
  r.method = "POST";
  r.target = path;
  r.path = std::move(path);
  r.header = std::move(header);
  r.ctx = std::move(ctx);
  return r;
}

struct sseEvent {
  std::string name;
  jsonx::Value data;
};

// The events of an event-stream body, in order.
inline std::vector<sseEvent> parseSSE(std::string_view body) {
  std::vector<sseEvent> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view block = body.substr(pos, end - pos);
    pos = end + 2;
    sseEvent e;
    size_t line = 0;
    while (line < block.size()) {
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

inline std::vector<std::string> names(const std::vector<sseEvent>& events) {
  std::vector<std::string> out;
  for (const sseEvent& e : events) out.push_back(e.name);
  return out;
}

inline jsonx::Value parse(std::string_view text) {
  base::Result<jsonx::Value> v = jsonx::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : jsonx::Value();
}

// A blocking chat completion whose message makes the given tool calls ({id, name, arguments
// text}; an empty id leaves "id" out).
struct toolCall {
  std::string id;
  std::string name;
  std::string args;
};

inline jsonx::Value callsJSON(const std::vector<toolCall>& calls, bool stream) {
  jsonx::Array list;
  int64_t index = 0;
  for (const toolCall& c : calls) {
    jsonx::Object o{{"type", "function"}, {"function", jsonx::Object{{"name", c.name}, {"arguments", c.args}}}};
    if (!c.id.empty()) o.emplace("id", c.id);
    if (stream) o.emplace("index", index);
    ++index;
    list.push_back(jsonx::Value(std::move(o)));
  }
  return jsonx::Value(std::move(list));
}

inline std::string toolCompletion(const std::vector<toolCall>& calls, std::string_view text = "",
                                  int prompt = 10, int completion = 2) {
  jsonx::Object message{{"role", "assistant"}, {"content", text.empty() ? jsonx::Value() : jsonx::Value(text)}};
  message.emplace("tool_calls", callsJSON(calls, false));
  jsonx::Object choice{{"index", 0}, {"message", jsonx::Value(std::move(message))}, {"finish_reason", "tool_calls"}};
  return jsonx::Marshal(jsonx::Object{
      {"choices", jsonx::Array{jsonx::Value(std::move(choice))}},
      {"usage", jsonx::Object{{"prompt_tokens", prompt}, {"completion_tokens", completion}}}});
}

// A chat-completions stream: optional text, then the tool calls, finish "tool_calls", usage
// and [DONE].
inline std::string toolStream(const std::vector<toolCall>& calls, std::string_view text = "") {
  std::vector<std::string> chunks;
  if (!text.empty()) chunks.push_back(fakes::ChatTextChunk("up-m", text));
  jsonx::Object delta{{"tool_calls", callsJSON(calls, true)}};
  chunks.push_back(jsonx::Marshal(jsonx::Object{
      {"choices", jsonx::Array{jsonx::Object{{"index", 0}, {"delta", jsonx::Value(std::move(delta))}}}}}));
  chunks.push_back(fakes::ChatFinishChunk("up-m", "tool_calls"));
  chunks.push_back(fakes::ChatUsageChunk("up-m", 10, 2));
  return fakes::SseChunks(chunks, true);
}

inline fakes::Reply sse(std::string body) { return fakes::Reply::Sse({std::move(body)}); }

}  // namespace mirefold::messages::testing
