// What the application holds of the coding-tool launcher and the tool manager, and of the
// open-at-login file: the narrow records and interfaces that App keeps as replaceable fields,
// so that tests put fakes in their place and the application never reaches further into
// those modules than these declarations.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/launch/launch.h"
#include "internal/tools/tools.h"

namespace mirefold::app {

// The coding CLIs, where one was found and what its terminal runs are the launcher's; the status
// of one is the tool manager's.
using Tool = launch::Tool;
using Found = launch::Found;
using Session = launch::Session;
using Method = tools::Method;
using Info = tools::Info;

// How a terminal is opened: the folder for launch scripts and the terminal choice.
struct Opener {
  std::string Dir;
  std::string Terminal;
};

// Progress lines of a running job.
using Progress = tools::Progress;

// Tool status and installs. A failed install or update may carry a tools::Error as its payload
// (base::As), whose sentence and last output lines the job view shows as they are.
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
