/*
 * Checks install and update jobs from the outside: the commands they run, the progress lines they
 * report, and the message and output tail they end with. Most of the work is done by swapping the
 * manager's Find and Run for lambdas, so that a table of cases can play out each install method
 * without touching a real tool. A second fixture puts the real command runner back and lets bash
 * and curl work against a local HTTPS server. That covers output cleaning, a failed download, and
 * the killing of a whole process group on cancel or time limit.
 */
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"
#include "internal/tools/tools_test_util.h"
#include "tests/fakes/tls.h"

namespace mirefold::tools {
namespace {

using fakes::TLSReply;
using fakes::TLSServer;
using testing::TempDir;
using testing::WriteFile;

class JobsTest : public ::testing::Test {
 protected:
  TLSServer server;
  TempDir t;
  std::string home = t / "home";
  // Members are initialised in order of declaration, so the server and the home folder must stay
  // above the manager that is built from them.
  std::unique_ptr<Manager> m = testing::TestManager(server, home);
  base::Context ctx;

  std::mutex mu;  // guards: lines
  std::vector<std::string> lines;
  Progress progress = [this](const std::string& l) {
    // With the real runner, command output is reported from a reader thread while the job reports
    // its own lines from the calling thread, hence the lock.
    std::lock_guard lk(mu);
    lines.push_back(l);
  };

