// The Linux stand-in for the terminal applications of macOS: which terminal emulators are
// tried, how each is told to run a command, how one is started apart from this process, and
// where the per-user cache folder is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace mirefold::platform {

// A terminal emulator and the flag after which it takes a program and its arguments.
struct TerminalProgram {
  std::string Name;
  std::string Label;
  std::string RunFlag;  // "-e", "--" or "-x"
};

// x-terminal-emulator (the system's chosen one), gnome-terminal, konsole, xfce4-terminal, xterm.
const std::vector<TerminalProgram>& TerminalPrograms();

// The emulators to try for a choice: the chosen one first when it is one of TerminalPrograms,
// then the others in their order. Any other choice (empty, or a macOS one) tries them in order.
std::vector<TerminalProgram> TerminalOrder(std::string_view choice);

// The first executable regular file named name in the folders of the colon-separated path
// (empty and relative folders skipped); empty when there is none.
std::string LookPath(std::string_view name, std::string_view path);

// Starts argv[0] (a full path) with argv, in a session of its own, standard streams on the
// null device, not a child of this process (nothing is left to reap). Gives its process id once
// the program has been executed, or the reason it could not be.
base::Result<int> StartDetached(const std::vector<std::string>& argv);

// $XDG_CACHE_HOME when set, else home + "/.cache". A relative $XDG_CACHE_HOME is an error, as
// is knowing neither.
base::Result<std::string> CacheHome(std::string_view xdgCacheHome, std::string_view home);

}  // namespace mirefold::platform
