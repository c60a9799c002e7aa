// File helpers.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"
#include "base/result.h"

namespace mirefold::base {

// The payload of every error these helpers return for a failed system call, like Go's
// *fs.PathError: the operation ("open", "write", "mkdir", ...), the path it was applied to and
// the errno value. Reach it with As<OSError>(err).
struct OSError {
  int Code = 0;
  std::string Op;
  std::string Path;
};

// Writes data to path so that a crash leaves either the old file or the new one, never a
// partial or empty file: a temporary file in the same folder with the given mode, written and
// fsynced, renamed over path, then the folder fsynced. On failure the temporary file is
// removed and the old file is untouched. tempPattern names the temporary file like
// os.CreateTemp's pattern: its last "*" becomes the random part; empty means "." + the file's
// name + ".tmp-*".
Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view tempPattern = {});
// The whole file, or an error whose message names the path, like os.ReadFile.
Result<std::string> ReadFile(const std::string& path);
// os.MkdirAll with the given mode (less the umask, as mkdir(2) applies it) for folders it
// creates.
Error MkdirAll(const std::string& path, mode_t mode);
// Writes data to path in place, like os.WriteFile: the file is created with the given mode
// (less the umask) when missing, truncated and rewritten when present.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// rename(2), like os.Rename.
Error Rename(const std::string& from, const std::string& to);
// Removes a file or an empty folder, like os.Remove.
Error Remove(const std::string& path);
// The user's configuration folder, like os.UserConfigDir: $XDG_CONFIG_HOME, else $HOME/.config,
// with the variables' values given (nullptr when unset). Fails when neither is set or
// $XDG_CONFIG_HOME is relative.
Result<std::string> UserConfigDir(const char* xdgConfigHome, const char* home);
// The shortest path naming the same file by lexical processing alone, like Go's path.Clean:
// repeated slashes collapsed, "." elements dropped, ".." removed with the element before it
// (and dropped at the root), no trailing slash; "." for a path that cleans to nothing.
std::string CleanPath(std::string_view path);
// Is the error (or one it wraps) the "file does not exist" case (ENOENT)?
bool IsNotExist(const Error& err);

}  // namespace mirefold::base
