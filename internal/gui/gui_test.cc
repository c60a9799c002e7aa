/*
 * Drives the GUI shell through a fake platform that records what it is asked for: windows, menus,
 * icons, tooltips, page events, dialogs and a log of shown windows and quits. Most tests build a
 * ShellFixture, call makeWindows or updateTray first where the code under test needs windows or a
 * tray, trigger one entry point and compare the recordings in order. AppParts carries small
 * lambdas in place of the application, so a test can count calls or hold a task open. Work that
 * runs in tasks is joined before its effects are read. The tests of Run differ: one hands it a
 * second fake shell and acts from inside the running shell, the other touches the real folder
 * beside the test's executable.
 */
#include "internal/gui/gui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "internal/gui/fake_shell_test_util.h"
#include "internal/gui/gui_internal.h"
#include "internal/gui/trayicon/trayicon.h"

namespace mirefold::gui {
namespace {

// A menu as text: labels, "---" for separators, "(off)" after disabled items.
std::vector<std::string> labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (i.Type == MenuItem::Kind::kSeparator) {
      out.push_back("---");
    } else {
      out.push_back(i.Label + (i.Enabled ? "" : " (off)"));
    }
  }
  return out;
}

// Finds the first item with exactly this label, or nullptr. The pointer points into the given
// vector, so it is good only while that vector lives unchanged.
const MenuItem* item(const std::vector<MenuItem>& items, const std::string& label) {
  for (const auto& i : items) {
    if (i.Label == label) return &i;
  }
  return nullptr;
}

// The rows are compared by index, so the order of creation is part of the check: settings first,
// then for each tool its launch and its install window, then update.
TEST(WindowsTest, EveryWindowIsMadeHiddenWithItsNameTitlePageAndSize) {
  ShellFixture f;
  f.gui->makeWindows();
  struct Row {
    std::string name, title, url;
    int w, h;
  };
  const std::vector<Row> want = {
      {"settings", "mirefold Settings", "/", 640, 780},
      {"launch-claude", "Launch Claude Code", "/#/launch/claude", 480, 480},
      {"install-claude", "Claude Code", "/#/install/claude", 480, 380},
      {"launch-codex", "Launch Codex", "/#/launch/codex", 480, 340},
      {"install-codex", "Codex", "/#/install/codex", 480, 380},
      {"update", "Update mirefold", "/#/update", 440, 330},
  };
  // A wrong count must stop the test here, because the loop indexes the recorded windows by the
  // expected rows.
  ASSERT_EQ(f.shell.windows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const WindowSpec& w = f.shell.windows[i];
    EXPECT_EQ(w.Name, want[i].name);
    EXPECT_EQ(w.Title, want[i].title);
    EXPECT_EQ(w.URL, want[i].url);
    EXPECT_EQ(w.Width, want[i].w) << w.Name;
    EXPECT_EQ(w.Height, want[i].h) << w.Name;
    EXPECT_EQ(w.MinWidth, 420);
    EXPECT_EQ(w.MinHeight, 320);
    EXPECT_FALSE(f.shell.visible[w.Name]) << w.Name;
  }
}

// The fields others and update become TrayFacts' Others and UpdateLabel; want is the whole menu in
// the text form of labels().
struct MenuCase {
  std::string name;
  std::vector<std::pair<Tool, ToolItem>> others;
  std::string update;
  std::vector<std::string> want;
};

class TrayMenuTest : public testing::TestWithParam<MenuCase> {};

TEST_P(TrayMenuTest, ItemsInOrderWithTheSeparatorOnlyBeforeJobOrUpdateItems) {
  const MenuCase& c = GetParam();
  // The actions stay empty functions, which is enough here because the items are only read, not
  // clicked.
  TrayFacts facts{"Not set up yet", {"claude", "codex"}, c.others, c.update};
  EXPECT_EQ(labels(trayMenu(facts, {})), c.want);
}

// The fixed top of each expected menu. The first entry is the status line, shown as a disabled
// item, so its text must equal the one the parameterized test passes in.
const std::vector<std::string> kHead = {"Not set up yet (off)", "---", "Launch Claude Code\u2026", "Launch Codex\u2026"};
// Puts the middle between the fixed top and bottom. With an empty middle the menu has 4 + 3 = 7
// rows and just two separators; a lone "Install Codex…" brings its own separator and makes 9.
std::vector<std::string> with(std::vector<std::string> middle) {
  std::vector<std::string> out = kHead;
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), {"---", "Settings\u2026", "Quit mirefold"});
  return out;
}

