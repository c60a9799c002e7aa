/*
 * Drives the code that hands a launch script to a terminal program, with small shell scripts
 * standing in for the terminals, osascript and mdfind. Each fake writes its arguments to a record
 * file, and the tests read that file back to learn what was run and in which order. Tables of
 * cases share one temporary folder or make one per row; where it is shared, records and folders
 * are cleared before each row so that an earlier row cannot answer for a later one. The last test
 * uses a real xterm, and to get a display it starts this same test binary again under xvfb-run.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/launch/launch.h"
#include "internal/launch/launch_test_util.h"
#include "internal/launch/process.h"
#include "platform/linux/terminal.h"

namespace mirefold::launch {
namespace {

using testing::listTree;
using testing::readFile;
using testing::ScopedHome;
using testing::TempDir;
using testing::writeFile;
using testing::writeProgram;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The outer vector has one entry per run of the fake program, the inner one that run's arguments
// without the program's own name, so the outer size counts calls.
std::vector<std::vector<std::string>> records(const std::string& record) {
  return testing::argvRecords(readFile(record));
}

TEST(MacPlansTest, Table) {
  struct Case {
    std::string name, terminal;
    bool iterm;
    std::string script;
    std::vector<MacApp> want;
  };
  using enum MacApp;
  // The script's path matters as much as the choice. White space, a quote, a dollar sign or a
  // backslash in it rules iTerm2 out even when it is installed: "/Users/a b/launch-1.sh" leaves
  // only kTerminal.
  const std::vector<Case> cases = {
      {"default with iTerm2", "", true, "/c/launch-1.sh", {kITerm2, kTerminal}},
      {"default without iTerm2", "", false, "/c/launch-1.sh", {kTerminal}},
      {"iterm without iTerm2", "iterm", false, "/c/launch-1.sh", {kTerminal}},
      {"iterm", "iterm", true, "/c/launch-1.sh", {kITerm2, kTerminal}},
      {"terminal never uses iTerm2", "terminal", true, "/c/launch-1.sh", {kTerminal}},
      {"space", "", true, "/Users/a b/launch-1.sh", {kTerminal}},
      {"tab", "", true, "/Users/a\tb/launch-1.sh", {kTerminal}},
      {"single quote", "", true, "/Users/o'n/launch-1.sh", {kTerminal}},
      {"double quote", "", true, "/Users/\"q\"/launch-1.sh", {kTerminal}},
      {"substitution", "", true, "/Users/$(id)/launch-1.sh", {kTerminal}},
      {"backslash", "", true, "/Users/a\\b/launch-1.sh", {kTerminal}},
  };
  for (const auto& c : cases) {
    // Whether iTerm2 is installed is passed in as a flag, so this table needs no files or
    // programs.
    auto plans = MacPlans(c.terminal, c.iterm, c.script);
    std::vector<MacApp> apps;
    for (const auto& p : plans) apps.push_back(p.App);
    EXPECT_EQ(apps, c.want) << c.name;
    for (const auto& p : plans) {
      // iTerm2 gets the path bare, which is why awkward paths must not reach it. Terminal's "do
      // script" hands its text to a shell, so there the path has to be quoted.
      if (p.App == kITerm2) {
        EXPECT_EQ(p.Argument, c.script) << c.name;
        EXPECT_EQ(p.AppleScript, kITermScript) << c.name;
      } else {
        EXPECT_EQ(p.Argument, Quote(c.script)) << c.name;
        EXPECT_EQ(p.AppleScript, kTerminalScript) << c.name;
      }
    }
  }
  // The sizes catch any edit that adds or drops a byte, even one outside the lines checked below.
  EXPECT_EQ(kITermScript.size(), 278u);
  EXPECT_EQ(kTerminalScript.size(), 104u);
  // Both scripts take the path from argv instead of having it pasted into their source, so it
  // needs no AppleScript escaping.
  EXPECT_THAT(kITermScript, HasSubstr("\n      tell current window to create tab with default profile command (item 1 of argv)\n"));
  EXPECT_THAT(kTerminalScript, HasSubstr("\n    do script (item 1 of argv)\n"));
  ASSERT_EQ(MacTerminalChoices().size(), 3u);
  EXPECT_EQ(MacTerminalChoices()[0].Label, "iTerm if installed, otherwise Terminal");
}

class MacTest : public ::testing::Test {
 protected:
  // Every path points into the temporary folder, so the machine's own osascript, mdfind and
  // applications play no part. Nothing exists there yet: each test creates what it needs.
  void SetUp() override {
    sys_.Osascript = t_ / "usr/bin/osascript";
    sys_.Mdfind = t_ / "usr/bin/mdfind";
    sys_.SystemApplications = t_ / "Applications";
    sys_.Home = t_ / "home";
  }
  TempDir t_;
  MacSystem sys_;
};

TEST_F(MacTest, ITermInstalled) {
  const std::string rec = t_ / "mdfind.rec";
  struct Case {
    std::string name, appFolder, mdfind;
    // `want` is the answer, `asked` tells whether mdfind had to be run for it. The folders are
    // looked at first, and a hit there must leave mdfind alone.
    bool want, asked;
  };
  // In the two folder rows mdfind fails, so a true answer can only come from the folder. The last
  // two rows show that Spotlight counts only when it exits with zero and prints more than white
  // space.
  const std::vector<Case> cases = {
      {"system Applications", "Applications/iTerm.app", "exit 1\n", true, false},
      {"home Applications", "home/Applications/iTerm.app", "exit 1\n", true, false},
      {"Spotlight finds it", "", "echo /Volumes/x/iTerm.app\n", true, true},
      {"Spotlight prints only white space", "", "printf ' \\n\\t\\n'\n", false, true},
      {"Spotlight fails", "", "echo /x/iTerm.app; exit 1\n", false, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(t_ / "Applications");
    std::filesystem::remove_all(t_ / "home");
    std::filesystem::remove(rec);
    if (!c.appFolder.empty()) std::filesystem::create_directories(t_ / c.appFolder);
    // The recording part comes first, so the call is logged even when the row's own part exits at
    // once.
    writeProgram(sys_.Mdfind, testing::recordArgs(rec) + c.mdfind);
    EXPECT_EQ(ITermInstalled(sys_), c.want) << c.name;
    if (c.asked) {
      EXPECT_THAT(records(rec), ElementsAre(ElementsAre("kMDItemCFBundleIdentifier == 'com.googlecode.iterm2'")))
          << c.name;
    } else {
      EXPECT_FALSE(fileExists(rec)) << c.name;
    }
  }
  // The last row left both application folders missing, so the answer now rests on mdfind alone;
  // one that cannot be started means not installed.
  sys_.Mdfind = t_ / "missing/mdfind";
  EXPECT_FALSE(ITermInstalled(sys_));
}

TEST_F(MacTest, Osascript) {
  const std::string rec = t_ / "osascript.rec";
  struct Case {
    std::string name, body, wantErr;
  };
  // A failing run's printed text, trimmed, is the error message. Only when it printed nothing does
  // the exit status take its place.
  const std::vector<Case> cases = {
      {"accepted", "echo ok\n", ""},
      {"an AppleScript error is the message, trimmed", "echo '  execution error: not allowed (-1743)  ' >&2; exit 1\n",
       "execution error: not allowed (-1743)"},
      {"silent failure is the process error", "exit 3\n", "exit status 3"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(rec);
    writeProgram(sys_.Osascript, testing::recordArgs(rec) + c.body);
    // The quote and the $(x) must arrive unchanged, which shows that no shell reads the arguments
    // on the way.
    base::Error err = osascript(sys_, "on run argv\nend run", "it's $(x)");
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_THAT(records(rec), ElementsAre(ElementsAre("-e", "on run argv\nend run", "it's $(x)"))) << c.name;
  }
  sys_.Osascript = t_ / "missing";
  EXPECT_THAT(osascript(sys_, "x", "y").message(), HasSubstr("no such file or directory"));
}

TEST_F(MacTest, OpenTriesThePlansInOrder) {
  const std::string rec = t_ / "osascript.rec";
  // With this folder present iTerm2 counts as installed, so the default choice yields two plans,
  // iTerm2 and then Terminal.
  std::filesystem::create_directories(t_ / "Applications/iTerm.app");
  writeProgram(sys_.Mdfind, "exit 1\n");
  Session s{"true", "done", ""};
  struct Case {
    std::string name, terminal, osascript;
    std::vector<std::string> wantApps;  // the application each call told
    std::string wantErr;
  };
  // The arguments are -e, the AppleScript source and the script path, so "$2" in a fake is the
  // source, and its text tells which application is being addressed. The last row prints to
  // standard output where the second one uses standard error; its text still becomes the message.
  const std::vector<Case> cases = {
      {"iTerm2 takes it", "", "exit 0\n", {"iTerm2"}, ""},
      {"iTerm2 refuses, Terminal takes it",
       "",
       "case \"$2\" in *iTerm2*) echo 'iTerm2 got an error' >&2; exit 1;; esac\n",
       {"iTerm2", "Terminal"},
       ""},
      {"terminal only", "terminal", "exit 0\n", {"Terminal"}, ""},
      {"both refuse, the last one's error is given", "",
       "case \"$2\" in *iTerm2*) echo 'iTerm2 refused';; *) echo 'Terminal refused';; esac; exit 1\n",
       {"iTerm2", "Terminal"}, "Terminal refused"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(rec);
    // Removed so that the count of files below covers this row's script only.
    std::filesystem::remove_all(t_ / "launch");
    writeProgram(sys_.Osascript, testing::recordArgs(rec) + c.osascript);
    Opener o{t_ / "launch", c.terminal, std::make_shared<MacTerminals>(sys_)};
    base::Error err = o.Open(s, "", "");
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    std::vector<std::string> apps;
    std::string script;
    for (const auto& r : records(rec)) {
      ASSERT_EQ(r.size(), 3u);
      // The name is searched for with its AppleScript quotes. A source without it is taken to be
      // Terminal's.
      apps.push_back(r[1].find("\"iTerm2\"") != std::string::npos ? "iTerm2" : "Terminal");
      script = r[2];
    }
    EXPECT_EQ(apps, c.wantApps) << c.name;
    auto left = listTree(t_ / "launch");
    if (c.wantErr.empty()) {
      // The terminal deletes the script when it runs it; until then it waits in the folder.
      EXPECT_EQ(left.size(), 1u) << c.name;
    } else {
      // No terminal took the script, so none will delete it; Open has to clean up before it
      // returns the error.
      EXPECT_TRUE(left.empty()) << c.name;
    }
  }
}

TEST(LinuxTerminalsTest, OrderAndLookup) {
  auto names = [](std::string_view choice) {
    std::vector<std::string> out;
    for (const auto& p : platform::TerminalOrder(choice)) out.push_back(p.Name + " " + p.RunFlag);
    return out;
  };
  // A known choice moves to the front and the others keep their order, so they remain as
  // fallbacks: "xterm" goes from fifth to first.
  EXPECT_THAT(names(""), ElementsAre("x-terminal-emulator -e", "gnome-terminal --", "konsole -e", "xfce4-terminal -x",
                                     "xterm -e"));
  EXPECT_THAT(names("xterm"), ElementsAre("xterm -e", "x-terminal-emulator -e", "gnome-terminal --", "konsole -e",
                                          "xfce4-terminal -x"));
  // A choice outside the list, whether a macOS name or a path, gives the default order and is not
  // itself added as a program to run.
  EXPECT_EQ(names("iterm"), names(""));
  EXPECT_EQ(names("/usr/bin/evil"), names(""));

  TempDir t;
  writeProgram(t / "b/xterm", "");
  writeFile(t / "a/xterm", "not runnable", 0644);
  std::filesystem::create_directories(t / "c/konsole");
  // The two leading colons are empty entries and are skipped, a/xterm has no execute bit, and so
  // b/xterm is found. The next check shows that a folder named konsole does not count as a
  // program.
  EXPECT_EQ(platform::LookPath("xterm", "::" + (t / "a") + ":" + (t / "b")), t / "b/xterm");
  EXPECT_EQ(platform::LookPath("konsole", t / "c"), "");
  // Relative folders are never searched.
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  // The working folder now holds a runnable b/xterm, so the empty answer can only come from "b"
  // being relative.
  EXPECT_EQ(platform::LookPath("xterm", "b"), "");
  // Leaves the temporary folder before it is deleted; otherwise later tests would run in a folder
  // that no longer exists.
  ASSERT_EQ(::chdir("/"), 0);

  ASSERT_GE(TerminalChoices().size(), 2u);
  EXPECT_EQ(TerminalChoices()[0].Value, "");
}

TEST(LinuxTerminalsTest, CacheHome) {
  EXPECT_EQ(*platform::CacheHome("/x", "/h"), "/x");
  EXPECT_EQ(*platform::CacheHome("", "/h"), "/h/.cache");
  // A relative first argument is an error although the home folder would do; only an empty one
  // falls back to it.
  EXPECT_FALSE(platform::CacheHome("rel", "/h"));
  EXPECT_FALSE(platform::CacheHome("", ""));
}

// Waits for a file to appear; the bound only makes a broken run end.
bool waitForFile(const std::string& path) {
  // 1200 rounds of 50 ms make about a minute at most; a file that appears ends the wait within one
  // round.
  for (int i = 0; i < 1200; ++i) {
    if (fileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(LinuxTerminalsTest, FakeTerminals) {
  struct Case {
    std::string name, choice;
    std::vector<std::string> installed;  // fake terminals on PATH
    std::string broken;                  // one that cannot be executed
    std::string wantTerminal;            // the one that ran the script; empty: none did
    std::string wantErr;
  };
  // The last two rows differ in their error: with nothing found the message lists the programs
  // looked for, while a program that was found but would not start gives the system's own error.
  const std::vector<Case> cases = {
      {"the first in order", "", {"konsole", "xterm"}, "", "konsole", ""},
      {"the chosen one first", "xterm", {"konsole", "xterm"}, "", "xterm", ""},
      {"the chosen one is missing", "gnome-terminal", {"xfce4-terminal"}, "", "xfce4-terminal", ""},
      {"one that cannot start is passed over", "", {"xterm"}, "x-terminal-emulator", "xterm", ""},
      {"none installed", "", {}, "", "",
       "no terminal program was found (looked for x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal and "
       "xterm)"},
      {"only a broken one", "", {}, "konsole", "", "no such file or directory"},
  };
  const ScopedHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string rec = t / "terminal.rec";
    for (const auto& name : c.installed) {
      // Like a real terminal: runs the command after its flag, here with a record of who it is.
      writeProgram(t / ("bin/" + name), "echo " + name + " > '" + (t / "who") + "'\n" + testing::recordArgs(rec) +
                                            "shift\nexec \"$@\" </dev/null >/dev/null 2>&1\n");
    }
    // The file is executable, so the lookup accepts it, but its interpreter does not exist and
    // starting it fails with "no such file or directory".
    if (!c.broken.empty()) writeFile(t / ("bin/" + c.broken), "#!/nonexistent/interpreter\n", 0755);
    // The marker proves the whole chain ran: terminal, shell, launch script and CLI.
    writeProgram(t / "cli/claude", "touch '" + (t / "marker") + "'\n");
    auto terms = std::make_shared<LinuxTerminals>(t / "bin");
    Opener o{t / "launch", c.choice, terms};
    base::Error err = o.Open(Session{"claude", "done", ""}, t.path(), t / "cli");
    if (c.wantTerminal.empty()) {
      EXPECT_THAT(err.message(), HasSubstr(c.wantErr));
      EXPECT_TRUE(listTree(t / "launch").empty());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    // The terminal runs on its own, so the marker may come after Open has returned. The fake
    // writes `who` and its record before it starts the command, so both are complete once the
    // marker exists.
    ASSERT_TRUE(waitForFile(t / "marker"));
    EXPECT_EQ(readFile(t / "who"), c.wantTerminal + "\n");
    auto runs = records(rec);
    ASSERT_EQ(runs.size(), 1u);
    // The four are the run flag, the shell, -li and the script's path.
    ASSERT_EQ(runs[0].size(), 4u);
    EXPECT_EQ(runs[0][0], c.wantTerminal == "gnome-terminal" ? "--" : c.wantTerminal == "xfce4-terminal" ? "-x" : "-e");
    EXPECT_EQ(runs[0][2], "-li");
    EXPECT_TRUE(runs[0][3].starts_with(t / "launch/launch-"));
    EXPECT_GT(terms->LastPid(), 0);
  }
}

TEST(OpenerTest, LaunchFolderNotWritable) {
  TempDir t;
  // A regular file as the parent makes creating the folder fail for every user, root included,
  // which a permission bit would not.
  writeFile(t / "file", "x");
  Opener o{t / "file/launch", "", std::make_shared<LinuxTerminals>(t / "bin")};
  base::Error err = o.Open(Session{"claude", "done", ""}, "", "");
  EXPECT_TRUE(err.message().starts_with("could not write the launch script: ")) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("not a directory"));
}

// Tells whether a process still runs, from the state letter in its stat file. A killed child that
// has not been waited for keeps its entry with state Z, and that counts as ended.
bool alive(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may contain one itself, so the last one is taken:
  // in "12 (a) b) S 1" the state S is two characters after it.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A real terminal on a real (virtual) display: xterm runs a generated launch script, whose CLI
// leaves a marker; then the terminal is ended by its process id.
TEST(LinuxTerminalsTest, RealXterm) {
  const std::string xterm = platform::LookPath("xterm", "/usr/bin:/bin");
  const std::string xvfbRun = platform::LookPath("xvfb-run", "/usr/bin:/bin");
  if (xterm.empty() || xvfbRun.empty()) GTEST_SKIP() << "xterm and xvfb (scripts/bootstrap) are needed";
  const ScopedHome home;
  // The variable tells the two runs apart. Without it the test only starts a second copy of itself
  // under xvfb-run and judges its output; the copy inherits the variable and does the real work.
  // Unmarked, each copy would start another.
  if (std::getenv("MIREFOLD_LAUNCH_UNDER_XVFB") == nullptr) {
    char self[4096];
    // readlink adds no terminating zero, so one byte is kept free for it.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ASSERT_EQ(::setenv("MIREFOLD_LAUNCH_UNDER_XVFB", "1", 1), 0);
    detail::RunSpec spec;
    // -a makes xvfb-run pick a free display number, and the filter limits the copy to this one
    // test.
    spec.Argv = {xvfbRun, "-a", "-s", "-nolisten tcp", self, "--gtest_filter=LinuxTerminalsTest.RealXterm"};
    spec.Errors = detail::Stderr::kMerge;
    spec.Limit = std::chrono::minutes(3);  // a hung display server must not hang the suite
    detail::RunResult r = detail::run(spec);
    ::unsetenv("MIREFOLD_LAUNCH_UNDER_XVFB");
    EXPECT_TRUE(r.Exited) << r.Err.message() << "\n" << r.Output;
    // A copy that skipped the test, or whose filter matched nothing, would report 0 tests passed,
    // so the count is checked too.
    EXPECT_THAT(r.Output, HasSubstr("[  PASSED  ] 1 test"));
    return;
  }
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  TempDir t;
  // The value is written to a second name and then renamed, so the marker never appears half
  // written to the waiting loop.
  writeProgram(t / "cli/claude", "printf '%s\\n' \"$ANTHROPIC_MODEL\" > '" + (t / "marker.tmp") + "'\nmv '" +
                                     (t / "marker.tmp") + "' '" + (t / "marker") + "'\n");
  config::Config settings;
  // The space and quotes must survive the launch script's shell quoting on their way to the CLI's
  // environment.
  settings.Roles.Main = "model 'one'";
  Context ctx;
  ctx.Config = &settings;
  ctx.Port = 1;
  ctx.Token = "t";
  ctx.ClaudeSettingsPath = t / "s.json";
  auto session = NewSession("claude", ctx, Shell::kPOSIX);
  ASSERT_TRUE(session);
  auto terms = std::make_shared<LinuxTerminals>("/usr/bin:/bin");
  Opener o{t / "launch", "xterm", terms};
  base::Error err = o.Open(*session, t.path(), t / "cli");
  ASSERT_FALSE(err) << err.message();
  const int pid = terms->LastPid();
  ASSERT_GT(pid, 0);
  // The result is checked only after the kill: a failed assertion here would leave the test with
  // xterm still running.
  bool seen = waitForFile(t / "marker");
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(seen);
  EXPECT_EQ(readFile(t / "marker"), "model 'one'\n");
  EXPECT_TRUE(listTree(t / "launch").empty());
  // The signal takes effect a little later, so the process gets up to about 2 seconds, 200 rounds
  // of 10 ms, to go.
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace mirefold::launch
