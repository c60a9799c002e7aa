// The self-updater: the signed update manifest and its checks, version numbers, the Updater
// that checks every 6 hours and runs one update job at a time (download, verify, install,
// restart), and the file-system half: where the running copy lives, staging beside it,
// unpacking, swapping the new copy in (putting the old one back when that fails), starting
// the new copy and, in it, waiting for the old process before the staging folder goes.
//
// Two kinds of unit are updated. On macOS it is the application bundle (system "darwin",
// platform key "darwin-arm64"); on Linux it is the executable itself (system "linux", platform
// key a build setting such as "linux-x86_64"), unless it lives under /usr, where a package
// manager owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::selfupdate {

// ---- Relaunch: what the command line calls before anything else ----

// The one argument that hands the old process's id to the new copy: this prefix and the id in
// decimal.
inline constexpr std::string_view kRelaunchFlag = "--update-relaunch-wait=";

struct Stripped {
  std::vector<std::string> Args;  // the arguments without any relaunch flag, in order
  int Pid = 0;                    // the last valid id found; 0 when none
  bool Seen = false;              // whether any relaunch flag (valid or not) was there
};
// Removes every relaunch flag from the arguments (without the program name).
Stripped StripRelaunch(const std::vector<std::string>& args);
// Strips the flag; when one was there, waits up to 30 s for the old process to end and then
// removes the staging folder. Returns the arguments to use from then on (unchanged, with
// nothing waited for or removed, when there was no flag).
std::vector<std::string> AfterRelaunch(const std::vector<std::string>& args);
// Removes what an earlier update left beside the running copy. Failures are ignored.
void CleanupRunning();

// ---- Installation ----

// The system this build updates as: "linux" or "darwin".
std::string_view BuildSystem();
// The key of this build's download in the manifest's files.
std::string_view BuildPlatform();

// An update failure worded for the user: Message is a finished sentence, Detail the
// underlying error's text (or empty). Reached from an Error with base::As<UserError>.
struct UserError {
  std::string Message;
  std::string Detail;
  // Message, then " (" Detail ")" when there is a detail.
  std::string Error() const;
};
base::Error userErr(std::string message, const base::Error& cause = {});

// Where the running copy is installed and staged. A plain value.
struct Plan {
  std::string System;        // "darwin" or "linux"
  std::string AppPath;       // the bundle (darwin) or the executable (linux)
  std::string AppDir;        // the folder that holds it
  std::string StageDir;      // AppDir/.mirefold-update
  std::string DownloadPath;  // StageDir/update.zip
  std::string OldPath;       // StageDir/old/<name of AppPath>
};

// Unpacks an archive into a folder; the default is extractZip.
using ExtractFunc = std::function<base::Error(const std::string& archive, const std::string& dest)>;
// Starts a program with its arguments; the default is startDetached.
using StartFunc = std::function<base::Error(const std::string& program, const std::vector<std::string>& args)>;

struct Command {
  std::string Program;
  std::vector<std::string> Args;
};

// Every failure of PlanFor, Prepare and Install is a UserError.
base::Result<Plan> PlanFor(std::string_view system, const std::string& exe);
base::Error Prepare(const Plan& plan);
base::Error Install(const Plan& plan, const ExtractFunc& extract);
// The command that starts the new copy with the relaunch flag carrying pid.
Command Relaunch(const Plan& plan, int pid);
base::Error Cleanup(const Plan& plan);
// The running executable's absolute path with symbolic links resolved.
base::Result<std::string> RunningExe();

// Starts the program without a shell, in a session of its own. "/usr/bin/open" is waited
// for (a non-zero exit is an error); any other program is released at once.
base::Error startDetached(const std::string& program, const std::vector<std::string>& args);
// Signal 0 every 100 ms until the process is gone (true) or the time is up (false).
bool platformWaitForExit(int pid, base::Duration limit);
// Unpacks a zip archive into dest, refusing absolute names, "..", links that leave dest,
// hard links, anything over an existing file, and more than 4 GiB of content in all.
base::Error extractZip(const std::string& archive, const std::string& dest);

// ---- Versions ----

