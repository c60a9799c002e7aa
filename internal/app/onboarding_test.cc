#include "internal/app/onboarding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/transport.h"
#include "internal/app/app.h"
#include "internal/app/app_testing.h"
#include "tests/fakes/fakes.h"

namespace mirefold::app {
namespace {

using namespace app::testing;

constexpr const char* kToken = "live-token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// An application over a settings file whose providers and models the test gives as JSON.
struct AppFixture {
  explicit AppFixture(const std::string& backends, const std::string& models = "[]",
                      const std::string& main = "") {
    put(path, R"({"port": )" + std::to_string(portWithFreeSuccessor()) + R"(, "accessToken": ")" + kToken +
                  R"(", "backends": )" + backends + R"(, "models": )" + models + R"(, "roles": {"main": ")" + main +
                  R"("}})");
    app = New(path, {});
    app->LoginItem = std::make_shared<FakeLoginItem>();
    app->EnsureClaudeSettings = [](const std::string& dir) -> base::Result<std::string> { return dir; };
    app->OnChange = [this] { changes.Hit(); };
  }
  ~AppFixture() { app.reset(); }

  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  Changes changes;
  std::unique_ptr<App> app;
};

std::string backendJSON(const std::string& id, const std::string& kind, const std::string& url,
                        const std::string& key = "") {
  return R"({"id": ")" + id + R"(", "kind": ")" + kind + R"(", "baseURL": ")" + url + R"(", "apiKey": ")" + key +
         R"("})";
}

// ---- Key onboarding ----------------------------------------------------------------------

TEST(KeyOnlySetupTest, OnlyTheGatewayWithoutKey) {
  struct Case {
    const char* name;
    std::vector<config::Backend> backends;
    bool usableMain;
    bool offered;
  };
  const config::Backend gw = provider("gw", "skerry", " ", "https://gw.example/v1");
  config::Backend keyed = gw;
  keyed.APIKey = "k";
  for (const Case& c : {Case{"first_run", {gw}, false, true}, Case{"with_key", {keyed}, false, false},
                        Case{"second_provider", {gw, provider("p", "openai", "", "http://h/v1")}, false, false},
                        Case{"usable_main", {gw}, true, false},
                        Case{"openai_only", {provider("p", "openai", "", "http://h/v1")}, false, false}}) {
    config::Config s;
    s.Backends = c.backends;
    if (c.usableMain) {
      s.Models = {{"m", "gw", "u", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}}};
      s.Roles.Main = "m";
    }
    const std::optional<config::Backend> got = KeyOnlySetup(s);
    EXPECT_EQ(got.has_value(), c.offered) << c.name;
    if (got) { EXPECT_EQ(got->ID, "gw") << c.name; }
  }
}

