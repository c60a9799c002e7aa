// The real program updates itself. Two test builds of it, an older and a newer version that
// carry a key the build made for this test, stand for a released copy and its successor: the
// older one, copied into a temporary folder, runs its desktop application on the virtual
// display with the loopback test bridge on; through the bridge the test checks for updates
// against a loopback update server and starts the update. The executable is swapped, the new
// copy starts with the relaunch flag carrying the old pid, waits for that process to be gone,
// removes the staging folder, comes up as the application, and answers `version` with the new
// number.
//
// The test makes itself the reaper of everything its children leave behind, so the new copy
// (handed on by a double fork) and the web views' helper processes end as its children, and
// it ends every one of them before it returns.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/jsonx/jsonx.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_test_util.h"
#include "tests/fakes/curl.h"
#include "tests/fakes/environ.h"
#include "tests/fakes/fakes.h"

namespace mirefold::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadAll;

// Asks until f holds, or until alive says the process it waits on has gone; a slow virtual
// display may take a while to bring a web view up, and nothing here measures how long. The
// bound only keeps a stuck program from holding the test.
bool eventually(const std::function<bool()>& f, const std::function<bool()>& alive) {
  for (int i = 0; i < 2400; ++i) {
    if (f()) return true;
    if (!alive()) return f();
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Whether pid, a child of this process, has ended; it stays unreaped, so its pid stays taken.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The processes whose parent is this one.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is the second field after the command's closing parenthesis.
    std::string stat = ReadAll(e.path() / "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Takes in whatever the test's children leave behind, and ends all of it at the end. A process
// is handed on before its parent can be reaped, so once a round finds nothing, nothing is left.
class Reaper {
 public:
  Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Reaper() {
    for (std::vector<pid_t> left = children(); !left.empty(); left = children()) {
      for (pid_t p : left) ::kill(p, SIGKILL);
      for (pid_t p : left) (void)reap(p);  // ended on purpose
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

// Starts program with the environment changed as given ("NAME=value"), its output appended to
// outPath; what it starts in turn inherits that file, where a pipe would stay open for as long
// as the new copy runs.
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& changes,
            const std::string& outPath) {
  std::vector<std::string> env = fakes::EnvironWith(changes);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The program's output for one command.
std::string output(const std::string& program, const std::vector<std::string>& args, const std::string& outPath) {
  fs::remove(outPath);
  pid_t pid = start(program, args, {}, outPath);
  if (pid <= 0 || reap(pid) != 0) return "(did not run)";
  return ReadAll(outPath);
}

// The test bridges the log names, in the order the copies printed them.
struct Bridge {
  std::string port, token;
};
std::vector<Bridge> bridges(const std::string& logPath) {
  constexpr std::string_view kLine = "mirefold: test bridge on http://127.0.0.1:";
  std::vector<Bridge> out;
  const std::string log = ReadAll(logPath);
  for (size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    std::string rest = log.substr(at + kLine.size(), end - at - kLine.size());
    size_t slash = rest.find("/?bridge=");
    if (slash != std::string::npos) out.push_back({rest.substr(0, slash), rest.substr(slash + 9)});
  }
  return out;
}

// A bound method's result, or nothing when the copy did not answer with one.
std::optional<jsonx::Value> call(const Bridge& b, std::string_view method) {
  fakes::Fetched f = fakes::FetchOnce(fakes::LoopbackURL(std::stoi(b.port), "/bridge/call"),
                                      fakes::FetchOptions()
                                          .Body(R"({"method":")" + std::string(method) + R"(","args":[]})")
                                          .Header("X-Bridge-Token: " + b.token));
  if (f.Answered() != 200) return std::nullopt;
  base::Result<jsonx::Value> v = jsonx::Parse(f.body);
  const jsonx::Value* result = v ? jsonx::Get(*v, {"result"}) : nullptr;
  if (result == nullptr) return std::nullopt;
  return *result;
}

std::string text(const std::optional<jsonx::Value>& v, std::initializer_list<jsonx::PathElem> path) {
  return v ? std::string(jsonx::Str(jsonx::Get(*v, path))) : "";
}
bool flag(const std::optional<jsonx::Value>& v, std::initializer_list<jsonx::PathElem> path) {
  return v && jsonx::Bool(jsonx::Get(*v, path));
}

TEST(SelfUpdate, TheProgramCopiedAwayUpdatesItselfThroughItsDesktopApplicationAndRelaunches) {
  Reaper reaper;
  testing::KeyPair key(UPDATE_PRIVATE_KEY);
  testing::TempDir dir;
  fs::create_directories(dir / "app");
  for (const char* sub : {"home", "config", "cache", "data"}) fs::create_directories(dir / sub);
  const std::string exe = dir / "app/mirefold";
  const std::string staging = dir / "app/.mirefold-update";
  const std::string log = dir / "desktop.log";
  fs::copy_file(MIREFOLD_OLD, exe);
  fs::permissions(exe, fs::perms(0755));
  ASSERT_EQ(output(exe, {"version"}, dir / "version.txt"), "mirefold 0.2.1\n");

  const std::string newBuild = ReadAll(MIREFOLD_NEW);
  const std::string archive = testing::MakeZip({{"mirefold", newBuild, testing::ZipEntry::kFile, 0755}});
  const std::string manifest = R"({"version":"0.3.0","notes":"A newer build.","files":{")" +
                               std::string(BuildPlatform()) + R"(":{"url":"mirefold-0.3.0.zip","sha256":")" +
                               testing::Sha256Hex(archive) + R"(","size":)" + std::to_string(archive.size()) + "}}}";
  fakes::Server server;
  server.Route("GET", "/update/manifest.json", fakes::Reply::Json(200, manifest));
  server.Route("GET", "/update/manifest.json.sig", fakes::Reply::Text(200, key.Sign(manifest)));
  server.Route("GET", "/update/mirefold-0.3.0.zip", fakes::Reply::Text(200, archive, "application/zip"));

  // Settings, caches and everything else the application writes stay in the test's folder.
  const pid_t old = start(exe, {},
                          {"HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "config"), "XDG_CACHE_HOME=" + (dir / "cache"),
                           "XDG_DATA_HOME=" + (dir / "data"), "MIREFOLD_TEST_BRIDGE=1",
                           "MIREFOLD_UPDATE_URL=" + server.url() + "/update/manifest.json"},
                          log);
  ASSERT_GT(old, 0);
  auto oldAlive = [&] { return !ended(old); };
  ASSERT_TRUE(eventually([&] { return !bridges(log).empty(); }, oldAlive)) << ReadAll(log);
  const Bridge first = bridges(log)[0];

  // A check finds the newer version (the start-up check may be the one that does).
  std::optional<jsonx::Value> st = call(first, "CheckForUpdates");
  ASSERT_TRUE(st) << ReadAll(log);
  EXPECT_EQ(text(st, {"disabled"}), "");
  ASSERT_TRUE(eventually(
      [&] {
        st = call(first, "Update");
        return flag(st, {"available"}) && !flag(st, {"checking"});
      },
      oldAlive))
      << (st ? jsonx::Marshal(*st) : ReadAll(log));
  EXPECT_EQ(text(st, {"current"}), "0.2.1");
  EXPECT_EQ(text(st, {"latest"}), "0.3.0");

  st = call(first, "StartUpdate");
  ASSERT_TRUE(st);
  EXPECT_EQ(text(st, {"job", "version"}), "0.3.0");
  // The job runs until the new copy has been started; a copy that did so leaves by itself
  // soon after, so its bridge may be gone before the last state is read.
  std::optional<jsonx::Value> last = st;
  (void)eventually(
      [&] {
        std::optional<jsonx::Value> now = call(first, "Update");
        if (now) last = now;
        return !now || !flag(now, {"job", "running"});
      },
      oldAlive);
  ASSERT_NE(text(last, {"job", "phase"}), std::string(PhaseFailed)) << jsonx::Marshal(*last);

  ASSERT_TRUE(eventually([&] { return ended(old); }, [] { return true; })) << "the old copy did not leave after the update";
  // The executable in place is the new build now.
  EXPECT_TRUE(ReadAll(exe) == newBuild) << "the executable was not replaced";
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));

  // The new copy was started with the flag naming the old process, and while that process is
  // not yet reaped (so its pid is still taken) the new copy waits: the staging folder is still
  // there and no second application has come up.
  std::vector<pid_t> relaunched;
  for (pid_t p : children()) {
    if (p != old && !cmdline(p).empty() && cmdline(p)[0] == exe) relaunched.push_back(p);
  }
  ASSERT_EQ(relaunched.size(), 1u) << ReadAll(log);
  const pid_t next = relaunched[0];
  EXPECT_EQ(cmdline(next), (std::vector<std::string>{exe, std::string(kRelaunchFlag) + std::to_string(old)}));
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_EQ(bridges(log).size(), 1u);
  EXPECT_FALSE(ended(next));

  EXPECT_EQ(reap(old), 0) << ReadAll(log);
  auto nextAlive = [&] { return !ended(next); };
  ASSERT_TRUE(eventually([&] { return bridges(log).size() == 2; }, nextAlive)) << ReadAll(log);
  // It came up only after cleaning up.
  EXPECT_FALSE(fs::exists(staging));
  std::optional<jsonx::Value> after = call(bridges(log)[1], "Update");
  ASSERT_TRUE(after) << ReadAll(log);
  EXPECT_EQ(text(after, {"current"}), "0.3.0");
  EXPECT_FALSE(flag(after, {"restartNeeded"}));

  ::kill(next, SIGTERM);
  (void)reap(next);  // ended on purpose
  EXPECT_EQ(output(exe, {"version"}, dir / "version.txt"), "mirefold 0.3.0\n");
}

}  // namespace
}  // namespace mirefold::selfupdate