// The closing lambda turns each case's name into the test's name, so names must be unique and made
// of letters and digits, without spaces.
INSTANTIATE_TEST_SUITE_P(
    States, TrayMenuTest,
    testing::Values(
        MenuCase{"FreshStart", {}, "", with({})},
        MenuCase{"CodexMissing", {{"codex", {"Install Codex\u2026", "install"}}}, "", with({"---", "Install Codex\u2026"})},
        MenuCase{"BothJobsAndAnUpdate",
                 {{"claude", {"Update Claude Code (1.0 \u2192 1.1)", "update"}}, {"codex", {"Install Codex\u2026", "install"}}},
                 "Update mirefold to 0.3.0\u2026",
                 with({"---", "Update Claude Code (1.0 \u2192 1.1)", "Install Codex\u2026", "Update mirefold to 0.3.0\u2026"})},
        MenuCase{"OnlyTheUpdateLabel", {}, "Quit and reopen mirefold to finish updating",
                 with({"---", "Quit and reopen mirefold to finish updating"})}),
    [](const auto& info) { return info.param.name; });

// Clicks whatever can be clicked in menu order, so one list proves both the order and the wiring.
// The job's entry reads "install codex" because the action text comes from the ToolItem and the
// tool from the pair around it.
TEST(TrayMenuTest, ClicksReachTheirActions) {
  std::vector<std::string> got;
  TrayActions a;
  a.Launch = [&](const Tool& t) { got.push_back("launch " + t); };
  a.Job = [&](const Tool& t, const std::string& act) { got.push_back(act + " " + t); };
  a.Update = [&] { got.push_back("update"); };
  a.Settings = [&] { got.push_back("settings"); };
  a.Quit = [&] { got.push_back("quit"); };
  TrayFacts facts{"x", {"claude", "codex"}, {{"codex", {"Install Codex\u2026", "install"}}}, "Update mirefold to 1\u2026"};
  for (const MenuItem& i : trayMenu(facts, a)) {
    if (i.OnClick) i.OnClick();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"launch claude", "launch codex", "install codex", "update", "settings", "quit"}));
}

TEST(TrayTest, AnUnchangedSignatureRebuildsNothingWhileTheTooltipFollowsEveryCall) {
  std::optional<ToolItem> codex;
  std::mutex mu;
  AppParts parts;
  // Reads codex under the mutex, so the test can swap the tray's tool item between two updates.
  parts.ToolMenu = [&](const Tool& t) -> std::optional<ToolItem> {
    std::lock_guard lk(mu);
    return t == "codex" ? codex : std::nullopt;
  };
  ShellFixture f(parts);
  // The first call builds menu, icon and tooltip. The second finds the same signature and status
  // kind, so it adds a tooltip and nothing else: 1 menu, 1 icon, 2 tooltips.
  f.gui->updateTray(true);
  f.gui->updateTray(false);
  EXPECT_EQ(f.shell.menus.size(), 1u);
  EXPECT_EQ(f.shell.icons.size(), 1u);
  EXPECT_EQ(f.shell.icons[0], trayicon::For("notConfigured").Template);
  ASSERT_EQ(f.shell.tooltips.size(), 2u);
  EXPECT_EQ(f.shell.tooltips[1], "mirefold \u2014 " + f.app->Status().Line);

  {
    // The block ends the lock before the next updateTray, which calls ToolMenu and takes the same
    // mutex; holding it across that call would deadlock.
    std::lock_guard lk(mu);
    codex = ToolItem{"Install Codex\u2026", "install"};
  }
  f.gui->updateTray(false);
  EXPECT_EQ(f.shell.menus.size(), 2u) << "a new tool item changes the signature";
  EXPECT_EQ(f.shell.icons.size(), 1u) << "the status kind stayed";

  // An available update changes the update label and with it the signature, which gives the third
  // menu.
  f.updates->state.Available = true;
  f.updates->state.Latest = "9.9.9";
  f.gui->updateTray(false);
  ASSERT_EQ(f.shell.menus.size(), 3u);
  EXPECT_NE(item(f.shell.menus.back(), "Update mirefold to 9.9.9\u2026"), nullptr);
  // Nothing has changed since the last call, so the argument true alone forces both a fourth menu
  // and a second icon.
  f.gui->updateTray(true);
  EXPECT_EQ(f.shell.menus.size(), 4u);
  EXPECT_EQ(f.shell.icons.size(), 2u);
}