TEST(NeedsTest, OneRecordPerKnownProvider) {
  config::Config s;
  s.Backends = {provider("gw", "skerry", "", "https://gw.example:8443/v1"), provider("local", "openai", "", "http://h:8000/v1"),
                provider("odd", "anthropic", "", "not a url")};
  const std::vector<KeyNeed> needs = Needs(s, {"local", "nobody", "gw", "odd"});
  ASSERT_EQ(needs.size(), 3u);
  EXPECT_EQ(jsonx::Marshal(needs[0].ToJSON()),
            R"({"host":"h:8000","id":"local","joinURL":"","kind":"openai","required":false})");
  EXPECT_EQ(jsonx::Marshal(needs[1].ToJSON()),
            R"({"host":"gw.example:8443","id":"gw","joinURL":"https://gw.example:8443/join","kind":"skerry","required":true})");
  EXPECT_EQ(needs[2].Host, "odd");
}

TEST(KeyErrorTest, OneSentencePerKindOfFailure) {
  struct Case {
    const char* name;
    bool reachable;
    size_t models;
    std::string error;
    std::string sentence;
  };
  for (const Case& c : {
           Case{"works", true, 2, "", ""},
           Case{"no_models", true, 0, "", "gw.example has no models for this key."},
           Case{"401", false, 0, "HTTP 401: bad key", "That key wasn't accepted. Check that you pasted all of it."},
           Case{"403", false, 0, "HTTP 403", "That key wasn't accepted. Check that you pasted all of it."},
           Case{"502", false, 0, "HTTP 502: Bad Gateway: more",
                "gw.example isn't answering right now (HTTP 502). Try again in a moment."},
           Case{"429", false, 0, "HTTP 429: slow down",
                "gw.example isn't answering right now (HTTP 429). Try again in a moment."},
           Case{"404", false, 0, "HTTP 404: nothing", "gw.example answered HTTP 404. Check the provider's address."},
           Case{"refused", false, 0, "dial tcp [host]: connect: connection refused",
                "Can't reach gw.example. Check your internet connection and try again."},
       }) {
    core::Probe p;
    p.Reachable = c.reachable;
    p.Error = c.error;
    p.Models.resize(c.models);
    EXPECT_EQ(KeyError(provider("gw", "skerry", "", "https://gw.example/v1"), p), c.sentence) << c.name;
  }
}

// A gateway whose model list answers as the case says.
TEST(ApplyKeysTest, GatewayKeysAreTriedAtOnce) {
  struct Case {
    const char* name;
    fakes::Reply models;
    std::string sentence;  // with HOST for the gateway's host
  };
  const Case cases[] = {
      {"works", fakes::Reply::Json(200, fakes::ModelList({"g-one"})), ""},
      {"401", fakes::ErrorReply("openai_auth"), "That key wasn't accepted. Check that you pasted all of it."},
      {"502", fakes::Reply::Json(502, R"({"error":{"message":"upstream down"}})"),
       "HOST isn't answering right now (HTTP 502). Try again in a moment."},
      {"no_models", fakes::Reply::Json(200, fakes::ModelList({})), "HOST has no models for this key."},
      {"hang_up", fakes::Reply::HangUp(), "Can't reach HOST. Check your internet connection and try again."},
  };
  for (const Case& c : cases) {
    fakes::GatewayBackend gw;
    gw.SetModels(c.models);
    AppFixture f("[" + backendJSON("gw", "skerry", gw.BaseURL()) + "]");
    const std::string host = "127.0.0.1:" + std::to_string(gw.server().port());
    std::string want = c.sentence;
    if (auto at = want.find("HOST"); at != std::string::npos) want.replace(at, 4, host);

    const KeysResult r = f.app->ApplyKeys(base::Context(), f.app->Config(), {{"gw", "  the-key \n"}},
                                          KeysSave::kDraftOnly);
    EXPECT_EQ(r.OK, want.empty()) << c.name;
    EXPECT_EQ(r.Errors.count("gw") ? r.Errors.at("gw") : "", want) << c.name;
    EXPECT_EQ(r.View.Draft.Backends[0].APIKey, "the-key") << c.name;
    EXPECT_FALSE(r.Save) << c.name;
    const auto requests = gw.Requests("GET", "/models");
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer the-key") << c.name;
    if (want.empty()) { EXPECT_EQ(r.View.Draft.Roles.Main, "g-one") << c.name; }
    EXPECT_EQ(f.app->Probes().count("gw"), 1u) << c.name;  // cached either way
  }
}

TEST(ApplyKeysTest, ARefusedConnectionAndATimeOut) {
  fakes::Server slow;
  slow.Route("GET", "/v1/models", [](const fakes::RecordedRequest&, fakes::Writer& w) { w.WaitClientGone(fakes::Millis(20000)); });
  struct Case {
    const char* name;
    std::string url;
    std::string host;
  };
  for (const Case& c : {Case{"refused", "http://127.0.0.1:1/v1", "127.0.0.1:1"},
                        Case{"time_out", slow.url() + "/v1", "127.0.0.1:" + std::to_string(slow.port())}}) {
    AppFixture f("[" + backendJSON("gw", "skerry", c.url) + "]");
    const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    const KeysResult r = f.app->ApplyKeys(ctx, f.app->Config(), {{"gw", "k"}}, KeysSave::kSave);
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Errors.at("gw"), "Can't reach " + c.host + ". Check your internet connection and try again.")
        << c.name;
    EXPECT_FALSE(r.Save) << c.name;  // a failing provider: nothing saved
    EXPECT_EQ(f.app->Config().Backends[0].APIKey, "") << c.name;
  }
}

