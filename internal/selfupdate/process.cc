// Starting the new copy, and waiting for the old one to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"

extern char** environ;

namespace mirefold::selfupdate {

namespace {

base::Error startError(const std::string& program, int code) {
  return base::Error::New("fork/exec " + program + ": " + base::ErrnoText(code));
}

// Reads the exec failure's errno from the child, or 0 once the pipe closes on a successful exec.
int readExecError(int fd) {
  int code = 0;
  ssize_t n;
  do {
    n = ::read(fd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof code) ? code : 0;
}

pid_t waitChild(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

base::Error startDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children touch is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool waitForIt = program == "/usr/bin/open";

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return startError(program, errno);
  pid_t child = ::fork();
  if (child < 0) {
    int code = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return startError(program, code);
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    if (!waitForIt) {
      // A released program gets a session of its own and is handed to init through a second
      // fork, so that it outlives this process and never waits as its zombie.
      ::setsid();
      pid_t grandchild = ::fork();
      if (grandchild < 0) {
        int code = errno;
        (void)!::write(pipeFds[1], &code, sizeof code);
        ::_exit(127);
      }
      if (grandchild > 0) ::_exit(0);
    }
    ::execve(program.c_str(), argv.data(), environ);
    int code = errno;
    (void)!::write(pipeFds[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  int code = readExecError(pipeFds[0]);
  ::close(pipeFds[0]);
  int status = 0;
  if (waitChild(child, &status) < 0) return startError(program, errno);
  if (code != 0) return startError(program, code);
  if (waitForIt) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      return base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return base::Error::New("signal: " + std::to_string(WTERMSIG(status)));
  }
  return {};
}

bool platformWaitForExit(int pid, base::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace mirefold::selfupdate
