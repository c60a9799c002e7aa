// What the handler and web-search tests share: the front-end fixtures of tests/fakes under the
// names these tests use, the settings of the Messages tests, and builders of backend replies.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"
#include "internal/completions/completions.h"
#include "internal/config/config.h"
#include "internal/core/env.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/messages/handler.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/frontends.h"
#include "tests/fakes/recording_log.h"

namespace mirefold::messages::testing {

using fakes::RecordingLog;

using fakes::FakeAutoMode;
using fakes::FakeDescriber;
using fakes::FakeReader;
using fakes::FakeSearcher;
using fakes::StreamEvent;
using fakes::Names;
using fakes::ParseSSE;

inline std::vector<hooks::SearchHit> hitsFor(std::string_view query, int n) {
  return fakes::HitsFor(query, n, "2 days ago");
}

// Settings over one chat-completions backend ("oa", model "m" sent as "up-m") and one
// Anthropic backend ("an", model "c" sent as "claude-up"); "m" is the main model.
struct Fixture {
  fakes::OpenAIBackend chat;
  fakes::AnthropicBackend anthropic;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  hooks::Hooks hooks;
  config::Config cfg;
  core::Tuning tuning = fakes::TestTuning();

  Fixture() {
    cfg.Backends = {fakes::BackendOf("oa", "openai", chat.BaseURL(), "sk-oa"),
                    fakes::BackendOf("an", "anthropic", anthropic.BaseURL(), "sk-an")};
    cfg.Models = {model("m", "oa", "up-m"), model("c", "an", "claude-up")};
    cfg.Roles.Main = "m";
  }

  // Only the chat-completions backend and its model: no request can be relayed.
  void withoutAnthropic() {
    std::erase_if(cfg.Backends, [](const config::Backend& b) { return b.ID == "an"; });
    std::erase_if(cfg.Models, [](const config::Model& m) { return m.ID == "c"; });
  }

  static config::Model model(std::string id, std::string backend, std::string upstream) {
    return fakes::ChatModel(std::move(id), std::move(backend), std::move(upstream));
  }

  std::shared_ptr<const core::Env> env() const { return fakes::FrontEndEnv(cfg, log, hooks, tuning); }
};

inline http::Request post(std::string path, base::Context ctx = base::Context::WithCancel(base::Context()),
                          http::Header header = {}) {
  return fakes::Post(std::move(path), std::move(ctx), std::move(header));
}

inline std::vector<StreamEvent> parseSSE(std::string_view body) { return ParseSSE(body); }
inline std::vector<std::string> names(const std::vector<StreamEvent>& events) { return Names(events); }

inline jsonx::Value parse(std::string_view text) {
  base::Result<jsonx::Value> v = jsonx::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : jsonx::Value();
}

// A blocking chat completion whose message makes the given tool calls ({id, name, arguments
// text}; an empty id leaves "id" out).
struct ToolCall {
  std::string id;
  std::string name;
  std::string args;
};

inline jsonx::Value callsJSON(const std::vector<ToolCall>& calls, completions::Reply reply) {
  jsonx::Array list;
  int64_t index = 0;
  for (const ToolCall& c : calls) {
    jsonx::Object o{{"type", "function"}, {"function", jsonx::Object{{"name", c.name}, {"arguments", c.args}}}};
    if (!c.id.empty()) o.emplace("id", c.id);
    if (reply == completions::Reply::kStream) o.emplace("index", index);
    ++index;
    list.push_back(jsonx::Value(std::move(o)));
  }
  return jsonx::Value(std::move(list));
}

inline std::string toolCompletion(const std::vector<ToolCall>& calls, std::string_view text = "",
                                  int prompt = 10, int completion = 2) {
  jsonx::Object message{{"role", "assistant"}, {"content", text.empty() ? jsonx::Value() : jsonx::Value(text)}};
  message.emplace("tool_calls", callsJSON(calls, completions::Reply::kWhole));
  jsonx::Object choice{{"index", 0}, {"message", jsonx::Value(std::move(message))}, {"finish_reason", "tool_calls"}};
  return jsonx::Marshal(jsonx::Object{
      {"choices", jsonx::Array{jsonx::Value(std::move(choice))}},
      {"usage", jsonx::Object{{"prompt_tokens", prompt}, {"completion_tokens", completion}}}});
}

// A chat-completions stream: optional text, then the tool calls, finish "tool_calls", usage
// and [DONE].
inline std::string toolStream(const std::vector<ToolCall>& calls, std::string_view text = "") {
  std::vector<std::string> chunks;
  if (!text.empty()) chunks.push_back(fakes::ChatTextChunk("up-m", text));
  jsonx::Object delta{{"tool_calls", callsJSON(calls, completions::Reply::kStream)}};
  chunks.push_back(jsonx::Marshal(jsonx::Object{
      {"choices", jsonx::Array{jsonx::Object{{"index", 0}, {"delta", jsonx::Value(std::move(delta))}}}}}));
  chunks.push_back(fakes::ChatFinishChunk("up-m", "tool_calls"));
  chunks.push_back(fakes::ChatUsageChunk("up-m", 10, 2));
  return fakes::SseChunks(chunks, fakes::DoneEvent::kSend);
}

inline fakes::Reply sse(std::string body) { return fakes::Reply::Sse({std::move(body)}); }

}  // namespace mirefold::messages::testing
