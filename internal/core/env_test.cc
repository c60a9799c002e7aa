/*
 * Exercises the snapshot, its model caller and the capability cache, using a fake backend whose
 * recorded requests show what was asked and how often. Snapshot tests compare addresses and
 * pointers to tell shared parts from copied ones. Cache tests drive Facts directly with a fake
 * clock, so the 300 s retry rule is crossed without waiting, whereas the header timeout and the
 * concurrent listing run in real time. The image search is tested on its own with small documents
 * and with very deep ones.
 */
#include "internal/core/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fakes.h"
#include "tests/fakes/json.h"

namespace mirefold::core {
namespace {

using namespace std::chrono_literals;

// The values follow Tuning's field order: ping interval, default header wait, largest body. The
// 600 s is what the timeout table expects as fallback, and 128LL << 20 is 134217728 bytes.
constexpr Tuning kTuning{15s, 600s, 128LL << 20};

config::Backend backend(std::string id, std::string kind, std::string baseURL, std::string key = "") {
  return config::Backend{std::move(id), std::move(kind), std::move(baseURL), std::move(key), std::nullopt};
}

config::Model model(std::string id, std::string backendID, std::string upstream) {
  config::Model m;
  m.ID = std::move(id);
  m.BackendID = std::move(backendID);
  m.Upstream = std::move(upstream);
  return m;
}

using fakes::J;

// ---- HeaderTimeout ----

TEST(HeaderTimeoutTest, Table) {
  struct Case {
    const char* label;
    double seconds;
    base::Duration want;
  };
  // The edge rows in numbers: 1.0000000019 s is 1000000001.9 ns and loses its fraction; 1e-12 s is
  // 0.001 ns, which truncates to 0 and is raised to 1 ns. NaN fails every ordered comparison, so
  // it takes the same path as zero and negative values.
  const Case cases[] = {
      {"fraction", 0.5, 500ms},
      {"fraction truncated to whole nanoseconds", 1.0000000019, 1000000001ns},
      {"whole seconds", 30, 30s},
      {"zero", 0, 600s},
      {"negative", -5, 600s},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 600s},
      {"huge", 1e300, base::Duration::max()},
      {"just past what nanoseconds hold", 9.3e9, base::Duration::max()},
      {"infinite", std::numeric_limits<double>::infinity(), base::Duration::max()},
      {"tiny but positive still waits", 1e-12, 1ns},
  };
  for (const Case& tc : cases) {
    config::Config c;
    c.HeaderTimeoutSeconds = tc.seconds;
    auto env = NewEnv(c, upstream::NewClient(), nullptr, nullptr, kTuning, {});
    EXPECT_EQ(env->HeaderTimeout(), tc.want) << tc.label;
  }
  // A missing member leaves the field at 0: the default.
  config::Config fromFile;
  // Decode returns an error that tests true when set, so false here means the document was read.
  ASSERT_FALSE(config::Decode(R"({"port": 1})", fromFile));
  EXPECT_EQ(NewEnv(fromFile, upstream::NewClient(), nullptr, nullptr, kTuning, {})->HeaderTimeout(), 600s);
}

// ---- NewEnv ----

class RecordingLog final : public hooks::EventLog {
 public:
  // Events are dropped; the tests need this log just for its identity, to see that the same object
  // reaches the Env and the factory.
  void Record(const hooks::Event&) override {}
};

// Its output is never looked at: the test checks that the pointer the factory returned ends up in
// the Env's Hooks.
class StubReader final : public hooks::DocumentReader {
 public:
  hooks::DocumentOutput Read(const base::Context&, const hooks::DocumentInput&) override { return {}; }
};

TEST(NewEnvTest, BuildsSnapshotOverItsOwnCopy) {
  config::Config settings;
  settings.Backends.push_back(backend("b", "openai", "http://127.0.0.1:1/v1"));
  settings.Models.push_back(model("m", "b", "up"));
  settings.Roles.Main = "m";

  auto log = std::make_shared<RecordingLog>();
  auto facts = NewFacts(upstream::NewClient());
  // The factory lambda fills these from its arguments, so they can be compared with the finished
  // Env after NewEnv has returned.
  const config::Config* seenSettings = nullptr;
  std::shared_ptr<hooks::ModelCaller> seenCaller;
  std::shared_ptr<hooks::EventLog> seenLog;
  auto reader = std::make_shared<StubReader>();
  hooks::Factory factory = [&](const config::Config& s, std::shared_ptr<hooks::ModelCaller> caller,
                               std::shared_ptr<hooks::EventLog> l) {
    seenSettings = &s;
    seenCaller = std::move(caller);
    seenLog = std::move(l);
    hooks::Hooks h;
    h.Documents = reader;
    return h;
  };
  auto env = NewEnv(settings, upstream::NewClient(), facts, log, kTuning, factory);

  settings.Models.clear();  // the snapshot keeps its own copy
  settings.Roles.Main = "other";
  ASSERT_NE(env->Routing.Main(), nullptr);
  EXPECT_EQ(env->Routing.Main()->ID, "m");
  // Equal addresses show that the routing reads the Env's own settings. Had it been set over the
  // argument, the clear() above would have emptied the models it looks up.
  EXPECT_EQ(&env->Routing.Config(), &env->Config);

  EXPECT_EQ(seenSettings, &env->Config);
  EXPECT_EQ(seenCaller, env->Caller);
  EXPECT_EQ(seenLog, log);
  EXPECT_EQ(env->Log, log);
  EXPECT_EQ(env->Facts, facts);
  EXPECT_EQ(env->Hooks.Documents, reader);
  EXPECT_EQ(env->Tuning.MaxRequestBody, 128LL << 20);

  // Each snapshot gets a caller of its own.
  auto second = NewEnv(settings, upstream::NewClient(), facts, log, kTuning, factory);
  // The facts pointer was passed to both calls and is therefore shared, while NewEnv makes a new
  // Caller each time, because a Caller is bound to one Env.
  EXPECT_NE(second->Caller, env->Caller);
  EXPECT_EQ(second->Facts, env->Facts);
}

// A feature that keeps the caller it was given, as the image describer and auto mode do.
class CallerKeeper final : public hooks::ImageDescriber {
 public:
  // The strong reference is the point of this class: it closes the chain from Env to feature to
  // Caller, which ends in the Caller's weak reference back to the Env.
  explicit CallerKeeper(std::shared_ptr<hooks::ModelCaller> caller) : caller_(std::move(caller)) {}
  std::string Describe(const base::Context&, std::string_view, std::string_view) override { return ""; }

