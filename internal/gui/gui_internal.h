// The shell's small exact rules, apart from the public header so that tests reach them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/gui/gui.h"
#include "internal/gui/shell.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::gui {

// What the tray menu is built from.
struct TrayFacts {
  std::string StatusLine;
  std::vector<Tool> Launch;                         // a launch item each, in tool order
  std::vector<std::pair<Tool, ToolItem>> Others;    // install and update items, in tool order
  std::string UpdateLabel;                          // "" when none
};

// The menu's signature: the status line, "|", the update label, then "|" and each item's label.
std::string menuSignature(const TrayFacts& facts);

// What the items do when clicked.
struct TrayActions {
  std::function<void(const Tool&)> Launch;
  std::function<void(const Tool&, const std::string& action)> Job;
  std::function<void()> Update;
  std::function<void()> Settings;
  std::function<void()> Quit;
};
std::vector<MenuItem> trayMenu(const TrayFacts& facts, const TrayActions& actions);

// "mirefold — " and the status line.
std::string tooltip(std::string_view statusLine);

// The path a save dialog's answer is written to: kept when it ends in ".mirefold" in any
// letter case, else with ".mirefold" appended.
std::string exportPath(const std::string& chosen);

// Whether OpenURL hands the address to the browser: exact lower-case "https://" or "http://".
bool urlAllowed(std::string_view url);

// The LaunchResult record for a launch's outcome.
jsonx::Value launchResult(const base::Error& err, const std::function<bool(const base::Error&)>& missingCLI,
                          const base::Sentinel* noModels);

// The launch and install windows' names.
std::string launchWindow(const Tool& tool);
std::string installWindow(const Tool& tool);

}  // namespace mirefold::gui