struct VersionParts {
  int64_t Major = 0, Minor = 0, Patch = 0;
  bool OK = false;  // whether the text is a version at all
};
// "1", "1.2" or "1.2.3" (each part 1 to 9 digits), white space around and one leading "v"
// allowed; missing parts count as 0.
VersionParts ParseVersion(std::string_view text);
// -1, 0 or 1; a text that is no version sorts below one that is.
int Compare(std::string_view a, std::string_view b);
// Both are versions and a is greater.
bool Newer(std::string_view a, std::string_view b);

// ---- The manifest ----

struct File {
  std::string URL;     // absolute, or relative to the manifest address
  std::string SHA256;  // 64 hexadecimal digits, either case
  int64_t Size = 0;    // 1 to 1 GiB
};
struct Manifest {
  std::string Version;
  std::string Notes;
  std::map<std::string, File> Files;  // by platform key
  // Nothing, or the first problem met.
  base::Error Check() const;
};

// The fixed failure of a signature that is missing, malformed or wrong.
inline const base::Sentinel kErrNotSigned{"the update information isn't signed by Quenterra"};

// The built-in update key (a build setting), or "this build has no update key".
base::Result<std::string> PublicKey();
// Base64 text of a 32-byte Ed25519 public key, white space around it ignored.
base::Result<std::string> ParsePublicKey(std::string_view text);
// Checks the Ed25519 signature (Base64 text) over the exact manifest bytes, then decodes and
// checks the manifest.
base::Result<Manifest> Verify(std::string_view manifest, std::string_view signature, std::string_view key);

// ---- The updater ----

using Phase = std::string;
inline constexpr std::string_view PhaseDownload = "download";
inline constexpr std::string_view PhaseVerify = "verify";
inline constexpr std::string_view PhaseInstall = "install";
inline constexpr std::string_view PhaseRestart = "restart";
inline constexpr std::string_view PhaseFailed = "failed";
inline constexpr std::string_view PhaseCancelled = "cancelled";

struct Job {
  std::string Version;
  std::string Phase;  // a Phase value, empty before the first job
  bool Running = false;
  bool Cancellable = false;
  int64_t Received = 0;
  int64_t Total = 0;
  std::string Message;
  std::string Detail;
};

struct State {
  std::string Current;
  std::string Disabled;
  bool Checking = false;
  std::string CheckedAt;  // RFC 3339 in UTC to the second; empty before the first check
  std::string Error;
  std::string Latest;
  std::string Notes;
  bool Available = false;
  bool RestartNeeded = false;
  selfupdate::Job Job;
};
// The page's record: every key always present.
jsonx::Value JSON(const State& state);

// The update line of the tray menu, possibly empty.
std::string MenuLabel(const State& state);

struct Options {
  std::string Current;      // the running version; empty means a development build
  std::string ManifestURL;  // default: the build's manifest address
  std::string PublicKey;    // 32 bytes; default: the built-in key
  std::shared_ptr<const http::Client> Client;  // default: a plain client
  std::string System;       // default: BuildSystem()
  std::string Platform;     // default: BuildPlatform()
  std::function<void()> OnChange;  // called with no lock held after the state changed
  std::function<base::Result<std::string>()> Exe;  // default: RunningExe
  ExtractFunc Extract;      // default: extractZip
  StartFunc Start;          // default: startDetached
  std::function<int()> Pid;  // default: the system's
  // A one-shot timer: a context that becomes done once the duration has passed.
  std::function<base::Context(base::Duration)> After;
  std::function<base::TimePoint()> Now;  // default: the system clock
};

class Updater {
 public:
  explicit Updater(Options options);
  // Cancels a running job and waits for its task.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  selfupdate::State State() const;
  // Checks now and every 6 h after each check ends, until ctx ends.
  void Watch(const base::Context& ctx);
  // One check; at once (doing nothing) when one runs already or updating is off.
  selfupdate::State Check(const base::Context& ctx);
  // Starts the job on a task of its own; onSuccess runs after a successful job. Starts
  // nothing while a job runs.
  selfupdate::State Start(std::function<void()> onSuccess = nullptr);
  // Cancels the running job while it is cancellable.
  void Cancel();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// New is the updater's constructor; the name the rest of the program uses.
inline std::unique_ptr<Updater> New(Options options) { return std::make_unique<Updater>(std::move(options)); }

}  // namespace mirefold::selfupdate