 private:
  std::shared_ptr<hooks::ModelCaller> caller_;
};

// If the Caller owned its Env, the chain would be a cycle and reset() would free nothing. Both
// weak pointers must expire, which shows that the Env went away and took the feature with it.
TEST(NewEnvTest, FeaturesHoldingTheCallerDoNotKeepTheEnvAlive) {
  hooks::Factory factory = [](const config::Config&, std::shared_ptr<hooks::ModelCaller> caller,
                              std::shared_ptr<hooks::EventLog>) {
    hooks::Hooks h;
    h.Images = std::make_shared<CallerKeeper>(std::move(caller));
    return h;
  };
  auto env = NewEnv(config::Config{}, upstream::NewClient(), nullptr, nullptr, kTuning, factory);
  std::weak_ptr<const Env> weak = env;
  std::weak_ptr<hooks::ImageDescriber> feature = env->Hooks.Images;
  env.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(feature.expired());
}

// With an empty factory the four features stay null, yet log, facts and caller are still filled
// in. Recording an event shows that the substitute log can really be called, not merely that it is
// non-null.
TEST(NewEnvTest, WithoutFactoryOrLog) {
  auto env = NewEnv(config::Config{}, upstream::NewClient(), nullptr, nullptr, kTuning, {});
  EXPECT_EQ(env->Hooks.Documents, nullptr);
  EXPECT_EQ(env->Hooks.Images, nullptr);
  EXPECT_EQ(env->Hooks.WebSearch, nullptr);
  EXPECT_EQ(env->Hooks.AutoMode, nullptr);
  ASSERT_NE(env->Log, nullptr);
  hooks::Event notice;
  notice.Kind = "notice";
  env->Log->Record(notice);
  EXPECT_NE(env->Facts, nullptr);
  EXPECT_NE(env->Caller, nullptr);
}

// ---- Caller ----

class CallerTest : public ::testing::Test {
 protected:
  // Three models cover the routes through Chat: "m" has a chat-completions provider, "a" an
  // Anthropic one, and "orphan" names a provider that is not in the list. Both providers point at
  // the same fake, so a request sent by mistake to either would be counted.
  std::shared_ptr<const Env> env(double headerTimeoutSeconds = 0) {
    config::Config c;
    c.Backends.push_back(backend("chat", "openai", fake.BaseURL(), "sk-test"));
    c.Backends.push_back(backend("claude", "anthropic", fake.BaseURL()));
    c.Models.push_back(model("m", "chat", "up-m"));
    c.Models.push_back(model("a", "claude", "up-a"));
    c.Models.push_back(model("orphan", "missing", "up-o"));
    c.HeaderTimeoutSeconds = headerTimeoutSeconds;
    return NewEnv(c, upstream::NewClient(), nullptr, nullptr, kTuning, {});
  }

