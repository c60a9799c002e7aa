/*
 * Checks tool names, shell choice, path handling and the search for a CLI. The pure parts run on
 * fakes: a map for the environment, a set for existing paths and a lambda for globbing. Other
 * tests lay out real files in a temporary folder to exercise regularFile and pattern escaping.
 * FindTest covers the whole route of detail::find by putting a script named bash in place of the
 * login shell, with a program in a second folder for the file search to fall back on.
 */
#include <signal.h>

#include <map>
#include <thread>

#include <set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/launch/launch.h"
#include "internal/launch/launch_test_util.h"

namespace mirefold::launch {
namespace {

using testing::TempDir;
using testing::writeFile;
using testing::writeProgram;
using ::testing::ElementsAre;

// The map is moved into the lambda, so the returned function does not depend on the caller's
// variables. A missing name gives "", as GetenvFunc requires.
GetenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Paths are compared as exact text, so a case passes only if the code under test asks for the
// cleaned spelling.
ExistsFunc existing(std::set<std::string> paths) {
  return [paths = std::move(paths)](const std::string& p) { return paths.contains(p); };
}

TEST(ToolTest, EveryOtherValueIsClaudeCode) {
  EXPECT_THAT(AllTools(), ElementsAre("claude", "codex"));
  struct Case {
    std::string tool;
    std::string_view name, exe;
  };
  // The capitalised "Codex" shows that matching is case-sensitive: it falls through to Claude Code
  // like the empty name.
  for (const auto& c : std::vector<Case>{{"claude", "Claude Code", "claude"},
                                         {"codex", "Codex", "codex"},
                                         {"", "Claude Code", "claude"},
                                         {"Codex", "Claude Code", "claude"}}) {
    EXPECT_EQ(DisplayName(c.tool), c.name) << c.tool;
    EXPECT_EQ(Executable(c.tool), c.exe) << c.tool;
  }
  EXPECT_TRUE(InstallURL("claude").starts_with("https://"));
  EXPECT_TRUE(InstallURL("claude").ends_with("/en/docs/claude-code/setup"));
  EXPECT_EQ(InstallURL("codex"), "https://github.com/openai/codex");
}

TEST(LoginShellTest, Table) {
  struct Case {
    std::string name, shell, account;
    std::set<std::string> exists;
    std::string want;
  };
  // In most rows that want /bin/zsh it is absent from the existing paths, which pins that the last
  // fallback is returned unchecked.
  const std::vector<Case> cases = {
      {"fish", "/usr/bin/fish", "", {"/usr/bin/fish"}, "/bin/zsh"},
      {"existing bash", "/bin/bash", "", {"/bin/bash"}, "/bin/bash"},
      {"zsh that does not exist", "/opt/zsh", "", {}, "/bin/zsh"},
      {"unset", "", "", {}, "/bin/zsh"},
      {"ksh", "/bin/ksh", "", {"/bin/ksh"}, "/bin/ksh"},
      {"sh", "/bin/sh", "", {"/bin/sh"}, "/bin/sh"},
      {"name only counts as a whole element", "/bin/bash5", "", {"/bin/bash5"}, "/bin/zsh"},
      {"account's shell when SHELL is unset", "", "/usr/bin/bash", {"/usr/bin/bash"}, "/usr/bin/bash"},
      {"account's shell when SHELL is fish", "/usr/bin/fish", "/bin/bash", {"/usr/bin/fish", "/bin/bash"}, "/bin/bash"},
      {"SHELL before the account's", "/bin/zsh", "/bin/bash", {"/bin/zsh", "/bin/bash"}, "/bin/zsh"},
      {"account's fish is not taken", "", "/usr/bin/fish", {"/usr/bin/fish"}, "/bin/zsh"},
      {"account's shell must exist", "", "/bin/bash", {}, "/bin/zsh"},
  };
  for (const auto& c : cases) {
    // An unset SHELL is given as "", which is also what GetenvFunc returns for a missing name, so
    // one map layout serves every row.
    EXPECT_EQ(detail::loginShell(envOf({{"SHELL", c.shell}}), existing(c.exists), c.account), c.want) << c.name;
  }
}

TEST(SearchEnvTest, PathDirsKeepFirstSeenAbsoluteFolders) {
  SearchEnv env;
  // Element by element, the first value holds a plain folder, a quoted one with a blank inside, an
  // empty one, a repeat, one padded with blanks, two relative ones and the empty end after the
  // last colon. The second value repeats /usr/bin, which must be dropped across values too.
  env.Paths = {"/usr/bin:\"/opt/quoted bin\"::/usr/bin: /usr/local/bin :bin:./here:", "/usr/bin:/sbin"};
  EXPECT_THAT(env.pathDirs(), ElementsAre("/usr/bin", "/opt/quoted bin", "/usr/local/bin", "/sbin"));
}

TEST(SearchEnvTest, JoinAndDir) {
  SearchEnv env;
  // The ".." cancels the first bin and the next element puts it back, while the doubled slashes
  // and "." vanish.
  EXPECT_EQ(env.join({"/home/u/", "./.local//bin", "..", "bin", "claude"}), "/home/u/.local/bin/claude");
  // ".." at the root stays at the root.
  EXPECT_EQ(env.join({"/", "..", "x"}), "/x");
  EXPECT_EQ(env.dir("/opt/homebrew/bin/codex"), "/opt/homebrew/bin");
  EXPECT_EQ(env.dir("codex"), ".");
  SearchEnv home;
  home.Home = "/home/u";
  EXPECT_EQ(CodexDir(home), "/home/u/.local/share/mirefold/codex");
}

TEST(CandidatesTest, InstallLocationsPerTool) {
  // Exists can stay empty because Candidates only builds paths and does not check them. The fake
  // Glob also checks the pattern it is handed.
  SearchEnv env{.OS = "linux", .Paths = {"/usr/bin"}, .Home = "/h", .Exists = {}, .Glob = [](const std::string& p) {
                  EXPECT_EQ(p, "/h/.nvm/versions/node/*/bin/claude");
                  // The versions come back in neither rising nor falling order, so the expected
                  // list holds only if the code sorts them.
                  return std::vector<std::string>{"/h/.nvm/versions/node/18.0.0/bin/claude",
                                                  "/h/.nvm/versions/node/9.0.0/bin/claude",
                                                  "/h/.nvm/versions/node/20.11.0/bin/claude"};
                }};
  EXPECT_THAT(Candidates("claude", env),
              ElementsAre("/usr/bin/claude", "/h/.local/bin/claude", "/h/.claude/local/claude",
                          "/h/.npm-global/bin/claude", "/h/.bun/bin/claude", "/h/.volta/bin/claude",
                          "/h/Library/pnpm/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude",
                          // text order, descending: 9 sorts above 20 and 18
                          "/h/.nvm/versions/node/9.0.0/bin/claude", "/h/.nvm/versions/node/20.11.0/bin/claude",
                          "/h/.nvm/versions/node/18.0.0/bin/claude"));
  // The fake expects the claude pattern and would fail for codex, so it is removed first. The
  // codex list then shows .cargo/bin added and .claude/local left out.
  env.Glob = {};
  EXPECT_THAT(InstallLocations("codex", env),
              ElementsAre("/h/.local/bin/codex", "/h/.npm-global/bin/codex", "/h/.bun/bin/codex",
                          "/h/.volta/bin/codex", "/h/Library/pnpm/codex", "/h/.cargo/bin/codex",
                          "/opt/homebrew/bin/codex", "/usr/local/bin/codex"));
  // With no home, only the PATH folder and the two fixed folders remain.
  env.Home.clear();
  EXPECT_THAT(Candidates("claude", env), ElementsAre("/usr/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude"));
}

TEST(CandidatesTest, HomeWithPatternCharactersMatchesOnlyItself) {
  TempDir t;
  // Left unescaped, [o] would stand for the single letter o, and this folder, whose second
  // character is "[", would not match its own pattern.
  const std::string home = t / "h[o]me*";
  const std::string other = t / "ho*";  // what the unescaped pattern would reach
  writeProgram(home + "/.nvm/versions/node/20.11.0/bin/codex", "");
  writeProgram(other + "/.nvm/versions/node/22.0.0/bin/codex", "");
  SearchEnv env{.OS = "linux", .Paths = {}, .Home = home, .Exists = regularFile, .Glob = testing::globPaths};
  auto found = Search("codex", env);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, home + "/.nvm/versions/node/20.11.0/bin/codex");
}

TEST(SearchTest, RealFiles) {
  TempDir t;
  const std::string home = t / "home";
  // A folder and a broken link where the CLI would be are not matches.
  std::filesystem::create_directories(home + "/.local/bin/claude");
  // create_symlink does not make parent folders, so this one has to exist first.
  std::filesystem::create_directories(home + "/.npm-global/bin");
  // The target is never created, so stat, which follows the link, fails. This path and the folder
  // made above come before the nvm ones in the candidate order, so accepting either would change
  // the result.
  std::filesystem::create_symlink(home + "/gone", home + "/.npm-global/bin/claude");
  writeProgram(home + "/.nvm/versions/node/18.19.0/bin/claude", "");
  writeProgram(home + "/.nvm/versions/node/20.11.0/bin/claude", "");
  writeProgram(home + "/.claude/local/codex", "");  // never a codex candidate
  SearchEnv env{.OS = "linux", .Paths = {}, .Home = home, .Exists = regularFile, .Glob = testing::globPaths};
  auto found = Search("claude", env);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, home + "/.nvm/versions/node/20.11.0/bin/claude");
  // PathDir is the folder of the match itself, ready to go in front of PATH.
  EXPECT_EQ(found->PathDir, home + "/.nvm/versions/node/20.11.0/bin");
  EXPECT_FALSE(Search("codex", env).has_value());
}

