/*
 * Runs the handler against a fake chat backend and checks three sides of each request: the reply
 * the client reads, the bodies the backend was sent and the events that were logged. A test fills
 * a Fixture with settings, hooks and queued replies, then calls handle, which builds the Env from
 * them, so all arranging must come first. The helpers below write backend replies in JSON and in
 * stream form, which lets most search-loop tests run the same scenario through both forms. A few
 * tests call resolve or SearchLoop::request directly.
 */
#include "internal/responses/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"
#include "http/testing.h"
#include "internal/config/config.h"
#include "internal/core/env.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/frontends.h"

namespace mirefold::responses {
namespace {

using jsonx::Array;
using jsonx::Get;
using jsonx::Object;
using jsonx::Str;
using jsonx::Value;

// ---- fixtures ----

// Keeps every event and, when a recorder is watched, how much of the reply was written when
// the event came: a request event of a translated stream comes after it, that of a JSON answer
// or a replayed stream before it.
class RecordingLog final : public hooks::EventLog {
 public:
  // An event together with the number of reply bytes written when it arrived; the number stays 0
  // while no recorder is watched.
  struct Entry {
    hooks::Event event;
    size_t written = 0;
  };
  // The body size is read under the lock that Watch takes too, so the recorder cannot be swapped
  // between the test for null and its use.
  void Record(const hooks::Event& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back({e, watch_ ? watch_->Body().size() : 0});
  }
  // The recorder is not owned. Pass null before it is destroyed, or the next event would read a
  // dead object.
  void Watch(const http::ResponseRecorder* w) {
    std::lock_guard lock(mu_);
    watch_ = w;
  }
  // Gives copies in order of arrival, so a test can look at them without holding the lock.
  std::vector<Entry> Of(std::string_view kind) const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const Entry& e : entries_) {
      if (e.event.Kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards: watch_, entries_
  const http::ResponseRecorder* watch_ = nullptr;
  std::vector<Entry> entries_;
};

using fakes::FakeSearcher;
using fakes::FakeAutoMode;
using fakes::FakeDescriber;
using fakes::StreamEvent;

std::vector<hooks::SearchHit> hitsFor(std::string_view query, int n) { return fakes::HitsFor(query, n, ""); }

// A searcher that finds the same number of hits for every query. Tests keep the pointer to ask it
// afterwards which queries really reached it.
std::shared_ptr<FakeSearcher> answering(int hits = 2) {
  return std::make_shared<FakeSearcher>([hits](std::string_view q) { return hitsFor(q, hits); });
}

// One chat-completions backend ("oa": model "m" sent as "up-m", the main model) and, in the
// settings only, an Anthropic one ("an": model "c").
struct Fixture {
  // Declared ahead of cfg and started by its own construction, since the constructor below needs
  // its address for the backend entry.
  fakes::OpenAIBackend chat;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  // Empty by default, so a test without a searcher, describer or auto-mode hook shows how the
  // handler does without one.
  hooks::Hooks hooks;
  config::Config cfg;
  core::Tuning tuning = fakes::TestTuning();

  Fixture() {
    // The chat backend has to stay at index 0: the test of an unreachable backend overwrites the
    // address of that entry.
    cfg.Backends = {fakes::BackendOf("oa", "openai", chat.BaseURL(), "sk-oa"),
                    fakes::BackendOf("an", "anthropic", "http://127.0.0.1:9/v1", "k")};
    cfg.Models = {model("m", "oa", "up-m"), model("c", "an", "claude-up")};
    cfg.Roles.Main = "m";
  }

  // Static, so that the arrange functions in the case tables can build a model without having a
  // fixture at hand.
  static config::Model model(std::string id, std::string backend, std::string upstream) {
    return fakes::ChatModel(std::move(id), std::move(backend), std::move(upstream));
  }

  // Builds an Env from the fields as they are now. Changes to cfg or hooks made after this call do
  // not belong to the request being served.
  std::shared_ptr<const core::Env> env() const { return fakes::FrontEndEnv(cfg, log, hooks, tuning); }

  // The chat bodies in the order the backend got them, so sent()[1] is round 1 of a search loop.
  std::vector<Value> sent() const {
    std::vector<Value> out;
    for (const fakes::RecordedRequest& r : chat.ChatRequests()) out.push_back(jsonx::ParseObject(r.body));
    return out;
  }
};

// The default argument is evaluated at each call, so every request gets a context of its own and
// cancelling one does not touch another.
http::Request post(base::Context ctx = base::Context::WithCancel(base::Context())) {
  return fakes::Post(std::string(kRoute), std::move(ctx));
}

std::vector<StreamEvent> parseSSE(std::string_view body) { return fakes::ParseSSE(body); }

// The recorded reply with its body read either as one JSON object or as an event stream; the test
// has to know which one it expects.
struct Handled {
  http::ResponseRecorder w;
  Value json() const { return jsonx::ParseObject(w.Body()); }
  std::vector<StreamEvent> events() const { return parseSSE(w.Body()); }
};

// Serves one request to its end. The result lives behind a pointer so that the recorder keeps its
// address while the log watches it, and the watch is lifted before returning because the log may
// outlive the result.
std::unique_ptr<Handled> handle(const Fixture& s, std::string_view body, http::Request r = post()) {
  auto out = std::make_unique<Handled>();
  s.log->Watch(&out->w);
  Handle(s.env(), out->w, r, std::string(body));
  s.log->Watch(nullptr);
  return out;
}

// Turns a lookup that found nothing into the word "null", so one expected string in a case table
// can also say that there is no code.
std::string stringOrNull(const Value* v) { return v == nullptr ? "null" : std::string(Str(v)); }

// Checks the whole error reply. The param member is tested for presence only, whatever its value,
// because the error body carries it even when there is nothing to name.
void expectError(const Handled& h, int status, std::string_view type, std::string_view code,
                 std::string_view message) {
  EXPECT_EQ(h.w.Status(), status) << h.w.Body();
  EXPECT_EQ(h.w.SentHeader().Get("Content-Type"), "application/json");
  Value body = h.json();
  EXPECT_EQ(Str(Get(body, {"error", "type"})), type) << h.w.Body();
  EXPECT_EQ(stringOrNull(Get(body, {"error", "code"})), code) << h.w.Body();
  EXPECT_EQ(Str(Get(body, {"error", "message"})), message) << h.w.Body();
  // Stops here when there is no error object, since the next line dereferences it.
  ASSERT_NE(Get(body, {"error"}), nullptr);
  EXPECT_TRUE(Get(body, {"error"})->object()->contains("param"));
}

// The one request event, with its model and status.
void expectRequestEvent(const Fixture& s, std::string_view model, int status) {
  std::vector<RecordingLog::Entry> events = s.log->Of("request");
  // Fails both when the event is missing and when it was recorded twice, and guards the index
  // access that follows.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.Route, "/v1/responses");
  EXPECT_EQ(events[0].event.Model, model);
  EXPECT_EQ(events[0].event.Status, status);
  EXPECT_GE(events[0].event.LatencyMS, 0);
}

std::vector<std::string> names(const std::vector<StreamEvent>& events) { return fakes::Names(events); }

// The numbers must start at 0 and equal the position in the stream. In a search loop this also
// shows that a new round carries on counting instead of starting over.
void expectGaplessSequence(const std::vector<StreamEvent>& events) {
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(jsonx::Int(Get(events[i].data, {"sequence_number"})), static_cast<int64_t>(i)) << events[i].name;
  }
}

// The output items of one type, in their order. A response without an output list gives an empty
// result, so callers check the size or use at() before reading an item.
std::vector<Value> outputOf(const Value& response, std::string_view type) {
  std::vector<Value> out;
  if (const Array* list = jsonx::Arr(Get(response, {"output"}))) {
    for (const Value& item : *list) {
      if (jsonx::Type(item) == type) out.push_back(item);
    }
  }
  return out;
}

// ---- backend replies ----

struct ToolCall {
  std::string id;  // empty: no "id" member
  std::string name;
  std::string args;
};

// The same calls in the shape of a whole message or of a stream delta. Only the delta form carries
// "index", which tells a reader of chunks which call a piece belongs to; it counts every call,
// also one without an id.
Array callsJSON(const std::vector<ToolCall>& calls, completions::Reply reply) {
  Array list;
  int64_t index = 0;
  for (const ToolCall& c : calls) {
    Object o{{"type", "function"}, {"function", Object{{"name", c.name}, {"arguments", c.args}}}};
    if (!c.id.empty()) o.emplace("id", c.id);
    if (reply == completions::Reply::kStream) o.emplace("index", index);
    ++index;
    list.push_back(Value(std::move(o)));
  }
  return list;
}

Value usageJSON(int prompt, int completion) {
  return Object{{"prompt_tokens", prompt}, {"completion_tokens", completion}};
}

// A whole reply whose finish reason follows from the calls: completion({}, "hi") ends with "stop",
// and any call makes it "tool_calls". Without text the content is null, as in a message that only
// calls tools.
std::string completion(const std::vector<ToolCall>& calls, std::string_view text = "", int prompt = 10,
                       int completionTokens = 2) {
  Object message{{"role", "assistant"}, {"content", text.empty() ? Value() : Value(text)}};
  if (!calls.empty()) message.emplace("tool_calls", callsJSON(calls, completions::Reply::kWhole));
  Object choice{{"index", 0},
                {"message", Value(std::move(message))},
                {"finish_reason", calls.empty() ? "stop" : "tool_calls"}};
  return jsonx::Marshal(Object{{"choices", Array{Value(std::move(choice))}},
                               {"usage", usageJSON(prompt, completionTokens)}});
}

// The finish reason is left out unless given, which is how the truncation tests build streams that
// never say they are finished.
std::string chunk(Object delta, std::string_view finish = "") {
  Object choice{{"index", 0}, {"delta", Value(std::move(delta))}};
  if (!finish.empty()) choice.emplace("finish_reason", finish);
  return jsonx::Marshal(Object{{"choices", Array{Value(std::move(choice))}}});
}

// Usage comes in a chunk of its own with an empty choices list, so the translator must not take a
// missing choice for an error.
std::string usageChunk(int prompt, int completion) {
  return jsonx::Marshal(Object{{"choices", Value::NewArray()}, {"usage", usageJSON(prompt, completion)}});
}

// A chat-completions stream: optional text, then the tool calls, finish, usage and [DONE].
std::string streamBody(const std::vector<ToolCall>& calls, std::string_view text = "", int prompt = 10,
                       int completionTokens = 2) {
  std::vector<std::string> chunks;
  if (!text.empty()) chunks.push_back(chunk(Object{{"content", text}}));
  // All calls arrive complete in a single delta. Arguments split over several chunks are not
  // produced by this helper.
  if (!calls.empty()) chunks.push_back(chunk(Object{{"tool_calls", callsJSON(calls, completions::Reply::kStream)}}));
  chunks.push_back(chunk(Object{}, calls.empty() ? "stop" : "tool_calls"));
  chunks.push_back(usageChunk(prompt, completionTokens));
  return fakes::SseChunks(chunks, fakes::DoneEvent::kSend);
}

fakes::Reply sse(std::string body) { return fakes::Reply::Sse({std::move(body)}); }
fakes::Reply json(std::string body) { return fakes::Reply::Json(200, std::move(body)); }

// Function arguments are a JSON text inside a string, so the object is serialised here and then
// quoted again when the reply is built.
std::string searchArgs(std::string_view q) { return jsonx::Marshal(Object{{"query", q}}); }

constexpr std::string_view kHello = R"({"model":"m","input":"hi"})";
constexpr std::string_view kHelloStream = R"({"model":"m","input":"hi","stream":true})";

constexpr std::string_view kHostedSearch = R"([{"type":"web_search"}])";

// A request with the given tools (by default the hosted web-search tool alone).
// The stream argument of searchRequest where a test sends one kind of request only.
constexpr bool kStreaming = true;
constexpr bool kBlocking = false;

// Joins the body as text, so extra must begin with a comma. searchRequest(true) gives
// {"model":"m","input":"news?","tools":[{"type":"web_search"}],"stream":true}, and an extra of
// ,"tool_choice":"required" lands just before the closing brace.
std::string searchRequest(bool stream, std::string_view tools = kHostedSearch, std::string_view extra = "") {
  return R"({"model":"m","input":"news?","tools":)" + std::string(tools) + (stream ? R"(,"stream":true)" : "") +
         std::string(extra) + "}";
}

// ---- refusals ----

TEST(HandleTest, RefusalsWriteTheErrorAndOnlyARequestEvent) {
  struct Case {
    std::string name;
    std::string body;
    std::function<void(Fixture&)> arrange;
    int status;
    std::string code;  // "null" for none
    std::string message;
    std::string model;  // of the request event
  };
  const std::string kInvalid = "invalid_request_error";
  // The last column follows how far the request got: empty while no model name could be read, the
  // name as sent until it resolves, and from then on the id of the configured model.
  const std::vector<Case> cases = {
      {"not JSON", "{\"model\":", nullptr, 400, "null", "invalid JSON request body", ""},
      {"not an object", "[1]", nullptr, 400, "null", "invalid JSON request body", ""},
      {"model missing", R"({"input":"hi"})", nullptr, 400, "null", "missing model field in request", ""},
      {"model empty", R"({"model":"","input":"hi"})", nullptr, 400, "null", "missing model field in request", ""},
      {"model not a string", R"({"model":7,"input":"hi"})", nullptr, 400, "null", "missing model field in request",
       ""},
      {"previous response", R"({"model":"m","input":"hi","previous_response_id":"resp_1"})", nullptr, 400,
       "previous_response_id_not_supported",
       "previous_response_id is not supported; resend the full conversation in input", "m"},
      {"store", R"({"model":"m","input":"hi","store":true})", nullptr, 400, "store_not_supported",
       "store=true is not supported; set store to false", "m"},
      {"no model resolves", R"({"model":"gpt-x","input":"hi"})", [](Fixture& s) { s.cfg.Roles.Main = ""; }, 404,
       "model_not_found", "unknown model: gpt-x (no main model is configured)", "gpt-x"},
      {"backend not configured", R"({"model":"lost","input":"hi"})",
       [](Fixture& s) { s.cfg.Models.push_back(Fixture::model("lost", "gone", "u")); }, 404, "model_not_found",
       "model lost has no configured backend (gone)", "lost"},
      {"Anthropic backend", R"({"model":"c","input":"hi"})", nullptr, 400, "unsupported_backend",
       "the Responses API needs an OpenAI-compatible backend; c is on an Anthropic backend", "c"},
      {"no input items translate", R"({"model":"m","input":[{"type":"reasoning","summary":[]},{"role":"tool"}]})",
       nullptr, 400, "invalid_prompt", "no valid input items", "m"},
      {"input of another kind", R"({"model":"m","input":5})", nullptr, 400, "invalid_prompt", "no valid input items",
       "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so the event and request counts below belong to this case
    // alone.
    Fixture s;
    if (c.arrange) c.arrange(s);
    auto h = handle(s, c.body);
    expectError(*h, c.status, kInvalid, c.code, c.message);
    expectRequestEvent(s, c.model, c.status);
    // Refusals are the client's doing and have a status below 500, so no error event is due, and
    // the backend must not have been asked.
    EXPECT_TRUE(s.log->Of("error").empty());
    EXPECT_TRUE(s.chat.ChatRequests().empty());
  }
}

// Pins the limits of the two refusals: only a non-empty string or a boolean true is turned away.
// An empty id, the number 5 or the string "true" must not break a client that sends them.
TEST(HandleTest, HarmlessValuesOfTheRefusedMembersPass) {
  for (std::string extra : {R"("previous_response_id":"")", R"("previous_response_id":5)", R"("store":false)",
                            R"("store":"true")", R"("store":null)"}) {
    SCOPED_TRACE(extra);
    // No reply is queued; the fake backend answers with its default one.
    Fixture s;
    auto h = handle(s, R"({"model":"m","input":"hi",)" + extra + "}");
    EXPECT_EQ(h->w.Status(), 200) << h->w.Body();
    EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
  }
}

// The context is cancelled before the handler starts. The request still passes the checks on its
// members and its model, which is why the event names "m", and it stops at the check ahead of the
// translation.
TEST(HandleTest, ClientGoneBeforeTranslationGets499) {
  Fixture s;
  base::Context ctx = base::Context::WithCancel(base::Context());
  ctx.Cancel();
  auto h = handle(s, kHello, post(ctx));
  expectError(*h, 499, "server_error", "cancelled", "cancelled");
  expectRequestEvent(s, "m", 499);
  EXPECT_TRUE(s.log->Of("error").empty());
  EXPECT_TRUE(s.chat.ChatRequests().empty());
}

// ---- model names ----

TEST(ResolveTest, Names) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, FakeAutoMode&)> arrange;
    std::string want;  // empty: not found
  };
  // Models: m (main), cx (codex), dec (decision), big (opus), small (small), Mixed-Case, and
  // one whose id is the auto-review name itself.
  auto base = [](Fixture& s) {
    // "sonnet" has to stay last, because one case removes it with pop_back to see the name without
    // a model of that id.
    for (const char* id : {"cx", "dec", "big", "small", "Mixed-Case", "codex-auto-review", "sonnet"}) {
      s.cfg.Models.push_back(Fixture::model(id, "oa", id));
    }
    // Only opus and small get a role of their own among the agents' names, so "claude-sonnet-4"
    // ends at the main model "m".
    s.cfg.Roles.Codex = "cx";
    s.cfg.Roles.Decision = "dec";
    s.cfg.Roles.Opus = "big";
    s.cfg.Roles.Small = "small";
  };
  // A model with the id codex-auto-review is configured in every case, and no row ever expects it:
  // that name goes through the hook and the roles only.
  const std::vector<Case> cases = {
      {"codex-auto-review", [](Fixture&, FakeAutoMode& a) { a.decision = Fixture::model("judge", "oa", "j"); }, "judge"},
      {"codex-auto-review", nullptr, "dec"},
      {"codex-auto-review", [](Fixture& s, FakeAutoMode&) { s.cfg.Roles.Decision = "nope"; }, "cx"},
      {"codex-auto-review",
       [](Fixture& s, FakeAutoMode&) {
         s.cfg.Roles.Decision = "";
         s.cfg.Roles.Codex = "";
       },
       "m"},
      {"codex-auto-review",
       [](Fixture& s, FakeAutoMode&) {
         s.cfg.Roles.Decision = "";
         s.cfg.Roles.Codex = "";
         s.cfg.Roles.Main = "";
       },
       ""},
      {"big", nullptr, "big"},
      {"mixed-CASE", nullptr, "Mixed-Case"},
      // The agents' own names go to the routing, not to the codex role.
      {"OPUS", nullptr, "big"},
      {"Haiku", nullptr, "small"},
      {"claude-sonnet-4", nullptr, "m"},
      {"sonnet", nullptr, "sonnet"},
      {"Sonnet", [](Fixture& s, FakeAutoMode&) { s.cfg.Models.pop_back(); }, "m"},
      {"claude", [](Fixture& s, FakeAutoMode&) { s.cfg.Roles.Main = ""; }, ""},
      // Anything else falls to the codex role, then the main one.
      {"gpt-5-codex", nullptr, "cx"},
      {"gpt-5-codex", [](Fixture& s, FakeAutoMode&) { s.cfg.Roles.Codex = "gone"; }, "m"},
      {"gpt-5-codex",
       [](Fixture& s, FakeAutoMode&) {
         s.cfg.Roles.Codex = "";
         s.cfg.Roles.Main = "";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.want);
    Fixture s;
    base(s);
    // The hook is installed in every case but has no decision model unless the case sets one. The
    // rows that expect a role therefore also show that a hook without an answer is passed over.
    auto autoMode = std::make_shared<FakeAutoMode>();
    if (c.arrange) c.arrange(s, *autoMode);
    s.hooks.AutoMode = autoMode;
    // The temporary Env lives until the end of this statement, which is enough because resolve
    // returns the model by value.
    std::optional<config::Model> got = resolve(c.name, *s.env());
    EXPECT_EQ(got ? got->ID : "", c.want);
  }
}

// Three names are in play and each has its place: the client reads back the name it asked for, the
// backend gets the upstream name, and the event carries the configured id.
TEST(HandleTest, ServedModelAnswersUnderTheRequestedName) {
  Fixture s;
  s.cfg.Models.push_back(Fixture::model("cx", "oa", "up-cx"));
  s.cfg.Roles.Codex = "cx";
  s.chat.QueueChat(json(completion({}, "hello")));
  auto h = handle(s, R"({"model":"gpt-5-codex","input":"hi"})");
  ASSERT_EQ(h->w.Status(), 200);
  EXPECT_EQ(Str(Get(h->json(), {"model"})), "gpt-5-codex");
  EXPECT_EQ(Str(Get(s.sent()[0], {"model"})), "up-cx");
  expectRequestEvent(s, "cx", 200);
}

// ---- the call without web search ----

TEST(HandleTest, BlockingCallIsTranslatedBothWays) {
  Fixture s;
  // The reply holds both text and a call, so the output must list the message first and the
  // function call after it.
  s.chat.QueueChat(json(completion({{"call_1", "shell", R"({"cmd":"ls"})"}}, "Looking.", 12, 4)));
  auto h = handle(s, R"({"model":"m","instructions":"be brief","input":[{"role":"user","content":"hi"}],
                         "tools":[{"type":"function","name":"shell","parameters":{"type":"object"}}],
                         "max_output_tokens":100,"unknown":1})");
  ASSERT_EQ(h->w.Status(), 200) << h->w.Body();
  EXPECT_EQ(h->w.SentHeader().Get("Content-Type"), "application/json");
  Value r = h->json();
  EXPECT_EQ(Str(Get(r, {"object"})), "response");
  EXPECT_EQ(Str(Get(r, {"status"})), "completed");
  EXPECT_EQ(Str(Get(r, {"model"})), "m");
  EXPECT_EQ(Str(Get(r, {"output_text"})), "Looking.");
  EXPECT_EQ(Str(Get(r, {"output", int64_t{0}, "type"})), "message");
  EXPECT_EQ(Str(Get(r, {"output", int64_t{1}, "type"})), "function_call");
  EXPECT_EQ(Str(Get(r, {"output", int64_t{1}, "call_id"})), "call_1");
  // 12 prompt tokens and 4 completion tokens; the total is summed by the translation, as the
  // backend sent none.
  EXPECT_EQ(jsonx::Int(Get(r, {"usage", "total_tokens"})), 16);