  fakes::OpenAIBackend fake;
};

// Both failures are found before the client is used, hence the request count of zero. The exact
// texts are compared because they name the model to the user.
TEST_F(CallerTest, ConfigurationFailuresSendNothing) {
  auto e = env();
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"orphan", "model orphan has no configured backend"},
      {"a", "model a is on an Anthropic backend, not Chat Completions"},
  };
  for (const Case& tc : cases) {
    auto result = e->Caller->Chat(base::Context::Background(), *e->Routing.Model(tc.id), J(R"({"messages":[]})"));
    ASSERT_FALSE(result.has_value()) << tc.id;
    EXPECT_EQ(result.error().message(), tc.want);
  }
  EXPECT_EQ(fake.server().RequestCount(), 0u);
}

TEST_F(CallerTest, SendsNonStreamingCopy) {
  auto e = env();
  // Three members matter here: "model" must be replaced by the upstream name, "stream" must turn
  // false in the copy alone, and 1.0 must keep its text instead of becoming 1.
  jsonx::Value body = J(R"({"model":"whatever","stream":true,"messages":[{"role":"user","content":"hi"}],"n":1.0})");
  auto result = e->Caller->Chat(base::Context::Background(), *e->Routing.Model("m"), body);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Status, 200);
  EXPECT_EQ(jsonx::Str(jsonx::Get(result->JSON, {"object"})), "chat.completion");

  // The caller's body still asks for its stream.
  EXPECT_EQ(jsonx::Marshal(body),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"whatever","n":1.0,"stream":true})");

  // The request is compared as text, so member order counts: the keys come out sorted, not in the
  // order the body was written.
  auto sent = fake.ChatRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"messages":[{"content":"hi","role":"user"}],"model":"up-m","n":1.0,"stream":false})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
}

TEST_F(CallerTest, ErrorStatusesAreResults) {
  auto e = env();
  struct Case {
    const char* label;
    fakes::Reply reply;
    int status;
    const char* json;
  };
  // Whatever the status, a reply that was read in full is a result. The empty 502 is not valid
  // JSON and so is wrapped with an empty message, while "[1,2]" is valid and comes back unwrapped
  // although it is no object.
  const Case cases[] = {
      {"plain-text 500", fakes::Reply::Text(500, "upstream exploded"), 500, R"({"error":{"message":"upstream exploded"}})"},
      {"JSON 429", fakes::Reply::Json(429, R"({"error":{"message":"slow down"}})"), 429,
       R"({"error":{"message":"slow down"}})"},
      {"empty 502", fakes::Reply::Text(502, ""), 502, R"({"error":{"message":""}})"},
      {"JSON that is no object", fakes::Reply::Json(200, "[1,2]"), 200, "[1,2]"},
  };
  for (const Case& tc : cases) {
    fake.QueueChat(tc.reply);
    auto result = e->Caller->Chat(base::Context::Background(), *e->Routing.Model("m"), J("{}"));
    ASSERT_TRUE(result.has_value()) << tc.label << ": " << result.error().message();
    EXPECT_EQ(result->Status, tc.status) << tc.label;
    EXPECT_EQ(jsonx::Marshal(result->JSON), tc.json) << tc.label;
  }
}

