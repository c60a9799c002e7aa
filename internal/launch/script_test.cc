/*
 * Checks the launch scripts at two levels: the exact text POSIXScript composes and the files
 * WriteScript makes, then whole runs in the real bash and zsh. For a run, fake tools stand in for
 * the CLIs and runScript starts the script with a fixed environment and typed input. The
 * hostile-value test has the fake tools record their arguments, environment and folder, and
 * compares these with what Build gives for the same Context. It also lists its TempDir before and
 * after, which shows anything a run left behind.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/launch/launch.h"
#include "internal/launch/launch_test_util.h"

namespace mirefold::launch {
namespace {

using testing::argvRecords;
using testing::listTree;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using testing::writeProgram;
using ::testing::HasSubstr;

Session claudeSession() {
  return Session{"export A=1\nclaude --permission-mode auto --settings '/s.json'",
                 "Claude Code has ended. Run \"claude --continue\".", ""};
}

// The whole text is compared because the order of its lines matters. The space in the folder shows
// the quoting, the empty pathDir drops the PATH line, and the empty Function becomes '' in the
// last printf, which writes a blank line to .zshrc.
TEST(POSIXScriptTest, ZshGolden) {
  EXPECT_EQ(POSIXScript("/bin/zsh", claudeSession(), "/home/u/my project", ""),
            "#!/bin/zsh -li\n"
            "rm -f -- \"$0\"\n"
            "cd -- '/home/u/my project' || exit 1\n"
            "export A=1\n"
            "claude --permission-mode auto --settings '/s.json'\n"
            "code=$?\n"
            "if [ \"$code\" -ne 0 ]; then printf '\\n[exited with status %s]\\n' \"$code\"; fi\n"
            "printf '\\n%s\\n\\n' 'Claude Code has ended. Run \"claude --continue\".'\n"
            "rc=$(mktemp -d \"${TMPDIR:-/tmp}/mirefold-shell.XXXXXX\") || exec '/bin/zsh' -i\n"
            "printf '%s\\n' '[ -f \"$HOME/.zshenv\" ] && . \"$HOME/.zshenv\"' > \"$rc/.zshenv\"\n"
            "printf '%s\\n' 'ZDOTDIR=\"$HOME\"; [ -f \"$HOME/.zshrc\" ] && . \"$HOME/.zshrc\"' '' "
            "\"rm -rf -- $(printf %q \"$rc\")\" > \"$rc/.zshrc\"\n"
            "ZDOTDIR=\"$rc\" exec '/bin/zsh' -i\n");
}

// The counterpart of the zsh case: an empty folder and an empty After each drop their line. The
// quote in /opt/it's/bin closes the single-quoted part, stands between double quotes and opens a
// new part, giving '/opt/it'"'"'s/bin'.
TEST(POSIXScriptTest, BashGolden) {
  Session s{"codex --approve-for-me", "", "codex() { command codex \"$@\"; }"};
  EXPECT_EQ(POSIXScript("/usr/bin/bash", s, "", "/opt/it's/bin"),
            "#!/usr/bin/bash -li\n"
            "rm -f -- \"$0\"\n"
            "export PATH='/opt/it'\"'\"'s/bin':\"$PATH\"\n"
            "codex --approve-for-me\n"
            "code=$?\n"
            "if [ \"$code\" -ne 0 ]; then printf '\\n[exited with status %s]\\n' \"$code\"; fi\n"
            "rc=$(mktemp \"${TMPDIR:-/tmp}/mirefold-shell.XXXXXX\") || exec '/usr/bin/bash' -i\n"
            "printf '%s\\n' '[ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"' "
            "'codex() { command codex \"$@\"; }' \"rm -f -- $(printf %q \"$rc\")\" > \"$rc\"\n"
            "exec '/usr/bin/bash' --rcfile \"$rc\" -i\n");
}

TEST(POSIXScriptTest, OtherShellsEndPlainly) {
  for (std::string_view shell : {"/bin/ksh", "/bin/sh"}) {
    std::string script = POSIXScript(shell, claudeSession(), "", "");
    // The exec has to follow the closing sentence directly, so no temporary rc file is made for
    // these shells.
    EXPECT_TRUE(script.ends_with("printf '\\n%s\\n\\n' 'Claude Code has ended. Run \"claude --continue\".'\n"
                                 "exec '" + std::string(shell) + "' -i\n"))
        << script;
    EXPECT_THAT(script, ::testing::Not(HasSubstr("PATH=")));
    EXPECT_THAT(script, ::testing::Not(HasSubstr("cd --")));
  }
}

TEST(WriteScriptTest, NameModeAndFolder) {
  TempDir t;
  const std::string dir = t / "cache/mirefold/launch";
  auto a = WriteScript(dir, ".sh", "echo hi\n");
  auto b = WriteScript(dir, ".sh", "echo hi\n");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::regex_match(*a, std::regex(dir + "/launch-[0-9a-f]{8}\\.sh")));
  EXPECT_EQ(readFile(*a), "echo hi\n");
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(WriteScriptTest, FolderThatCannotBeMade) {
  TempDir t;
  // A plain file in the place of a folder fails for root too, which a folder without write
  // permission would not.
  writeFile(t / "file", "x");
  auto r = WriteScript(t / "file/launch", ".sh", "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not a directory"));
}

TEST(LaunchDirTest, Table) {
  struct Case {
    std::string os, xdg, home, want;  // want empty: an error
  };
  // A relative XDG_CACHE_HOME is an error even though a home folder is given, an empty one falls
  // back to .cache in it, and darwin ignores the variable.
  for (const auto& c : std::vector<Case>{
           {"linux", "/x/cache", "/home/u", "/x/cache/mirefold/launch"},
           {"linux", "", "/home/u", "/home/u/.cache/mirefold/launch"},
           {"linux", "relative/cache", "/home/u", ""},
           {"linux", "", "", ""},
           {"darwin", "/ignored", "/Users/u", "/Users/u/Library/Caches/Quenterra/mirefold/launch"},
       }) {
    auto got = detail::launchDir(c.os, c.xdg, c.home);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.os << " " << c.xdg << " " << c.home;
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Runs argv with the given environment, standard input from a file holding input and standard
// output into a file; gives the exit status.
int runScript(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input,
              const std::string& stdoutPath, const std::string& inputPath) {
  writeFile(inputPath, input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inputPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn gives its error as the return value. The -1 used here and for death by a signal
  // cannot be mistaken for an exit status, which is 0 to 255.
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Finds name in the output of env -0. Splitting at NUL keeps values with newlines whole, the = in
// the prefix stops a match on a longer name, and <absent> tells a missing variable from an empty
// one.
std::string envRecord(const std::string& data, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    std::string_view entry(data.data() + start, end - start);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    start = end + 1;
  }
  return "<absent>";
}

// The two shells for which POSIXScript writes an rc file; one that is not installed is left out
// rather than failing the test.
std::vector<std::string> shellsHere() {
  std::vector<std::string> out;
  for (const char* s : {"/bin/bash", "/bin/zsh"}) {
    if (fileExists(s)) out.emplace_back(s);
  }
  return out;
}

// Every hostile model id, token, folder and temporary folder goes through the whole road a
// launch takes and comes out at the CLI exactly as it went in, with nothing run on the way.
TEST(LaunchScriptRunTest, HostileValuesStayInert) {
  struct Case {
    std::string name, model, token, folder, tmp;
  };
  // A substitution that ran after the script's cd would create its pwned file inside the TempDir,
  // where the tree comparison at the end finds it. The quotes, newlines, globs, % signs and
  // leading dashes each aim at a different way a shell, printf or a tool could misread a value.
  const std::vector<Case> cases = {
      {"plain", "org/model:v1", "tok_EN-1", "work", "tmp"},
      {"quotes", "it's \"x\"", "a'b\"c", "o'neil \"dir\"", "tmp"},
      {"substitutions", "$(touch pwned1)", "`touch pwned2`", "$(touch pwned3)", "tmp"},
      {"newlines", "a\nb", "t\nu", "line\nbreak", "tmp"},
      {"leading dash", "-rf", "--help", "-n", "tmp"},
      {"specials", "\\ ; | & < > * ? [ ] { } ~ ! # %s %q $HOME", "$HOME", "*", "tmp"},
      {"control characters", "\x01\t\x1b[31m\x7f", "\x7f", "tab\there", "tmp"},
      {"temporary folder with a quote", "m", "t", "work", "t'$(touch pwned4)'x"},
      {"temporary folder with a newline and spaces", "m", "t", "work", "t m\np"},
      {"letters of other scripts", "模型-é", "ü", "ü €", "tmp"},
  };
  const auto shells = shellsHere();
  ASSERT_FALSE(shells.empty());
  for (const auto& shell : shells) {
    for (const auto& tool : AllTools()) {
      for (const auto& c : cases) {
        SCOPED_TRACE(shell + " " + tool + " " + c.name);
        TempDir t;
        const std::string home = t / "home";
        const std::string tmp = t / c.tmp;
        const std::string rec = t / "rec";
        // The prefix puts a space into each PATH entry. No case has a colon in folder, as that
        // would split the entry in two.
        const std::string bin = t / ("bin " + c.folder);
        const std::string folder = t / ("work/" + c.folder);
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(tmp);
        std::filesystem::create_directories(rec);
        std::filesystem::create_directories(folder);
        // The argument record grows with each run, while environment and folder are written once,
        // so they describe the script's own run and not the typed one. The rec path goes in
        // unquoted and is therefore kept free of the case's values.
        for (const char* exe : {"claude", "codex"}) {
          writeProgram(bin + "/" + exe, testing::recordArgs(rec + "/argv") + "[ -f " + rec + "/env ] || env -0 > " + rec +
                                            "/env\n[ -f " + rec + "/pwd ] || printf '%s\\0' \"$PWD\" > " + rec + "/pwd\n");
        }
        config::Config settings;
        settings.Roles.Main = c.model;
        Context ctx;
        ctx.Config = &settings;
        ctx.Port = 18775;
        ctx.Token = c.token;
        ctx.ClaudeSettingsPath = folder + "/settings.json";
        ctx.PermissionMode = c.model;
        // Both come from the same ctx: cmd holds the arguments expected, session the shell text
        // that must give that same list back once the shell has read it.
        auto cmd = Build(tool, ctx);
        ASSERT_TRUE(cmd);
        auto session = NewSession(tool, ctx, Shell::kPOSIX);
        ASSERT_TRUE(session);
        auto script = WriteScript(t / "launch", ".sh", POSIXScript(shell, *session, folder, bin));
        ASSERT_TRUE(script) << script.error().message();
        const std::string out = t / "out";
        const std::string in = t / "in";
        // Both files are made before the listing, so that neither counts as new.
        writeFile(out, "");
        writeFile(in, "");
        auto before = listTree(t.path());
        // The interactive shell the window turns into reads what the user would type: Codex's
        // function runs the CLI again with the launch's flags and the typed argument.
        const std::string typed = tool == kCodex ? "codex typed\nexit\n" : "exit\n";
        // The same argument order LinuxTerminals::Open hands to a terminal. Standard input is left
        // to the interactive shell, as the script itself is read from its file. HISTFILE on the
        // null device keeps that shell's history out of home, where it would show up as a new
        // file.
        int status = runScript({shell, "-li", *script},
                               {"HOME=" + home, "TMPDIR=" + tmp, "PATH=/usr/bin:/bin", "TERM=dumb", "LANG=C.UTF-8",
                                "HISTFILE=/dev/null"},
                               typed, out, in);
        EXPECT_EQ(status, 0) << readFile(out);

        auto runs = argvRecords(readFile(rec + "/argv"));
        ASSERT_EQ(runs.size(), tool == kCodex ? 2u : 1u) << readFile(out);
        EXPECT_EQ(runs[0], cmd->Args);
        if (tool == kCodex) {
          auto again = cmd->Args;
          again.push_back("typed");
          EXPECT_EQ(runs[1], again);
        }
        const std::string env = readFile(rec + "/env");
        if (tool == kCodex) {
          EXPECT_EQ(envRecord(env, "MIREFOLD_TOKEN"), c.token);
        } else {
          EXPECT_EQ(envRecord(env, "ANTHROPIC_AUTH_TOKEN"), c.token);
          EXPECT_EQ(envRecord(env, "ANTHROPIC_MODEL"), c.model);
          EXPECT_EQ(envRecord(env, "ANTHROPIC_SMALL_FAST_MODEL"), c.model);
        }
        EXPECT_EQ(readFile(rec + "/pwd"), folder + std::string(1, '\0'));

        // Only the records are new; the script and the shell's temporary rc are gone.
        auto after = listTree(t.path());
        // before was listed while the script still existed, so its path is taken out; the launch
        // folder around it stays.
        before.erase(std::filesystem::relative(*script, t.path()).string());
        for (const char* f : {"rec/argv", "rec/env", "rec/pwd"}) before.insert(f);
        EXPECT_EQ(after, before);
      }
    }
  }
}

TEST(LaunchScriptRunTest, ExitStatusAndClosingSentence) {
  for (const auto& shell : shellsHere()) {
    SCOPED_TRACE(shell);
    TempDir t;
    writeProgram(t / "bin/claude", "exit 2\n");
    std::filesystem::create_directories(t / "home");
    Session s{"claude", "Claude Code has ended.", ""};
    auto script = WriteScript(t / "launch", ".sh", POSIXScript(shell, s, "", t / "bin"));
    ASSERT_TRUE(script);
    // Input is empty, so the final interactive shell ends at once with 0 and the tool's 2 shows up
    // in the text alone. The blank line in the expected text comes from the newline that ends the
    // status line and the one that begins the closing sentence.
    int status = runScript({shell, "-li", *script}, {"HOME=" + (t / "home"), "TMPDIR=/tmp", "PATH=/usr/bin:/bin"}, "",
                           t / "out", t / "in");
    EXPECT_EQ(status, 0);
    EXPECT_THAT(readFile(t / "out"), HasSubstr("\n[exited with status 2]\n\nClaude Code has ended.\n\n"));
  }
}

TEST(LaunchScriptRunTest, MissingStartFolderStopsBeforeTheCLI) {
  for (const auto& shell : shellsHere()) {
    SCOPED_TRACE(shell);
    TempDir t;
    writeProgram(t / "bin/claude", "touch " + (t / "ran") + "\n");
    Session s{"claude", "done", ""};
    // gone is never made, so cd fails and the script ends with its exit 1. The fake program would
    // leave ran behind if it were reached, and the script file is missing because rm comes before
    // cd.
    auto script = WriteScript(t / "launch", ".sh", POSIXScript(shell, s, t / "gone", t / "bin"));
    ASSERT_TRUE(script);
    int status = runScript({shell, "-li", *script}, {"HOME=" + t.path(), "PATH=/usr/bin:/bin"}, "", t / "out", t / "in");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(fileExists(t / "ran"));
    EXPECT_FALSE(fileExists(*script));
  }
}

}  // namespace
}  // namespace mirefold::launch
