// What the application shows of the coding CLIs: the status record of each tool for the
// settings page and the launch window, the view of an install or update job, and the tray's
// items for a tool. The operations that fill them are App's (app.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/outside.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::app {

// A job view keeps the newest lines only.
inline constexpr size_t kJobLines = 400;
// A progress line longer than this is cut in the view (at a character boundary, ended with
// "…"), so that a command printing one endless line cannot make every copy of the view huge.
inline constexpr size_t kJobLineBytes = 4096;

// The progress of an install or update job, as the settings page shows it.
struct JobView {
  app::Tool Tool;
  std::string Name;
  std::string Verb;                // "install" or "update"; empty in an idle view
  std::vector<std::string> Lines;  // oldest first, at most kJobLines
  bool Running = false;
  bool Done = false;
  bool OK = false;
  std::string Message;            // the closing sentence: success or failure
  std::vector<std::string> Tail;  // the output lines the failure carries
  std::string Version;            // read after a successful job

  // {"tool", "name", "verb", "lines", "running", "done", "ok", "message", "tail", "version"};
  // lists are always written, empty or not.
  jsonx::Value ToJSON() const;
};

// What the page shows of one CLI.
struct ToolView {
  app::Tool Tool;
  std::string Name;
  bool Checked = false;  // its status has been read at least once
  bool Installed = false;
  std::string Version;
  std::string Latest;
  std::string Action;  // "install", "update" or empty
  std::string InstallURL;
  std::string Problem;
  bool Busy = false;  // a job of this tool runs

  jsonx::Value ToJSON() const;
};

// What a tool's tray item or install button does.
using MenuAction = std::string;
inline constexpr std::string_view ActLaunch = "launch";
inline constexpr std::string_view ActInstall = "install";
inline constexpr std::string_view ActUpdate = "update";

// One tool item of the tray menu.
struct MenuItem {
  app::Tool Tool;
  MenuAction Action;
  std::string Label;
};

// The tool's launch item and, once its status is known, an install item (not installed) or an
// update item (an update is available and possible).
std::vector<MenuItem> ToolMenu(const Tool& tool, const Info& info, bool checked);

// The tool manager behind App's Tools (nullptr: the program's default manager, made on first
// use); a failure keeps its tools::Error as the payload.
std::shared_ptr<app::Tools> systemTools(tools::Manager* manager);

}  // namespace mirefold::app
