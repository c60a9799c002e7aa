// What the tests of the self-updater reach beyond the public header: the file operations of
// preparing and installing (so that a failure can be injected at each step), the relaunch
// wait with its services, and the unpacker with its size limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "internal/selfupdate/selfupdate.h"

namespace mirefold::selfupdate {

// The file-system calls that Prepare and Install make, each failing with an OSError payload.
struct FileOps {
  std::function<base::Error(const std::string& path)> createProbe;  // a new empty file, 0600
  std::function<base::Error(const std::string& path)> remove;       // one file
  std::function<base::Error(const std::string& path)> removeAll;    // missing is no failure
  std::function<base::Error(const std::string& path, mode_t mode)> mkdirAll;
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  std::function<base::Error(const std::string& path, mode_t mode)> chmod;
};
FileOps realFileOps();

base::Error prepareWith(const Plan& plan, const FileOps& ops);
base::Error installWith(const Plan& plan, const ExtractFunc& extract, const FileOps& ops);

// The wording of a write failure in plan.AppDir.
base::Error notWritable(const Plan& plan, const base::Error& cause);
// The one unit in the unpacked folder: a bundle (darwin) or an executable (linux).
base::Result<std::string> findBundle(const Plan& plan, const std::string& unpacked);
// Copies the regular files beside the running executable that the new bundle lacks, when
// "mirefold.json" is among them (darwin; on linux the folder stays where it is).
void carryPortableSettings(const Plan& plan, const std::string& newBundle);

struct RelaunchServices {
  int self = 0;
  std::function<bool(int pid, base::Duration limit)> waitForExit;
  std::function<void()> cleanupRunning;
};
std::vector<std::string> afterRelaunchWith(const std::vector<std::string>& args, const RelaunchServices& services);

// extractZip with the total content limit given.
base::Error extractZipLimited(const std::string& archive, const std::string& dest, uint64_t limit);

// The error of a failed system call on a path, like the base file helpers give it.
base::Error osError(std::string op, const std::string& path, int code);

}  // namespace mirefold::selfupdate
