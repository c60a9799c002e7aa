/*
 * Opens a launch script in a macOS terminal window by running osascript on a fixed AppleScript.
 * MacPlans turns the choice and the presence of iTerm2 into an ordered list of plans, and Open
 * tries them until one succeeds. The script's path reaches AppleScript as an argument rather than
 * as part of its source, so no character in it can change what the AppleScript does.
 */
#include <cstdlib>

#include "base/text.h"
#include "internal/launch/launch.h"
#include "internal/launch/process.h"

namespace mirefold::launch {

namespace {

constexpr std::string_view kITermBundle = "com.googlecode.iterm2";

// iTerm2 splits its command text into words itself; only a path that no splitting rule can
// change is given to it, anything else goes to Terminal quoted for the shell.
bool plainPath(std::string_view path) {
  return !path.empty() && QuoteIfNeeded(path) == path;
}

}  // namespace

const std::string_view kITermScript =
    "on run argv\n"
    "  tell application \"iTerm2\"\n"
    "    activate\n"
    "    if (count of windows) = 0 then\n"
    "      create window with default profile command (item 1 of argv)\n"
    "    else\n"
    "      tell current window to create tab with default profile command (item 1 of argv)\n"
    "    end if\n"
    "  end tell\n"
    "end run";

const std::string_view kTerminalScript =
    "on run argv\n"
    "  tell application \"Terminal\"\n"
    "    activate\n"
    "    do script (item 1 of argv)\n"
    "  end tell\n"
    "end run";

const std::vector<Choice>& MacTerminalChoices() {
  static const std::vector<Choice> kChoices = {
      {"", "iTerm if installed, otherwise Terminal"},
      {"iterm", "iTerm"},
      {"terminal", "Terminal"},
  };
  return kChoices;
}

std::vector<MacPlan> MacPlans(std::string_view terminal, bool itermInstalled, std::string_view script) {
  std::vector<MacPlan> plans;
  // Any choice but "terminal" counts as a wish for iTerm2, the empty one included. With "iterm"
  // and a path that QuoteIfNeeded would alter, this plan is left out and Terminal alone remains.
  if (terminal != "terminal" && itermInstalled && plainPath(script)) {
    plans.push_back({MacApp::kITerm2, std::string(kITermScript), std::string(script)});
  }
  // Terminal comes last in each list, so the list is never empty and a failing iTerm2 still has a
  // fallback.
  plans.push_back({MacApp::kTerminal, std::string(kTerminalScript), Quote(script)});
  return plans;
}

MacSystem DefaultMacSystem() {
  MacSystem sys;
  if (const char* h = std::getenv("HOME")) sys.Home = h;
  return sys;
}

bool ITermInstalled(const MacSystem& sys) {
  if (fileExists(sys.SystemApplications + "/iTerm.app")) return true;
  if (!sys.Home.empty() && fileExists(sys.Home + "/Applications/iTerm.app")) return true;
  // The two usual folders are looked at first because they cost no process. A search that finds
  // nothing can still end with status 0, so the output is tested as well.
  detail::RunSpec spec;
  spec.Argv = {sys.Mdfind, "kMDItemCFBundleIdentifier == '" + std::string(kITermBundle) + "'"};
  detail::RunResult r = detail::run(spec);
  return r.Exited && !base::TrimSpace(r.Output).empty();
}

bool ITermInstalled() { return ITermInstalled(DefaultMacSystem()); }

base::Error osascript(const MacSystem& sys, std::string_view appleScript, std::string_view argument) {
  detail::RunSpec spec;
  spec.Argv = {sys.Osascript, "-e", std::string(appleScript), std::string(argument)};
  spec.Errors = detail::Stderr::kMerge;
  detail::RunResult r = detail::run(spec);
  if (r.Exited) return {};
  // Standard error was merged into the output, so osascript's own words are preferred to a bare
  // exit status.
  std::string_view said = base::TrimSpace(r.Output);
  if (!said.empty()) return base::Error::New(std::string(said));
  return r.Err;
}

base::Error osascript(std::string_view appleScript, std::string_view argument) {
  return osascript(DefaultMacSystem(), appleScript, argument);
}

base::Error MacTerminals::Open(std::string_view choice, const std::string& /*shell*/, const std::string& script) {
  base::Error last;
  for (const auto& plan : MacPlans(choice, ITermInstalled(sys_), script)) {
    last = osascript(sys_, plan.AppleScript, plan.Argument);
    if (!last) return {};
  }
  return last;
}

}  // namespace mirefold::launch