  // A fake CLI that prints its version.
  std::string Cli(const std::string& rel, std::string_view version) {
    std::string path = t / rel;
    WriteFile(path, "#!/bin/sh\necho '" + std::string(version) + "'\n", 0755);
    return path;
  }
};

// What a fake Run saw and answered.
struct Recorded {
  std::vector<Cmd> cmds;
  RunResult answer;
};

// Each row scripts what Find gives before and after the command and what Run answers, then
// compares commands, progress, message and tail. The versions in the expected lines are those the
// fake CLIs print.
TEST_F(JobsTest, EachMethodRunsItsCommand) {
  // The space and the single quote in this folder name are there to exercise the shell quoting of
  // PATH.
  const std::string npmDir = t / "opt/it's node/bin";
  struct Case {
    std::string name, tool;
    std::function<std::optional<Found>()> before;  // what Find gives before the job
    std::optional<Found> after;                    // and after it
    bool install;                                  // Install, else Update
    RunResult answer;
    std::vector<std::vector<std::string>> cmds;  // each: path, args..., then "env:" entries
    std::vector<std::string> lines;
    std::string message;  // empty: success
    std::vector<std::string> tail{};
  };
  const std::string claudeNative = Cli("home/.local/bin/claude", "2.0.14 (Claude Code)");
  const std::string codexNpm = Cli("opt/it's node/lib/node_modules/@openai/codex/bin/codex.js", "codex-cli 0.46.0");
  // The link target is relative to the bin folder, so it leads to the codex.js written just above.
  // The npm row finds Codex through this link, and its expected PATH holds the link's folder, not
  // the target's.
  testing::Symlink("../lib/node_modules/@openai/codex/bin/codex.js", npmDir + "/codex");
  const std::string brewed = Cli("brew/Cellar/codex/0.45.0/bin/codex", "codex-cli 0.45.0");
  const std::string standalone = Cli("home/.codex/packages/standalone/codex", "codex-cli 0.45.0");
  const std::string plain = Cli("usr/bin/claude", "2.0.1");
  // The path is captured by value, since the returned function outlives the parameter.
  auto at = [](std::string p) { return [p] { return std::optional<Found>(Found{p, ""}); }; };
  auto nowhere = [] { return std::optional<Found>(); };
  const std::string claudeScript = "set -o pipefail; curl -fsSL '" + server.url() + "/install.sh' | bash";
  const Case cases[] = {
      {"Claude Code installed by the vendor script", "claude", nowhere, Found{claudeNative, ""}, true, {{"fetched"}, {}},
       {{"/bin/bash", "-lc", claudeScript}},
       {"Running Anthropic's Claude Code installer…", "Claude Code 2.0.14 is installed."}, ""},
      {"the installer finished without a claude", "claude", nowhere, std::nullopt, true, {{"done", "really"}, {}},
       {{"/bin/bash", "-lc", claudeScript}}, {"Running Anthropic's Claude Code installer…"},
       "The Claude Code installer finished, but claude can't be found.", {"done", "really"}},
      {"the installer fails", "claude", nowhere, std::nullopt, true,
       {{"curl: (22) 404"}, base::Error::WithPayload(ExitStatus{22, 0}, "exit status 22")},
       {{"/bin/bash", "-lc", claudeScript}}, {"Running Anthropic's Claude Code installer…"},
       "The Claude Code installer failed (exit 22).", {"curl: (22) 404"}},
      {"installing a found claude updates it", "claude", at(claudeNative), Found{claudeNative, ""}, true, {},
       {{claudeNative, "update"}}, {"Running claude update…", "Claude Code 2.0.14 is installed."}, ""},
      {"claude update fails to start", "claude", at(claudeNative), Found{claudeNative, ""}, false,
       {{}, base::Error::WithPayload(StartFailure{"fork/exec x: permission denied"}, "fork/exec x: permission denied")},
       {{claudeNative, "update"}}, {"Running claude update…"}, "`claude update` failed: fork/exec x: permission denied."},
      {"npm, the folder quoted first on PATH", "codex", at(npmDir + "/codex"), std::nullopt, false, {},
       {{"/bin/bash", "-lc", "export PATH='" + t / "opt/it'\"'\"'s node/bin" + "':\"$PATH\"; npm install -g @openai/codex@latest"}},
       {"Updating Codex with npm…"}, ""},
      {"Homebrew", "codex", at(brewed), Found{brewed, ""}, false, {},
       {{t / "brew/bin/brew", "upgrade", "codex", "env:HOMEBREW_NO_ENV_HINTS=1", "env:NONINTERACTIVE=1"}},
       {"Updating Codex with brew…", "Codex 0.45.0 is installed."}, ""},
      {"Homebrew fails", "codex", at(brewed), Found{brewed, ""}, false,
       {{"Error: no bottle"}, base::Error::WithPayload(ExitStatus{1, 0}, "exit status 1")},
       {{t / "brew/bin/brew", "upgrade", "codex", "env:HOMEBREW_NO_ENV_HINTS=1", "env:NONINTERACTIVE=1"}},
       {"Updating Codex with brew…"}, "Homebrew couldn't update codex (exit 1).", {"Error: no bottle"}},
      {"the standalone installer runs under bash", "codex", at(standalone), Found{standalone, ""}, false, {},
       {{"/bin/bash", "-lc", "set -o pipefail; curl -fsSL '" + server.url() + "/codex/install.sh' | bash",
         "env:CODEX_NON_INTERACTIVE=1"}},
       {"Running OpenAI's Codex installer…", "Codex 0.45.0 is installed."}, ""},
      {"an unknown install", "claude", at(plain), Found{plain, ""}, false, {}, {}, {},
       "mirefold doesn't know how Claude Code at " + plain +
           " was installed, so it can't update it. Update it the way you installed it."},
      {"not installed", "codex", nowhere, std::nullopt, false, {}, {}, {}, "Codex isn't installed."},
      {"an alias", "claude", [] { return std::optional<Found>(Found{}); }, Found{}, true, {}, {}, {},
       "Claude Code was found as a shell alias or function; update it the way you installed it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    Recorded rec{{}, c.answer};
    bool ran = false;
    // The answer switches once a command has run, imitating an installer that puts the tool in
    // place. The npm row finds nothing afterwards and still succeeds, because an update doesn't
    // demand that the tool be found again.
    m->Find = [&](std::string_view) { return ran ? c.after : c.before(); };
    m->Run = [&](const base::Context&, const Cmd& cmd, const Progress&) {
      rec.cmds.push_back(cmd);
      ran = true;
      return rec.answer;
    };
    Error err = c.install ? m->Install(ctx, c.tool, progress) : m->Update(ctx, c.tool, progress);
    EXPECT_EQ(err.Message, c.message);
    EXPECT_EQ(err.Tail, c.tail);
    // Flattens each command into one row, marking environment entries with env: so that they can't
    // be mistaken for arguments.
    std::vector<std::vector<std::string>> cmds;
    for (const Cmd& cmd : rec.cmds) {
      std::vector<std::string> row{cmd.Path};
      row.insert(row.end(), cmd.Args.begin(), cmd.Args.end());
      for (const std::string& e : cmd.Env) row.push_back("env:" + e);
      cmds.push_back(row);
    }
    EXPECT_EQ(cmds, c.cmds);
    EXPECT_EQ(lines, c.lines);
  }
}

// The shell path /bin/sh must turn into the bare name bash. The null progress also goes through
// the job's no-op replacement.
TEST_F(JobsTest, APlainShLoginShellRunsCommandsUnderBash) {
  m->Env.Shell = "/bin/sh";
  std::vector<std::string> program;
  m->Run = [&](const base::Context&, const Cmd& cmd, const Progress&) {
    program.push_back(cmd.Path);
    return RunResult{};
  };
  (void)m->Install(ctx, "claude", nullptr);  // only the command matters
  EXPECT_EQ(program, std::vector<std::string>{"bash"});
}

TEST_F(JobsTest, OneJobPerToolAndBothToolsAtOnce) {
  std::mutex gate;  // guards: open, entered
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  // Holds each job inside its command until the gate opens, and counts arrivals so that the test
  // can wait for a known state instead of sleeping.
  m->Run = [&](const base::Context&, const Cmd&, const Progress&) {
    std::unique_lock lk(gate);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return RunResult{};
  };
  // Nothing is ever found, so Install goes down the install path and not into Update.
  m->Find = [](std::string_view) { return std::optional<Found>(); };
  // Codex's job stands in its release install: it waits inside exclusive like a running command.
  std::thread codex([&] {
    (void)m->exclusive(ctx, "codex", "Installing", nullptr, [&](const base::Context& c, const Progress& p) {
      (void)m->Run(c, Cmd{}, p);  // the job only has to be running
      return Error{};
    });
  });
  {
    std::unique_lock lk(gate);
    // Codex's claim is certain only once its job has entered Run; asking earlier could let the
    // second install win.
    cv.wait(lk, [&] { return entered == 1; });
  }
  // This must return while the gate is still shut, which shows that a busy tool is refused and not
  // queued.
  Error busy = m->Install(ctx, "codex", nullptr);
  EXPECT_EQ(busy.Message, "Codex is already being installed or updated.");
  // The command itself succeeds here, but no claude can be found afterwards, so an error message
  // is expected.
  std::thread claude([&] { EXPECT_FALSE(m->Install(ctx, "claude", nullptr).Message.empty()); });
  {
    std::unique_lock lk(gate);
    cv.wait(lk, [&] { return entered == 2; });  // Claude Code's job runs beside Codex's
    open = true;
    cv.notify_all();
  }
  codex.join();
  claude.join();
  // With both jobs joined the claim has been given up, so a new Codex job runs and returns its
  // empty error.
  EXPECT_EQ(m->exclusive(ctx, "codex", "Updating", nullptr, [](const base::Context&, const Progress&) { return Error{}; })
                .Message,
            "");
}

// The real vendor-script path: curl fetches the script from the HTTPS fake (trusting its
// authority through CURL_CA_BUNDLE) and bash runs it in the login shell.
class ScriptTest : public JobsTest {
 protected:
  void SetUp() override {
    // Passes commands to the real runner with two entries added. They replace inherited ones of
    // the same name, so the shell's start-up files and the installed program belong to the
    // temporary home, not the user's.
    m->Run = [this](const base::Context& c, const Cmd& cmd, const Progress& p) {
      Cmd withCA = cmd;
      withCA.Env.push_back("CURL_CA_BUNDLE=" + server.CAFile());
      withCA.Env.push_back("HOME=" + home);
      return runCmd(c, withCA, p);
    };
    // Looks at the disk on each call, so claude turns up as soon as the script has written it.
    m->Find = [this](std::string_view) {
      std::string p = home + "/.local/bin/claude";
      return exists(p) ? std::optional<Found>(Found{p, ""}) : std::nullopt;
    };
  }
};

TEST_F(ScriptTest, InstallsThroughCurlAndBash) {
  // The printf line uses carriage returns and colour codes like a progress bar. The reader splits
  // at both \r and \n and strips the escapes, so it arrives as three lines: Downloading, 50% and
  // 100%.
  server.Route("/install.sh", TLSReply::Text(200,
                                              "set -euo pipefail\n"
                                              "printf 'Downloading\\r\\033[32m50%%\\033[0m\\r100%%\\n'\n"
                                              "mkdir -p \"$HOME/.local/bin\"\n"
                                              "printf '#!/bin/sh\\necho 2.0.14\\n' > \"$HOME/.local/bin/claude\"\n"
                                              "chmod +x \"$HOME/.local/bin/claude\"\n"
                                              "echo 'Claude Code installed'\n"));
  Error err = m->Install(ctx, "claude", progress);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(lines, (std::vector<std::string>{"Running Anthropic's Claude Code installer…", "Downloading", "50%", "100%",
                                             "Claude Code installed", "Claude Code 2.0.14 is installed."}));
  // Shows that curl itself made the request.
  EXPECT_EQ(server.Requests("/install.sh").at(0).Header("User-Agent").substr(0, 5), "curl/");
}

// No route is set for the script, so the server answers 404 and curl -f exits with 22. The bash
// after the pipe gets empty input and exits with 0, so only pipefail brings the 22 through to the
// message.
TEST_F(ScriptTest, AMissingScriptFailsThePipeline) {
  Error err = m->Install(ctx, "claude", progress);
  EXPECT_EQ(err.Message, "The Claude Code installer failed (exit 22).");
  ASSERT_FALSE(err.Tail.empty());
  EXPECT_NE(err.Tail.back().find("404"), std::string::npos) << err.Tail.back();
}

TEST_F(ScriptTest, CancelAndTimeLimitEndTheWholeGroup) {
  // Both the script and its background child ignore SIGTERM, so only SIGKILL to the whole group
  // ends them early. The script prints the child's process id, which lets the test follow the
  // child after the job.
  server.Route("/install.sh", TLSReply::Text(200,
                                              "trap '' TERM\n"
                                              "(trap '' TERM; sleep 300) &\n"
                                              "echo \"waiting $!\"\n"
                                              "wait\n"));
  struct Case {
    std::string name;
    bool cancel;  // else the job limit ends it
    std::string message;
  } cases[] = {
      {"cancelled", true, "Installing Claude Code was cancelled."},
      {"past the limit", false, "Installing Claude Code took too long and was stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context job = base::Context::WithCancel(ctx);
    // Twenty minutes keeps the limit from striking before the cancel; in the other case 500
    // milliseconds ends the job while the script waits.
    m->Tuning.JobLimit = c.cancel ? std::chrono::minutes(20) : std::chrono::milliseconds(500);
    int child = 0;
    // Runs on the runner's reader thread. Cancelling from here kills the group while the job's own
    // thread is waiting for the shell. The reader is joined before Install returns, so child can
    // be read afterwards without a lock.
    Error err = m->Install(job, "claude", [&](const std::string& l) {
      if (l.starts_with("waiting ")) {
        child = std::stoi(l.substr(8));
        if (c.cancel) job.Cancel();
      }
    });
    EXPECT_EQ(err.Message, c.message);
    ASSERT_FALSE(err.Tail.empty());
    // The output gathered before the kill must survive when the message is replaced by the cancel
    // or time-limit sentence.
    EXPECT_TRUE(err.Tail.back().starts_with("waiting "));
    ASSERT_NE(child, 0);
    bool gone = false;
    // The runner waits for the shell, not for its child, so the child's end may show a little
    // later; this allows 500 tries of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string line;
      // A missing stat file means the process is gone. State Z counts too: the child is dead and
      // only waits for its new parent to collect it.
      gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
  }
}

}  // namespace
}  // namespace mirefold::tools
