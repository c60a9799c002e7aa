// The tool manager: for each coding CLI, whether it is installed, where, which version, the
// newest release and how it was installed; and the install and update jobs that act on that,
// including the program's own Codex install from GitHub releases.
//
// Every outside effect of a Manager (finding a CLI, running a command, reading a version,
// testing and linking paths, the clock, the HTTP client) is a replaceable field that New fills
// with the real one, so tests swap in their own. Status may run on several threads at once;
// a job runs on its caller's thread, one job per tool at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"
#include "http/round_tripper.h"
#include "internal/launch/launch.h"

namespace mirefold::tools {

// The CLIs and where they were found are the launcher's.
using Tool = launch::Tool;
using Found = launch::Found;
using launch::DisplayName;
using launch::kClaudeCode;
using launch::kCodex;

// ---- Records -------------------------------------------------------------------------------

// How a CLI was installed: "github", "standalone", "native", "npm", "brew" or "unknown".
using Method = std::string;

// The status of one CLI.
struct Info {
  tools::Tool Tool;
  bool Installed = false;
  std::string Path{};     // empty when not installed or only an alias
  std::string Version{};  // empty when it cannot be read
  std::string Latest{};   // empty when no source answered
  bool UpdateAvailable = false;
  bool CanUpdate = false;
  tools::Method Method{};
  std::string Error{};  // a finished sentence about a problem, empty when none
};

// The failure of an install or update; empty (false) on success. Message is a finished
// sentence for the user, Tail the last cleaned output lines of the command that failed (at
// most 15) or the two checksum lines.
struct [[nodiscard]] Error {
  std::string Message;
  std::vector<std::string> Tail;
  base::Error Err;  // the underlying cause; may be empty

  explicit operator bool() const { return !Message.empty(); }
  // Message alone, or Message, a blank line and the Tail lines.
  std::string Text() const;
  const base::Error& Unwrap() const { return Err; }
};

// One command of an install or update.
struct Cmd {
  std::string Path;               // a bare name is looked up on the search path
  std::vector<std::string> Args;  // without the program name
  std::vector<std::string> Env;   // "NAME=value" entries added to the program's environment
};

// The computer the manager works on.
struct Env {
  std::string OS;    // "linux", "darwin"
  std::string Arch;  // "amd64", "arm64"
  std::string Home;  // empty when unknown
  std::string Shell;  // the login shell for shell commands

  // The elements joined by "/" and cleaned.
  std::string join(const std::vector<std::string_view>& elems) const;
  std::string dir(std::string_view path) const;
  std::string norm(std::string_view path) const { return std::string(path); }
  // The path is the root or lies below it; false when either is empty.
  bool under(std::string_view path, std::string_view root) const;
};

// Addresses of the outside services.
struct Sources {
  std::string ClaudeReleases;
  std::string ClaudeInstallSh;
  std::string NPMRegistry;
  std::string GitHubAPI;
  std::string CodexRepo;
  std::string CodexInstallSh;
};
Sources DefaultSources();

// The manager's HTTP client: redirects under httpsOnlyRedirects, and a bound on the wait for a
// reply's headers (a body then takes as long as its caller's context allows).
struct HTTPClient {
  std::shared_ptr<const http::Client> Client;
  base::Duration HeaderTimeout = std::chrono::seconds(30);
};
// caFile: the authorities TLS trusts instead of the system's; empty: the system's.
HTTPClient NewHTTPClient(const std::string& caFile = "");

using Progress = std::function<void(const std::string& line)>;

// What a command run gives: its last output lines and its failure (empty on success).
struct RunResult {
  std::vector<std::string> Lines;
  base::Error Err;
};

// Time limits the tests shorten.
struct Tuning {
  base::Duration JobLimit = std::chrono::minutes(20);
};

using FindFunc = std::function<std::optional<Found>(std::string_view tool)>;
using RunFunc = std::function<RunResult(const base::Context& ctx, const Cmd& cmd, const Progress& progress)>;
using VersionFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& program)>;
using ExistsFunc = launch::ExistsFunc;
using LinkFunc = std::function<base::Error(const std::string& target, const std::string& link)>;
using FreshPathFunc = std::function<std::string()>;
using NowFunc = std::function<base::TimePoint()>;

// GitHub's release object as read here.
struct Asset {
  std::string Name;
  int64_t Size = 0;
  std::string URL;
  std::string Digest;
};
struct Release {
  std::string TagName;
  bool Draft = false;
  bool Prerelease = false;
  std::vector<Asset> Assets;
};

// What detect learns about a found CLI.
struct Detected {
  tools::Method Method;
  std::string Path;     // the found path, not the resolved one
  std::string Formula;  // Homebrew formula or cask; empty unless "brew"
  std::string Brew;     // the Homebrew program; empty unless "brew"
  std::string Channel;  // "stable" or "latest"; empty unless "brew"
};

