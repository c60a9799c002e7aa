// The command runner behind every install and update command, and the --version probe.
//
// A command leads a process group of its own, so that the end of its job's context can kill
// everything it started (a shell, curl, the shell running a script) with one signal. Its
// output is read on a thread of its own; once the command has ended, a child it left running
// may hold the pipe open for at most the grace period before the reader is stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"

extern char** environ;

namespace mirefold::tools {

namespace {

constexpr size_t kLineStart = 64 * 1024;
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kMaxVersionOutput = 1 << 20;

const RE2& EscapePattern() {
  static const RE2 re(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_])");
  return re;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string EnvName(std::string_view entry) { return base::AsciiLower(entry.substr(0, entry.find('='))); }

// A started command: its process, which it leads a group of, and the read end of its output.
class Process {
 public:
  ~Process() {
    if (readFD_ >= 0) ::close(readFD_);
  }

  base::Error Start(const Cmd& cmd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::New(fmt::format("pipe: {}", base::ErrnoText(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    // Signals this program ignores would stay ignored in the command (a pipeline that never
    // sees SIGPIPE, say); the command starts with the defaults.
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env = mergeEnv(OwnEnvironment(), cmd.Env);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{cmd.Path};
    args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const bool bare = cmd.Path.find('/') == std::string::npos;
    int rc = bare ? ::posix_spawnp(&pid_, cmd.Path.c_str(), &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid_, cmd.Path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      std::string reason = bare && rc == ENOENT
                               ? fmt::format("exec: {}: executable file not found in $PATH", base::Quote(cmd.Path))
                               : fmt::format("fork/exec {}: {}", cmd.Path, base::ErrnoText(rc));
      return base::Error::WithPayload(StartFailure{reason}, reason);
    }
    readFD_ = fds[0];
    return {};
  }

  int readFD() const { return readFD_; }

  // The whole group with SIGKILL, or the process alone when that fails; nothing once reaped,
  // so a process id the system has handed out again is never hit.
  void Kill() {
    std::lock_guard lk(mu_);
    if (reaped_) return;
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  }

  // Waits for the process to end and gives its exit as an error (empty for status 0).
  base::Error Wait() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    {
      std::lock_guard lk(mu_);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    if (WIFEXITED(status)) {
      int code = WEXITSTATUS(status);
      if (code == 0) return {};
      return base::Error::WithPayload(ExitStatus{code, 0}, fmt::format("exit status {}", code));
    }
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::string name = sig != 0 ? ::strsignal(sig) : "unknown";
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return base::Error::WithPayload(ExitStatus{-1, sig}, "signal: " + name);
  }

 private:
  pid_t pid_ = -1;
  int readFD_ = -1;
  std::mutex mu_;  // guards: reaped_
  bool reaped_ = false;
};

// Reads fd until its end or until stop (an eventfd) is signalled, handing each piece to sink.
void Drain(int fd, int stop, const std::function<void(std::string_view)>& sink) {
  char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// Runs a started command to its end: waits for the process, then at most `grace` for the
// reader to see the end of the output. The context's end kills the process group.
base::Error Finish(const base::Context& ctx, Process& proc, const std::function<void(int fd, int stop)>& reader,
                   base::Duration grace) {
  int stop = ::eventfd(0, EFD_CLOEXEC);
  std::mutex mu;  // guards: done
  std::condition_variable cv;
  bool done = false;
  std::jthread thread([&] {
    reader(proc.readFD(), stop);
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  base::Error result;
  {
    base::Context::Registration reg = ctx.OnDone([&proc] { proc.Kill(); });
    result = proc.Wait();
  }
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, grace, [&] { return done; })) {
      uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);  // an eventfd write of 1 cannot fail short
    }
  }
  thread.join();
  ::close(stop);
  return result;
}

}  // namespace

// ---- Output lines -------------------------------------------------------------------------------

std::string CleanLine(std::string_view line) {
  std::string s(line);
  RE2::GlobalReplace(&s, EscapePattern(), "");
  return std::string(base::TrimSpace(s));
}

void Tail::add(std::string_view raw) {
  std::string line = CleanLine(raw);
  if (line.empty()) return;
  {
    std::lock_guard lk(mu_);
    last_.push_back(line);
    if (last_.size() > kTailLines) last_.erase(last_.begin(), last_.end() - kTailLines);
  }
  if (progress_) progress_(line);
}

std::vector<std::string> Tail::lines() const {
  std::lock_guard lk(mu_);
  return last_;
}

void Tail::read(int fd, int stop) {
  std::string line;
  line.reserve(kLineStart);
  bool tooLong = false;  // a line past 1 MiB ends the line reading; the rest is only drained
  Drain(fd, stop, [&](std::string_view piece) {
    if (tooLong) return;
    for (char c : piece) {
      if (c == '\r' || c == '\n') {
        add(line);
        line.clear();
      } else if (line.size() >= kMaxLine) {
        tooLong = true;
        return;
      } else {
        line += c;
      }
    }
  });
  if (!tooLong && !line.empty()) add(line);
}

// ---- Commands -------------------------------------------------------------------------------------

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  if (extra.empty()) return base;
  std::vector<std::string> names;
  for (const std::string& e : extra) names.push_back(base::AsciiLower(EnvName(e)));
  std::vector<std::string> out;
  for (const std::string& b : base) {
    if (std::find(names.begin(), names.end(), EnvName(b)) == names.end()) out.push_back(b);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

RunResult runCmdWithin(const base::Context& ctx, const Cmd& cmd, const Progress& progress, const RunLimits& limits) {
  Process proc;
  if (base::Error err = proc.Start(cmd)) return RunResult{{}, err};
  Tail tail(progress);
  base::Error err = Finish(ctx, proc, [&](int fd, int stop) { tail.read(fd, stop); }, limits.Grace);
  return RunResult{tail.lines(), err};
}

RunResult runCmd(const base::Context& ctx, const Cmd& cmd, const Progress& progress) {
  return runCmdWithin(ctx, cmd, progress, RunLimits{});
}

std::string firstLines(std::string_view text, int n) {
  std::string out;
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    size_t nl = text.find('\n', pos);
    if (i > 0) out += '\n';
    if (nl == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, nl - pos);
    pos = nl + 1;
  }
  return out;
}

base::Result<std::string> readVersionWithin(const base::Context& ctx, const std::string& program,
                                            const RunLimits& limits) {
  base::Context limited = base::Context::WithTimeout(ctx, limits.VersionLimit);
  Process proc;
  base::Error err = proc.Start(Cmd{program, {"--version"}, {}});
  std::string output;
  if (!err) {
    err = Finish(limited, proc, [&](int fd, int stop) {
      Drain(fd, stop, [&](std::string_view piece) {
        // The version stands in the first lines; a program that prints without end fills no memory.
        if (output.size() < kMaxVersionOutput) output.append(piece.substr(0, kMaxVersionOutput - output.size()));
      });
    }, limits.Grace);
  }
  const bool late = limited.Err().Is(base::kDeadlineExceeded) && !ctx.Done();
  limited.Cancel();
  if (std::string v = ParseVersion(firstLines(output, 5)); !v.empty()) return v;
  if (err) {
    if (late) return base::Fail(base::Error::New("it didn't answer `--version` in time"));
    return base::Fail(err);
  }
  return base::Fail(base::Error::New("no version in " + base::Quote(CleanLine(firstLines(output, 1)))));
}

base::Result<std::string> readVersion(const base::Context& ctx, const std::string& program) {
  return readVersionWithin(ctx, program, RunLimits{});
}

int exitCode(const base::Error& cause) {
  const ExitStatus* s = base::As<ExitStatus>(cause);
  return s != nullptr ? s->Code : -1;
}

Error failed(std::string_view sentence, std::vector<std::string> lines, base::Error cause) {
  std::string message;
  if (int code = exitCode(cause); code >= 0) {
    message = fmt::format("{} (exit {}).", sentence, code);
  } else if (const StartFailure* start = base::As<StartFailure>(cause)) {
    message = fmt::format("{}: {}.", sentence, start->Reason);
  } else {
    message = fmt::format("{}: {}.", sentence, cause.message());
  }
  return Error{std::move(message), std::move(lines), std::move(cause)};
}

}  // namespace mirefold::tools