  std::vector<fakes::RecordedRequest> sent = s.chat.ChatRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-oa");
  Value body = jsonx::ParseObject(sent[0].body);
  EXPECT_EQ(Str(Get(body, {"model"})), "up-m");
  // The instructions become the first message, ahead of the conversation from the input.
  EXPECT_EQ(Str(Get(body, {"messages", int64_t{0}, "content"})), "be brief");
  EXPECT_EQ(Str(Get(body, {"messages", int64_t{1}, "content"})), "hi");
  EXPECT_EQ(Str(Get(body, {"tools", int64_t{0}, "function", "name"})), "shell");
  // The output limit reaches the backend as max_tokens, and the member it does not know is dropped
  // rather than passed on.
  EXPECT_EQ(jsonx::Int(Get(body, {"max_tokens"})), 100);
  EXPECT_FALSE(jsonx::Bool(Get(body, {"stream"})));
  EXPECT_EQ(Get(body, {"unknown"}), nullptr);

  expectRequestEvent(s, "m", 200);
  EXPECT_EQ(s.log->Of("request")[0].written, 0u);  // recorded before the answer
}

// A reply that was cut or filtered is still an HTTP 200 in blocking form; the outcome is in the
// object's status. "length" marks both response and item incomplete, while "content_filter" fails
// the response but leaves its item completed.
TEST(HandleTest, BlockingAnswerKeepsItsStatusAndCleansStructuredOutput) {
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
    std::string status;
    std::string text;
    std::string itemStatus;  // of the one message item
  };
  // Models often wrap JSON in a Markdown fence. It is stripped only when the request asked for
  // structured output; in the last row the same text must come through untouched.
  const std::string fenced = "```json\n{\"a\":1}\n```";
  const std::vector<Case> cases = {
      {"length", std::string(kHello), fakes::ChatCompletion("up-m", "cut", "length"), "incomplete", "cut", "incomplete"},
      {"content filter", std::string(kHello), fakes::ChatCompletion("up-m", "x", "content_filter"), "failed", "x",
       "completed"},
      {"structured output", R"({"model":"m","input":"hi","text":{"format":{"type":"json_object"}}})",
       fakes::ChatCompletion("up-m", fenced), "completed", R"({"a":1})", "completed"},
      {"plain text keeps the fence", std::string(kHello), fakes::ChatCompletion("up-m", fenced), "completed", fenced,
       "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    s.chat.QueueChat(json(c.reply));
    auto h = handle(s, c.request);
    ASSERT_EQ(h->w.Status(), 200);
    EXPECT_EQ(Str(Get(h->json(), {"status"})), c.status);
    EXPECT_EQ(Str(Get(h->json(), {"output_text"})), c.text);
    EXPECT_EQ(Str(Get(h->json(), {"output", 0, "status"})), c.itemStatus);
  }
}

