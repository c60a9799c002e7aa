/*
 * Drives page calls through Settings::Call as JSON text and checks both the answer and the side
 * effects. Tests that replace parts set callbacks in AppParts first, then build a ShellFixture
 * around them, which supplies the settings object, a fake shell, an App and an updater. Answers
 * for dialogs are queued on the fake shell before the call that opens them, and afterwards the
 * test reads back the recorded dialogs, windows, opened addresses and log. Two tests bind the
 * editor and launch parts instead and so reach the App.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "internal/gui/fake_shell_test_util.h"
#include "internal/gui/gui.h"
#include "internal/gui/gui_internal.h"
#include "internal/gui/parts.h"
#include "internal/launch/launch.h"

namespace mirefold::gui {
namespace {

// Folds both outcomes into one string so that a single EXPECT_EQ can check either: success gives
// the JSON text as it is, failure gives "error: " and the message.
std::string call(Settings& s, std::string_view method, std::string_view args) {
  base::Result<std::string> r = s.Call(base::Context::Background(), method, args);
  return r ? *r : "error: " + r.error().message();
}

// name becomes the last part of the gtest name, so it must be unique in the suite and made of
// letters, digits and underscores. want leaves out the "error: " prefix, which the test adds.
struct BadCall {
  std::string name, method, args, want;
};

class BadCallTest : public testing::TestWithParam<BadCall> {};

// Refusal has to come before anything happens: the three forwards count their runs, and the fake
// shell shows whether a window, event, log entry or browser request slipped out. Validation moved
// behind the forward could still give the right sentence but would raise the counter.
TEST_P(BadCallTest, FailsWithASentenceAndDoesNothingElse) {
  const BadCall& c = GetParam();
  int forwarded = 0;
  AppParts parts;
  for (const char* m : {"Save", "RenameProvider", "ApplyKeys"}) {
    parts.Forwards[m] = [&](const base::Context&, const jsonx::Array&) -> base::Result<jsonx::Value> {
      ++forwarded;
      return jsonx::Value();
    };
  }
  ShellFixture f(parts);
  f.gui->makeWindows();
  // Counted after makeWindows, so that the windows made there don't look like a side effect of the
  // call.
  const size_t windows = f.shell.windows.size();
  EXPECT_EQ(call(*f.settings, c.method, c.args), "error: " + c.want);
  EXPECT_EQ(forwarded, 0);
  EXPECT_TRUE(f.shell.log.empty());
  EXPECT_TRUE(f.shell.events.empty());
  EXPECT_TRUE(f.shell.opened.empty());
  EXPECT_EQ(f.shell.windows.size(), windows);
}

// 50u << 20 is 52428800 letters; two brackets and two quotes make 52428804 bytes, the figure in
// the FiftyMegabytes sentence. The text is a valid list of one string, so its size is what gets it
// refused.
const std::string kHuge = "[\"" + std::string(50u << 20, 'a') + "\"]";

// Sentences number the arguments from 1. A document of the wrong inner shape, such as a port
// holding text, gets the same sentence as a value that isn't a document, and broken JSON the same
// as JSON that isn't a list.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadCallTest,
    testing::Values(
        BadCall{"UnknownMethod", "DeleteEverything", "[]", "mirefold has no method named \"DeleteEverything\"."},
        BadCall{"TooFew", "RenameProvider", R"([{}, "a"])", "RenameProvider takes 3 arguments, not 2."},
        BadCall{"TooMany", "Close", "[1]", "Close takes 0 arguments, not 1."},
        BadCall{"TextWhereADraftGoes", "Save", R"(["{}"])", "Argument 1 of Save must be a settings document."},
        BadCall{"DraftOfTheWrongShape", "Save", R"([{"port": "high"}])",
                "Argument 1 of Save must be a settings document."},
        BadCall{"NumberWhereTextGoes", "OpenURL", "[7]", "Argument 1 of OpenURL must be a text."},
        BadCall{"TextWhereABooleanGoes", "ApplyKeys", R"([{}, {}, "yes"])",
                "Argument 3 of ApplyKeys must be true or false."},
        BadCall{"NotAList", "OpenURL", R"({"url": "https://x"})", "The arguments of OpenURL are not a list."},
        BadCall{"NotJSON", "OpenURL", "[\"https://x\"", "The arguments of OpenURL are not a list."},
        BadCall{"FiftyMegabytes", "OpenURL", kHuge,
                "The arguments of OpenURL are too large (52428804 bytes; at most 8388608)."}),
    [](const auto& info) { return info.param.name; });

// The arguments have the right count and types, so the calls fail on the absent part and not on
// their arguments. Export and Import must notice this before asking for a file, or the user would
// choose one for nothing.
TEST(CallTest, PartsMissingFromTheBuildSayTheyAreNotAvailable) {
  ShellFixture f;
  const std::string want = "error: " + std::string(kErrNotAvailable.Text);
  for (auto [method, args] : std::vector<std::pair<std::string, std::string>>{
           {"Save", "[{}]"}, {"Describe", "[{}]"}, {"Tools", "[]"}, {"Install", R"(["codex","install"])"},
           {"Launch", R"(["codex",{}])"}, {"Export", "[]"}, {"Import", "[]"}, {"Job", R"(["codex"])"}}) {
    EXPECT_EQ(call(*f.settings, method, args), want) << method;
  }
  EXPECT_TRUE(f.shell.dialogs.empty()) << "no dialog opens for a part that is not there";
}

// The forward's list is turned back into text for the comparison, so the blanks sent after the
// commas are gone in seen, while order and values stay.
TEST(CallTest, ForwardsGetTheArgumentsInOrderAndTheirResultGoesBack) {
  std::string seen;
  AppParts parts;
  parts.Forwards["RenameProvider"] = [&](const base::Context&, const jsonx::Array& a) -> base::Result<jsonx::Value> {
    seen = jsonx::Marshal(jsonx::Value(a));
    jsonx::Object o;
    o["renamed"] = jsonx::Value(true);
    return jsonx::Value(std::move(o));
  };
  parts.Forwards["Save"] = [](const base::Context&, const jsonx::Array&) -> base::Result<jsonx::Value> {
    return std::unexpected(base::Error::New("The settings file couldn't be written."));
  };
  ShellFixture f(parts);
  EXPECT_EQ(call(*f.settings, "RenameProvider", R"([{"port":1}, "old", "new"])"), R"({"renamed":true})");
  EXPECT_EQ(seen, R"([{"port":1},"old","new"])");
  EXPECT_EQ(call(*f.settings, "Save", "[{}]"), "error: The settings file couldn't be written.");
}

// The editor's bound methods reach the real App, and what they give the page is the record the
// App's own golden files hold.
TEST(EditorPartsTest, BoundMethodsReachTheApp) {
  // The callback gets the fixture's own App, so f.app below is the one a successful Save would
  // have changed.
  ShellFixture f({}, "", [](app::App& a, AppParts& p) { AddEditorParts(a, p); });
  base::Result<std::string> golden = base::ReadFile(std::string(MIREFOLD_GOLDEN_DIR) + "/view-empty.json");
  ASSERT_TRUE(golden);
  // Parsing the golden file and marshalling it again drops its layout, so indentation can't fail
  // the comparison.
  base::Result<jsonx::Value> want = jsonx::Parse(*golden);
  ASSERT_TRUE(want);
  EXPECT_EQ(call(*f.settings, "Describe", "[{}]"), jsonx::Marshal(*want));

  base::Result<jsonx::Value> added = jsonx::Parse(call(*f.settings, "AddProvider", "[{}]"));
  ASSERT_TRUE(added) << call(*f.settings, "AddProvider", "[{}]");
  const jsonx::Array* backends = jsonx::Arr(jsonx::Get(*added, {"draft", "backends"}));
  ASSERT_NE(backends, nullptr);
  EXPECT_EQ(backends->size(), 1u);

  // A draft that breaks a rule isn't a failed call. Port 80 is under the bound of 1024, and the
  // answer is a normal result with ok false and the sentences in problems.
  base::Result<jsonx::Value> refused = jsonx::Parse(call(*f.settings, "Save", R"([{"port": 80}])"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(jsonx::Marshal(*jsonx::Get(*refused, {"ok"})), "false");
  EXPECT_EQ(jsonx::Str(jsonx::Get(*refused, {"problems", 0})), "The port must be between 1024 and 65535.");
  EXPECT_EQ(f.app->Config().Port, config::Default().Port);  // nothing saved

  EXPECT_EQ(call(*f.settings, "ImportInto", R"([{}, "not a settings file"])"),
            "error: this isn't a mirefold settings file");
  base::Result<jsonx::Value> load = jsonx::Parse(call(*f.settings, "Load", "[]"));
  ASSERT_TRUE(load);
  EXPECT_NE(jsonx::Get(*load, {"view", "draft"}), nullptr);
}

// The launch and job calls reach the real App: an idle job, the launch window's record, and a
// launch with no models that the page is told about in its own sentence.
TEST(LaunchPartsTest, BoundMethodsReachTheApp) {
  ShellFixture f({}, "", [](app::App& a, AppParts& p) { AddLaunchParts(a, p); });
  base::Result<jsonx::Value> job = jsonx::Parse(call(*f.settings, "Job", R"(["claude"])"));
  ASSERT_TRUE(job);
  EXPECT_EQ(jsonx::Marshal(*jsonx::Get(*job, {"running"})), "false");
  EXPECT_EQ(call(*f.settings, "CancelJob", R"(["codex"])"), "null");
  base::Result<jsonx::Value> view = jsonx::Parse(call(*f.settings, "LaunchView", R"(["codex"])"));
  ASSERT_TRUE(view) << call(*f.settings, "LaunchView", R"(["codex"])");
  EXPECT_NE(view->object(), nullptr);
  // A launch that can't go ahead is still a successful call; the reason travels in the result's
  // error field.
  EXPECT_EQ(call(*f.settings, "Launch", R"(["claude", {"folder": "/tmp"}])"),
            R"({"error":"There are no models yet. Open Settings and add a provider (or paste your API key).","missing":false})");
}

// The stored port 19999 must appear under saved while platform keeps the default of 18775; mixing
// them would present the user's own value as the default.
TEST(LoadTest, PlatformFactsAreFixedWhateverTheSettingsHold) {
  ShellFixture f({}, R"({"port": 19999, "launch": {"terminal": "xterm"}})");
  base::Result<std::string> got = f.settings->Call(base::Context::Background(), "Load", "[]");
  ASSERT_TRUE(got);
  base::Result<jsonx::Value> v = jsonx::Parse(*got);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *v->object()) keys.push_back(key);
  // The complete list of top-level keys, so a field added to or dropped from Load fails here until
  // the list is changed too.
  EXPECT_EQ(keys, (std::vector<std::string>{"activity", "getStarted", "loadWarning", "path", "platform", "probes",
                                            "saved", "status", "tools", "view"}));
  const jsonx::Value& p = *jsonx::Get(*v, {"platform"});
  EXPECT_EQ(jsonx::Str(jsonx::Get(p, {"os"})), "linux");
  EXPECT_EQ(jsonx::Marshal(*jsonx::Get(p, {"defaultPort"})), "18775");
  EXPECT_EQ(jsonx::Str(jsonx::Get(p, {"gatewayURL"})), config::Default().Backends[0].BaseURL);
  std::vector<std::string> modes;
  for (const auto& m : *jsonx::Get(p, {"permissionModes"})->array()) modes.emplace_back(jsonx::Str(jsonx::Get(m, {"value"})));
  EXPECT_EQ(modes, (std::vector<std::string>{"auto", "default", "acceptEdits", "plan", "bypassPermissions"}));
  const jsonx::Array& terms = *jsonx::Get(p, {"terminals"})->array();
  ASSERT_EQ(terms.size(), launch::TerminalChoices().size());
  EXPECT_EQ(jsonx::Str(jsonx::Get(terms[0], {"value"})), "");
  EXPECT_EQ(jsonx::Marshal(*jsonx::Get(*v, {"saved", "port"})), "19999");
  EXPECT_EQ(jsonx::Str(jsonx::Get(*v, {"path"})), f.dir + "/mirefold.json");
  EXPECT_EQ(jsonx::Str(jsonx::Get(*v, {"status", "kind"})), "notConfigured");
}

// keyOnly is what the stubbed KeyOnlySetup answers; want is the JSON text of getStarted's result.
struct GetStartedCase {
  std::string name;
  bool keyOnly;
  std::string want;
};

class GetStartedTest : public testing::TestWithParam<GetStartedCase> {};

// KeyOnlySetup is the switch: false gives null, and true makes getStarted pass the first backend's
// ID to Needs and return that one record itself, not a list around it.
TEST_P(GetStartedTest, OnlyTheFirstRunCaseAsksForTheGatewaysKey) {
  std::vector<std::string> asked;
  AppParts parts;
  parts.KeyOnlySetup = [&](const config::Config&) { return GetParam().keyOnly; };
  parts.Needs = [&](const config::Config&, const std::vector<std::string>& ids) {
    asked = ids;
    std::vector<jsonx::Value> out;
    for (const auto& id : ids) {
      jsonx::Object o;
      o["id"] = jsonx::Value(id);
      o["required"] = jsonx::Value(true);
      out.emplace_back(std::move(o));
    }
    return out;
  };
  ShellFixture f(parts);
  const config::Config settings = f.app->Config();
  EXPECT_EQ(jsonx::Marshal(f.settings->getStarted(settings)), GetParam().want);
  if (GetParam().keyOnly) {
    EXPECT_EQ(asked, std::vector<std::string>{settings.Backends[0].ID});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetStartedTest,
    testing::Values(GetStartedCase{"NotTheFirstRun", false, "null"},
                    GetStartedCase{"FirstRun", true,
                                   R"({"id":")" + config::Default().Backends[0].ID + R"(","required":true})"}),
    [](const auto& info) { return info.param.name; });

// chosen is the save dialog's answer, empty for a cancelled one. want is both the path handed to
// ExportTo and the result of the call.
struct ExportCase {
  std::string name, chosen, want;
};

class ExportTest : public testing::TestWithParam<ExportCase> {};

// For Bare, /d/a must come out as /d/a.mirefold in the answer and in written alike. For Cancelled
// the answer is an empty string and ExportTo must not run.
TEST_P(ExportTest, TheSuffixIsKeptInAnyCaseOrAppended) {
  std::vector<std::string> written;
  AppParts parts;
  parts.ExportTo = [&](const std::string& path) {
    written.push_back(path);
    return base::Error();
  };
  ShellFixture f(parts);
  f.shell.Answer(GetParam().chosen);
  EXPECT_EQ(call(*f.settings, "Export", "[]"), jsonx::Marshal(jsonx::Value(GetParam().want)));
  EXPECT_EQ(written, GetParam().want.empty() ? std::vector<std::string>{} : std::vector<std::string>{GetParam().want});
  ASSERT_EQ(f.shell.dialogs.size(), 1u);
  const Dialog& d = f.shell.dialogs[0].second;
  EXPECT_EQ(f.shell.dialogs[0].first, "save");
  EXPECT_EQ(d.FileName, "mirefold settings.mirefold");
  EXPECT_EQ(d.Parent, "settings");
  ASSERT_EQ(d.Filters.size(), 1u);
  EXPECT_EQ(d.Filters[0].Name, "mirefold settings");
  EXPECT_EQ(d.Filters[0].Pattern, "*.mirefold");
}

// The suffix is matched in any case and the path is otherwise left as chosen, so A.MireFold isn't
// rewritten. Another extension is added to, not replaced, and a name that is just the suffix
// counts as having it.
INSTANTIATE_TEST_SUITE_P(Names, ExportTest,
                         testing::Values(ExportCase{"Suffixed", "/d/a.mirefold", "/d/a.mirefold"},
                                         ExportCase{"Capitals", "/d/A.MireFold", "/d/A.MireFold"},
                                         ExportCase{"Bare", "/d/a", "/d/a.mirefold"},
                                         ExportCase{"OtherExtension", "/d/a.json", "/d/a.json.mirefold"},
                                         ExportCase{"SuffixAlone", ".mirefold", ".mirefold"},
                                         ExportCase{"Cancelled", "", ""}),
                         [](const auto& info) { return info.param.name; });

// Queued answers are used in order: the first call stops at the chooser's failure, the second gets
// a path and fails in ExportTo. Both messages keep their small first letter, unlike launch errors.
TEST(ExportTest, DialogAndWriteFailuresFailTheCallUnchanged) {
  AppParts parts;
  parts.ExportTo = [](const std::string&) { return base::Error::New("open /ro/x.mirefold: read-only file system"); };
  ShellFixture f(parts);
  f.shell.Answer(std::unexpected(base::Error::New("the file chooser failed")));
  f.shell.Answer(std::string("/ro/x"));
  EXPECT_EQ(call(*f.settings, "Export", "[]"), "error: the file chooser failed");
  EXPECT_EQ(call(*f.settings, "Export", "[]"), "error: open /ro/x.mirefold: read-only file system");
}

// Four calls use up the four answers in order: cancelled, good, junk and missing. previewed ends
// with two entries because the cancelled and the missing case have no bytes to hand on.
TEST(ImportTest, CancelledReadAndPreviewed) {
  std::vector<std::string> previewed;
  AppParts parts;
  parts.PreviewImport = [&](std::string_view bytes) -> base::Result<jsonx::Value> {
    previewed.emplace_back(bytes);
    if (bytes == "junk") return std::unexpected(base::Error::New("not a mirefold settings file"));
    return jsonx::Value(std::string("preview"));
  };
  ShellFixture f(parts);
  ASSERT_FALSE(base::WriteFile(f.dir + "/good.mirefold", "{\"share\":1}", 0644));
  ASSERT_FALSE(base::WriteFile(f.dir + "/bad.mirefold", "junk", 0644));
  // An empty path means the user cancelled. Import answers null for it, whereas Export answers an
  // empty string.
  f.shell.Answer(std::string());
  f.shell.Answer(std::string(f.dir + "/good.mirefold"));
  f.shell.Answer(std::string(f.dir + "/bad.mirefold"));
  f.shell.Answer(std::string(f.dir + "/missing.mirefold"));
  EXPECT_EQ(call(*f.settings, "Import", "[]"), "null");
  EXPECT_EQ(call(*f.settings, "Import", "[]"), "\"preview\"");
  EXPECT_EQ(call(*f.settings, "Import", "[]"), "error: not a mirefold settings file");
  EXPECT_NE(call(*f.settings, "Import", "[]").find("missing.mirefold"), std::string::npos);
  EXPECT_EQ(previewed, (std::vector<std::string>{"{\"share\":1}", "junk"}));
  EXPECT_EQ(f.shell.dialogs[0].first, "open");
  EXPECT_EQ(f.shell.dialogs[0].second.Filters[0].Pattern, "*.mirefold");
}

// A refused address isn't an error: the call answers null either way, so the difference shows in
// opened alone. Capitals in the scheme, a leading blank or a single slash after the colon are each
// enough for a refusal.
TEST(OpenURLTest, OnlyExactLowerCaseWebAddressesReachTheBrowser) {
  ShellFixture f;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/join", true}, {"http://127.0.0.1:18775/healthz", true},
      {"HTTPS://example.com", false},     {"Http://example.com", false},
      {"mailto:me@example.com", false},   {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},     {"https:/example.com", false},
      {" https://example.com", false},    {"", false},
  };
  std::vector<std::string> want;
  for (const auto& [url, opens] : cases) {
    EXPECT_EQ(call(*f.settings, "OpenURL", jsonx::Marshal(jsonx::Value(jsonx::Array{jsonx::Value(url)}))), "null");
    if (opens) want.push_back(url);
  }
  EXPECT_EQ(f.shell.opened, want);
}

// The parts take this sentinel's address, and NoModelsWrapped shows that it must be recognised
// inside another error too.
inline const base::Sentinel kNoModels{"no models are configured"};

// An empty err is a launch that worked; hidden says whether the launch window must be gone
// afterwards.
struct LaunchCase {
  std::string name;
  base::Error err;
  std::string want;
  bool hidden;
};

class LaunchTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchTest, ErrorsBecomeSentencesAndOnlySuccessHidesTheWindow) {
  AppParts parts;
  parts.Launch = [](const Tool&, const jsonx::Value&) { return GetParam().err; };
  parts.MissingCLI = [](const base::Error& e) { return e.message().starts_with("Codex isn't installed"); };
  parts.NoModels = &kNoModels;
  ShellFixture f(parts);
  f.gui->makeWindows();
  // Shown first because windows are made hidden; otherwise a launch that hides the window would
  // look the same as one that leaves it alone.
  f.shell.ShowWindow("launch-codex");
  EXPECT_EQ(call(*f.settings, "Launch", R"(["codex", {"model": "m"}])"), GetParam().want);
  EXPECT_EQ(f.shell.visible["launch-codex"], !GetParam().hidden);
}

// PlainFailure has its first letter raised, from "no terminal" to "No terminal". EmptyText gives
// the same JSON as Launched but the window stays, so success must be judged by the error itself
// and not by its text.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LaunchTest,
    testing::Values(
        LaunchCase{"Launched", {}, R"({"error":"","missing":false})", true},
        LaunchCase{"MissingCLI", base::Error::New("Codex isn't installed."),
                   R"({"error":"Codex isn't installed.","missing":true})", false},
        LaunchCase{"NoModelsWrapped", base::Error::Wrap("launch", base::Error(kNoModels)),
                   R"({"error":"There are no models yet. Open Settings and add a provider (or paste your API key).","missing":false})",
                   false},
        LaunchCase{"PlainFailure", base::Error::New("no terminal could be opened"),
                   R"({"error":"No terminal could be opened","missing":false})", false},
        LaunchCase{"EmptyText", base::Error::New(""), R"({"error":"","missing":false})", false}),
    [](const auto& info) { return info.param.name; });

// The unknown tool vim answers null like the others but hides nothing, so six calls leave five log
// entries.
TEST(CloseWindowTest, InstallKindHidesTheInstallWindowAnyOtherTheLaunchWindow) {
  ShellFixture f;
  f.gui->makeWindows();
  for (auto [kind, tool] : std::vector<std::pair<std::string, std::string>>{
           {"install", "codex"}, {"launch", "claude"}, {"anything", "codex"}, {"install", "vim"}}) {
    EXPECT_EQ(call(*f.settings, "CloseWindow",
                   jsonx::Marshal(jsonx::Value(jsonx::Array{jsonx::Value(kind), jsonx::Value(tool)}))),
              "null");
  }
  EXPECT_EQ(call(*f.settings, "Close", "[]"), "null");
  EXPECT_EQ(call(*f.settings, "CloseUpdate", "[]"), "null");
  EXPECT_EQ(f.shell.log, (std::vector<std::string>{"hide install-codex", "hide launch-claude", "hide launch-codex",
                                                   "hide settings", "hide update"}));
}

// Update and CheckForUpdates both answer with the updater's state, yet a single check is counted
// for the two calls.
TEST(UpdateCallsTest, ReachTheUpdater) {
  ShellFixture f;
  f.updates->state.Latest = "0.3.0";
  EXPECT_EQ(call(*f.settings, "Update", "[]"), jsonx::Marshal(selfupdate::JSON(f.updates->state)));
  EXPECT_EQ(call(*f.settings, "CheckForUpdates", "[]"), jsonx::Marshal(selfupdate::JSON(f.updates->state)));
  EXPECT_EQ(call(*f.settings, "CancelUpdate", "[]"), "null");
  EXPECT_EQ(f.updates->checks, 1);
  EXPECT_EQ(f.updates->cancels, 1);
}

// The event is recorded directly on the App's Activity, past the call layer. After clearing, the
// answer must be an empty list and not null.
TEST(ActivityCallsTest, ListAndClear) {
  ShellFixture f;
  hooks::Event e;
  e.Kind = "error";
  e.Message = "boom";
  f.app->Activity->Record(e);
  const std::string listed = call(*f.settings, "Activity", "[]");
  EXPECT_NE(listed.find("\"boom\""), std::string::npos);
  EXPECT_EQ(call(*f.settings, "ClearActivity", "[]"), "null");
  EXPECT_EQ(call(*f.settings, "Activity", "[]"), "[]");
}

}  // namespace
}  // namespace mirefold::gui
