// The coding-tool launcher: which coding CLIs the system knows and where they are installed,
// the environment and command line that point one at the local engine, and the self-deleting
// launch script that a terminal window runs.
//
// Everything here is a plain function of its inputs except Find (runs the login shell),
// EnsureClaudeSettings and WriteScript (write one file), and Open (opens a terminal). None keeps
// state, so all of it may run on several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "internal/config/config.h"

namespace mirefold::launch {

// ---- The coding CLIs ---------------------------------------------------------------------

// Names a coding CLI: "claude" or "codex". Every value other than "codex" is Claude Code.
using Tool = std::string;
inline constexpr std::string_view kClaudeCode = "claude";
inline constexpr std::string_view kCodex = "codex";

// Every loop over the tools (status, views, windows, tray items) follows this order.
const std::vector<Tool>& AllTools();

std::string_view DisplayName(std::string_view tool);  // "Claude Code" or "Codex"
std::string_view Executable(std::string_view tool);   // "claude" or "codex"
std::string_view InstallURL(std::string_view tool);   // the page that says how to install it

// ---- Locating a CLI ----------------------------------------------------------------------

struct Found {
  // The executable. Empty with a successful Find: the login shell knows the command only as an
  // alias, function or builtin, usable in a terminal but with no file to run or version.
  std::string Path;
  // A folder to put in front of PATH so that the bare command name finds Path; empty when the
  // login shell found the command, since the terminal's shell will find it the same way.
  std::string PathDir;
};

using GetenvFunc = std::function<std::string(std::string_view name)>;  // "" when unset
using ExistsFunc = std::function<bool(const std::string& path)>;
// Expands "*" within one path element; a failure is no match.
using GlobFunc = std::function<std::vector<std::string>(const std::string& pattern)>;

// The inputs of the file search, gathered once per search.
struct SearchEnv {
  std::string OS;                  // the running system: "linux" or "darwin"
  std::vector<std::string> Paths;  // PATH values, each a colon-separated list of folders
  std::string Home;                // empty when unknown
  ExistsFunc Exists;
  GlobFunc Glob;

  // The elements joined by "/" and cleaned ("." and ".." resolved, doubled "/" removed).
  std::string join(const std::vector<std::string_view>& elems) const;
  std::string dir(std::string_view path) const;
  // The folders of every PATH value in order: surrounding double quotes, then white space
  // stripped; empty, relative and repeated ones dropped (the first occurrence wins).
  std::vector<std::string> pathDirs() const;
};

// Where the CLI is: the user's login shell is asked first ("command -v", at most 5 s), then the
// application's PATH and the well-known install folders are searched. Never fails: nullopt
// means found nowhere.
std::optional<Found> Find(std::string_view tool);

// The shell for login-shell commands and launch scripts: SHELL when it is sh, bash, ksh or zsh
// and exists, else the account's own shell under the same rule, else "/bin/zsh".
std::string LoginShell(const GetenvFunc& getenv, const ExistsFunc& exists);

// The application's PATH.
std::string FreshPath();

std::optional<Found> Search(std::string_view tool, const SearchEnv& env);
std::vector<std::string> Candidates(std::string_view tool, const SearchEnv& env);
std::vector<std::string> InstallLocations(std::string_view tool, const SearchEnv& env);

// The root of the Codex install tree the system manages itself: Home/.local/share/mirefold/codex.
std::string CodexDir(const SearchEnv& env);

// The path can be queried, following symbolic links, whatever its kind.
bool fileExists(const std::string& path);
// The path can be queried, following symbolic links, and is not a folder.
bool regularFile(const std::string& path);

// ---- Launch command and environment ------------------------------------------------------

// One launch, as the application builds it.
struct Context {
  const config::Config* Config = nullptr;  // the live settings; nullptr means none
  int64_t Port = 0;
  std::string Token;
  std::string ClaudeSettingsPath;
  std::string PermissionMode;  // empty means "auto"
  std::string Model;           // empty: take the models from the roles
  std::string Heavy;           // empty: the main model
  std::string Background;      // empty: the main model
};

struct Var {
  std::string Name;
  std::string Value;
};

// What the terminal runs.
struct Session {
  std::string Command;   // the rendered exports and command line
  std::string After;     // printed when the CLI has ended
  std::string Function;  // a shell function the interactive shell keeps; empty for Claude Code
};

// The dialect of the rendered text; the POSIX shell is the only one.
enum class Shell : uint8_t { kPOSIX = 0 };

// One option of a select on the settings page.
struct Choice {
  std::string Value;
  std::string Label;
};

const std::vector<Choice>& PermissionModeChoices();

inline constexpr std::string_view kErrNoMainModel =
    "no main model is configured. Add a provider and pick a model in Settings first";

struct Command {
  std::vector<Var> Env;
  std::string Program;
  std::vector<std::string> Args;
};

base::Result<Command> Build(std::string_view tool, const Context& ctx);
base::Result<std::string> Render(std::string_view tool, const Context& ctx, Shell shell);
base::Result<Session> NewSession(std::string_view tool, const Context& ctx, Shell shell);

// The model the tool is launched with: for Claude Code the chosen model, else the main role;
// for Codex the chosen model, else the Codex role, else the main role.
std::string Model(std::string_view tool, const Context& ctx);

// The exact content of claude-settings.json: no attribution lines in commits or pull requests.
inline constexpr std::string_view kClaudeSettings = "{\"attribution\":{\"commit\":\"\",\"pr\":\"\"}}\n";
// The path of claude-settings.json in folder, written (mode 0600) only when its content differs.
base::Result<std::string> EnsureClaudeSettings(const std::string& folder);

// A value for the POSIX shell: left bare when it is made only of letters, digits and
// "_@%+=:,./-" (and is not empty), else single-quoted.
std::string QuoteIfNeeded(std::string_view value);
// Always single-quoted; a single quote inside becomes '"'"'.
std::string Quote(std::string_view value);
// A TOML basic string: control characters escaped, invalid UTF-8 replaced by U+FFFD.
std::string TOMLString(std::string_view value);

std::string renderPOSIX(std::string_view tool, const Command& cmd);
std::string codexFunction(const Command& cmd);

// ---- Launch scripts and terminals --------------------------------------------------------

// The folder for launch scripts: the user's cache folder ($XDG_CACHE_HOME, else ~/.cache on
// Linux; ~/Library/Caches on macOS) joined with "mirefold/launch". Not created here.
base::Result<std::string> LaunchDir();

// Writes content to folder/launch-<8 random hex digits><ending> with mode 0700, creating the
// folder (mode 0700) first.
base::Result<std::string> WriteScript(const std::string& folder, std::string_view ending,
                                      std::string_view content);

// The launch script: a login shell that deletes its file, runs the session in folder and then
// becomes an interactive shell that keeps the session's function.
std::string POSIXScript(std::string_view shell, const Session& session, std::string_view folder,
                        std::string_view pathDir);

// How a terminal is opened for a written script. The running system's way is the default of
// Opener; tests give their own.
class Terminals {
 public:
  virtual ~Terminals() = default;
  // Opens a terminal running the script (written for shell) by the terminal choice. Success
  // means a terminal took the script, not that the CLI ran.
  virtual base::Error Open(std::string_view choice, const std::string& shell,
                           const std::string& script) = 0;
};

struct Opener {
  std::string Dir;       // from LaunchDir
  std::string Terminal;  // the settings' launch terminal choice
  // How terminals are opened; nullptr means the running system's way.
  std::shared_ptr<Terminals> Via;