TEST(ApplyKeysTest, OtherKindsAndEmptyKeysSendNothing) {
  fakes::GatewayBackend gw;
  fakes::OpenAIBackend local;
  AppFixture f("[" + backendJSON("gw", "skerry", gw.BaseURL()) + "," + backendJSON("local", "openai", local.BaseURL()) +
               "]");
  const KeysResult r = f.app->ApplyKeys(base::Context(), f.app->Config(),
                                        {{"gw", "   "}, {"local", " sk-local "}, {"nobody", "x"}}, KeysSave::kSave);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Errors, (std::map<std::string, std::string>{{"gw", "Paste your API key."}}));
  EXPECT_EQ(r.View.Draft.Backends[1].APIKey, "sk-local");
  EXPECT_FALSE(r.Save);
  EXPECT_EQ(gw.server().RequestCount(), 0u);
  EXPECT_EQ(local.server().RequestCount(), 0u);
}

TEST(ApplyKeysTest, WorkingKeysAreSavedWhenAsked) {
  fakes::GatewayBackend gw;
  gw.SetModelIds({"g-one", "g-two"});
  AppFixture f("[" + backendJSON("gw", "skerry", gw.BaseURL()) + "]");
  const KeysResult r = f.app->ApplyKeys(base::Context(), f.app->Config(), {{"gw", "k"}}, KeysSave::kSave);
  ASSERT_TRUE(r.OK);
  ASSERT_TRUE(r.Save);
  EXPECT_TRUE(r.Save->OK);
  EXPECT_EQ(r.View.Draft.AccessToken, kToken);  // the view of the settings as saved
  EXPECT_EQ(f.app->Config().Backends[0].APIKey, "k");
  EXPECT_EQ(f.app->Config().Roles.Main, "g-one");
  EXPECT_TRUE(f.app->Running());
  const std::string json = jsonx::Marshal(r.ToJSON());
  EXPECT_NE(json.find(R"("errors":{})"), std::string::npos) << json;
}

TEST(ApplyKeysTest, HostileKeysGiveSentences) {
  fakes::GatewayBackend gw;
  AppFixture f("[" + backendJSON("gw", "skerry", gw.BaseURL()) + "]");
  for (const std::string& key : {std::string(1 << 20, 'k'), std::string("good\r\nX-Injected: 1")}) {
    const KeysResult r = f.app->ApplyKeys(base::Context(), f.app->Config(), {{"gw", key}}, KeysSave::kSave);
    if (!r.OK) { EXPECT_FALSE(r.Errors.at("gw").empty()); }
  }
  for (const fakes::RecordedRequest& req : gw.server().Requests()) EXPECT_FALSE(req.HasHeader("X-Injected"));
}

// ---- Connection checks -------------------------------------------------------------------

struct CheckFixture {
  CheckFixture() {
    checks.BraveURL = server.url();
    checks.TavilyURL = server.url() + "/tavily";
    checks.OCRLimit = std::chrono::milliseconds(300);
    checks.SearchLimit = std::chrono::milliseconds(300);
  }
  fakes::Server server;
  http::Client client{std::make_shared<http::Transport>()};
  Checks checks;
};

TEST(CheckOCRTest, AnyAnswerCountsAndFailuresHideTheAddress) {
  CheckFixture f;
  f.server.Route("HEAD", "/layout-parsing", fakes::Reply::Json(404, ""));
  f.server.Route("HEAD", "/slow", [](const fakes::RecordedRequest&, fakes::Writer& w) { w.WaitClientGone(fakes::Millis(20000)); });
  const base::Context ctx;

  CheckResult r = CheckOCR(ctx, f.client, "  " + f.server.url() + "/layout-parsing ", f.checks);
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(r.Detail.starts_with("Reachable (HTTP 404, ")) << r.Detail;
  EXPECT_TRUE(r.Detail.ends_with(" ms)")) << r.Detail;

  r = CheckOCR(ctx, f.client, f.server.url() + "/slow", f.checks);
  EXPECT_EQ(r.Detail, "No answer within the time limit");
  EXPECT_FALSE(r.OK);

  r = CheckOCR(ctx, f.client, "http://127.0.0.1:1/x", f.checks);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Detail.find("127.0.0.1:1/x"), std::string::npos) << r.Detail;
  EXPECT_NE(r.Detail.find("refused"), std::string::npos) << r.Detail;

  const size_t before = f.server.RequestCount();
  for (const char* bad : {"ftp://127.0.0.1/x", "127.0.0.1:8080", "javascript:alert(1)", ""}) {
    r = CheckOCR(ctx, f.client, bad, f.checks);
    EXPECT_FALSE(r.OK) << bad;
    EXPECT_EQ(r.Detail, "The URL must be http:// or https://.") << bad;
  }
  EXPECT_EQ(f.server.RequestCount(), before);
}

