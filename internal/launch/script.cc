/*
 * Writes the shell script a launch runs and hands it to a terminal program. Opener::Open drives
 * the work: it picks the login shell, POSIXScript composes the text, WriteScript stores it as a
 * new executable file, and a Terminals object opens a window on it. The script deletes its own
 * file as its first command, so Open removes the file just when no terminal took it. LaunchDir
 * works out a cache folder for such scripts from the environment.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "internal/launch/launch.h"
#include "platform/linux/terminal.h"

namespace mirefold::launch {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// code is passed in because the callers' clean-up calls may overwrite errno before the error is
// built.
base::Error osError(std::string_view op, const std::string& path, int code) {
  return base::Error::WithPayload(base::OSError{code, std::string(op), path},
                                  std::string(op) + " " + path + ": " + base::ErrnoText(code));
}

std::shared_ptr<Terminals> systemTerminals() {
#if defined(__APPLE__)
  return std::make_shared<MacTerminals>(DefaultMacSystem());
#else
  return std::make_shared<LinuxTerminals>(FreshPath());
#endif
}

}  // namespace

namespace detail {

// The system is a parameter, so both layouts can be tested on either platform. The darwin branch
// ignores xdgCacheHome and needs a home folder; otherwise CacheHome decides.
base::Result<std::string> launchDir(std::string_view os, std::string_view xdgCacheHome, std::string_view home) {
  if (os == "darwin") {
    if (home.empty()) return base::Fail(base::Error::New("$HOME is not defined"));
    return std::string(home) + "/Library/Caches/Quenterra/mirefold/launch";
  }
  auto cache = platform::CacheHome(xdgCacheHome, home);
  if (!cache) return base::Fail(cache.error());
  return *cache + "/mirefold/launch";
}

}  // namespace detail

base::Result<std::string> LaunchDir() {
#if defined(__APPLE__)
  constexpr std::string_view kOS = "darwin";
#else
  constexpr std::string_view kOS = "linux";
#endif
  return detail::launchDir(kOS, envValue("XDG_CACHE_HOME"), envValue("HOME"));
}

base::Result<std::string> WriteScript(const std::string& folder, std::string_view ending, std::string_view content) {
  if (base::Error err = base::MkdirAll(folder, 0700)) return base::Fail(std::move(err));
  static constexpr char kHex[] = "0123456789abcdef";
  // Four bytes become eight hex digits, high half first: 0xAF gives "af". A name already taken
  // makes the open below fail; there is no second try.
  std::string random = base::RandomBytes(4);
  std::string name = "launch-";
  for (unsigned char c : random) {
    name += kHex[c >> 4];
    name += kHex[c & 0xF];
  }
  name += ending;
  std::string path = folder + "/" + name;
  // A new file only: never write through a link or over a file someone else put there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return base::Fail(osError("open", path, errno));
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(osError("write", path, e));
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The umask may have taken bits away at creation; the script must stay runnable by its owner.
  if (::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(osError("chmod", path, e));
  }
  // Some file systems report a failed write at close; a script cut short must not be run, so it is
  // removed.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::Fail(osError("close", path, e));
  }
  return path;
}

// Composes the text in the order it runs. folder, pathDir, After and Function are quoted here,
// while Command goes in as it is and must already be valid shell text. The script removes itself
// before a failing cd can stop it, and PATH is extended after the login shell's start-up files
// ran, so pathDir is searched first.
std::string POSIXScript(std::string_view shell, const Session& session, std::string_view folder,
                        std::string_view pathDir) {
  const std::string s(shell);
  std::string out = "#!" + s + " -li\n";
  out += "rm -f -- \"$0\"\n";
  if (!folder.empty()) out += "cd -- " + Quote(folder) + " || exit 1\n";
  if (!pathDir.empty()) out += "export PATH=" + Quote(pathDir) + ":\"$PATH\"\n";
  out += session.Command + "\n";
  // Has to follow the command directly: another command in between would replace $?.
  out += "code=$?\n";
  out += "if [ \"$code\" -ne 0 ]; then printf '\\n[exited with status %s]\\n' \"$code\"; fi\n";
  if (!session.After.empty()) out += "printf '\\n%s\\n\\n' " + Quote(session.After) + "\n";
  // The rc file deletes the temporary name itself. The name comes from TMPDIR, so it is quoted
  // when the script runs (printf %q, read back by the same shell), never pasted between quotes.
  const std::string_view name = lastElement(shell);
  if (name == "zsh") {
    // zsh finds its start-up files through ZDOTDIR, so a temporary folder stands in for the home
    // folder. Its .zshrc points ZDOTDIR back, reads the user's own file, then defines the
    // function, which thus wins over one of the same name. If mktemp fails, the shell starts
    // plainly, without the function.
    out += "rc=$(mktemp -d \"${TMPDIR:-/tmp}/mirefold-shell.XXXXXX\") || exec " + Quote(s) + " -i\n";
    out += "printf '%s\\n' '[ -f \"$HOME/.zshenv\" ] && . \"$HOME/.zshenv\"' > \"$rc/.zshenv\"\n";
    out += "printf '%s\\n' 'ZDOTDIR=\"$HOME\"; [ -f \"$HOME/.zshrc\" ] && . \"$HOME/.zshrc\"' " +
           Quote(session.Function) + " \"rm -rf -- $(printf %q \"$rc\")\" > \"$rc/.zshrc\"\n";
    out += "ZDOTDIR=\"$rc\" exec " + Quote(s) + " -i\n";
  } else if (name == "bash") {
    // --rcfile takes the place of ~/.bashrc, so the temporary file reads that one first.
    out += "rc=$(mktemp \"${TMPDIR:-/tmp}/mirefold-shell.XXXXXX\") || exec " + Quote(s) + " -i\n";
    out += "printf '%s\\n' '[ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"' " + Quote(session.Function) +
           " \"rm -f -- $(printf %q \"$rc\")\" > \"$rc\"\n";
    out += "exec " + Quote(s) + " --rcfile \"$rc\" -i\n";
  } else {
    out += "exec " + Quote(s) + " -i\n";
  }
  return out;
}

base::Error Opener::Open(const Session& session, std::string_view folder, std::string_view pathDir) const {
  const std::string shell = LoginShell([](std::string_view n) { return envValue(std::string(n).c_str()); }, fileExists);
  auto script = WriteScript(Dir, ".sh", POSIXScript(shell, session, folder, pathDir));
  if (!script) return base::Error::Wrap("could not write the launch script", script.error());
  std::shared_ptr<Terminals> via = Via ? Via : systemTerminals();
  base::Error err = via->Open(Terminal, shell, *script);
  if (err) {
    // No terminal took it, so nothing will run and delete it.
    ::unlink(script->c_str());
    return err;
  }
  return {};
}

const std::vector<Choice>& TerminalChoices() {
#if defined(__APPLE__)
  return MacTerminalChoices();
#else
  static const std::vector<Choice> kChoices = [] {
    std::vector<Choice> c = {{"", "The first terminal found"}};
    for (const auto& p : platform::TerminalPrograms()) c.push_back({p.Name, p.Label});
    return c;
  }();
  return kChoices;
#endif
}

base::Error LinuxTerminals::Open(std::string_view choice, const std::string& shell, const std::string& script) {
  base::Error last;
  // A program that is not installed is skipped; one that fails to start leaves its error in last,
  // and the next is tried.
  for (const auto& p : platform::TerminalOrder(choice)) {
    std::string exe = platform::LookPath(p.Name, path_);
    if (exe.empty()) continue;
    // The shell is named here rather than left to the script's first line, so the terminal is
    // handed several arguments: some emulators split a lone argument after -e at spaces.
    auto pid = platform::StartDetached({exe, p.RunFlag, shell, "-li", script});
    if (pid) {
      lastPid_ = *pid;
      return {};
    }
    last = pid.error();
  }
  if (last) return last;
  std::string names;
  const auto& all = platform::TerminalPrograms();
  for (size_t i = 0; i < all.size(); ++i) {
    // Three names come out as "a, b and c": a comma before index 1, " and " before the last.
    if (i > 0) names += i + 1 == all.size() ? " and " : ", ";
    names += all[i].Name;
  }
  return base::Error::New("no terminal program was found (looked for " + names + ")");
}

}  // namespace mirefold::launch
