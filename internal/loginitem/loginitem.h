// Open at login: one per-user file that makes the desktop session start the application when
// the user logs in. Enable writes it, Disable deletes it, Enabled tells whether it is there.
// Nothing else is called, so a change takes effect at the next login and never starts or stops
// a running copy.
//
// Two forms of the file exist: a LaunchAgent property list (~/Library/LaunchAgents) on macOS,
// and an XDG autostart desktop entry ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart)
// everywhere else. Both writers are pure functions built on every platform; the platform picks
// which one Enable, Disable and Enabled use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace mirefold::loginitem {

inline constexpr std::string_view kLabel = "com.quenterra.mirefold";

// The application bundle an executable lies in (/Applications/X.app for
// /Applications/X.app/Contents/MacOS/x); empty when there is none.
std::string AppBundle(const std::string& exe);
// The whole LaunchAgent property list for the executable.
std::string Plist(const std::string& exe);
// ~/Library/LaunchAgents/com.quenterra.mirefold.plist; fails when the home folder is unknown.
base::Result<std::string> PlistPath();

// The whole autostart desktop entry for the executable.
std::string DesktopEntry(const std::string& exe);
// $XDG_CONFIG_HOME/autostart/com.quenterra.mirefold.desktop, else ~/.config/autostart/...: the
// same configuration folder as the settings file's. Fails when neither variable is set or
// $XDG_CONFIG_HOME is relative.
base::Result<std::string> DesktopPath();

// The running executable's path with symbolic links resolved.
base::Result<std::string> Exe();

// The platform's file: the property list on macOS, the desktop entry elsewhere.
bool Enabled();
base::Error Enable(const std::string& exe);
base::Error Disable();

// Leaves a file whose bytes are already `content` alone (its modification time too); otherwise
// makes the folder and any missing parents (0755) and writes the file in place (0644 when it
// is created).
base::Error writeIfChanged(const std::string& path, std::string_view content);

namespace detail {
// The two paths with their inputs given (nullptr when the variable is unset).
base::Result<std::string> PlistPathFor(const char* home);
base::Result<std::string> DesktopPathFor(const char* xdgConfigHome, const char* home);
}  // namespace detail

}  // namespace mirefold::loginitem