TEST(CheckSearchTest, RequestsOfBothServices) {
  CheckFixture f;
  f.server.Route("GET", "/res/v1/web/search", fakes::Reply::Json(200, "{}"));
  f.server.Route("POST", "/tavily/search", fakes::Reply::Json(200, "{}"));
  const base::Context ctx;

  EXPECT_EQ(CheckSearch(ctx, f.client, "brave", " bk ", f.checks).Detail, "Key accepted");
  auto brave = f.server.LastRequest();
  ASSERT_TRUE(brave);
  EXPECT_EQ(brave->method, "GET");
  EXPECT_EQ(brave->query, "count=1&q=test");
  EXPECT_EQ(brave->Header("X-Subscription-Token"), "bk");
  EXPECT_EQ(brave->Header("Accept"), "application/json");

  EXPECT_TRUE(CheckSearch(ctx, f.client, "tavily", "tk", f.checks).OK);
  auto tavily = f.server.LastRequest();
  ASSERT_TRUE(tavily);
  EXPECT_EQ(tavily->method, "POST");
  EXPECT_EQ(tavily->path, "/tavily/search");
  EXPECT_EQ(tavily->body, R"({"query":"test","max_results":1})");
  EXPECT_EQ(tavily->Header("Content-Type"), "application/json");
  EXPECT_EQ(tavily->Header("Authorization"), "Bearer tk");

  const size_t before = f.server.RequestCount();
  const CheckResult blank = CheckSearch(ctx, f.client, "brave", " \t", f.checks);
  EXPECT_FALSE(blank.OK);
  EXPECT_EQ(blank.Detail, "Enter an API key first.");
  EXPECT_EQ(f.server.RequestCount(), before);
}

TEST(CheckSearchTest, TheAnswerByStatusAndTheTimeLimit) {
  struct Case {
    int status;
    bool ok;
    std::string detail;
  };
  for (const Case& c : {Case{200, true, "Key accepted"}, Case{204, true, "Key accepted"}, Case{401, false, "Key rejected"},
                        Case{403, false, "Key rejected"}, Case{429, false, "Rate limited (the key is valid)"},
                        Case{500, false, "HTTP 500"}, Case{302, false, "HTTP 302"}}) {
    CheckFixture f;
    f.server.Route("POST", "/tavily/search", fakes::Reply::Json(c.status, "{}"));
    const CheckResult r = CheckSearch(base::Context(), f.client, "tavily", "k", f.checks);
    EXPECT_EQ(r.OK, c.ok) << c.status;
    EXPECT_EQ(r.Detail, c.detail) << c.status;
    EXPECT_EQ(SearchResult(c.status).Detail, c.detail);
  }
  CheckFixture f;
  f.server.Route("GET", "/res/v1/web/search",
                 [](const fakes::RecordedRequest&, fakes::Writer& w) { w.WaitClientGone(fakes::Millis(20000)); });
  EXPECT_EQ(CheckSearch(base::Context(), f.client, "brave", "k", f.checks).Detail, "No answer within the time limit");
}

