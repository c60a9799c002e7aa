/*
 * Runs one program to its end and keeps the tail of what it prints. run forks a child, learns over
 * a second, close-on-exec pipe whether the exec worked, then polls the output pipe and a process
 * descriptor together until the program ends or its limit passes. Last it reaps the child, kills
 * what is left in the group and turns the wait status into the result.
 */
#include "internal/launch/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace mirefold::launch::detail {

namespace {

// Owns one descriptor and closes it at the end of its scope, which lets run return early at each
// failure without leaking a pipe end; -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void keepTail(std::string& out, const char* p, size_t n, size_t keep) {
  out.append(p, n);
  // With keep 4, "abc" followed by "def" leaves "cdef".
  if (out.size() > keep) out.erase(0, out.size() - keep);
}

// Reads what the pipe holds now; false once it reached its end or failed.
bool drain(int fd, std::string& out, size_t keep) {
  // The descriptor must be non-blocking: on an empty pipe the read then gives EAGAIN, where a
  // blocking one would hang past the limit.
  char buf[16384];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      keepTail(out, buf, static_cast<size_t>(r), keep);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

base::Error statusError(int status) {
  if (WIFEXITED(status)) return base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return base::Error::New(std::string("signal: ") + (sig == SIGKILL ? "killed" : ::strsignal(sig)));
  }
  return base::Error::New("exit status unknown");
}

}  // namespace

RunResult run(const RunSpec& spec) {
  RunResult res;
  if (spec.Argv.empty()) {
    res.Err = base::Error::New("no program to run");
    return res;
  }
  const std::string& prog = spec.Argv[0];
  std::vector<char*> args;
  for (const auto& a : spec.Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int out[2];
  int report[2];
  if (devnull.get() < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    res.Err = base::Error::New("fork/exec " + prog + ": " + base::ErrnoText(errno));
    return res;
  }
  Fd outRead(out[0]);
  Fd outWrite(out[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    res.Err = base::Error::New("fork/exec " + prog + ": " + base::ErrnoText(errno));
    return res;
  }
  Fd reportRead(report[0]);
  Fd reportWrite(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) {
    res.Err = base::Error::New("fork/exec " + prog + ": " + base::ErrnoText(errno));
    return res;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(devnull.get(), 0);
    ::dup2(outWrite.get(), 1);
    ::dup2(spec.Errors == Stderr::kMerge ? outWrite.get() : devnull.get(), 2);
    // A blocked signal stays blocked across exec, so the caller's mask is cleared first.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), environ);
    int e = errno;
    (void)!::write(reportWrite.get(), &e, sizeof e);
    _exit(127);
  }
  // Also set here, so that the group exists before anything below signals it.
  ::setpgid(pid, pid);
  // While the parent held these write ends, neither pipe could reach its end, and the read below
  // would wait for good after a successful exec.
  outWrite.reset();
  reportWrite.reset();

  // A successful exec closes the child's end and the read gives 0 bytes; a failed one delivers the
  // errno, such as ENOENT for a missing program.
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    res.Err = base::Error::New("fork/exec " + prog + ": " + base::ErrnoText(execErr));
    return res;
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(outRead.get(), F_SETFL, ::fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + spec.Limit;
  bool outOpen = true;
  bool ended = false;
  bool killed = false;
  while (!ended) {
    // Without a process descriptor the end of the output has to stand for the program's end.
    if (pidfd.get() < 0 && !outOpen) break;
    int timeout = -1;
    if (spec.Limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        killed = true;
        break;
      }
      // The cast rounds down: with 1.6 ms left it gives 1, and the added one keeps poll from
      // waking just before the deadline.
      timeout = static_cast<int>(left.count()) + 1;
    }
    // poll skips negative descriptors. Output that has ended is switched off this way, as its
    // hang-up would otherwise wake every poll at once.
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {outOpen ? outRead.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[1].revents != 0) outOpen = drain(outRead.get(), res.Output, spec.KeepBytes);
    if (fds[0].revents != 0) ended = true;
  }
  // What the program wrote before it ended is in the pipe already; a child it left behind may
  // hold the pipe open and write on, which is not waited for.
  if (outOpen) (void)drain(outRead.get(), res.Output, spec.KeepBytes);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  // Tested before the status, so passing the limit is reported as a kill even if the program ended
  // just before the signal.
  if (killed) {
    res.Err = base::Error::New("signal: killed");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    res.Exited = true;
  } else {
    res.Err = statusError(status);
  }
  return res;
}

}  // namespace mirefold::launch::detail