// These failures all come before a client stream opens, so a streaming request gets the same JSON
// error body and real status as a blocking one. Rows with stream set are there to prove this.
TEST(HandleTest, BackendFailuresBecomeOpenAIErrors) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    bool stream;
    int status;
    std::string type;
    std::string code;
    std::string message;  // empty: not checked
    std::string retryAfter;
  };
  const std::vector<Case> cases = {
      {"server error", [](Fixture& s) { s.chat.QueueChat(fakes::ErrorReply("openai_server")); }, false, 500,
       "server_error", "upstream_error", "backend returned HTTP 500", ""},
      {"rate limit", [](Fixture& s) { s.chat.QueueChat(fakes::ErrorReply("openai_rate_limit")); }, true, 429,
       "rate_limit_error", "rate_limit_exceeded", "backend is rate limiting requests; retry shortly",
       std::string(fakes::ZooError("openai_rate_limit").headers.at(0).second)},
      {"context overflow", [](Fixture& s) { s.chat.QueueChat(fakes::ErrorReply("llamacpp_n_ctx")); }, true, 400,
       "invalid_request_error", "context_length_exceeded", "", ""},
      {"reply not JSON", [](Fixture& s) { s.chat.QueueChat(fakes::Reply::Text(200, "<html>")); }, false, 502,
       "server_error", "invalid_upstream_response", "the backend returned an invalid response", ""},
      {"stream over a reply not JSON", [](Fixture& s) { s.chat.QueueChat(fakes::Reply::Text(200, "<html>")); }, true,
       502, "server_error", "invalid_upstream_response", "the backend returned an invalid response", ""},
      {"no choices", [](Fixture& s) { s.chat.QueueChat(json(R"({"choices":[]})")); }, false, 502, "server_error",
       "invalid_upstream_response", "the backend returned no choices", ""},
      {"no choices, streaming", [](Fixture& s) { s.chat.QueueChat(json(R"({"id":"x"})")); }, true, 502,
       "server_error", "invalid_upstream_response", "the backend returned no choices", ""},
      {"error in the reply", [](Fixture& s) { s.chat.QueueChat(json(R"({"error":{"message":"model crashed"}})")); },
       false, 502, "server_error", "upstream_error", "model crashed", ""},
      {"unreachable",
       [](Fixture& s) {
         // The address comes from a server that really was listening and is then stopped, so
         // connecting to it fails instead of reaching something else.
         auto dead = std::make_shared<fakes::Server>();
         s.cfg.Backends[0].BaseURL = dead->url() + "/v1";
         dead->Stop();
       },
       false, 502, "server_error", "upstream_unreachable", "upstream request failed", ""},
      {"no headers in time",
       [](Fixture& s) {
         // The backend waits 5 seconds and the limit is 0.2, so the headers are late by a wide
         // margin even on a slow machine.
         s.cfg.HeaderTimeoutSeconds = 0.2;
         s.chat.QueueChat(json(completion({}, "late")).Delay(fakes::Millis(5000)));
       },
       true, 504, "server_error", "upstream_timeout", "upstream request timed out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    c.arrange(s);
    auto h = handle(s, c.stream ? kHelloStream : kHello);
    EXPECT_EQ(h->w.Status(), c.status) << h->w.Body();
    Value body = h->json();
    EXPECT_EQ(Str(Get(body, {"error", "type"})), c.type);
    EXPECT_EQ(Str(Get(body, {"error", "code"})), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(Str(Get(body, {"error", "message"})), c.message);
    }
    // Only the rate-limit row expects a value, the one the backend sent. The empty strings
    // elsewhere check that the header is not made up.
    EXPECT_EQ(h->w.SentHeader().Get("Retry-After"), c.retryAfter);
    expectRequestEvent(s, "m", c.status);
    std::vector<RecordingLog::Entry> errors = s.log->Of("error");
    // The error event starts at status 500, so the 429 and 400 rows must leave only the request
    // event.
    if (c.status >= 500) {
      ASSERT_EQ(errors.size(), 1u);
      // The logged message is the one the client saw, with the model id in front.
      EXPECT_EQ(errors[0].event.Message, "m: " + std::string(Str(Get(body, {"error", "message"}))));
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

TEST(HandleTest, StreamIsTranslatedLive) {
  Fixture s;
  // The reasoning comes before the text, so it must be output item 0. The text arrives in two
  // pieces that have to be joined to "Hello".
  s.chat.QueueChat(sse(fakes::SseChunks({chunk(Object{{"reasoning_content", "thinking"}}),
                                         chunk(Object{{"content", "Hel"}}), chunk(Object{{"content", "lo"}}),
                                         chunk(Object{}, "stop"), usageChunk(7, 3)})));
  auto h = handle(s, kHelloStream);
  ASSERT_EQ(h->w.Status(), 200);
  EXPECT_EQ(h->w.SentHeader().Get("Content-Type"), "text/event-stream");
  std::vector<StreamEvent> events = h->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].name, "response.created");
  EXPECT_EQ(events[1].name, "response.in_progress");
  EXPECT_EQ(events.back().name, "response.completed");
  expectGaplessSequence(events);
  const Value& done = events.back().data;
  EXPECT_EQ(Str(Get(done, {"response", "model"})), "m");
  EXPECT_EQ(Str(Get(done, {"response", "output_text"})), "Hello");
  EXPECT_EQ(Str(Get(done, {"response", "output", int64_t{0}, "type"})), "reasoning");
  // 7 prompt and 3 completion tokens, taken from the chunk that follows the finish reason; a
  // translator that stopped at the finish reason would miss them.
  EXPECT_EQ(jsonx::Int(Get(done, {"response", "usage", "total_tokens"})), 10);

  Value sent = s.sent().at(0);
  EXPECT_TRUE(jsonx::Bool(Get(sent, {"stream"})));
  // Without this option a chat-completions backend does not send usage in a stream, and the final
  // event would have none to report.
  EXPECT_TRUE(jsonx::Bool(Get(sent, {"stream_options", "include_usage"})));
  EXPECT_EQ(s.chat.ChatRequests()[0].Header("Accept"), "text/event-stream");
  expectRequestEvent(s, "m", 200);
  EXPECT_EQ(s.log->Of("request")[0].written, h->w.Body().size());  // after the whole stream
}

// The HTTP status is already sent when these streams go wrong, so it stays 200. The failure shows
// in the last event and in the status of the request event.
TEST(HandleTest, StreamsThatEndBadlyFailInTheStream) {
  struct Case {
    std::string name;
    fakes::Reply reply;
    int status;
    std::string code;
    std::string message;
  };
  // Each stream first delivers some text, so the failure comes after output has reached the
  // client.
  const std::string text = chunk(Object{{"content", "partial"}});
  // A [DONE] marker alone does not make an answer complete: without a finish reason the first row
  // fails just like the body that simply ends. The third row breaks off in the middle of a data
  // line.
  const std::vector<Case> cases = {
      {"[DONE] without a finish reason", sse(fakes::SseChunks({text}, fakes::DoneEvent::kSend)), 502, "stream_truncated",
       "upstream stream ended before the response was complete"},
      {"body ends without a finish reason", sse(fakes::SseChunks({text}, fakes::DoneEvent::kOmit)), 502, "stream_truncated",
       "upstream stream ended before the response was complete"},
      {"connection cut", fakes::Reply::Sse({fakes::SseChunks({text}, fakes::DoneEvent::kOmit), "data: {\"choi"}).CloseAfter(1).Reset(),
       502, "stream_truncated", "upstream stream ended before the response was complete"},
      {"error chunk", sse(fakes::SseChunks({text, R"({"error":{"message":"out of memory"}})"})), 502,
       "upstream_error", "out of memory"},
      {"content filter", sse(fakes::SseChunks({text, chunk(Object{}, "content_filter")})), 502, "content_filter",
       "the response was blocked by the backend's content filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    s.chat.QueueChat(c.reply);
    auto h = handle(s, kHelloStream);
    EXPECT_EQ(h->w.Status(), 200);
    std::vector<StreamEvent> events = h->events();
    ASSERT_FALSE(events.empty());
    expectGaplessSequence(events);
    EXPECT_EQ(events.back().name, "response.failed");
    EXPECT_EQ(Str(Get(events.back().data, {"response", "status"})), "failed");
    EXPECT_EQ(Str(Get(events.back().data, {"response", "error", "code"})), c.code);
    EXPECT_EQ(Str(Get(events.back().data, {"response", "error", "message"})), c.message);
    expectRequestEvent(s, "m", c.status);
    EXPECT_TRUE(s.log->Of("error").empty());  // failures inside a stream record only the request
  }
}

// A backend may ignore the stream flag and send one JSON body. The client must still get a regular
// event stream from it.
TEST(HandleTest, JSONReplyToAStreamingRequestIsReplayed) {
  struct Case {
    std::string name;
    std::string reply;
    std::string final;
    std::string itemStatus;  // of the one message item
  };
  // With the whole body in hand, a missing finish reason counts as completed. In a live stream the
  // same gap means truncation, as the test above shows.
  const std::vector<Case> cases = {
      {"no finish reason", R"({"choices":[{"message":{"role":"assistant","content":"whole"}}]})",
       "response.completed", "completed"},
      {"length", fakes::ChatCompletion("up-m", "whole", "length"), "response.incomplete", "incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    s.chat.QueueChat(json(c.reply));
    auto h = handle(s, kHelloStream);
    ASSERT_EQ(h->w.Status(), 200);
    EXPECT_EQ(h->w.SentHeader().Get("Content-Type"), "text/event-stream");
    std::vector<StreamEvent> events = h->events();
    ASSERT_FALSE(events.empty());
    expectGaplessSequence(events);
    EXPECT_EQ(events.back().name, c.final);
    EXPECT_EQ(Str(Get(events.back().data, {"response", "output_text"})), "whole");
    EXPECT_EQ(Str(Get(events.back().data, {"response", "output", 0, "status"})), c.itemStatus);
    expectRequestEvent(s, "m", 200);
    EXPECT_EQ(s.log->Of("request")[0].written, 0u);  // recorded before the stream opened
  }
}

TEST(HandleTest, AttachmentsAreRewrittenWithTheVisionRoleOnly) {
  const std::string request =
      R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"what is it?"},)"
      R"({"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo="}]}]})";
  // The describer is installed both times, so the vision role alone decides. With it, the image is
  // replaced by the fake's description; without it, by a note that the model has no vision.
  for (bool visionRole : {true, false}) {
    SCOPED_TRACE(visionRole);
    Fixture s;
    auto describer = std::make_shared<FakeDescriber>();
    s.hooks.Images = describer;
    if (visionRole) s.cfg.Roles.Vision = "m";
    auto h = handle(s, request);
    ASSERT_EQ(h->w.Status(), 200) << h->w.Body();
    const std::string sent = jsonx::Marshal(*Get(s.sent().at(0), {"messages"}));
    EXPECT_EQ(describer->calls, visionRole ? 1 : 0);
    EXPECT_NE(sent.find(visionRole ? "a red square" : "has no vision"), std::string::npos) << sent;
    // In neither case may the image data itself reach the backend.
    EXPECT_EQ(sent.find("iVBORw0KGgo"), std::string::npos) << sent;
  }
}

// ---- the search loop ----

TEST(SearchLoopTest, RoundRequests) {
  Fixture s;
  // Kept in a variable for the whole test, because each Call below holds only a reference to the
  // Env.
  const std::shared_ptr<const core::Env> envp = s.env();
  const core::Env& env = *envp;
  http::ResponseRecorder w;
  struct Case {
    int round;
    Value choice;  // the client's, null for none
    std::string want;  // tool_choice sent, "absent" for none
    bool tools;
  };
  // The default limit is 5 searches, so rounds 0 to 5 keep the tools and round 6 is the first
  // without. A forced choice survives in round 0 alone, "none" survives as long as there are
  // tools, and a missing choice is not filled in.
  const std::vector<Case> cases = {
      {0, Value("required"), "\"required\"", true},
      {0, Value(Object{{"type", "function"}, {"function", Object{{"name", "f"}}}}),
       R"({"function":{"name":"f"},"type":"function"})", true},
      {1, Value("required"), "\"auto\"", true},
      {5, Value(Object{{"type", "function"}, {"function", Object{{"name", "f"}}}}), "\"auto\"", true},
      {3, Value("none"), "\"none\"", true},
      {2, Value(), "absent", true},
      {6, Value("none"), "absent", false},
      {9, Value("required"), "absent", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.round);
    Object chatReq{{"messages", Array{Value(Object{{"role", "user"}, {"content", "x"}})}},
                   {"tools", Array{Value("t")}},
                   {"parallel_tool_calls", true},
                   {"temperature", 0.5}};
    if (!c.choice.IsNull()) chatReq.emplace("tool_choice", c.choice);
    // A separate copy taken before the call, to compare with afterwards; it would prove nothing if
    // it shared data with the body under test.
    const Value original = jsonx::Clone(Value(chatReq));
    const Call cl{"m", *env.Routing.Target(*env.Routing.Model("m")), Value(chatReq), Registry{}, false, false, env,
                  w, base::Context(), std::chrono::steady_clock::now()};
    const SearchLoop loop{cl, hooks::SearchLimits{}};
    // The messages handed in replace those of the body completely; the original user message must
    // not show up again.
    Value got = loop.request(c.round, Array{Value("m1"), Value("m2")});
    EXPECT_EQ(jsonx::Marshal(*Get(got, {"messages"})), R"(["m1","m2"])");
    const Value* choice = Get(got, {"tool_choice"});
    EXPECT_EQ(choice ? jsonx::Marshal(*choice) : "absent", c.want);
    EXPECT_EQ(Get(got, {"tools"}) != nullptr, c.tools);
    EXPECT_EQ(Get(got, {"parallel_tool_calls"}) != nullptr, c.tools);
    // Members that have nothing to do with tools go out in every round, the last one included.
    EXPECT_NE(Get(got, {"temperature"}), nullptr);
    EXPECT_EQ(jsonx::Marshal(cl.chatReq), jsonx::Marshal(original));  // the call's body stays as it was
  }
}

// Round 0 searches, round 1 answers: what the backend is told and what the client sees.
TEST(SearchLoopTest, OneSearchThenTheAnswer) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "blocking");
    Fixture s;
    auto searcher = answering(2);
    s.hooks.WebSearch = searcher;
    if (stream) {
      // The query has spaces around it, and the checks below expect it trimmed for the searcher,
      // the client's item and the log alike.
      s.chat.QueueChat(sse(streamBody({{"call_s", "web_search", searchArgs(" rust news ")}}, "Searching.", 10, 2)));
      s.chat.QueueChat(sse(streamBody({}, "Rust 2.0 is out.", 30, 5)));
    } else {
      s.chat.QueueChat(json(completion({{"call_s", "web_search", searchArgs(" rust news ")}}, "Searching.", 10, 2)));
      s.chat.QueueChat(json(completion({}, "Rust 2.0 is out.", 30, 5)));
    }
    auto h = handle(
        s, searchRequest(stream, R"([{"type":"web_search","filters":{"allowed_domains":["a.org",1,"b.org"]}}])"));
    ASSERT_EQ(h->w.Status(), 200) << h->w.Body();

    std::vector<Value> sent = s.sent();
    ASSERT_EQ(sent.size(), 2u);
    // The hosted tool is replaced by the function.
    EXPECT_EQ(jsonx::Arr(Get(sent[0], {"tools"}))->size(), 1u);
    EXPECT_EQ(Str(Get(sent[0], {"tools", int64_t{0}, "function", "name"})), "web_search");
    EXPECT_EQ(searcher->queries(), std::vector<std::string>{"rust news"});
    EXPECT_EQ(searcher->allowed(), (std::vector<std::string>{"a.org", "b.org"}));
    // Round 1 repeats the call and gives the hits.
    const Array& messages = *jsonx::Arr(Get(sent[1], {"messages"}));
    // The user's question, the assistant's call and the tool's answer, in this order.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(Str(Get(messages[1], {"role"})), "assistant");
    EXPECT_EQ(Str(Get(messages[1], {"content"})), "Searching.");
    EXPECT_EQ(Str(Get(messages[1], {"tool_calls", int64_t{0}, "id"})), "call_s");
    EXPECT_EQ(Str(Get(messages[1], {"tool_calls", int64_t{0}, "function", "name"})), "web_search");
    EXPECT_EQ(Str(Get(messages[2], {"role"})), "tool");
    // The answer must name the id of the call in the message before it, or the model could not
    // tell what was answered.
    EXPECT_EQ(Str(Get(messages[2], {"tool_call_id"})), "call_s");
    EXPECT_NE(Str(Get(messages[2], {"content"})).find("1. Title 1 rust news\n   https://example.com/1"),
              std::string::npos);

    Value response;
    if (stream) {
      std::vector<StreamEvent> events = h->events();
      expectGaplessSequence(events);
      ASSERT_EQ(events.back().name, "response.completed");
      response = *Get(events.back().data, {"response"});
      // One ping right before the searches, between round 0's items and the search item.
      const std::string& body = h->w.Body();
      const size_t ping = body.find(": keepalive\n\n");
      ASSERT_NE(ping, std::string::npos);
      EXPECT_LT(body.find("\"type\":\"response.output_item.done\""), ping);
      EXPECT_LT(ping, body.find("response.web_search_call.in_progress"));
      // The model's function call is the engine's own business; in the stream the client may see
      // the search item only.
      for (const StreamEvent& e : events) {
        EXPECT_NE(Str(Get(e.data, {"item", "type"})), "function_call") << e.name;
      }
    } else {
      response = h->json();
    }
    EXPECT_EQ(Str(Get(response, {"status"})), "completed");
    // The texts of both rounds are joined without anything between them.
    EXPECT_EQ(Str(Get(response, {"output_text"})), "Searching.Rust 2.0 is out.");
    std::vector<std::string> types;
    for (const Value& item : *jsonx::Arr(Get(response, {"output"}))) types.emplace_back(jsonx::Type(item));
    EXPECT_EQ(types, (std::vector<std::string>{"message", "web_search_call", "message"}));
    const Value search = outputOf(response, "web_search_call").at(0);
    EXPECT_EQ(Str(Get(search, {"status"})), "completed");
    EXPECT_EQ(Str(Get(search, {"action", "query"})), "rust news");
    EXPECT_EQ(Str(Get(search, {"sources", int64_t{1}, "url"})), "https://example.com/2");
    EXPECT_TRUE(Str(Get(search, {"id"})).starts_with("ws_"));
    // Usage is summed over the rounds: 10 + 30 prompt tokens and 2 + 5 completion tokens.
    EXPECT_EQ(jsonx::Int(Get(response, {"usage", "input_tokens"})), 40);
    EXPECT_EQ(jsonx::Int(Get(response, {"usage", "output_tokens"})), 7);
    expectRequestEvent(s, "m", 200);
    std::vector<RecordingLog::Entry> searches = s.log->Of("websearch");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].event.Query, "rust news");
    EXPECT_EQ(searches[0].event.Results, 2);
  }
}