TEST(TrayTest, TheUpdaterHookDoesNothingBeforeTheTrayExists) {
  ShellFixture f;
  // No tray has been built yet, so the hook may neither build a menu nor send an event. After
  // updateTray(true) the same call sends a single "update".
  f.gui->updaterChanged();
  EXPECT_TRUE(f.shell.menus.empty());
  EXPECT_TRUE(f.shell.events.empty());
  f.gui->updateTray(true);
  f.gui->updaterChanged();
  ASSERT_EQ(f.shell.events.size(), 1u);
  EXPECT_EQ(f.shell.events[0].first, "update");
}

TEST(TrayTest, TheChangeHookSendsStatusAndTools) {
  ShellFixture f;
  f.gui->updateTray(true);
  f.gui->changed();
  ASSERT_EQ(f.shell.events.size(), 2u);
  EXPECT_EQ(f.shell.events[0].first, "status");
  EXPECT_EQ(f.shell.events[0].second, jsonx::Marshal(f.app->Status().ToJSON()));
  // Payloads are JSON text: an empty string arrives as two quote characters, not as nothing.
  EXPECT_EQ(f.shell.events[1], (std::pair<std::string, std::string>{"tools", "\"\""}));
}

TEST(OpenTest, SettingsLaunchAndInstallWindows) {
  std::atomic<int> syncs = 0;
  std::vector<std::string> jobs;
  AppParts parts;
  // Runs in a task of the GUI, hence the atomic counter. The context must still be live, since the
  // application has not quit.
  parts.SyncAll = [&](const base::Context& ctx) {
    EXPECT_FALSE(ctx.Done());
    ++syncs;
  };
  // Notes the action and tool and returns a record naming the tool, so the checks below can tell
  // whose job each OpenInstall handed back.
  parts.StartJob = [&](const Tool& t, const std::string& a) {
    jobs.push_back(a + " " + t);
    jsonx::Object o;
    o["tool"] = jsonx::Value(t);
    return jsonx::Value(std::move(o));
  };
  ShellFixture f(parts);
  f.gui->makeWindows();

  f.gui->OpenSettings();
  f.gui->OpenLaunch("codex");
  // Lets the tasks of the first two calls finish before the later calls add their own events,
  // because the event list below is compared in order.
  f.gui->JoinTasks();
  f.gui->OpenLaunch("vim");  // no window: nothing at all
  jsonx::Value job = f.gui->OpenInstall("claude", "install");
  jsonx::Value other = f.gui->OpenInstall("vim", "update");  // the job starts, nothing is shown
  f.gui->JoinTasks();

  // Opening Settings is what probes the providers; the launch and install windows add no further
  // sync.
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_EQ(jobs, (std::vector<std::string>{"install claude", "update vim"}));
  EXPECT_EQ(jsonx::Marshal(job), R"({"tool":"claude"})");
  EXPECT_EQ(jsonx::Marshal(other), R"({"tool":"vim"})");
  // The single OpenLaunch("codex") accounts for both "launch:open" entries. The update for "vim"
  // has no entry: its job ran and was returned, but there is no window to tell.
  const std::vector<std::pair<std::string, std::string>> wantEvents = {
      {"settings:open", "\"\""}, {"launch:open", "\"codex\""}, {"launch:open", "\"codex\""}, {"job", R"({"tool":"claude"})"}};
  EXPECT_EQ(f.shell.events, wantEvents);
  EXPECT_EQ(f.shell.log, (std::vector<std::string>{"show settings", "show launch-codex", "show install-claude"}));
}

// The two flags are put into the fake updater's state before OpenUpdate; the rest is what must
// follow: jobs started, log lines and events.
struct UpdateCase {
  std::string name;
  bool restartNeeded, running;
  int wantStarts;
  std::vector<std::string> wantLog;
  size_t wantEvents;
};

