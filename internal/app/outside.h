// What the application holds of the coding-tool launcher and the tool manager, and of the
// open-at-login file: the narrow records and interfaces that App keeps as replaceable fields,
// so that tests put fakes in their place and the application never reaches further into
// those modules than these declarations.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace mirefold::app {

// A coding CLI: "claude" or "codex"; any value other than "codex" behaves as Claude Code.
using Tool = std::string;

// Where a CLI was found. An empty Path with success means the login shell knows the command
// only as an alias, a function or a builtin. PathDir goes in front of PATH in a launch script;
// empty when the login shell found the command.
struct Found {
  std::string Path;
  std::string PathDir;
};

// What a launch terminal runs: the command, the sentence printed after the CLI ended, and a
// shell function the terminal's shell keeps (empty for Claude Code).
struct Session {
  std::string Command;
  std::string After;
  std::string Function;
};

// How a terminal is opened: the folder for launch scripts and the terminal choice.
struct Opener {
  std::string Dir;
  std::string Terminal;
};

// How a CLI was installed: "github", "standalone", "native", "npm", "brew" or "unknown".
using Method = std::string;

// The status of one CLI.
struct Info {
  app::Tool Tool;
  bool Installed = false;
  std::string Path;
  std::string Version;
  std::string Latest;
  bool UpdateAvailable = false;
  bool CanUpdate = false;
  app::Method Method;
  std::string Error;  // a finished sentence about a problem, empty when none
};

// The progress of an install or update job, as the settings page shows it.
struct JobView {
  app::Tool Tool;
  std::string Name;
  std::string Verb;  // "install" or "update"; empty in an idle view
  std::vector<std::string> Lines;
  bool Running = false;
  bool Done = false;
  bool OK = false;
  std::string Message;
  std::vector<std::string> Tail;
};

// Progress lines of a running job.
using Progress = std::function<void(const std::string& line)>;

// Tool status and installs.
class Tools {
 public:
  virtual ~Tools() = default;
  virtual base::Error Install(const base::Context& ctx, const Tool& tool, Progress progress) = 0;
  virtual Info Status(const base::Context& ctx, const Tool& tool) = 0;
  virtual base::Error Update(const base::Context& ctx, const Tool& tool, Progress progress) = 0;
};

// The open-at-login switch.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual base::Error Disable() = 0;
  virtual base::Error Enable(const std::string& exe) = 0;
  virtual bool Enabled() = 0;
};

// Locates a coding CLI; false when it was found nowhere.
using FindFunc = std::function<bool(const Tool& tool, Found& found)>;
// Opens a launch in a terminal: the session, the folder to start in and a folder for PATH.
using OpenFunc = std::function<base::Error(const Opener& opener, const Session& session, const std::string& folder,
                                           const std::string& pathDir)>;
// Makes sure Claude Code's settings file exists in the folder; gives its path.
using EnsureClaudeSettingsFunc = std::function<base::Result<std::string>(const std::string& dir)>;
// The running executable's path.
using ExeFunc = std::function<base::Result<std::string>()>;

}  // namespace mirefold::app