// A model that searches in every round: five searches run, the sixth call is refused, and the
// seventh round, offered no tools, answers.
TEST(SearchLoopTest, SevenRoundsAtMost) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "blocking");
    Fixture s;
    auto searcher = answering(1);
    s.hooks.WebSearch = searcher;
    // Seven replies that all ask for a search, the last one too, although round 6 offers no tools.
    // This shows that the loop ends by its own count and not because the model gives in.
    for (int i = 0; i < 7; ++i) {
      const std::string n = std::to_string(i);
      const std::vector<ToolCall> calls = {{"call_" + n, "web_search", searchArgs("q" + n)}};
      s.chat.QueueChat(stream ? sse(streamBody(calls, "", 10, 1)) : json(completion(calls, "", 10, 1)));
    }
    // Takes over once the queue is empty, so an eighth request would be answered and then be
    // caught by the count below, not by an unrelated failure.
    s.chat.SetChat(fakes::ChatKind::kPlain, "", json(completion({}, "should not be asked")));
    auto h = handle(s, searchRequest(stream, kHostedSearch, R"(,"tool_choice":"required")"));
    ASSERT_EQ(h->w.Status(), 200);

    std::vector<Value> sent = s.sent();
    ASSERT_EQ(sent.size(), 7u);
    for (int i = 0; i < 7; ++i) {
      SCOPED_TRACE(i);
      const Value* choice = Get(sent[i], {"tool_choice"});
      // Round 0 keeps the client's forced choice, rounds 1 to 5 relax it, and round 6 loses it
      // together with the tools.
      if (i == 0) {
        EXPECT_EQ(Str(choice), "required");
      } else if (i <= 5) {
        EXPECT_EQ(Str(choice), "auto");
      } else {
        EXPECT_EQ(choice, nullptr);
        EXPECT_EQ(Get(sent[i], {"tools"}), nullptr);
      }
      if (i < 6) {
        EXPECT_NE(Get(sent[i], {"tools"}), nullptr);
      }
    }
    // Five searches at most reach the searcher; "q5" and "q6" were asked for but not run.
    EXPECT_EQ(searcher->queries(), (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4"}));
    // Round 5's call was answered without a search, and round 6 saw that answer.
    const Array& last = *jsonx::Arr(Get(sent[6], {"messages"}));
    EXPECT_EQ(Str(Get(last.back(), {"content"})),
              "Web search was not run: the search limit for this request was reached. Answer from what you already "
              "have.");

    Value response = stream ? *Get(h->events().back().data, {"response"}) : h->json();
    if (stream) expectGaplessSequence(h->events());
    std::vector<Value> items = outputOf(response, "web_search_call");
    ASSERT_EQ(items.size(), 7u);  // round 6 called too, past the limit
    for (size_t i = 0; i < items.size(); ++i) {
      // Rounds 0 to 4 searched. The calls of rounds 5 and 6 came after the limit and are shown as
      // failed searches, not left out.
      EXPECT_EQ(Str(Get(items[i], {"status"})), i < 5 ? "completed" : "failed") << i;
    }
    // The last reply ended with "tool_calls", yet the response counts as completed: a refused
    // search is no failure of the request.
    EXPECT_EQ(Str(Get(response, {"status"})), "completed");
    // Seven rounds of 10 prompt tokens and 1 completion token each.
    EXPECT_EQ(jsonx::Int(Get(response, {"usage", "input_tokens"})), 70);
    EXPECT_EQ(jsonx::Int(Get(response, {"usage", "output_tokens"})), 7);
    expectRequestEvent(s, "m", 200);
  }
}

