#include "platform/linux/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace mirefold::platform {

const std::vector<TerminalProgram>& TerminalPrograms() {
  // gnome-terminal ended its "-e" form; xfce4-terminal's "-e" takes one text it splits itself,
  // while "-x" takes the program and its arguments as they are.
  static const std::vector<TerminalProgram> kPrograms = {
      {"x-terminal-emulator", "The system's terminal", "-e"},
      {"gnome-terminal", "GNOME Terminal", "--"},
      {"konsole", "Konsole", "-e"},
      {"xfce4-terminal", "Xfce Terminal", "-x"},
      {"xterm", "XTerm", "-e"},
  };
  return kPrograms;
}

std::vector<TerminalProgram> TerminalOrder(std::string_view choice) {
  std::vector<TerminalProgram> order;
  for (const auto& p : TerminalPrograms()) {
    if (p.Name == choice) order.push_back(p);
  }
  for (const auto& p : TerminalPrograms()) {
    if (p.Name != choice) order.push_back(p);
  }
  return order;
}

std::string LookPath(std::string_view name, std::string_view path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would resolve against whatever folder we happen to be in.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

namespace {

// Writes all of buf from a child after fork, where only async-signal-safe calls are allowed.
void writeAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads exactly n bytes unless the other end closes first; gives the count read.
size_t readFull(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

base::Result<int> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0].front() != '/') {
    return base::Fail(base::Error::New("no program to start"));
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::Fail(base::Error::New("open /dev/null: " + base::ErrnoText(errno)));
  // The middle child reports the terminal's pid here; the terminal itself reports a failed
  // exec as its errno. Both ends close on exec, so a successful exec shows as end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return base::Fail(base::Error::New("pipe: " + base::ErrnoText(e)));
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(devnull);
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(base::Error::New("fork: " + base::ErrnoText(e)));
  }
  if (middle == 0) {
    // A session of its own: the terminal outlives this process and takes no signal meant for
    // our process group. The middle child ends at once, so the terminal's parent becomes the
    // system's reaper and nothing here has to wait for it.
    ::close(report[0]);
    ::setsid();
    pid_t term = ::fork();
    if (term < 0) _exit(127);
    if (term > 0) {
      writeAll(report[1], &term, sizeof term);
      _exit(0);
    }
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), environ);
    int e = errno;
    writeAll(report[1], &e, sizeof e);
    _exit(127);
  }
  ::close(report[1]);
  ::close(devnull);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t term = 0;
  size_t got = readFull(report[0], &term, sizeof term);
  int execErr = 0;
  size_t gotErr = got == sizeof term ? readFull(report[0], &execErr, sizeof execErr) : 0;
  ::close(report[0]);
  if (got != sizeof term) return base::Fail(base::Error::New("could not start " + argv[0]));
  if (gotErr == sizeof execErr) {
    return base::Fail(base::Error::New("could not start " + argv[0] + ": " + base::ErrnoText(execErr)));
  }
  return static_cast<int>(term);
}

base::Result<std::string> CacheHome(std::string_view xdgCacheHome, std::string_view home) {
  if (!xdgCacheHome.empty()) {
    if (xdgCacheHome.front() != '/') return base::Fail(base::Error::New("path in $XDG_CACHE_HOME is relative"));
    return std::string(xdgCacheHome);
  }
  if (home.empty()) return base::Fail(base::Error::New("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return std::string(home) + "/.cache";
}

}  // namespace mirefold::platform
