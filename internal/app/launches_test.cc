// Launches from the application: the checks and their sentences, one launch at a time, the
// remembered choices and recent folders in the settings file, the launch window's data, and
// one real launch in xterm on a virtual display.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/app/app.h"
#include "internal/app/app_testing.h"

// Runs App on a temporary settings file with its finder, opener and tool status replaced by fakes,
// then checks three things for a launch: the error returned, the arguments handed to the opener,
// and what reached the disk. A change of starting settings goes through the fixture's make, which
// writes the file and builds a new App from it. The plain functions are tested by tables without
// an App. The final test puts a real terminal behind App's opener; because it needs a display, it
// starts this same binary a second time and tells the two runs apart by an environment variable.
extern char** environ;

namespace mirefold::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Put into the settings by the tests and later searched for in the command text and in the
// launched program's environment, so it has to arrive there unchanged.
constexpr const char* kAccess = "launch-token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Each role names a different model, so a test can tell from the model alone which role a choice
// fell back to. The port matters to tests that start the engine; those that only read or compute
// pass 1.
config::Config threeModels(int port) {
  config::Config s = config::Default();
  s.Port = port;
  s.AccessToken = kAccess;
  s.Backends = {provider("prov")};
  s.Models = {model("main", "prov", "up-main"), model("big", "prov", "up-big"), model("fast", "prov", "up-fast")};
  s.Roles.Main = "main";
  s.Roles.Opus = "big";
  s.Roles.Small = "fast";
  s.Launch.Terminal = "xterm";
  return s;
}

// Every tool reads as not installed; nothing is asked of the machine.
class NothingInstalled final : public app::Tools {
 public:
  base::Error Install(const base::Context&, const Tool&, Progress) override { return {}; }
  Info Status(const base::Context&, const Tool& tool) override { return Info{tool}; }
  base::Error Update(const base::Context&, const Tool&, Progress) override { return {}; }
};

// The arguments of one call to Open, kept for checking after Launch has returned. The members
// stand in the order of Open's parameters because the fake fills them by position.
struct Opened {
  Opener opener;
  Session session;
  std::string folder;
  std::string pathDir;
};

// The fakes capture the fixture and read found and openErr at the moment of the call, so a test
// can change either between launches without building a new App.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    make(threeModels(portWithFreeSuccessor()));
  }

  // Resetting first destroys the previous App before its file is overwritten; assigning from New
  // alone would leave the old one alive until the new one was built. The fakes must be set again
  // for each new App, while found, openErr, opened and the change count carry over. If the save
  // fails, the function returns with app null.
  void make(const config::Config& settings) {
    app.reset();
    ASSERT_FALSE(config::Save(path, settings));
    app = New(path, {});
    app->Tools = std::make_shared<NothingInstalled>();
    app->Find = [this](const Tool&, Found& f) {
      // A miss returns before f is written, so the caller's record stays as it was.
      if (!found) return false;
      f = Found{"/opt/fake/bin/cli", "/opt/fake/bin"};
      return true;
    };
    app->Open = [this](const Opener& o, const Session& s, const std::string& folder, const std::string& pathDir) {
      std::lock_guard lk(mu);
      opened.push_back({o, s, folder, pathDir});
      return openErr;
    };
    app->OnChange = [this] { changes.Hit(); };
  }

  // Reads the file anew on each call, so the checks see what was really saved and not what App
  // holds in memory.
  config::Config onDisk() { return LoadSettings(path).Settings; }

  // Declared before path and work, whose initialisers call it; members are initialised in order of
  // declaration.
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  const std::string work = dir.file("work");
  bool found = true;
  base::Error openErr;
  std::mutex mu;
  std::vector<Opened> opened;  // guarded by mu
  Changes changes;
  // Last, and so destroyed first: its callbacks use found, mu, opened and changes, which must
  // still exist while App shuts down.
  std::unique_ptr<App> app;
};