TEST(SearchLoopTest, FinalRoundAnswersInText) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "blocking");
    Fixture s;
    s.hooks.WebSearch = answering(1);
    // Six rounds with a search call use up the limit of five and one refused call; the reply
    // queued after them is for the round without tools.
    for (int i = 0; i < 6; ++i) {
      const std::vector<ToolCall> calls = {{"call_" + std::to_string(i), "web_search", searchArgs("q")}};
      s.chat.QueueChat(stream ? sse(streamBody(calls)) : json(completion(calls)));
    }
    s.chat.QueueChat(stream ? sse(streamBody({}, "final")) : json(completion({}, "final")));
    auto h = handle(s, searchRequest(stream));
    Value response = stream ? *Get(h->events().back().data, {"response"}) : h->json();
    EXPECT_EQ(s.chat.ChatRequests().size(), 7u);
    EXPECT_EQ(outputOf(response, "web_search_call").size(), 6u);
    // The sixth call was refused, and the model still gets one more round to put its answer into
    // words.
    EXPECT_EQ(Str(Get(outputOf(response, "web_search_call").back(), {"status"})), "failed");
    EXPECT_EQ(Str(Get(response, {"output_text"})), "final");
  }
}

TEST(SearchLoopTest, ClientCallEndsTheLoopWithTheSearchDone) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "blocking");
    Fixture s;
    auto searcher = answering(1);
    s.hooks.WebSearch = searcher;
    // One round with a search and a client function together. The search is run all the same, but
    // no second request follows, because the result of read_file can only come from the client.
    const std::vector<ToolCall> calls = {{"call_s", "web_search", searchArgs("docs")},
                                         {"call_f", "read_file", R"({"path":"a"})"}};
    s.chat.QueueChat(stream ? sse(streamBody(calls)) : json(completion(calls)));
    auto h = handle(
        s, searchRequest(stream, R"([{"type":"web_search_preview"},{"type":"function","name":"read_file"}])"));
    EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
    EXPECT_EQ(searcher->queries().size(), 1u);
    Value response = stream ? *Get(h->events().back().data, {"response"}) : h->json();
    EXPECT_EQ(Str(Get(response, {"status"})), "completed");
    std::vector<std::string> types;
    for (const Value& item : *jsonx::Arr(Get(response, {"output"}))) types.emplace_back(jsonx::Type(item));
    // The model named the search first, yet it comes last: a round's own items are listed before
    // the outcomes of its searches, which exist only after the reply has ended.
    EXPECT_EQ(types, (std::vector<std::string>{"function_call", "web_search_call"}));
    EXPECT_EQ(Str(Get(outputOf(response, "function_call")[0], {"call_id"})), "call_f");
  }
}

