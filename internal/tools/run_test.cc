/*
 * Runs small shell scripts as real processes and checks what comes back: the lines handed to the
 * callback, the tail kept in RunResult, the exit code and the message that failed() builds for the
 * user. The RunTest fixture gives each test its own temporary directory and context, and Script()
 * turns a shell body into an executable file there. Tests of hanging or lingering processes pass
 * shortened RunLimits so that they end in a fraction of a second. The environment and text helpers
 * are tested without starting anything.
 */
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"
#include "internal/tools/tools_test_util.h"

namespace mirefold::tools {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Whether the process has gone: no longer there, or a zombie nobody has reaped yet. Waits for
// the kill to land; the answer does not depend on how long that takes.
bool Gone(int pid) {
  // At most 500 rounds of 10 ms, about five seconds. The program name in the stat line may itself
  // hold spaces or parentheses, so the state letter is sought from the last ')': in "42 (sh) Z 1"
  // that is index 6 and the state is at index 8.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class RunTest : public ::testing::Test {
 protected:
  TempDir dir;
  base::Context ctx;

  // The mode must include the execute bits, since the returned path is run directly and the kernel
  // picks /bin/sh from the first line. The same name gives the same path again.
  std::string Script(std::string_view name, std::string_view body) {
    std::string path = dir / name;
    WriteFile(path, "#!/bin/sh\n" + std::string(body), 0755);
    return path;
  }
};

TEST_F(RunTest, OutputLines) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  WriteFile(dir / "hundred.txt", hundred);
  std::vector<std::string> lastFifteen;
  for (int i = 86; i <= 100; ++i) lastFifteen.push_back("line " + std::to_string(i));
  struct Case {
    std::string name, body;
    std::vector<std::string> reported;  // empty with checkTail: not compared
    std::vector<std::string> tail;
    int exit;  // -1: success
  } cases[] = {
      {"carriage returns", "printf '10%%\\r20%%\\r30%%\\n'", {"10%", "20%", "30%"}, {"10%", "20%", "30%"}, -1},
      {"CRLF pairs and blank lines", "printf 'a\\r\\n\\n  \\nb'", {"a", "b"}, {"a", "b"}, -1},
      {"colour codes and titles",
       "printf '\\033[1;31mred\\033[0m word\\n\\033]0;title\\007\\033Mshown\\n'", {"red word", "shown"},
       {"red word", "shown"}, -1},
      {"stdout and stderr together", "echo out; echo err >&2", {"out", "err"}, {"out", "err"}, -1},
      {"stdin is empty", "cat; echo after", {"after"}, {"after"}, -1},
      {"a hundred lines and exit 1", "cat " + dir / "hundred.txt" + "; exit 1", {}, lastFifteen, 1},
      {"one line past 1 MiB ends the line reading", "echo first; head -c 1100000 /dev/zero | tr '\\0' a; echo; echo after",
       {"first"}, {"first"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reported;
    RunResult r = runCmd(ctx, Cmd{Script("s", c.body), {}, {}}, [&](const std::string& l) { reported.push_back(l); });
    if (!c.reported.empty()) {
      EXPECT_EQ(reported, c.reported);
    }
    EXPECT_EQ(r.Lines, c.tail);
    EXPECT_EQ(exitCode(r.Err), c.exit) << r.Err.message();
    // Holds for the hundred-line case alone, the one row with an exit code: the callback sees all
    // 100 lines although r.Lines keeps the last fifteen. Another failing row would need its own
    // line count.
    if (c.exit >= 0) {
      EXPECT_EQ(failed("The installer failed", r.Lines, r.Err).Message, "The installer failed (exit 1).");
      EXPECT_EQ(reported.size(), 100u);
    }
  }
}

TEST_F(RunTest, ArgumentsAndEnvironment) {
  std::vector<std::string> lines;
  // With sh -c the argument after the script becomes $0, so "it's" is $1. Its quote would break
  // the command if the arguments were pasted into a shell line.
  RunResult r = runCmd(ctx, Cmd{"sh", {"-c", "echo \"$1 $MIREFOLD_TEST_VALUE\"", "sh", "it's"}, {"MIREFOLD_TEST_VALUE=set"}},
                       [&](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(lines, std::vector<std::string>{"it's set"});
}

// A path with a slash and a bare name looked up in $PATH fail with different messages. No line can
// arrive in either case, so the callback is null.
TEST_F(RunTest, StartFailures) {
  struct Case {
    std::string path, message;
  } cases[] = {
      {dir / "missing", "The installer failed: fork/exec " + dir / "missing" + ": no such file or directory."},
      {"mirefold-no-such-program",
       "The installer failed: exec: \"mirefold-no-such-program\": executable file not found in $PATH."},
  };
  for (const auto& c : cases) {
    RunResult r = runCmd(ctx, Cmd{c.path, {}, {}}, nullptr);
    EXPECT_TRUE(r.Lines.empty());
    EXPECT_EQ(failed("The installer failed", r.Lines, r.Err).Message, c.message);
  }
}

// The background sleep inherits stdout, so the pipe stays open after the shell exits. The run must
// return after the 100 ms grace, not after 300 seconds, and still report exit code 4.
TEST_F(RunTest, AChildHoldingTheOutputOpenIsLeftAfterTheGrace) {
  std::vector<std::string> lines;
  RunResult r = runCmdWithin(ctx, Cmd{Script("bg", "sleep 300 & echo \"child $!\"; exit 4"), {}, {}},
                             [&](const std::string& l) { lines.push_back(l); },
                             RunLimits{.Grace = std::chrono::milliseconds(100)});
  EXPECT_EQ(exitCode(r.Err), 4);
  ASSERT_EQ(lines.size(), 1u);
  ::kill(std::stoi(lines[0].substr(6)), SIGKILL);
}

TEST_F(RunTest, CancelKillsTheWholeGroup) {
  base::Context job = base::Context::WithCancel(ctx);
  int child = 0;
  // Both the shell and its child ignore SIGTERM; only SIGKILL to the group ends them.
  std::string script = Script("stubborn", "trap '' TERM\n(trap '' TERM; sleep 300) &\necho \"child $!\"\nwait\n");
  // Cancelling from inside the callback ensures that the child is already running and its pid is
  // known when the kill is sent.
  RunResult r = runCmd(job, Cmd{script, {}, {}}, [&](const std::string& l) {
    if (l.starts_with("child ")) {
      child = std::stoi(l.substr(6));
      job.Cancel();
    }
  });
  EXPECT_EQ(r.Err.message(), "signal: killed");
  // A process ended by a signal has no exit code, so this is -1 just as for success; the message
  // above tells the two apart.
  EXPECT_EQ(exitCode(r.Err), -1);
  // Without a pid the next check would prove nothing: there is no /proc/0/stat, so Gone(0) is true
  // at once.
  ASSERT_NE(child, 0);
  EXPECT_TRUE(Gone(child));
  EXPECT_EQ(failed("The installer failed", r.Lines, r.Err).Message, "The installer failed: signal: killed.");
}

// Names match whatever their case: "path=/x" drops "PATH=/usr/bin". Replaced entries leave their
// old place, and the extra ones follow the rest in the order given.
TEST(Environment, MergeEnv) {
  const std::vector<std::string> base{"PATH=/usr/bin", "HOME=/h", "LANG=C"};
  struct Case {
    std::vector<std::string> extra, want;
  } cases[] = {
      {{}, base},
      {{"path=/x"}, {"HOME=/h", "LANG=C", "path=/x"}},
      {{"NEW=1", "HOME=/other"}, {"PATH=/usr/bin", "LANG=C", "NEW=1", "HOME=/other"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeEnv(base, c.extra), c.want);
}

TEST(Lines, CleanLineAndFirstLines) {
  EXPECT_EQ(CleanLine("  \x1b[32m\x1b[?25lok\x1b[0m\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\ \t"), "oklink");
  EXPECT_EQ(firstLines("1\n2\n3\n4\n5\n6\n7", 5), "1\n2\n3\n4\n5");
  EXPECT_EQ(firstLines("1\n2", 5), "1\n2");
}

// A version counts only near the top of the output, so one on the sixth line is missed, yet a
// version found wins over a failing exit status. The last script would sleep for 300 seconds and
// is cut off by the 300 ms VersionLimit.
TEST_F(RunTest, ReadVersion) {
  struct Case {
    std::string name, body;
    std::string want;  // the version, or "!" + the failure
  } cases[] = {
      {"codex", "echo 'codex-cli 0.45.1'", "0.45.1"},
      {"claude", "echo '2.0.14 (Claude Code)'", "2.0.14"},
      {"a version on the sixth line", "printf 'a\\nb\\nc\\nd\\ne\\n1.2.3\\n'", "!no version in \"a\""},
      {"a version and a failure", "echo 1.2.3; exit 2", "1.2.3"},
      {"a failure alone", "echo broken >&2; exit 3", "!exit status 3"},
      {"colours in the first line", "printf '\\033[1mcodex\\033[0m unknown\\n'", "!no version in \"codex unknown\""},
      {"it hangs", "sleep 300", "!it didn't answer `--version` in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> v = readVersionWithin(
        ctx, Script("v", c.body), RunLimits{.Grace = std::chrono::milliseconds(100), .VersionLimit = std::chrono::milliseconds(300)});
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.want);
    }
  }
}

}  // namespace
}  // namespace mirefold::tools