TEST(DescribeNetErrorTest, Table) {
  static const base::Sentinel kOther{"something else"};
  struct Case {
    const char* name;
    base::Error err;
    std::string text;
  };
  const Case cases[] = {
      {"deadline", base::Error::Wrap("reading", base::Error(base::kDeadlineExceeded)), "No answer within the time limit"},
      {"request", http::URLError("POST", "https://u:secret@api.example/search?k=1", base::Error::New("connection reset")),
       "connection reset"},
      {"plain", base::Error(kOther), "something else"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeNetError(c.err), c.text) << c.name;
}

// ---- Probing -----------------------------------------------------------------------------

// A chat-completions backend whose first four model tests wait until four are in flight.
class CountingBackend {
 public:
  explicit CountingBackend(std::vector<std::string> models) {
    backend.SetModelIds(models);
    backend.SetChatHandler([this](const fakes::RecordedRequest& req, fakes::Writer& w) {
      // The first to see four at once lets all four go.
      if (arrived_.fetch_add(1) < 4) {
        for (int i = 0; i < 1000 && !released_; ++i) {
          if (backend.server().InFlight() >= 4) released_ = true;
          if (!released_ && !w.Pause(fakes::Millis(5))) return;
        }
      }
      if (fakes::KindOf(req) == fakes::ChatKind::kLogprobs) {
        w.Json(200, fakes::LogprobsCompletion("m", "Yes", -0.01, {{"Yes", -0.01}}));
      } else {
        w.Json(200, fakes::ChatCompletion("m", "ok"));
      }
    });
  }
  fakes::OpenAIBackend backend;

 private:
  std::atomic<int> arrived_{0};
  std::atomic<bool> released_{false};
};

TEST(QuickProbeTest, AtMostFourTestsAtATimeOverTheFirstSixteenUnknownModels) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("model-" + std::to_string(i));
  CountingBackend fake(names);
  // Two of the first sixteen are fully known and are not tested; one known only in part is.
  AppFixture f("[" + backendJSON("prov", "openai", fake.backend.BaseURL()) + "]",
               R"([{"id": "a", "backend": "prov", "upstream": "model-0", "logprobs": true, "vision": false},
                   {"id": "b", "backend": "prov", "upstream": "model-5", "logprobs": false, "vision": true},
                   {"id": "c", "backend": "prov", "upstream": "model-6", "logprobs": true},
                   {"id": "d", "backend": "other", "upstream": "model-7", "logprobs": true, "vision": true}])");
  const config::Config settings = f.app->Config();
  const core::Probe p = f.app->QuickProbe(base::Context(), settings.Backends[0], settings);
  ASSERT_TRUE(p.Reachable);
  ASSERT_EQ(p.Models.size(), 20u);
  EXPECT_EQ(fake.backend.server().MaxInFlight(), 4);
  EXPECT_EQ(fake.backend.ChatRequests().size(), 2u * 14);
  for (size_t i = 0; i < p.Models.size(); ++i) {
    const bool tested = i < 16 && i != 0 && i != 5;
    EXPECT_EQ(p.Models[i].Logprobs.has_value(), tested) << i;
    EXPECT_EQ(p.Models[i].Vision.has_value(), tested) << i;
    if (tested) { EXPECT_EQ(p.Models[i].Logprobs, true) << i; }
  }
}

TEST(QuickProbeTest, AnthropicGetsNoTestsAndFailuresAreScrubbed) {
  fakes::AnthropicBackend anthropic;
  AppFixture f("[]");
  const config::Config settings = f.app->Config();
  core::Probe p = f.app->QuickProbe(base::Context(), provider("a", "anthropic", "", anthropic.BaseURL()), settings);
  EXPECT_TRUE(p.Reachable);
  EXPECT_FALSE(p.Gateway);
  EXPECT_EQ(anthropic.server().RequestCount(), 1u);

  p = f.app->QuickProbe(base::Context(), provider("d", "openai", "", "http://127.0.0.1:1/v1"), settings);
  EXPECT_FALSE(p.Reachable);
  EXPECT_TRUE(p.Models.empty());
  EXPECT_EQ(p.Error.find("127.0.0.1"), std::string::npos) << p.Error;
  EXPECT_NE(p.Error.find("refused"), std::string::npos) << p.Error;
}

TEST(SyncAllTest, NothingNewSavesNothing) {
  fakes::OpenAIBackend backend;
  fakes::GatewayBackend gw;
  AppFixture f("[" + backendJSON("prov", "openai", backend.BaseURL()) + "," + backendJSON("gw", "skerry", gw.BaseURL()) +
                   "]",
               R"([{"id": "m", "backend": "prov", "upstream": "gpt-fake", "logprobs": true, "vision": true}])", "m");
  const std::string before = slurp(f.path);
  f.app->SyncAll(base::Context());
  EXPECT_EQ(slurp(f.path), before);
  EXPECT_EQ(f.changes.Count(), 0);
  EXPECT_EQ(gw.server().RequestCount(), 0u);  // a gateway without key is not asked
  EXPECT_TRUE(backend.ChatRequests().empty());  // everything about the model is known
  EXPECT_EQ(f.app->Probes().count("prov"), 1u);
}

