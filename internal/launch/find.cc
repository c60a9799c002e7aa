/*
 * Finds where a coding CLI is installed. Find collects the environment into a FindSetup and asks
 * the login shell first; when that run gives no usable answer, the work passes to Search, which
 * walks the ordered list from Candidates (PATH folders, then known install folders) and takes the
 * first path that exists. A SearchEnv carries the inputs of that walk, with file checks and
 * globbing as functions, so the same code runs on real folders or on fakes.
 */
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "internal/launch/launch.h"
#include "internal/launch/process.h"

namespace mirefold::launch {

namespace {

#if defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif


// The home folder inside a glob pattern must match only itself.
std::string escapeGlob(std::string_view s) {
  std::string out;
  for (char c : s) {
    // glob reads a backslash as "the next character is literal", so a home of /h[o]me* becomes
    // /h\[o\]me\* in the pattern.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> globFiles(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  // Flags of 0 keep backslash escapes working, which escapeGlob depends on. No match is also a
  // non-zero return, so it gives an empty list just as an error does.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

std::string envValue(std::string_view name) {
  // The copy gives getenv the terminating zero that a string_view need not have.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SearchEnv::join(const std::vector<std::string_view>& elems) const {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    // An element that brings its own slash leaves a doubled one for CleanPath to remove: "/",
    // "..", "x" builds "//../x" and ends as "/x".
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Nothing joined has to stay empty, because CleanPath turns empty text into ".".
  return joined.empty() ? std::string() : base::CleanPath(joined);
}

std::string SearchEnv::dir(std::string_view path) const {
  size_t slash = path.rfind('/');
  // The slash is kept in the cut, so "/codex" gives "/" and not the "." that a bare "codex" gives.
  return base::CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::vector<std::string> SearchEnv::pathDirs() const {
  std::vector<std::string> dirs;
  // One set serves all PATH values, so a folder of the first value is dropped when a later value
  // repeats it.
  std::set<std::string, std::less<>> seen;
  for (const auto& value : Paths) {
    std::string_view rest = value;
    for (;;) {
      size_t colon = rest.find(':');
      std::string_view e = rest.substr(0, colon);
      while (!e.empty() && e.front() == '"') e.remove_prefix(1);
      while (!e.empty() && e.back() == '"') e.remove_suffix(1);
      // Trimming after the quotes are gone also removes blanks that stood inside them: "/a " in
      // quotes becomes /a.
      e = base::TrimSpace(e);
      // A relative folder would be looked up from whatever folder the caller is in, and put in
      // front of PATH it would resolve against the folder the CLI is launched in.
      if (!e.empty() && e.front() == '/' && seen.insert(std::string(e)).second) dirs.emplace_back(e);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Only folders are refused. A device or pipe passes too, and execute permission plays no part.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string FreshPath() { return envValue("PATH"); }

// The order is the priority, since Search stops at the first path that exists.
std::vector<std::string> InstallLocations(std::string_view tool, const SearchEnv& env) {
  const std::string_view exe = Executable(tool);
  const std::string& h = env.Home;
  std::vector<std::string> out;
  // Without this check join would skip the empty home and produce relative paths such as
  // .local/bin/claude.
  if (!h.empty()) {
    out.push_back(env.join({h, ".local", "bin", exe}));
    if (tool == kClaudeCode) out.push_back(env.join({h, ".claude", "local", exe}));
    out.push_back(env.join({h, ".npm-global", "bin", exe}));
    out.push_back(env.join({h, ".bun", "bin", exe}));
    out.push_back(env.join({h, ".volta", "bin", exe}));
    out.push_back(env.join({h, "Library", "pnpm", exe}));
    if (exe == kCodex) out.push_back(env.join({h, ".cargo", "bin", exe}));
  }
  out.push_back(env.join({"/opt/homebrew/bin", exe}));
  out.push_back(env.join({"/usr/local/bin", exe}));
  // Calling an empty std::function throws, so a SearchEnv without Glob just goes without the nvm
  // folders.
  if (!h.empty() && env.Glob) {
    std::string pattern = env.join({escapeGlob(h), ".nvm/versions/node/*/bin", exe});
    std::vector<std::string> matches = env.Glob(pattern);
    // Text order, not version order: it is what a plain listing sorts by.
    std::sort(matches.begin(), matches.end(), std::greater<>());
    out.insert(out.end(), matches.begin(), matches.end());
  }
  return out;
}

std::vector<std::string> Candidates(std::string_view tool, const SearchEnv& env) {
  std::vector<std::string> out;
  for (const auto& d : env.pathDirs()) out.push_back(env.join({d, Executable(tool)}));
  // A folder that is both on PATH and a known location is listed twice; the PATH position decides.
  for (auto& c : InstallLocations(tool, env)) out.push_back(std::move(c));
  return out;
}

std::optional<Found> Search(std::string_view tool, const SearchEnv& env) {
  for (const auto& c : Candidates(tool, env)) {
    if (env.Exists && env.Exists(c)) return Found{c, env.dir(c)};
  }
  return std::nullopt;
}

std::string CodexDir(const SearchEnv& env) { return env.join({env.Home, ".local", "share", "mirefold", "codex"}); }

namespace detail {

std::string AccountShell() {
  // The strings in pw point into this buffer, so the shell is copied into the returned string
  // before the buffer goes. A zero return with a null res means the user has no entry.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr || pw.pw_shell == nullptr) {
    return {};
  }
  return pw.pw_shell;
}

std::string loginShell(const GetenvFunc& getenv, const ExistsFunc& exists, std::string_view accountShell) {
  // The whole last element must match, so /bin/bash5 fails, and exists is asked only about shells
  // with an accepted name.
  auto usable = [&](const std::string& shell) {
    std::string_view name = lastElement(shell);
    return (name == "sh" || name == "bash" || name == "ksh" || name == "zsh") && exists(shell);
  };
  std::string shell = getenv ? getenv("SHELL") : std::string();
  if (usable(shell)) return shell;
  // A desktop session does not always pass SHELL on; the account's entry still says which
  // shell the user logs in with.
  std::string account(accountShell);
  if (usable(account)) return account;
  // Returned without asking exists, so callers get a path in every case.
  return "/bin/zsh";
}

FindSetup DefaultFindSetup() {
  FindSetup s;
  s.Getenv = envValue;
  s.AccountShell = AccountShell();
  s.Path = FreshPath();
  s.Home = envValue("HOME");
  return s;
}

std::optional<Found> find(std::string_view tool, const FindSetup& setup) {
  RunSpec spec;
  // -l and -i make the shell read its login and interactive start-up files, where PATH changes and
  // aliases usually live. Executable yields one of two plain words, so the command needs no
  // quoting.
  spec.Argv = {loginShell(setup.Getenv, fileExists, setup.AccountShell), "-lic",
               "command -v " + std::string(Executable(tool))};
  spec.Limit = setup.Limit;
  RunResult r = run(spec);
  if (r.Exited) {
    std::string_view out = base::TrimSpace(r.Output);
    // Trimming the whole output first makes the last newline the one before the last non-blank
    // line: "Hi\n\n /x/claude \n\n" leaves "/x/claude".
    size_t nl = out.rfind('\n');
    std::string_view last = base::TrimSpace(nl == std::string_view::npos ? out : out.substr(nl + 1));
    if (!last.empty()) {
      // Only the last line counts: start-up files may print greetings before it.
      if (last.front() == '/') return Found{std::string(last), {}};
      // An answer such as alias claude='npx claude' is a success with an empty Path. The file
      // search is skipped, because the command already works in the user's shell.
      return Found{};
    }
  }
  SearchEnv env{std::string(kOS), {setup.Path}, setup.Home, regularFile, globFiles};
  return Search(tool, env);
}

}  // namespace detail

std::optional<Found> Find(std::string_view tool) { return detail::find(tool, detail::DefaultFindSetup()); }

std::string LoginShell(const GetenvFunc& getenv, const ExistsFunc& exists) {
  return detail::loginShell(getenv, exists, detail::AccountShell());
}

}  // namespace mirefold::launch