class OpenUpdateTest : public testing::TestWithParam<UpdateCase> {};

// A pending restart comes first: it quits without starting a job or sending an event. Otherwise
// the window is shown, and a job starts only when none is running.
TEST_P(OpenUpdateTest, Branches) {
  const UpdateCase& c = GetParam();
  ShellFixture f;
  f.gui->makeWindows();
  f.updates->state.RestartNeeded = c.restartNeeded;
  f.updates->state.Job.Running = c.running;
  selfupdate::State st = f.gui->OpenUpdate();
  EXPECT_EQ(f.updates->starts, c.wantStarts);
  EXPECT_EQ(f.shell.log, c.wantLog);
  ASSERT_EQ(f.shell.events.size(), c.wantEvents);
  // The restart case sends no event, so there is nothing to index. In the others the page gets the
  // same state the caller gets.
  if (c.wantEvents > 0) {
    EXPECT_EQ(f.shell.events[0].second, jsonx::Marshal(selfupdate::JSON(st)));
  }
}

INSTANTIATE_TEST_SUITE_P(States, OpenUpdateTest,
                         testing::Values(UpdateCase{"RestartPendingQuits", true, false, 0, {"quit"}, 0},
                                         UpdateCase{"AJobRunsAlready", false, true, 0, {"show update"}, 1},
                                         UpdateCase{"StartsTheJob", false, false, 1, {"show update"}, 1}),
                         [](const auto& info) { return info.param.name; });

TEST(OpenUpdateTest, ASuccessfulJobQuitsTheApplication) {
  ShellFixture f;
  f.gui->makeWindows();
  (void)f.gui->OpenUpdate();  // the window shows the state
  // OpenUpdate must have handed the updater a success callback; the assertion stops the test
  // before an empty one is called.
  ASSERT_TRUE(f.updates->success);
  f.updates->success();
  EXPECT_EQ(f.shell.log.back(), "quit");
}

TEST(ChooseFolderTest, AskedInFrontAttachedToTheLaunchWindow) {
  ShellFixture f;
  f.gui->makeWindows();
  // Answers are queued and used in order: the first dialog gets the path, the second the error.
  f.shell.Answer(std::string("/home/me/src"));
  f.shell.Answer(std::unexpected(base::Error::New("the portal is gone")));
  EXPECT_EQ(f.gui->chooseFolder("codex", "/home/me"), "/home/me/src");
  EXPECT_EQ(f.gui->chooseFolder("vim", ""), "") << "a failed dialog counts as cancelled";
  ASSERT_EQ(f.shell.dialogs.size(), 2u);
  const Dialog& d = f.shell.dialogs[0].second;
  EXPECT_EQ(f.shell.dialogs[0].first, "folder");
  EXPECT_EQ(d.Title, "Choose the folder to start Codex in");
  EXPECT_EQ(d.Message, d.Title);
  EXPECT_EQ(d.Button, "Choose");
  EXPECT_EQ(d.Folder, "/home/me");
  EXPECT_EQ(d.Parent, "launch-codex");
  // "vim" has no launch window to attach to, so the parent is empty, and the title falls back to
  // Claude Code.
  EXPECT_EQ(f.shell.dialogs[1].second.Parent, "");
  EXPECT_EQ(f.shell.dialogs[1].second.Title, "Choose the folder to start Claude Code in");
  // The application is brought to the front before the first dialog is asked for.
  EXPECT_EQ(f.shell.log[0], "activate");
}