TEST(SearchLoopTest, WithoutASearcherEverySearchIsUnavailable) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "blocking");
    // The hosted tool is still offered to the model. Its call is answered with a message saying so
    // instead of failing the request, and the model gets a second round.
    Fixture s;  // no web-search hook
    const std::vector<ToolCall> calls = {{"call_s", "web_search", searchArgs("x")}};
    s.chat.QueueChat(stream ? sse(streamBody(calls)) : json(completion(calls)));
    s.chat.QueueChat(stream ? sse(streamBody({}, "sorry")) : json(completion({}, "sorry")));
    auto h = handle(s, searchRequest(stream));
    Value response = stream ? *Get(h->events().back().data, {"response"}) : h->json();
    ASSERT_EQ(outputOf(response, "web_search_call").size(), 1u);
    EXPECT_EQ(Str(Get(outputOf(response, "web_search_call")[0], {"status"})), "failed");
    const Value second = s.sent().at(1);
    const Array& messages = *jsonx::Arr(Get(second, {"messages"}));
    EXPECT_EQ(Str(Get(messages.back(), {"content"})),
              "Web search is unavailable. Answer without it and say that you could not search.");
    // Nothing was searched, so no search is logged, though the client sees a failed search item.
    EXPECT_TRUE(s.log->Of("websearch").empty());
  }
}