TEST(SyncAllTest, NewModelsAreMergedSavedAndCarryWhatTheCacheKnew) {
  fakes::OpenAIBackend backend;
  backend.SetModelIds({"gpt-fake", "second"});
  AppFixture f("[" + backendJSON("prov", "openai", backend.BaseURL()) + "," +
                   backendJSON("dead", "openai", "http://127.0.0.1:1/v1") + "]",
               R"([{"id": "m", "backend": "prov", "upstream": "gpt-fake", "logprobs": true, "vision": true},
                   {"id": "d", "backend": "dead", "upstream": "gone"}])",
               "m");
  f.app->SyncAll(base::Context());
  ASSERT_TRUE(f.changes.WaitFor(1));
  const config::Config live = f.app->Config();
  ASSERT_EQ(live.Models.size(), 3u);
  EXPECT_EQ(live.Models[1].ID, "d");  // an unreachable provider keeps its models
  EXPECT_EQ(live.Models[2].ID, "second");
  EXPECT_EQ(live.Models[2].Logprobs, true);
  config::LoadResult saved = config::Load(f.path);
  EXPECT_EQ(mustJSON(saved.Settings), mustJSON(live));
  EXPECT_EQ(f.app->Probes().count("dead"), 0u);

  // The next probe tests nothing new: what the cache learnt stays on the models it skipped.
  backend.server().ClearRequests();
  f.app->SyncAll(base::Context());
  EXPECT_TRUE(backend.ChatRequests().empty());
  const core::Probe cached = f.app->Probes().at("prov");
  ASSERT_EQ(cached.Models.size(), 2u);
  EXPECT_EQ(cached.Models[1].Logprobs, true);
}

TEST(SyncAllTest, ASaveWhileTheProbesRunKeepsItsChanges) {
  fakes::OpenAIBackend backend;
  std::atomic<bool> release{false};
  backend.server().Route("GET", "/v1/models", [&](const fakes::RecordedRequest&, fakes::Writer& w) {
    for (int i = 0; i < 4000 && !release.load(); ++i) {
      if (!w.Pause(fakes::Millis(5))) return;
    }
    w.Json(200, fakes::ModelList({"gpt-fake", "fresh"}));
  });
  AppFixture f("[" + backendJSON("prov", "openai", backend.BaseURL()) + "]",
               R"([{"id": "m", "backend": "prov", "upstream": "gpt-fake", "logprobs": true, "vision": true}])", "m");
  std::jthread sync([&] { f.app->SyncAll(base::Context()); });
  ASSERT_TRUE(backend.server().WaitRequests(1, fakes::Millis(20000)));

  config::Config edit = f.app->Config();
  edit.Launch.Terminal = "mine";
  edit.Models[0].ID = "renamed";
  edit.Launch.DefaultModel = "renamed";
  edit.Backends.push_back(provider("added", "openai", "", "http://127.0.0.1:1/v1"));
  ASSERT_TRUE(f.app->Save(edit).OK);
  release = true;
  sync.join();

  const config::Config live = f.app->Config();
  EXPECT_EQ(live.Launch.Terminal, "mine");
  ASSERT_EQ(live.Models.size(), 2u);
  EXPECT_EQ(live.Models[0].ID, "renamed");
  EXPECT_EQ(live.Models[1].ID, "fresh");
  EXPECT_EQ(live.Roles.Main, "renamed");
  EXPECT_EQ(live.Backends.size(), 2u);
  EXPECT_EQ(mustJSON(config::Load(f.path).Settings), mustJSON(live));
}

TEST(SyncAllTest, AProviderChangedMeanwhileTakesNothingFromTheOldProbe) {
  fakes::OpenAIBackend backend;
  std::atomic<bool> release{false};
  backend.server().Route("GET", "/v1/models", [&](const fakes::RecordedRequest&, fakes::Writer& w) {
    for (int i = 0; i < 4000 && !release.load(); ++i) {
      if (!w.Pause(fakes::Millis(5))) return;
    }
    w.Json(200, fakes::ModelList({"fresh"}));
  });
  AppFixture f("[" + backendJSON("prov", "openai", backend.BaseURL()) + "]");
  std::jthread sync([&] { f.app->SyncAll(base::Context()); });
  ASSERT_TRUE(backend.server().WaitRequests(1, fakes::Millis(20000)));
  config::Config edit = f.app->Config();
  edit.Backends[0].BaseURL = "http://127.0.0.1:2/v1";
  ASSERT_TRUE(f.app->Save(edit).OK);
  const int changesAfterSave = f.changes.Count();
  release = true;
  sync.join();
  EXPECT_TRUE(f.app->Config().Models.empty());
  EXPECT_EQ(f.changes.Count(), changesAfterSave);
}

}  // namespace
}  // namespace mirefold::app