// One launch per row. Rows with a sentence also prove that a refused or failed launch leaves the
// remembered choices untouched; rows without one prove what gets stored.
TEST_F(LaunchTest, ChecksAndTheirSentences) {
  const std::string file = dir.file("a-file");
  put(file, "x");
  // Only the path is made up here; nothing is created under it, so the launch must report it as
  // missing.
  const std::string withNewline = dir.file("line\nbreak");
  struct Case {
    const char* name;
    Tool tool;
    LaunchOptions options;
    bool found;
    base::Error openErr;
    std::string want;  // empty: the launch goes ahead
  };
  // Model names are quoted and escaped in the sentences, so old "big" comes out with backslashes
  // before its inner quotes. Folders are inserted as they are, and the newline in the missing
  // folder's name therefore appears raw in the message.
  const std::vector<Case> cases = {
      {"no model", "claude", {"", "", "", work}, true, {}, "the model \"\" isn't available any more; pick another"},
      {"a removed model", "claude", {"gone", "", "", work}, true, {},
       "the model \"gone\" isn't available any more; pick another"},
      {"a removed heavy model", "claude", {"main", "old \"big\"", "", work}, true, {},
       "the model \"old \\\"big\\\"\" isn't available any more; pick another"},
      {"a removed background model", "claude", {"main", "", "old-fast", work}, true, {},
       "the model \"old-fast\" isn't available any more; pick another"},
      {"no folder", "claude", {"main", "", "", ""}, true, {}, "choose a folder to start in"},
      {"a missing folder", "claude", {"main", "", "", work + "/gone"}, true, {},
       "the folder " + work + "/gone doesn't exist any more"},
      {"a file", "codex", {"main", "", "", file}, true, {}, "the folder " + file + " doesn't exist any more"},
      {"a missing folder with a newline", "claude", {"main", "", "", withNewline}, true, {},
       "the folder " + withNewline + " doesn't exist any more"},
      {"claude not installed", "claude", {"main", "", "", work}, false, {},
       "Claude Code (claude) wasn't found on your PATH or in the usual install locations. Install Claude Code, then "
       "launch again."},
      {"codex not installed", "codex", {"main", "", "", work}, false, {},
       "Codex (codex) wasn't found on your PATH or in the usual install locations. Install Codex, then launch again."},
      {"no terminal", "claude", {"main", "", "", work}, true, base::Error::New("no terminal program was found"),
       "Couldn't open a terminal for Claude Code: no terminal program was found. Try another terminal in Settings "
       "\u2192 Launch."},
      {"every tier", "claude", {"main", "big", "fast", work}, true, {}, ""},
      {"no tiers", "claude", {"main", "", "", work + "/"}, true, {}, ""},
      {"codex", "codex", {"fast", "big", "main", work}, true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file and App for each row, or the choices saved by one successful row would show up in
    // the next row's checks.
    make(threeModels(portWithFreeSuccessor()));
    found = c.found;
    openErr = c.openErr;
    const base::Error err = app->Launch(c.tool, c.options);
    // A launch that succeeds has an empty message, so an empty want also asserts that there was no
    // error.
    EXPECT_EQ(err.message(), c.want);
    const config::Config saved = onDisk();
    if (!c.want.empty()) {
      EXPECT_TRUE(saved.Launch.Last.empty()) << "nothing is remembered unless the terminal opened";
      EXPECT_TRUE(saved.Launch.RecentFolders.empty());
      continue;
    }
    ASSERT_EQ(saved.Launch.Last.count(c.tool), 1u);
    const config::LaunchChoice& got = saved.Launch.Last.at(c.tool);
    EXPECT_EQ(got.Model, c.options.Model);
    // The codex row passes "big" and "main" as tiers, and both must be gone from the file, since
    // Codex has no tiers to remember.
    EXPECT_EQ(got.Heavy, c.tool == "codex" ? "" : c.options.Heavy);
    EXPECT_EQ(got.Background, c.tool == "codex" ? "" : c.options.Background);
    // The "no tiers" row launches with a trailing slash, yet the stored folder is the cleaned one.
    EXPECT_EQ(got.Folder, work);
    EXPECT_EQ(saved.Launch.RecentFolders, std::vector<std::string>{work});
  }
}

// Checks the failures as values a caller can tell apart, by payload type or by sentinel, and not
// by their wording alone.
TEST_F(LaunchTest, FailureRecords) {
  found = false;
  base::Error missing = app->Launch("codex", {"main", "", "", work});
  ASSERT_NE(base::As<MissingCLIError>(missing), nullptr);
  EXPECT_EQ(base::As<MissingCLIError>(missing)->Tool, "codex");

  found = true;
  // Static so that it outlives openErr, a fixture member that lives on after this body ends.
  static const base::Sentinel kNoTerminal{"no terminal"};
  openErr = kNoTerminal;
  base::Error terminal = app->Launch("claude", {"main", "", "", work});
  ASSERT_NE(base::As<TerminalError>(terminal), nullptr);
  EXPECT_TRUE(terminal.Is(kNoTerminal)) << "the cause is kept";

  make([] {
    config::Config s = config::Default();
    s.AccessToken = kAccess;
    return s;
  }());
  // "main" is not configured here either, but the failure is kErrNoModels and not the sentence
  // about an unavailable model: the check for having any model comes first. openErr is still set
  // and does not surface, as the launch stops before opening.
  base::Error none = app->Launch("claude", {"main", "", "", work});
  EXPECT_TRUE(none.Is(kErrNoModels));
  EXPECT_EQ(none.message(), "add a provider and pick a main model in Settings first");
}

// Shows that the folder is tested and opened exactly as given, and cleaned only for remembering.
// Of the three launches, the first two fail on the folder, so a single call reaches the opener.
TEST_F(LaunchTest, OpensTheTerminalWithTheEngineRunning) {
  EXPECT_FALSE(app->Running());
  ASSERT_FALSE(app->Launch("claude", {"main", "big", "", "  " + work + "//./  "}).message().empty());  // blanks
  // Lexical cleaning would turn this into work, which exists. The launch fails all the same,
  // because the file system has to pass through sub before it can follow "..".
  ASSERT_FALSE(app->Launch("claude", {"main", "big", "", work + "/sub/.."}).message().empty());       // no sub
  fs::create_directories(work + "/sub");
  ASSERT_FALSE(app->Launch("claude", {"main", "big", "", work + "/sub/.."}));
  ASSERT_TRUE(app->Running()) << "the launch started the engine";
  // Taken from the running engine and not from the settings, so the address in the command is
  // compared with the port really in use.
  const int port = app->Engine().State().Port;
  std::lock_guard lk(mu);
  ASSERT_EQ(opened.size(), 1u);
  const Opened& o = opened[0];
  EXPECT_TRUE(o.opener.Dir.ends_with("mirefold/launch")) << o.opener.Dir;
  EXPECT_EQ(o.opener.Terminal, "xterm");
  EXPECT_EQ(o.folder, work + "/sub/..") << "the folder as chosen";
  EXPECT_EQ(o.pathDir, "/opt/fake/bin");
  EXPECT_NE(o.session.Command.find("ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << o.session.Command;
  EXPECT_NE(o.session.Command.find(kAccess), std::string::npos);
  EXPECT_NE(o.session.Command.find("ANTHROPIC_DEFAULT_OPUS_MODEL=big"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("claude-settings.json")));
  EXPECT_EQ(onDisk().Launch.Last.at("claude").Folder, work) << "remembered cleaned";
}

// The engine's failure ends the launch before the opener is called. The message spans eleven
// ports, first to first + 10: if the range began at 41000, it would read 41000–41010.
TEST_F(LaunchTest, TheEngineThatCannotStart) {
  HeldRange held;
  make(threeModels(held.first()));
  const base::Error err = app->Launch("claude", {"main", "", "", work});
  EXPECT_EQ(err.message(), fmt::format("the mirefold engine isn't running (Failed \u2014 ports {}\u2013{} are all in use)",
                                       held.first(), held.first() + 10));
  std::lock_guard lk(mu);
  EXPECT_TRUE(opened.empty());
}

// Holds the first launch inside Open on a second thread, which makes the overlap with the second
// launch certain and not a matter of timing.
TEST_F(LaunchTest, OneLaunchAtATime) {
  std::mutex gateMu;
  std::condition_variable cv;
  bool inOpen = false;
  bool release = false;
  app->Open = [&](const Opener&, const Session&, const std::string&, const std::string&) {
    std::unique_lock lk(gateMu);
    inOpen = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return base::Error{};
  };
  base::Error first;
  std::jthread launching([&] { first = app->Launch("claude", {"main", "", "", work}); });
  {
    std::unique_lock lk(gateMu);
    // The predicate covers the case where Open signalled before this wait began. Once it holds,
    // the first launch is known to be in progress.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return inOpen; }));
  }
  // A different tool is refused as well: the limit applies across tools, not per tool.
  EXPECT_EQ(app->Launch("codex", {"main", "", "", work}).message(), "a launch is already under way");
  EXPECT_TRUE(onDisk().Launch.Last.empty()) << "the refused launch changed nothing";
  {
    std::lock_guard lk(gateMu);
    release = true;
    cv.notify_all();
  }
  // Joining comes before reading first, which the other thread writes.
  launching.join();
  EXPECT_FALSE(first);
  // release is still true, so the gate lets this launch through without waiting.
  EXPECT_FALSE(app->Launch("codex", {"main", "", "", work})) << "the next launch may go";
  EXPECT_EQ(onDisk().Launch.Last.size(), 2u);
}

// The work is on text alone, and none of these paths needs to exist: in "/home/me/work/../play"
// the ".." removes "work" and leaves "/home/me/play". Blank input gives an empty string, not ".",
// and a newline inside a name survives because only the ends are trimmed.
TEST(NormalizeFolder, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  /home/me/work/  ", "/home/me/work"},
      {"/home//me/./work", "/home/me/work"},
      {"/home/me/work/../play", "/home/me/play"},
      {"/", "/"},
      {"relative/./x/", "relative/x"},
      {"/with\nnewline/", "/with\nnewline"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeFolder(in), want) << in;
}

// The bound counts the new entry: adding "/9" to eight folders drops "/8", while adding "/8" again
// moves it to the front and loses nothing. An empty or blank folder returns the list untouched, so
// even the repeated "/b" stays.
TEST(AddRecent, Table) {
  const std::vector<std::string> eight = {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"};
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::string folder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"first", {}, "/a", {"/a"}},
      {"cleaned, and its older copy dropped", {"/b", "/a", "/c"}, "  /a/  ", {"/a", "/b", "/c"}},
      {"older entries are stored cleaned", {"/x/../b/", "/c//d"}, "/a", {"/a", "/b", "/c/d"}},
      {"an older entry that cleans to the new one", {"/a/./", "/b"}, "/a", {"/a", "/b"}},
      {"the oldest falls off", eight, "/9", {"/9", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}},
      {"moved to the front within the bound", eight, "/8", {"/8", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}},
      {"blank entries are dropped", {"", "  ", "/b"}, "/a", {"/a", "/b"}},
      {"empty leaves the list", {"/b", "/b"}, "", {"/b", "/b"}},
      {"blank leaves the list", {"/b"}, " \t ", {"/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AddRecent(c.list, c.folder), c.want) << c.name;
}

TEST(Remembered, Table) {
  const std::set<std::string> existing = {"/here", "/also"};
  // Replaces the look at the disk, so the rows can use invented paths; only "/here" and "/also"
  // count as existing.
  const FolderTest test = [&](const std::string& f) { return existing.contains(f); };
  struct Case {
    const char* name;
    Tool tool;
    // Absent differs from present with empty tiers. With nothing remembered the tiers come from
    // the roles, "big" and "fast"; a remembered empty tier was a choice and stays empty.
    std::optional<config::LaunchChoice> last;
    std::vector<std::string> recent;
    LaunchOptions want;
  };
  const Case cases[] = {
      {"nothing remembered", "claude", std::nullopt, {"/gone", "/also"}, {"main", "big", "fast", "/also"}},
      {"nothing remembered, codex", "codex", std::nullopt, {}, {"main", "", "", ""}},
      {"as remembered", "claude", config::LaunchChoice{"fast", "main", "big", "/here"}, {"/also"},
       {"fast", "main", "big", "/here"}},
      {"empty tiers stay empty", "claude", config::LaunchChoice{"main", "", "", "/here"}, {}, {"main", "", "", "/here"}},
      {"a removed model gives way to the default", "claude", config::LaunchChoice{"gone", "", "", ""}, {},
       {"main", "", "", ""}},
      {"removed tiers give way to the roles", "claude", config::LaunchChoice{"main", "gone", "gone", ""}, {},
       {"main", "big", "fast", ""}},
      {"a tier equal to the model is empty", "claude", config::LaunchChoice{"big", "big", "fast", ""}, {},
       {"big", "", "fast", ""}},
      {"a deleted folder gives way to a recent one", "claude", config::LaunchChoice{"main", "", "", "/gone"},
       {"/gone", "/here"}, {"main", "", "", "/here"}},
      {"or to none", "codex", config::LaunchChoice{"main", "big", "fast", "/gone"}, {"/gone"}, {"main", "", "", ""}},
  };
  for (const Case& c : cases) {
    config::Config s = threeModels(1);
    if (c.last) s.Launch.Last[c.tool] = *c.last;
    s.Launch.RecentFolders = c.recent;
    const LaunchOptions got = Remembered(s, c.tool, test);
    EXPECT_EQ(got.Model, c.want.Model) << c.name;
    EXPECT_EQ(got.Heavy, c.want.Heavy) << c.name;
    EXPECT_EQ(got.Background, c.want.Background) << c.name;
    EXPECT_EQ(got.Folder, c.want.Folder) << c.name;
  }
}

// Follows the settings file through a series of edits and counts the change notices along the way.
TEST_F(LaunchTest, RememberAndRecentFoldersInTheSettingsFile) {
  const std::string other = dir.file("other");
  fs::create_directories(other);
  app->Remember("claude", {"main", "big", "fast", " " + work + "/ "});
  app->Remember("codex", {"fast", "big", "main", other});
  EXPECT_EQ(changes.Count(), 2);
  config::Config saved = onDisk();
  EXPECT_EQ(saved.Launch.Last.at("claude").Folder, work);
  EXPECT_EQ(saved.Launch.Last.at("claude").Heavy, "big");
  EXPECT_EQ(saved.Launch.Last.at("codex").Heavy, "");
  EXPECT_EQ(saved.Launch.Last.at("codex").Background, "");
  EXPECT_EQ(saved.Launch.RecentFolders, (std::vector<std::string>{other, work}));
  // Saving a launch choice must carry the rest of the settings along.
  EXPECT_EQ(saved.AccessToken, kAccess);

  app->Remember("claude", {"main", "", "", ""});  // no folder: the recent list stays
  EXPECT_EQ(onDisk().Launch.RecentFolders, (std::vector<std::string>{other, work}));

  fs::remove_all(other);
  // The removed folder is filtered out of what is returned but stays in the file, as the next
  // check but one shows.
  EXPECT_EQ(app->RecentFolders(), std::vector<std::string>{work});
  // Adding does not ask whether the folder exists. The trailing slash is cleaned away, so the
  // entry matches the stored one and the list gains no duplicate.
  app->AddRecentFolder(other + "/");
  EXPECT_EQ(onDisk().Launch.RecentFolders, (std::vector<std::string>{other, work}));
  app->ClearRecentFolders();
  EXPECT_TRUE(onDisk().Launch.RecentFolders.empty());
  EXPECT_TRUE(app->RecentFolders().empty());
  // Two notices from before, then one each for the third Remember, AddRecentFolder and
  // ClearRecentFolders. Reading the recent folders adds none.
  EXPECT_EQ(changes.Count(), 5);
}

// Covers three states of the window: nothing remembered, a remembered choice that has gone stale,
// and no models with a tool status already read.
TEST_F(LaunchTest, LaunchViewFromWhatWasRemembered) {
  const std::string gone = dir.file("gone");
  config::Config s = threeModels(1);
  s.Launch.RecentFolders = {gone, work};
  make(s);

  LaunchView v = app->LaunchView("claude");
  EXPECT_EQ(v.ToolName, "Claude Code");
  EXPECT_TRUE(v.Tiers);
  EXPECT_TRUE(v.Ready);
  EXPECT_TRUE(v.Installed) << "found now, status never read";
  EXPECT_FALSE(v.ToolInfo.Checked);
  EXPECT_EQ(v.Options.Model, "main");
  EXPECT_EQ(v.Options.Heavy, "big");
  EXPECT_EQ(v.Options.Background, "fast");
  EXPECT_EQ(v.Options.Folder, work);
  EXPECT_EQ(v.Recent, std::vector<std::string>{work});
  // The three models share one provider, so they fall into a single group.
  ASSERT_EQ(v.Groups.size(), 1u);
  EXPECT_EQ(v.Groups[0].Items.size(), 3u);

  // A remembered model that was since removed.
  s.Launch.Last["codex"] = {"removed", "big", "", gone};
  make(s);
  found = false;
  v = app->LaunchView("codex");
  EXPECT_EQ(v.ToolName, "Codex");
  EXPECT_FALSE(v.Tiers);
  EXPECT_FALSE(v.Installed);
  EXPECT_EQ(v.Options.Model, "main");
  EXPECT_EQ(v.Options.Heavy, "");
  // The remembered folder does not exist, and neither does the first recent one, which is the same
  // path; the next recent folder, work, is taken.
  EXPECT_EQ(v.Options.Folder, work);
  const std::string json = jsonx::Marshal(v.ToJSON());
  for (const char* key : {"\"tool\":\"codex\"", "\"toolName\":\"Codex\"", "\"groups\":[", "\"options\":{",
                          "\"recent\":[", "\"installed\":false", "\"toolInfo\":{", "\"ready\":true", "\"tiers\":false"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }

  // No models at all, and a status that was read: the window is not ready, and the status wins.
  config::Config empty = config::Default();
  empty.AccessToken = kAccess;
  make(empty);
  // Reads the status through the fake tools, which marks it as checked. found is then true, so the
  // finder and the status disagree and the checks below show which one counts.
  app->refreshTool(base::Context::Background(), "claude");
  found = true;
  v = app->LaunchView("claude");
  EXPECT_FALSE(v.Ready);
  EXPECT_TRUE(v.Groups.empty());
  EXPECT_EQ(v.Options.Model, "");
  EXPECT_TRUE(v.ToolInfo.Checked);
  EXPECT_EQ(v.Installed, v.ToolInfo.Installed);
  // A list with nothing in it must be written as an empty array and not as null or left out.
  EXPECT_EQ(jsonx::Marshal(LaunchView{}.ToJSON()).find("\"recent\":[]") != std::string::npos, true);
}

// "fast" is the remembered model and not the main role's "main", so finding it shows that the
// command is built from the remembered choice.
TEST_F(LaunchTest, CommandFromTheRememberedChoices) {
  app->Remember("codex", {"fast", "", "", work});
  base::Result<std::string> text = app->Command("codex");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("fast"), std::string::npos) << *text;
  EXPECT_NE(text->find(kAccess), std::string::npos) << *text;

  config::Config empty = config::Default();
  empty.AccessToken = kAccess;
  make(empty);
  base::Result<std::string> none = app->Command("claude");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoModels));
}

// A member of the wrong type, here the number 7, reads as empty without failing the whole record,
// and an unknown member is ignored. Writing puts out all four members, empty ones too, with the
// keys in alphabetical order.
TEST(LaunchOptions, FromAndToJSON) {
  auto v = jsonx::Parse(R"({"model":"m","heavy":"h","background":7,"folder":"/f","extra":true})");
  ASSERT_TRUE(v);
  const LaunchOptions o = LaunchOptions::FromJSON(*v);
  EXPECT_EQ(o.Model, "m");
  EXPECT_EQ(o.Heavy, "h");
  EXPECT_EQ(o.Background, "");
  EXPECT_EQ(o.Folder, "/f");
  EXPECT_EQ(jsonx::Marshal(o.ToJSON()), R"({"background":"","folder":"/f","heavy":"h","model":"m"})");
}

// ---- one real launch ---------------------------------------------------------------------

std::string readAll(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitForFile(const std::string& path) {
  // 1200 rounds of 50 ms give up after about 60 seconds.
  for (int i = 0; i < 1200; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Runs this test binary again under xvfb-run, so that the test proper has a display.
void underVirtualDisplay(const std::string& xvfbRun, const std::string& filter) {
  char self[4096];
  // readlink does not terminate the text, so one byte of the buffer is held back for the zero
  // written below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  TempDir out;
  const std::string log = out.file("log");
  const std::string gtestFilter = "--gtest_filter=" + filter;
  std::vector<std::string> args = {xvfbRun, "-a", "-s", "-nolisten tcp", self, gtestFilter};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop and stay
  // unchanged until the spawn. The list has to end with a null pointer.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added: descriptor 1 must already be the log before 2 is made a
  // copy of it. Both then share one file position, so neither overwrites the other's output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Set just before the spawn, because the child receives a copy of environ, and removed straight
  // after so that this process keeps reading as the outer run.
  ASSERT_EQ(::setenv("MIREFOLD_APP_UNDER_XVFB", "1", 1), 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, xvfbRun.c_str(), &fa, nullptr, argv.data(), environ);
  ::unsetenv("MIREFOLD_APP_UNDER_XVFB");
  posix_spawn_file_actions_destroy(&fa);
  // Checked only after the variable and the file actions are cleaned up, since a failed assertion
  // returns at once. posix_spawn reports failure through its return value.
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string output = readAll(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The exit status alone is not enough: a run in which the filter matched nothing or the test was
  // skipped could also end with 0.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// App.Launch for Claude Code through the Linux terminal layer: xterm runs the launch script,
// whose fake claude records its environment; then the terminal is ended by its process id.
TEST(RealLaunch, ClaudeCodeInXterm) {
  const std::string xterm = "/usr/bin/xterm";
  const std::string xvfbRun = "/usr/bin/xvfb-run";
  if (!fs::exists(xterm) || !fs::exists(xvfbRun)) GTEST_SKIP() << "xterm and xvfb (scripts/bootstrap) are needed";
  // The outer run takes this branch and only reports on the inner one; the inner run finds the
  // variable set and carries on below.
  if (std::getenv("MIREFOLD_APP_UNDER_XVFB") == nullptr) {
    underVirtualDisplay(xvfbRun, "RealLaunch.ClaudeCodeInXterm");
    return;
  }
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  TempDir t;
  const std::string cli = t.file("cli");
  // The space in the name makes the test fail if the folder is not quoted properly on its way
  // through the launch script.
  const std::string work = t.file("work dir");
  fs::create_directories(cli);
  fs::create_directories(work);
  // Moves the user's cache folder into the temporary one, so files the launch keeps there do not
  // land in the real cache. It need not be restored, as this process runs just this test.
  ASSERT_EQ(::setenv("XDG_CACHE_HOME", t.file("cache").c_str(), 1), 0);
  const std::string record = t.file("env");
  // The script writes under a temporary name and renames at the end, so the record appears only
  // once it is complete and the waiting test cannot read half of it. The working folder is its
  // first line, the environment follows.
  put(cli + "/claude", "#!/bin/sh\npwd > '" + record + ".tmp'\nenv >> '" + record + ".tmp'\nmv '" + record +
                           ".tmp' '" + record + "'\n");
  ASSERT_EQ(::chmod((cli + "/claude").c_str(), 0755), 0);

  const std::string path = t.file("mirefold.json");
  ASSERT_FALSE(config::Save(path, threeModels(portWithFreeSuccessor())));
  std::unique_ptr<App> app = New(path, {});
  app->Find = [&](const Tool&, Found& f) {
    f = Found{cli + "/claude", cli};
    return true;
  };
  // Shared with every opener built below, so the test can ask it for the terminal's process id
  // after the launch.
  auto terminals = std::make_shared<launch::LinuxTerminals>("/usr/bin:/bin");
  app->Open = [&](const Opener& o, const Session& s, const std::string& folder, const std::string& pathDir) {
    return launch::Opener{o.Dir, o.Terminal, terminals}.Open(s, folder, pathDir);
  };
  ASSERT_FALSE(app->Launch("claude", {"main", "big", "", work}));
  const int pid = terminals->LastPid();
  ASSERT_GT(pid, 0);
  // The wait has to come before the kill, or the script might be ended before it has written its
  // record. The result is asserted only after the kill, so the terminal is ended even when the
  // wait times out.
  const bool seen = waitForFile(record);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(seen);

  std::istringstream lines(readAll(record));
  std::string cwd;
  std::getline(lines, cwd);
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", so a value may contain more of them: A=b=c gives A the value b=c.
    // Lines without one, such as the rest of a multi-line value, are passed over.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ASSERT_TRUE(app->Running());
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:" + std::to_string(app->Engine().State().Port));
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], kAccess);
  EXPECT_EQ(env["ANTHROPIC_MODEL"], "main");
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_OPUS_MODEL"], "big");
  EXPECT_EQ(cwd, work);
}

}  // namespace
}  // namespace mirefold::app
