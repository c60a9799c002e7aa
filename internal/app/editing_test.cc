/*
 * These tests run edits and saves on a real App, built by EditorFixture from a settings file in a
 * temporary folder and connected to fake backends. Edit tests take a copy of the live settings,
 * change it and check the returned view, often after a probe has filled the cache. Save tests
 * compare three things that must agree: the result, the live settings and the file. The fixture
 * records login-item calls, settings folders and change notices, so a test can also show that a
 * refused save had no side effects.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/app_testing.h"
#include "tests/fakes/fakes.h"

namespace mirefold::app {
namespace {

using namespace app::testing;

// The fixture writes this into its settings file; the save tests then look for the exact text
// there.
constexpr const char* kToken = "live-token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// While it lives, this thread may not pass over file permissions even as root, so that a folder
// without write permission refuses it as it refuses anyone else. Capabilities belong to the
// thread: the rest of the test program keeps its own.
class WithoutOverride {
 public:
  // Process ID 0 means the calling thread. Only the effective set is reduced: the permitted set
  // keeps the three capabilities, which is what lets the destructor raise them again. Their
  // numbers are 1, 2 and 3, so all three bits lie in the first of the two 32-bit halves. If either
  // call fails, ok() stays false and there is nothing to restore.
  WithoutOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    ok_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutOverride() {
    if (ok_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  // Version 3 of the interface fills two elements, so a single struct would be overrun.
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// The live settings: one provider at a fake chat-completions backend with one model, no main
// role yet, and launch memory of its own.
struct EditorFixture {
  // The file must exist before New reads it. The callbacks are set afterwards and capture this, so
  // they write into the fixture's own members.
  EditorFixture() {
    put(path, R"({"port": )" + std::to_string(port) + R"(, "accessToken": ")" + kToken +
                  R"(", "backends": [{"id": "prov", "kind": "openai", "baseURL": ")" + backend.BaseURL() +
                  R"("}], "models": [{"id": "m", "backend": "prov", "upstream": "gpt-fake"}], "roles": {"main": ""},
                  "launch": {"recentFolders": ["/live"], "last": {"claude": {"model": "m", "folder": "/live"}}}})");
    app = New(path, {});
    app->LoginItem = login;
    app->EnsureClaudeSettings = [this](const std::string& dir) -> base::Result<std::string> {
      ensured.push_back(dir);
      return dir + "/claude-settings.json";
    };
    app->OnChange = [this] { changes.Hit(); };
  }
  // The application goes first, because its callbacks still use ensured and changes.
  ~EditorFixture() { app.reset(); }

  // Members are initialized in the order declared: path needs dir, and the constructor body needs
  // path, port and backend.
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  // The next port is free too, which gives a test a second valid port to ask for.
  const int port = portWithFreeSuccessor();
  fakes::OpenAIBackend backend;
  // Shared with the application, so that a test can read the recorded calls while the application
  // still holds the object.
  std::shared_ptr<FakeLoginItem> login = std::make_shared<FakeLoginItem>();
  std::vector<std::string> ensured;
  Changes changes;
  std::unique_ptr<App> app;
};

// ---- Edits -------------------------------------------------------------------------------

TEST(EditTest, DescribeShowsTheDraftAndItsChoices) {
  EditorFixture f;
  config::Config d = f.app->Config();
  d.Backends.push_back({"gw", "skerry", "https://gw.example/v1", "key", std::nullopt});
  const View v = f.app->Describe(d);
  EXPECT_EQ(mustJSON(v.Draft), mustJSON(d));
  // The draft names two providers, but gw has neither a listed model nor a probe, so prov's is the
  // only group.
  ASSERT_EQ(v.Groups.size(), 1u);
  EXPECT_EQ(v.Groups[0].Items[0].Tag, Tag("prov", "gpt-fake"));
  EXPECT_EQ(v.SearchValue, "auto");
  EXPECT_EQ(v.DocumentsValue, "auto");
  // The stored value stays "auto"; the label tells what that amounts to with this draft, here the
  // added gw.
  EXPECT_EQ(v.Search.front().Label, "Automatic, through gw");
  EXPECT_EQ(v.Recommendation, "m");
  EXPECT_EQ(v.Decision, "");  // no role names a model
  EXPECT_EQ(v.Warning, "");
}

TEST(EditTest, RoleAndSwitchEditsUseTheCachedProbe) {
  EditorFixture f;
  const base::Context ctx;
  // Fills the cache that the edits below read. The checks are ASSERTs because later lines index
  // the first model.
  const core::Probe p = f.app->Probe(ctx, f.app->Config().Backends[0]);
  ASSERT_TRUE(p.Reachable);
  ASSERT_EQ(p.Models.size(), 1u);
  ASSERT_EQ(p.Models[0].Logprobs, true);

  config::Config d = f.app->Config();
  // With no model listed, the role edit has to add one. Its ID comes from the upstream name, so
  // the role reads "gpt-fake" and not "m".
  d.Models.clear();
  View v = f.app->EditSetRole(d, "decision", Tag("prov", "gpt-fake"));
  ASSERT_EQ(v.Draft.Models.size(), 1u);
  EXPECT_EQ(v.Draft.Roles.Decision, "gpt-fake");
  EXPECT_EQ(v.Draft.Models[0].Logprobs, true);  // from the cache
  EXPECT_EQ(v.Decision, "gpt-fake returns logprobs, so auto mode approves actions with a single-token decision.");
  EXPECT_TRUE(d.Models.empty());  // the caller's draft is a copy

  v = f.app->EditSetRole(v.Draft, "decision", "no tag");
  EXPECT_EQ(v.Draft.Roles.Decision, "");

  // Starts again from the live settings, where the model is "m", and gives it two roles, so that
  // the warning has to name both slots.
  config::Config both = f.app->Config();
  both.Roles.Main = "m";
  both.Roles.Decision = "m";
  v = f.app->EditSetEnabled(both, Tag("prov", "gpt-fake"), Turn::kOff);
  EXPECT_TRUE(v.Draft.Models.empty());
  EXPECT_EQ(v.Warning, "Main, Decision have no model now: m was turned off. Pick another.");

  // The entry was removed, so its vision flag can only come back from the cached probe.
  v = f.app->EditSetEnabled(v.Draft, Tag("prov", "gpt-fake"), Turn::kOn);
  ASSERT_EQ(v.Draft.Models.size(), 1u);
  EXPECT_EQ(v.Draft.Models[0].Vision, true);
  EXPECT_EQ(v.Warning, "");
  // Text that is not a tag changes nothing, even with the switch set to off.
  v = f.app->EditSetEnabled(v.Draft, "no tag", Turn::kOff);
  EXPECT_EQ(v.Draft.Models.size(), 1u);
}

TEST(EditTest, ProviderEditsAndTheProbeCache) {
  EditorFixture f;
  const base::Context ctx;
  (void)f.app->Probe(ctx, f.app->Config().Backends[0]);
  config::Config d = f.app->Config();
  d.Roles.Main = "m";

  // The spaces are there on purpose: the draft's ID and the cache key must both end up trimmed, or
  // later lookups by provider would miss the probe.
  View v = f.app->EditRenameBackend(d, "prov", "  renamed ");
  EXPECT_EQ(v.Draft.Backends[0].ID, "renamed");
  EXPECT_EQ(f.app->Probes().count("renamed"), 1u);
  EXPECT_EQ(f.app->Probes().count("prov"), 0u);
  v = f.app->EditRenameBackend(v.Draft, "nobody", "x");  // refused: the cache stays
  EXPECT_EQ(f.app->Probes().count("renamed"), 1u);

  // The probe outlives its provider, so the entry is still counted after the removal.
  v = f.app->EditRemoveBackend(v.Draft, "renamed");
  EXPECT_TRUE(v.Draft.Backends.empty());
  EXPECT_EQ(v.Warning, "Main has no model now: provider renamed was removed. Pick another.");
  EXPECT_EQ(f.app->Probes().count("renamed"), 1u);

  v = f.app->EditAddBackend(v.Draft);
  EXPECT_EQ(v.Draft.Backends.back().ID, "provider-1");
  // Goes back to d, which no edit has touched because drafts are passed by value; v.Draft no
  // longer has prov.
  v = f.app->EditRenameModel(d, "m", "mine");
  EXPECT_EQ(v.Draft.Roles.Main, "mine");
  v = f.app->EditSetSearch(d, "brave");
  EXPECT_EQ(v.SearchValue, "brave");
  // Choosing paddle with no address set puts in the bare scheme as a start for the user to
  // complete.
  v = f.app->EditSetDocuments(d, "paddle");
  EXPECT_EQ(v.Draft.Documents.PaddleOCR, "http://");
}

TEST(EditTest, DefaultModelIsStoredAsGivenAndTheRolesFollow) {
  EditorFixture f;
  // A listed model, an unknown one and none at all: the first is used as named, the other two fall
  // back to the only model there is.
  for (const std::string& id : {std::string("m"), std::string("ghost"), std::string()}) {
    View v = f.app->EditDefaultModel(f.app->Config(), id);
    EXPECT_EQ(v.Draft.Launch.DefaultModel, id);
    EXPECT_EQ(v.Draft.Roles.Main, "m") << id;  // the only model, named or recommended
  }
}

TEST(EditTest, ProbeMergesExceptForAGatewayWithoutKey) {
  EditorFixture f;
  const base::Context ctx;
  fakes::GatewayBackend gateway;
  gateway.SetModelIds({"g-one", "g-two"});
  config::Config d = f.app->Config();
  d.Models.clear();
  // The key is two spaces, which counts as no key once trimmed.
  d.Backends.push_back({"gw", "skerry", gateway.BaseURL(), "  ", std::nullopt});
  d.Backends.push_back({"dead", "openai", "http://127.0.0.1:1/v1", "", std::nullopt});

  // An unknown provider gives an empty probe and the draft as it was.
  ProbeView pv = f.app->EditProbe(ctx, d, "nobody");
  EXPECT_FALSE(pv.Probe.Reachable);
  EXPECT_TRUE(pv.Probe.Models.empty());
  EXPECT_TRUE(pv.View.Draft.Models.empty());

  pv = f.app->EditProbe(ctx, d, "gw");
  EXPECT_TRUE(pv.Probe.Reachable);
  EXPECT_EQ(pv.Probe.Models.size(), 2u);
  EXPECT_TRUE(pv.View.Draft.Models.empty());  // probed and cached, not merged
  EXPECT_EQ(f.app->Probes().count("gw"), 1u);

  // Merging does more than list the model: the empty main role is filled with it as well. Each
  // probe starts from the same d, so nothing carries over from the one before.
  pv = f.app->EditProbe(ctx, d, "prov");
  ASSERT_EQ(pv.View.Draft.Models.size(), 1u);
  EXPECT_EQ(pv.View.Draft.Roles.Main, "gpt-fake");

  // Nothing is expected to listen on port 1, so the probe fails and there is no offer to merge.
  pv = f.app->EditProbe(ctx, d, "dead");
  EXPECT_FALSE(pv.Probe.Reachable);
  EXPECT_FALSE(pv.Probe.Error.empty());
  EXPECT_EQ(pv.Probe.Error.find("127.0.0.1"), std::string::npos) << pv.Probe.Error;  // scrubbed for the page
  EXPECT_TRUE(pv.View.Draft.Models.empty());

  // Nothing of this is live or written.
  EXPECT_EQ(f.app->Config().Backends.size(), 1u);
}

// ---- Save --------------------------------------------------------------------------------

TEST(SaveTest, ADraftWithProblemsIsRefusedAndNothingIsWritten) {
  EditorFixture f;
  const std::string before = slurp(f.path);
  // Two independent faults, to show that the check goes on after the first and reports both in
  // order.
  config::Config d = f.app->Config();
  d.Port = 80;
  d.Backends[0].BaseURL = "javascript:alert(1)";
  const SaveResult r = f.app->Save(d);
  EXPECT_FALSE(r.OK);
  ASSERT_TRUE(r.Problems);
  EXPECT_EQ(*r.Problems, (std::vector<std::string>{"The port must be between 1024 and 65535.",
                                                   "Provider prov: the base URL must be http:// or https://."}));
  EXPECT_EQ(r.Note, "");
  // A refusal returns the live settings, not the rejected draft, so the port is still the
  // fixture's and not 80.
  EXPECT_EQ(mustJSON(r.Saved), mustJSON(f.app->Config()));
  EXPECT_EQ(r.Saved.Port, f.port);
  EXPECT_EQ(r.Status.Kind, "notConfigured");
  EXPECT_EQ(slurp(f.path), before);
  EXPECT_TRUE(f.ensured.empty());
  EXPECT_EQ(f.changes.Count(), 0);
}

TEST(SaveTest, AFailedWriteGivesOneSentenceAndKeepsTheOldFile) {
  EditorFixture f;
  const std::string before = slurp(f.path);
  const config::Config live = f.app->Config();
  config::Config d = live;
  d.Port = f.port + 1;
  // Mode 0500 takes write permission from the folder and not from the file, so what is refused is
  // making or replacing an entry in it.
  ASSERT_EQ(::chmod(f.app->Dir().c_str(), 0500), 0);
  SaveResult r;
  {
    // The block ends the restriction right after the save. An ordinary user is refused by the mode
    // alone, so the test is skipped only for root that could not drop the capabilities. On a skip
    // the mode is left as it is, and TempDir adds the owner's permissions back before it deletes
    // the folder.
    WithoutOverride plain;
    if (!plain.ok() && ::geteuid() == 0) GTEST_SKIP() << "cannot give up the permission override here";
    r = f.app->Save(d);
  }
  ASSERT_EQ(::chmod(f.app->Dir().c_str(), 0700), 0);
  EXPECT_FALSE(r.OK);
  ASSERT_TRUE(r.Problems);
  ASSERT_EQ(r.Problems->size(), 1u);
  EXPECT_TRUE(r.Problems->front().starts_with("Could not save: ")) << r.Problems->front();
  // The sentence must carry a reason after the prefix.
  EXPECT_GT(r.Problems->front().size(), std::string("Could not save: ").size());
  EXPECT_EQ(mustJSON(r.Saved), mustJSON(live));
  EXPECT_EQ(mustJSON(f.app->Config()), mustJSON(live));
  EXPECT_EQ(slurp(f.path), before);
  // The Claude settings are ensured only after a successful write.
  EXPECT_TRUE(f.ensured.empty());
}

TEST(SaveTest, TheLiveTokenAndLaunchMemoryAlwaysStay) {
  EditorFixture f;
  config::Config d = f.app->Config();
  // The first four changes must be discarded in favour of the live values; the terminal,
  // permission mode and default model set after them must be kept.
  d.AccessToken = "page-token";
  d.Launch.RecentFolders = {"/page"};
  d.Launch.Last.clear();
  d.Launch.Last["codex"].Model = "x";
  d.Launch.Terminal = "xterm";
  d.Launch.PermissionMode = "plan";
  d.Launch.DefaultModel = "ghost";
  d.Models.clear();  // no usable main model: the engine stays stopped
  // Points at a model the draft no longer has, so Save has to clear the role instead of reporting
  // a problem.
  d.Roles.Codex = "m";
  const SaveResult r = f.app->Save(d);
  ASSERT_TRUE(r.OK) << (r.Problems ? r.Problems->front() : "");
  EXPECT_FALSE(r.Problems);
  EXPECT_EQ(r.Note, "");
  EXPECT_EQ(r.Saved.AccessToken, kToken);
  EXPECT_EQ(r.Saved.Launch.RecentFolders, (std::vector<std::string>{"/live"}));
  ASSERT_EQ(r.Saved.Launch.Last.count("claude"), 1u);
  EXPECT_EQ(r.Saved.Launch.Last.count("codex"), 0u);
  EXPECT_EQ(r.Saved.Launch.Terminal, "xterm");
  EXPECT_EQ(r.Saved.Launch.PermissionMode, "plan");
  EXPECT_EQ(r.Saved.Launch.DefaultModel, "ghost");
  EXPECT_EQ(r.Saved.Roles.Main, "");
  EXPECT_EQ(r.Saved.Roles.Codex, "");
  EXPECT_EQ(mustJSON(f.app->Config()), mustJSON(r.Saved));
  EXPECT_NE(slurp(f.path).find(kToken), std::string::npos);
  EXPECT_EQ(slurp(f.path).find("page-token"), std::string::npos);
  EXPECT_EQ(f.ensured, (std::vector<std::string>{f.app->Dir()}));
  // One notice for the whole save, however many fields changed.
  EXPECT_EQ(f.changes.Count(), 1);
  EXPECT_TRUE(f.login->calls.empty());  // open at login did not change
}

TEST(SaveTest, TheLoginItemFollowsOnlyAChange) {
  struct Case {
    const char* name;
    bool openAtLogin;
    bool exeFails;
    std::vector<std::string> calls;
    std::string note;
  };
  // The live setting is off, so the first case is no change and must make no call. In the last one
  // the executable cannot be found, so Enable is never reached and the error turns up in the note.
  for (const Case& c : {Case{"unchanged", false, false, {}, ""},
                        Case{"on", true, false, {"enable /opt/mirefold"}, ""},
                        Case{"on_fails", true, true, {}, "Open at login: no executable"}}) {
    EditorFixture f;
    f.app->Exe = [&c]() -> base::Result<std::string> {
      if (c.exeFails) return base::Fail(base::Error::New("no executable"));
      return std::string("/opt/mirefold");
    };
    config::Config d = f.app->Config();
    // Without a model the engine stays stopped, and the note can hold only the login item's
    // message.
    d.Models.clear();
    d.Launch.OpenAtLogin = c.openAtLogin;
    const SaveResult r = f.app->Save(d);
    EXPECT_TRUE(r.OK) << c.name;  // a login-item failure does not undo the save
    EXPECT_EQ(r.Note, c.note) << c.name;
    EXPECT_EQ(f.login->calls, c.calls) << c.name;
    EXPECT_EQ(f.app->Config().Launch.OpenAtLogin, c.openAtLogin) << c.name;
  }
}

TEST(SaveTest, AUsableMainModelStartsTheEngineAndItsLossStopsIt) {
  EditorFixture f;
  ASSERT_FALSE(f.app->Running());
  config::Config d = f.app->Config();
  // The draft's main role is empty; Save fills it with the only model before it decides about the
  // engine, so this unchanged draft is enough to start it.
  SaveResult r = f.app->Save(d);
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Saved.Roles.Main, "m");
  EXPECT_TRUE(f.app->Running());
  EXPECT_EQ(r.Status.Kind, "running");
  EXPECT_EQ(r.Status.Port, f.port);

  // Saving the same draft without its model leaves the main role empty, which stops the running
  // engine.
  d.Models.clear();
  r = f.app->Save(d);
  ASSERT_TRUE(r.OK);
  EXPECT_FALSE(f.app->Running());
  EXPECT_EQ(r.Status.Kind, "notConfigured");
}

TEST(SaveTest, SavesAtOnceEachWriteAWholeDocument) {
  EditorFixture f;
  config::Config a = f.app->Config();
  // No models, so neither save starts the engine and the test is about the file alone.
  a.Models.clear();
  a.Launch.Terminal = "first";
  config::Config b = a;
  b.Launch.Terminal = "second";
  std::atomic<int> ok{0};
  {
    // Both threads are joined at the end of the block, before the count and the file are read.
    // Either save may come last, so the test does not name a winner: it asks that the file loads
    // and equals the live settings.
    std::jthread one([&] { ok += f.app->Save(a).OK; });
    std::jthread two([&] { ok += f.app->Save(b).OK; });
  }
  EXPECT_EQ(ok.load(), 2);
  config::LoadResult loaded = config::Load(f.path);
  ASSERT_FALSE(loaded.Err);
  EXPECT_EQ(mustJSON(loaded.Settings), mustJSON(f.app->Config()));
}

}  // namespace
}  // namespace mirefold::app