class Manager {
 public:
  tools::Env Env;
  tools::Sources Sources;
  HTTPClient HTTP;
  FindFunc Find;
  RunFunc Run;
  VersionFunc Version;
  ExistsFunc Exists;
  LinkFunc Link;
  FreshPathFunc FreshPath;
  NowFunc Now;  // empty: the system clock
  tools::Tuning Tuning;

  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Never fails: a problem lands in Info::Error or leaves fields empty.
  Info Status(const base::Context& ctx, std::string_view tool);
  // Installs the tool, or updates it when Find already finds it.
  Error Install(const base::Context& ctx, std::string_view tool, const Progress& progress);
  // Updates a found tool the way it was installed.
  Error Update(const base::Context& ctx, std::string_view tool, const Progress& progress);

  // ---- The steps behind those, for the tests beside them ----

  Detected detect(std::string_view tool, const std::string& path) const;
  std::string latest(const base::Context& ctx, std::string_view tool, std::string_view method,
                     std::string_view brewChannel);
  std::string claudeChannel() const;
  using FetchFunc = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;
  std::string cachedVersion(const base::Context& ctx, const std::string& url, const FetchFunc& fetch);
  std::string npmURL(std::string_view tool, std::string_view distTag) const;
  std::string githubLatestURL() const;
  base::Result<std::string> fetchText(const base::Context& ctx, const std::string& url) const;
  base::Result<std::string> fetchNPM(const base::Context& ctx, const std::string& url) const;
  base::Result<std::string> fetchGitHubTag(const base::Context& ctx, const std::string& url) const;
  base::Result<Release> fetchRelease(const base::Context& ctx, const std::string& url) const;
  // A 200 reply whose body the caller closes.
  base::Result<http::ClientResponse> open(const base::Context& ctx, const std::string& url,
                                          std::string_view accept) const;
  // The body of open, at most 4 MiB (the rest dropped).
  base::Result<std::string> get(const base::Context& ctx, const std::string& url, std::string_view accept) const;
  std::string resolve(const std::string& path) const;
  base::TimePoint now() const;

  std::expected<std::string, Error> expectedDigest(const base::Context& ctx, std::string_view version,
                                                   const Asset& pkg, const Asset& sums) const;
  base::Result<std::string> download(const base::Context& ctx, const Asset& pkg, const std::string& dest,
                                     const Progress& progress) const;

  std::string codexDir() const;
  std::string codexCommand() const;
  Error checkCommandSlot() const;
  bool ourLink(const std::string& path) const;
  Error exposeCodex(const std::string& codexFolder, const Progress& progress) const;
  void restore(const std::string& previous, const std::string& link) const;
  Error installCodexRelease(const base::Context& ctx, std::string_view installed, const Progress& progress);

  using Job = std::function<Error(const base::Context& ctx, const Progress& progress)>;
  Error exclusive(const base::Context& ctx, std::string_view tool, std::string_view verb, const Progress& progress,
                  const Job& job);
  Error installClaude(const base::Context& ctx, const Progress& progress);
  Error updateClaude(const base::Context& ctx, const Detected& found, const Progress& progress);
  Error updateCodex(const base::Context& ctx, const Detected& found, const Progress& progress);
  Error updateWithPackageManager(const base::Context& ctx, std::string_view tool, const Detected& found,
                                 const Progress& progress);
  Error confirm(const base::Context& ctx, std::string_view tool, std::string_view missing,
                const std::vector<std::string>& lines, const Progress& progress);

 private:
  struct Cached {
    std::string version;  // empty for a failed lookup
    base::TimePoint at;   // when the lookup began
    bool ok = false;
  };
  std::mutex mu_;  // guards: cache_, busy_
  std::unordered_map<std::string, Cached> cache_;
  std::set<Tool, std::less<>> busy_;
};

// A manager with the real outside effects: the launcher's Find, login shell and PATH among them.
std::unique_ptr<Manager> New();

// The same operations on the one default manager, made on first use.
Manager& Default();
Info Status(const base::Context& ctx, std::string_view tool);
Error Install(const base::Context& ctx, std::string_view tool, const Progress& progress);
Error Update(const base::Context& ctx, std::string_view tool, const Progress& progress);

// The first version in the text ("1.2.3", "0.45.1-alpha.2"), or empty.
std::string ParseVersion(std::string_view text);
// -1 when a is older than b, 0 when equal, 1 when newer; one leading "v" is ignored.
int CompareVersions(std::string_view a, std::string_view b);
// The text without terminal escape sequences and surrounding white space.
std::string CleanLine(std::string_view line);

}  // namespace mirefold::tools