TEST_F(CallerTest, SendFailuresPassThrough) {
  // The settings' header timeout applies.
  auto slow = env(0.2);
  // The reply comes after 10 s, far beyond the 0.2 s setting but well within the 600 s default.
  // Failing with kErrNoAnswer therefore proves that the setting reached the send.
  fake.QueueChat(fakes::Reply::Json(200, "{}").Delay(10000ms));
  auto late = slow->Caller->Chat(base::Context::Background(), *slow->Routing.Model("m"), J("{}"));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(upstream::kErrNoAnswer)) << late.error().message();

  auto e = env();
  base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so the error must come from the context and be passed on as
  // kCanceled, not reworded.
  cancelled.Cancel();
  auto gone = e->Caller->Chat(cancelled, *e->Routing.Model("m"), J("{}"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(base::kCanceled)) << gone.error().message();
}

TEST_F(CallerTest, CallerOutlivingItsEnvFails) {
  auto e = env();
  std::shared_ptr<Caller> caller = e->Caller;
  // A copy is needed: Routing.Model points into the Env's settings, which reset() destroys. The
  // Caller itself survives through the pointer taken above, and its weak reference then finds no
  // Env.
  config::Model m = *e->Routing.Model("m");
  e.reset();
  auto result = caller->Chat(base::Context::Background(), m, J("{}"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fake.server().RequestCount(), 0u);
}

// ---- Facts ----

class FactsTest : public ::testing::Test {
 protected:
  // Made by hand without an Env. The IDs "m" and "b" are fixed, so within one test a new cache key
  // needs a different upstream name, provider ID or address.
  routing::Target target(std::string kind = "openai", std::string upstream = "up") {
    return routing::Target{model("m", "b", std::move(upstream)), backend("b", std::move(kind), fake.BaseURL())};
  }
  size_t lists() const { return fake.Requests("GET", "/models").size(); }
  // A vision probe is itself a chat request, so counting those counts the probes; window look-ups
  // show up as GETs of the model list.
  size_t probes() const { return fake.ChatRequests().size(); }

  fakes::OpenAIBackend fake;
  // Must be declared before facts, which keeps a pointer to it: members are built in this order
  // and destroyed in reverse, so the clock outlives its user.
  base::FakeClock clock;
  Facts facts{upstream::NewClient(), clock};
  base::Context ctx;
};

// A window in the settings is returned as it stands, and an Anthropic provider gives 0 without
// being asked; neither may cause a listing.
TEST_F(FactsTest, WindowFromSettingsOrKindNeedsNoLookup) {
  routing::Target set = target();
  set.Model.ContextWindow = 4096;
  EXPECT_EQ(facts.ContextWindow(ctx, set), 4096);
  EXPECT_EQ(facts.ContextWindow(ctx, target("anthropic")), 0);
  EXPECT_EQ(lists(), 0u);
}

TEST_F(FactsTest, KnownWindowIsNeverLookedUpAgain) {
  // The last listed entry with the exact upstream name wins.
  fake.SetModels(fakes::Reply::Json(
      200, R"({"data":[{"id":"up","max_model_len":1000},{"id":"UP","max_model_len":5},{"id":"up","context_length":32768}]})"));
  EXPECT_EQ(facts.ContextWindow(ctx, target()), 32768);
  // A day is far past the 300 s after which a miss would be retried, so the unchanged listing
  // count shows that found values do not age.
  clock.Advance(24h);
  EXPECT_EQ(facts.ContextWindow(ctx, target()), 32768);
  EXPECT_EQ(lists(), 1u);

  // Another model with the same backend, address and upstream name shares the entry; a changed
  // address starts from nothing.
  routing::Target alias = target();
  alias.Model.ID = "other-id";
  EXPECT_EQ(facts.ContextWindow(ctx, alias), 32768);
  EXPECT_EQ(lists(), 1u);
  routing::Target moved = target();
  // The address enters the key as plain text, so one trailing slash is enough for a second
  // listing, even though the same fake answers.
  moved.Backend.BaseURL += "/";
  EXPECT_EQ(facts.ContextWindow(ctx, moved), 32768);
  EXPECT_EQ(lists(), 2u);
}

TEST_F(FactsTest, MissesAreRetriedAfter300Seconds) {
  struct Case {
    const char* label;
    fakes::Reply reply;
  };
  // Four different ways to learn nothing, all giving 0 and all cached alike: the caller cannot
  // tell a failed listing from a model listed without a window.
  const Case cases[] = {
      {"list fails", fakes::ErrorReply("openai_server")},
      {"model not listed", fakes::Reply::Json(200, fakes::ModelList({"someone-else"}))},
      {"listed without a window", fakes::Reply::Json(200, fakes::ModelList({"up"}))},
      {"not JSON", fakes::Reply::Text(200, "nope")},
  };
  int n = 0;
  for (const Case& tc : cases) {
    const std::string id = "b" + std::to_string(n++);
    fake.SetModels(tc.reply);
    // Restarts the count, so lists() below refers to this case alone.
    fake.server().ClearRequests();
    routing::Target t = target("skerry", "up");
    t.Model.Upstream = "up";
    t.Backend.ID = id;  // a fresh key per case
    EXPECT_EQ(facts.ContextWindow(ctx, t), 0) << tc.label;
    // The look-up happened at 0 s, so the miss is 299 s old here and is still used. Reading it
    // does not renew its time: one more second makes it 300 s old, and the next call lists again.
    clock.Advance(299s);
    EXPECT_EQ(facts.ContextWindow(ctx, t), 0) << tc.label;
    EXPECT_EQ(lists(), 1u) << tc.label;
    clock.Advance(1s);
    // A bare array with another field name than the earlier listings, which must be understood
    // just as well.
    fake.SetModels(fakes::Reply::Json(200, R"([{"id":"up","context_window":8192}])"));
    EXPECT_EQ(facts.ContextWindow(ctx, t), 8192) << tc.label;
    EXPECT_EQ(lists(), 2u) << tc.label;
  }
}

TEST_F(FactsTest, ConcurrentRequestsListOnce) {
  std::atomic<bool> secondDone{false};
  fake.Handle("GET", "/models", [&](const fakes::RecordedRequest&, fakes::Writer& w) {
    // Holds the listing open until the second caller has its answer, so the two calls truly
    // overlap. At most 2000 pauses of 5 ms, about 10 s, keep a failing test from hanging.
    for (int i = 0; i < 2000 && !secondDone.load(); ++i) {
      if (!w.Pause(5ms)) return;
    }
    w.Json(200, R"({"data":[{"id":"up","max_input_tokens":200000}]})");
  });
  int64_t first = -1;
  std::thread a([&] { first = facts.ContextWindow(ctx, target()); });
  // Once the request has arrived, thread a has already stored its placeholder, because that
  // happens before the listing is sent. Without this wait the main thread might be the one to
  // list.
  ASSERT_TRUE(fake.server().WaitRequests(1, 10000ms));
  const int64_t second = facts.ContextWindow(ctx, target());  // sees the placeholder
  secondDone = true;
  // first is a plain variable written by the thread, so it may be read only after the join.
  a.join();
  EXPECT_EQ(second, 0);
  EXPECT_EQ(first, 200000);
  EXPECT_EQ(lists(), 1u);
}

// The match is the content part whose "type" is "image_url"; the inner object under the key of
// that name has no type and would not count.
const char* const kImageBody = R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]}]})";