TEST(SearchTest, FixedFolderWhenPathHasNothing) {
  // One empty PATH value gives no folders, and without Home and Glob only the two fixed folders
  // are left to try.
  SearchEnv env{.OS = "linux", .Paths = {""}, .Home = "", .Exists = existing({"/opt/homebrew/bin/codex"}), .Glob = {}};
  auto found = Search("codex", env);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, "/opt/homebrew/bin/codex");
  EXPECT_EQ(found->PathDir, "/opt/homebrew/bin");
}

// Find through a login shell of our own: a program named bash that answers "command -v".
class FindTest : public ::testing::Test {
 protected:
  // The script's file name must be bash, since loginShell accepts a shell by its last path
  // element. The claude program in binDir_ is what the file search finds when the shell gives no
  // answer.
  void SetUp() override {
    shell_ = t_ / "shells/bash";
    binDir_ = t_ / "bin";
    writeProgram(binDir_ + "/claude", "");
  }

  // Rewrites the fake shell on each call. If the arguments differ, the script exits with 99 before
  // it prints anything, so a case that expects the shell's own answer fails.
  std::optional<Found> find(std::string_view script, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The shell must be asked exactly this.
    writeProgram(shell_, "[ \"$1\" = -lic ] && [ \"$2\" = 'command -v claude' ] || exit 99\n" + std::string(script));
    // The values follow the field order of FindSetup. Three of them are strings, so swapping those
    // fields would still compile and silently change the test. The empty account shell and home
    // leave SHELL and binDir_ in charge.
    detail::FindSetup setup{envOf({{"SHELL", shell_}}), "", binDir_, "", limit};
    return detail::find("claude", setup);
  }