// The client brought a function with the name the engine would use for its own. Running those
// calls as searches would take them away from the client, so the hosted tool yields and the call
// goes out as an ordinary function call.
TEST(SearchLoopTest, ClientFunctionNamedWebSearchIsNotEmulated) {
  Fixture s;
  auto searcher = answering(1);
  s.hooks.WebSearch = searcher;
  s.chat.QueueChat(sse(streamBody({{"call_w", "web_search", searchArgs("mine")}})));
  auto h = handle(s, R"({"model":"m","input":"x","stream":true,
      "tools":[{"type":"web_search"},{"type":"function","name":"web_search","parameters":{"type":"object"}}]})");
  EXPECT_TRUE(searcher->queries().empty());
  // A single request means that the plain call path served it.
  EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
  Value response = *Get(h->events().back().data, {"response"});
  ASSERT_EQ(outputOf(response, "function_call").size(), 1u);
  EXPECT_EQ(Str(Get(outputOf(response, "function_call")[0], {"name"})), "web_search");
  EXPECT_TRUE(outputOf(response, "web_search_call").empty());
}

// Unlike the call without search, the loop does not replay a JSON body as a stream. Nothing has
// been written by then, so the refusal is a proper HTTP error and records an error event.
TEST(SearchLoopTest, StreamingRequestAnsweredWithJSONIsRefused) {
  Fixture s;
  s.hooks.WebSearch = answering(1);
  s.chat.QueueChat(json(completion({}, "not a stream")));
  auto h = handle(s, searchRequest(kStreaming));
  expectError(*h, 502, "server_error", "invalid_upstream_response", "the backend did not stream its answer");
  expectRequestEvent(s, "m", 502);
  EXPECT_EQ(s.log->Of("error").size(), 1u);
}