// Each call stops at an earlier step than the probe: the setting beats the body in both
// directions, an Anthropic provider is true even for text, and the word "image" as plain content
// is not an image part.
TEST_F(FactsTest, VisionWithoutProbing) {
  const jsonx::Value image = J(kImageBody);
  const jsonx::Value text = J(R"({"messages":[{"role":"user","content":"image"}]})");
  routing::Target no = target();
  no.Model.Vision = false;
  routing::Target yes = target();
  yes.Model.Vision = true;
  EXPECT_FALSE(facts.HasVision(ctx, no, image));
  EXPECT_TRUE(facts.HasVision(ctx, yes, text));
  EXPECT_TRUE(facts.HasVision(ctx, target("anthropic"), text));
  EXPECT_FALSE(facts.HasVision(ctx, target(), text));
  EXPECT_EQ(probes(), 0u);
}

TEST_F(FactsTest, VisionProbeResultsAndRetry) {
  const jsonx::Value image = J(kImageBody);
  struct Case {
    const char* label;
    fakes::Reply reply;
    bool want;
    bool known;  // a known answer is kept for good; an unknown one for 300 s
  };
  // Refusing images is an answer and is kept, whereas an overload, a rate limit or a cut reply
  // says nothing about the model. All four return false at first; the difference appears after 300
  // s.
  const Case cases[] = {
      {"takes images", fakes::Reply::Json(200, fakes::ChatCompletion("up", "ok")), true, true},
      {"refuses images", fakes::ErrorReply("openai_invalid"), false, true},
      {"overloaded", fakes::ErrorReply("openai_overloaded"), false, false},
      {"rate limited", fakes::ErrorReply("openai_rate_limit"), false, false},
      {"reply cut short", fakes::Reply::Json(200, fakes::ChatCompletion("up", "ok")).CloseAfter(0), false, false},
  };
  int n = 0;
  for (const Case& tc : cases) {
    // Names such as "vision-0" and "vision-1" give each case its own cache key, so no result leaks
    // into the next.
    routing::Target t = target("openai", "vision-" + std::to_string(n++));
    fake.SetChat(fakes::ChatKind::kVision, "", tc.reply);
    fake.server().ClearRequests();
    EXPECT_EQ(facts.HasVision(ctx, t, image), tc.want) << tc.label;
    clock.Advance(299s);
    EXPECT_EQ(facts.HasVision(ctx, t, image), tc.want) << tc.label;
    EXPECT_EQ(probes(), 1u) << tc.label;
    clock.Advance(1s);
    fake.SetChat(fakes::ChatKind::kVision, "", fakes::Reply::Json(200, fakes::ChatCompletion("up", "ok")));
    // The backend would now accept images. A kept refusal still gives false with one probe in
    // total, while an unknown result is probed a second time and turns true.
    EXPECT_EQ(facts.HasVision(ctx, t, image), tc.known ? tc.want : true) << tc.label;
    EXPECT_EQ(probes(), tc.known ? 1u : 2u) << tc.label;
  }
}