  TempDir t_;
  std::string shell_;
  std::string binDir_;
};

TEST_F(FindTest, ShellAnswers) {
  struct Case {
    std::string name, script;
    std::optional<Found> want;
  };
  // PathDir tells the two routes apart: empty when the shell answered, binDir_ when the file
  // search did. The large output is 40 times 65536 bytes, about 2.5 MiB, ahead of the line that
  // counts. The background sleep inherits the output and holds it open for 600 s, so waiting for
  // end of file would run into the 5 s limit and lose the answer.
  const std::vector<Case> cases = {
      {"path", "echo /home/u/.local/bin/claude\n", Found{"/home/u/.local/bin/claude", ""}},
      {"greeting before the path", "echo 'Welcome back!'; echo; printf '  /home/u/.local/bin/claude  \\n\\n'\n",
       Found{"/home/u/.local/bin/claude", ""}},
      {"alias", "echo \"alias claude='npx claude'\"\n", Found{"", ""}},
      {"function name", "echo claude\n", Found{"", ""}},
      {"stderr is not read", "echo /not/this >&2; echo /usr/bin/claude\n", Found{"/usr/bin/claude", ""}},
      {"megabytes before the path",
       "i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero | tr '\\0' x; echo; i=$((i+1)); done; echo /x/claude\n",
       Found{"/x/claude", ""}},
      {"a background child keeps the output open", "sleep 600 & echo /bg/claude\n", Found{"/bg/claude", ""}},
      // From here on the shell gives no answer and the file search decides.
      {"non-zero exit", "echo /home/u/.local/bin/claude; exit 1\n", Found{binDir_ + "/claude", binDir_}},
      {"empty answer", "exit 0\n", Found{binDir_ + "/claude", binDir_}},
  };
  for (const auto& c : cases) {
    auto got = find(c.script);
    // An ASSERT, because the lines below dereference both values.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->Path, c.want->Path) << c.name;
      EXPECT_EQ(got->PathDir, c.want->PathDir) << c.name;
    }
  }
}

// Reads the state letter from Linux's /proc, where a line looks like "123 (sleep) S 1". The name
// in parentheses may itself contain ")", so the last one is taken, and the letter stands two
// characters after it. A zombie (Z) has already ended and counts as not running, as does a process
// whose file is gone.
bool running(pid_t pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST_F(FindTest, ShellThatNeverEndsIsKilledWithWhatItStarted) {
  // The script writes the background sleep's id, then the shell's own. exec replaces the shell but
  // keeps its process id, so the second number still names the process that has to be killed.
  const std::string pids = t_ / "pids";
  // The whole limit, so that the shell has written both ids before it is killed however busy
  // the machine is.
  auto got = find("sleep 600 & echo $! > " + pids + "; echo $$ >> " + pids + "; exec sleep 600\n");
  // Running into the limit is no failure of find: the file search still supplies the program in
  // binDir_.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, binDir_ + "/claude");
  std::istringstream in(testing::readFile(pids));
  pid_t pid;
  // Without the count, an empty file would skip the loop and the test would pass having checked
  // nothing.
  int seen = 0;
  // Each process gets up to 1000 waits of 10 ms, about 10 s, and the wait ends as soon as it is
  // gone.
  while (in >> pid) {
    ++seen;
    // A killed process that is not our child dies when the kernel next schedules it.
    for (int i = 0; i < 1000 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(pid)) << pid;
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace mirefold::launch