TEST(StartedTest, AFailingLoginItemIsOneErrorEntryAndAnUnconfiguredStartOpensSettings) {
  std::promise<void> synced;
  std::atomic<int> watches = 0;
  AppParts parts;
  // The first task probes the providers after it opened Settings.
  parts.SyncAll = [&](const base::Context&) { synced.set_value(); };
  // Blocks until the context ends, like a real watch, so joining the tasks has something to wait
  // for.
  parts.WatchTools = [&](const base::Context& ctx) {
    ++watches;
    ctx.Wait();
  };
  ShellFixture f(parts);
  f.gui->makeWindows();
  f.login->failure = base::Error::New("the autostart folder is read-only");
  f.gui->started();
  // Waits until the first task has opened Settings. Quitting earlier could put "quit" ahead of
  // "show settings" in the log.
  synced.get_future().wait();
  // The other tasks run until the application's context ends.
  f.shell.Quit();
  // Must follow Quit: the watch returns only when the context ends, so joining first would hang.
  f.gui->JoinTasks();

  int errors = 0;
  // Other kinds of entries may be present, so only errors are counted and their text compared.
  for (const auto& e : f.app->Activity->Entries()) {
    if (e.Kind != "error") continue;
    ++errors;
    EXPECT_EQ(e.Text, "Open at login: the autostart folder is read-only");
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(watches.load(), 1);
  EXPECT_EQ(f.shell.log, (std::vector<std::string>{"show settings", "quit"}));
  EXPECT_EQ(f.shell.events.front().first, "settings:open");
}

TEST(RunTest, WiresTheShellAndTheHooksReachNothingOnceItEnded) {
  ::setenv("MIREFOLD_UPDATE_URL", "http://127.0.0.1:9/update/manifest.json", 1);
  // The fixture supplies just the App here; Run gets the separate shell below, and the recordings
  // are read from that one.
  ShellFixture f;
  FakeShell shell;
  size_t eventsWhileRunning = 0;
  hooks::Event e;
  e.Kind = "error";
  // Called while Run is inside the shell. The lambda returns nothing, as ASSERT_TRUE requires, and
  // a failing assertion leaves the lambda, not the test.
  shell.during = [&](ShellOptions& o) {
    EXPECT_EQ(o.Name, "mirefold");
    EXPECT_EQ(o.ID, "com.quenterra.mirefold");
    EXPECT_EQ(o.Description, "Claude Code and Codex on your own models");
    // Made before the shell runs: every window hidden, and the first icon, tooltip and menu.
    EXPECT_EQ(shell.windows.size(), 6u);
    EXPECT_EQ(shell.menus.size(), 1u);
    EXPECT_EQ(shell.icons.size(), 1u);
    EXPECT_TRUE(shell.log.empty());
    // A second start of the program opens Settings, which gives the one log line and the first
    // event.
    o.SecondInstance();
    // Takes the same route as a call from the page: method name and a JSON list in, JSON text out.
    base::Result<std::string> status = o.Call(base::Context::Background(), "Status", "[]");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, jsonx::Marshal(f.app->Status().ToJSON()));
    f.app->OnChange();
    e.Message = "boom";
    f.app->Activity->Record(e);
    // Remembered so that the calls made after Run has returned can be shown to add nothing.
    eventsWhileRunning = shell.events.size();
  };
  // Run returns an error value, so false means it ended normally. Empty parts are enough, because
  // none of the calls above needs one.
  EXPECT_FALSE(gui::Run(*f.app, shell, nullptr, "0.2.1", AppParts{}));
  EXPECT_EQ(shell.log, std::vector<std::string>{"show settings"});
  std::vector<std::string> names;
  for (const auto& [name, payload] : shell.events) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"settings:open", "status", "tools", "activity"}));
  // The application may still call its hooks from its own tasks; they reach nothing now.
  f.app->OnChange();
  e.Message = "late";
  f.app->Activity->Record(e);
  EXPECT_EQ(shell.events.size(), eventsWhileRunning);
}

// What an earlier update left beside the executable is gone once the updater exists, before any
// check or job can begin: removed later, it could take the staging folder of a job under way.
TEST(RunTest, TheUpdatersMakingClearsAnEarlierUpdatesStagingFolder) {
  base::Result<std::string> exe = selfupdate::RunningExe();
  ASSERT_TRUE(exe);
  // Lies beside the running test executable, so that folder must be writable.
  const std::filesystem::path staging = std::filesystem::path(*exe).parent_path() / ".mirefold-update";
  std::filesystem::create_directories(staging / "new");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // updater is made. A file beside a nested folder shows that the removal is recursive.
  std::ofstream(staging / "update.zip") << "left over";
  std::unique_ptr<Updates> updates = NewUpdates("0.2.1", [] {});
  EXPECT_FALSE(std::filesystem::exists(staging));
}

}  // namespace
}  // namespace mirefold::gui