// ---- ContainsImage ----

TEST(ContainsImageTest, Table) {
  struct Case {
    const char* json;
    bool want;
  };
  // The rows mark the limits of a match: the key must be "type", its value a string, and the
  // spelling exact, so "IMAGE" and ["image"] fail. A "type" of 1 does not end the search, and the
  // inner object is still found.
  const Case cases[] = {
      {R"([{"a":[{"type":"input_image","image_url":"x"}]}])", true},
      {R"({"type":"image"})", true},
      {R"({"content":[{"type":"text"},{"type":"image_url"}]})", true},
      {R"("image")", false},
      {R"(["image","image_url",{"kind":"image"}])", false},
      {R"({"type":1,"inner":{"type":"image"}})", true},
      {R"({"type":"IMAGE"})", false},
      {R"({"type":["image"]})", false},
      {R"({"type":null,"x":null,"y":true,"z":3})", false},
      {"null", false},
      {"[]", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ContainsImage(J(tc.json)), tc.want) << tc.json;
  }
}

TEST(ContainsImageTest, DeepNestingIsSafe) {
  // Built by hand: deeper than any parser would accept, and deeper than the stack would allow
  // a recursive walk.
  jsonx::Value v = J(R"({"type":"image"})");
  // Each round moves the value into a one-element array, so building 200000 levels copies nothing.
  for (int i = 0; i < 200000; ++i) {
    jsonx::Array a;
    a.push_back(std::move(v));
    v = jsonx::Value(std::move(a));
  }
  EXPECT_TRUE(ContainsImage(v));
  jsonx::Value none;
  // This chain uses objects and holds no image, so the walk has to reach the innermost level
  // before it can answer false, and it takes the other branch of the search.
  for (int i = 0; i < 200000; ++i) {
    jsonx::Object o;
    o.emplace("x", std::move(none));
    none = jsonx::Value(std::move(o));
  }
  EXPECT_FALSE(ContainsImage(none));
}

}  // namespace
}  // namespace mirefold::core