  // Writes the launch script and has a terminal run it in folder (empty: the terminal's
  // default) with pathDir (empty: none) in front of PATH. When no terminal takes it, the script
  // is deleted and the last failure returned.
  base::Error Open(const Session& session, std::string_view folder, std::string_view pathDir) const;
};

// The terminal choices the settings page offers on the running system.
const std::vector<Choice>& TerminalChoices();

// macOS: iTerm2 and Terminal driven through AppleScript by osascript.
enum class MacApp : uint8_t { kITerm2 = 0, kTerminal = 1 };

struct MacPlan {
  MacApp App;
  std::string AppleScript;
  std::string Argument;  // item 1 of argv
};

extern const std::string_view kITermScript;
extern const std::string_view kTerminalScript;
const std::vector<Choice>& MacTerminalChoices();

std::vector<MacPlan> MacPlans(std::string_view terminal, bool itermInstalled, std::string_view script);

// Where the macOS programs and folders are; the defaults are the system's own.
struct MacSystem {
  std::string Osascript = "/usr/bin/osascript";
  std::string Mdfind = "/usr/bin/mdfind";
  std::string SystemApplications = "/Applications";
  std::string Home;  // empty when unknown
};
MacSystem DefaultMacSystem();

bool ITermInstalled();
bool ITermInstalled(const MacSystem& sys);
base::Error osascript(std::string_view appleScript, std::string_view argument);
base::Error osascript(const MacSystem& sys, std::string_view appleScript, std::string_view argument);

// The AppleScript terminals as a Terminals (the default on macOS).
class MacTerminals : public Terminals {
 public:
  explicit MacTerminals(MacSystem sys) : sys_(std::move(sys)) {}
  base::Error Open(std::string_view choice, const std::string& shell, const std::string& script) override;

 private:
  MacSystem sys_;
};

// The Linux terminal emulators (platform/linux) as a Terminals, the default on Linux: the
// chosen one first, then the usual ones in order, each looked up in the folders of path.
class LinuxTerminals : public Terminals {
 public:
  explicit LinuxTerminals(std::string path) : path_(std::move(path)) {}
  base::Error Open(std::string_view choice, const std::string& shell, const std::string& script) override;
  // The process id of the last terminal started (0 before one was), for its owner to watch.
  int LastPid() const { return lastPid_.load(); }

 private:
  std::string path_;
  std::atomic<int> lastPid_{0};  // one instance may serve launches on several threads
};

namespace detail {

// Find with its inputs given: the environment, the account's shell, the PATH to search, the
// home folder and the time limit of the login-shell step.
struct FindSetup {
  GetenvFunc Getenv;
  std::string AccountShell;
  std::string Path;
  std::string Home;
  std::chrono::milliseconds Limit{5000};
};
std::optional<Found> find(std::string_view tool, const FindSetup& setup);
FindSetup DefaultFindSetup();

std::string loginShell(const GetenvFunc& getenv, const ExistsFunc& exists, std::string_view accountShell);

// The account's shell from the user database; empty when unknown.
std::string AccountShell();

// The cache-folder rule with its inputs given (unset variables are empty).
base::Result<std::string> launchDir(std::string_view os, std::string_view xdgCacheHome,
                                    std::string_view home);

}  // namespace detail

}  // namespace mirefold::launch
