// Launching a coding CLI from the launch window: the choices of one launch, what the window
// shows, the failures a launch reports, and the remembered choices per tool and recent folders
// kept in the settings. The operations that launch and remember are App's (app.h); the plain
// functions here hold no lock and write nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/app/editor.h"
#include "internal/app/jobs.h"
#include "internal/app/outside.h"
#include "internal/config/config.h"
#include "internal/jsonx/jsonx.h"
#include "internal/launch/launch.h"

namespace mirefold::app {

// The settings keep this many recent folders, newest first.
inline constexpr size_t kRecentFolders = 8;

// The choices of one launch. For Codex only Model and Folder count.
struct LaunchOptions {
  std::string Model;       // id of a configured model
  std::string Heavy;       // Claude Code's heavy tier; empty: none chosen
  std::string Background;  // Claude Code's background tier; empty: none chosen
  std::string Folder;      // where the CLI starts

  // {"model", "heavy", "background", "folder"}.
  jsonx::Value ToJSON() const;
  // The page's record; a member that is missing or not text reads as empty.
  static LaunchOptions FromJSON(const jsonx::Value& v);
};

// What one tool's launch window shows.
struct LaunchView {
  app::Tool Tool;
  std::string ToolName;
  std::vector<ChoiceGroup> Groups;  // the configured models by provider
  LaunchOptions Options;            // pre-filled from what was remembered
  std::vector<std::string> Recent;  // the recent folders that exist now
  bool Installed = false;
  app::ToolView ToolInfo;
  bool Ready = false;  // the settings hold at least one model
  bool Tiers = false;  // Claude Code: heavy and background choices are offered

  jsonx::Value ToJSON() const;
};

// The CLI was found nowhere. Payload of the launch's failure (base::As).
struct MissingCLIError {
  app::Tool Tool;
  std::string Text() const;
};

// No terminal could be opened. Payload of the launch's failure, whose cause is Err.
struct TerminalError {
  app::Tool Tool;
  base::Error Err;
  std::string Text() const;
};

// No model is configured at all; the page tells this failure by identity.
inline const base::Sentinel kErrNoModels{"add a provider and pick a main model in Settings first"};

// Whether a folder passes; absent means isDir.
using FolderTest = std::function<bool(const std::string& path)>;

// The path (symbolic links followed) exists and is a folder. Never fails: an unreadable path
// counts as missing.
bool isDir(const std::string& path);

// Trimmed of surrounding white space, then cleaned lexically (repeated and trailing separators
// and "." elements removed, ".." resolved against the element before it); empty when only white
// space was given.
std::string NormalizeFolder(std::string_view text);

// The folder, normalised, first; then the older entries, normalised, without it and without
// empty ones, up to kRecentFolders in all. An empty folder leaves the list as it was.
std::vector<std::string> AddRecent(const std::vector<std::string>& list, std::string_view folder);

// The folders that pass the test, in order.
std::vector<std::string> ExistingFolders(const std::vector<std::string>& list, const FolderTest& test = {});

// The tool's choices as remembered, each checked against the settings as they are now: a model
// that was removed gives way to the default model (or, for Claude Code's tiers, to the opus and
// small roles), a tier equal to the model is left empty, and a folder that fails the test gives
// way to the first recent folder that passes it.
LaunchOptions Remembered(const config::Config& settings, const Tool& tool, const FolderTest& test = {});

// A launch context with the settings it points into.
struct LaunchSetup {
  std::shared_ptr<const config::Config> Settings;
  launch::Context Context;  // Context.Config points into Settings
};

}  // namespace mirefold::app