// Round 0 has already opened the stream, so a failure in round 1 must end it with a failed event,
// even for an HTTP 500 of the backend that round 0 would have turned into an error reply.
TEST(SearchLoopTest, LaterRoundFailures) {
  struct Case {
    std::string name;
    fakes::Reply second;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"backend error", fakes::ErrorReply("openai_server"), 500, "upstream_error"},
      {"stream cut", sse(fakes::SseChunks({chunk(Object{{"content", "half"}})}, fakes::DoneEvent::kOmit)), 502, "stream_truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    s.hooks.WebSearch = answering(1);
    s.chat.QueueChat(sse(streamBody({{"call_s", "web_search", searchArgs("x")}}, "first")));
    s.chat.QueueChat(c.second);
    auto h = handle(s, searchRequest(kStreaming));
    std::vector<StreamEvent> events = h->events();
    expectGaplessSequence(events);
    ASSERT_EQ(events.back().name, "response.failed");
    const Value& failed = events.back().data;
    EXPECT_EQ(Str(Get(failed, {"response", "error", "code"})), c.code);
    // What was sent before the failure is listed.
    std::vector<std::string> types;
    for (const Value& item : *jsonx::Arr(Get(failed, {"response", "output"}))) types.emplace_back(jsonx::Type(item));
    // The same list for both rows: the text "half" of the cut round belongs to a message that
    // never finished and is not listed.
    EXPECT_EQ(types, (std::vector<std::string>{"message", "web_search_call"}));
    expectRequestEvent(s, "m", c.status);
    // The request event carries the 500 or 502, but the error event belongs to failures written as
    // an error body.
    EXPECT_TRUE(s.log->Of("error").empty());
  }
}

// In blocking form nothing is sent until the loop ends, so a late failure can still replace
// everything with a plain error. The two good rounds before it must leave no trace.
TEST(SearchLoopTest, BlockingFailureDiscardsEarlierRounds) {
  Fixture s;
  s.hooks.WebSearch = answering(1);
  s.chat.QueueChat(json(completion({{"call_a", "web_search", searchArgs("a")}}, "first round")));
  s.chat.QueueChat(json(completion({{"call_b", "web_search", searchArgs("b")}}, "second round")));
  // The choices are empty and there is an error as well; the backend's own message wins over the
  // general one about missing choices.
  s.chat.QueueChat(json(R"({"choices":[],"error":{"message":"quota gone"}})"));
  auto h = handle(s, searchRequest(kBlocking));
  expectError(*h, 502, "server_error", "upstream_error", "quota gone");
  // Both earlier texts contain the word "round", so one search covers the two of them.
  EXPECT_EQ(h->w.Body().find("round"), std::string::npos);
  expectRequestEvent(s, "m", 502);
  ASSERT_EQ(s.log->Of("error").size(), 1u);
  EXPECT_EQ(s.log->Of("error")[0].event.Message, "m: quota gone");
}

// A model that sends a search call without an id still gets a conversation in which the tool
// message answers a call it can see.
TEST(SearchLoopTest, CallWithoutAnIdIsAnsweredUnderOne) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "blocking");
    Fixture s;
    s.hooks.WebSearch = answering(1);
    // The empty id makes the helper leave the member out altogether.
    const std::vector<ToolCall> calls = {{"", "web_search", searchArgs("x")}};
    s.chat.QueueChat(stream ? sse(streamBody(calls)) : json(completion(calls)));
    s.chat.QueueChat(stream ? sse(streamBody({}, "done")) : json(completion({}, "done")));
    // The reply is of no interest here; the test looks at what the second request told the
    // backend.
    handle(s, searchRequest(stream));
    const Value second = s.sent().at(1);
    const Array& messages = *jsonx::Arr(Get(second, {"messages"}));
    ASSERT_EQ(messages.size(), 3u) << jsonx::Marshal(Value(messages));
    const std::string_view id = Str(Get(messages[1], {"tool_calls", int64_t{0}, "id"}));
    // The id is made up by the engine, so only its prefix is known. What counts is that call and
    // answer carry the same one.
    EXPECT_TRUE(id.starts_with("call_")) << id;
    EXPECT_EQ(Str(Get(messages[2], {"tool_call_id"})), id);
  }
}

// A client that leaves while the searches run gets no final event in a stream; the blocking
// loop still writes what it has.
TEST(SearchLoopTest, ClientGoneDuringTheSearches) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streaming" : "blocking");
    Fixture s;
    base::Context ctx = base::Context::WithCancel(base::Context());
    // The searcher itself cancels, which places the disconnect exactly between the request for a
    // search and its result. The captured copy shares its state with the request's context, so the
    // handler notices.
    s.hooks.WebSearch = std::make_shared<FakeSearcher>([ctx](std::string_view q) {
      ctx.Cancel();
      return hitsFor(q, 1);
    });
    const std::vector<ToolCall> calls = {{"call_s", "web_search", searchArgs("x")}};
    s.chat.QueueChat(stream ? sse(streamBody(calls, "looking")) : json(completion(calls, "looking")));
    auto h = handle(s, searchRequest(stream), post(ctx));
    // The loop must not start another round for a client that has left.
    EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
    // Leaving is not recorded as a failure: the rounds so far went well, so the status is 200 in
    // both forms.
    expectRequestEvent(s, "m", 200);
    if (stream) {
      std::vector<std::string> seen = names(h->events());
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "response.completed"), 0);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "response.failed"), 0);
      // The stream stops before the search events too, since the context is checked as soon as the
      // searches return.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "response.web_search_call.in_progress"), 0);
    } else {
      ASSERT_EQ(h->w.Status(), 200);
      EXPECT_EQ(Str(Get(h->json(), {"output_text"})), "looking");
      // The search had finished by then, so the blocking answer lists it next to the text of round
      // 0.
      EXPECT_EQ(outputOf(h->json(), "web_search_call").size(), 1u);
    }
  }
}

}  // namespace
}  // namespace mirefold::responses
