// Where the running copy lives, staging beside it, and swapping the new copy in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"

namespace mirefold::selfupdate {

namespace fs = std::filesystem;

namespace {

// The new copy works out the staging folder again from this name when it cleans up, so two
// versions with different names here would leave the folder behind.
constexpr std::string_view kStageName = ".mirefold-update";
constexpr std::string_view kProbePrefix = ".mirefold-write-check-";
// Its presence beside the executable in a bundle is what switches on carryPortableSettings.
constexpr std::string_view kSettingsFile = "mirefold.json";

// Adds a slash only where one is lacking: "/" and "x" give "/x", "/opt" and "x" give "/opt/x". An
// empty first part also gives "/x", so callers pass a real folder.
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

// A bare name such as "mirefold" has no parent and gives ".", so that join doesn't turn it into a
// path under the root.
std::string dirName(const std::string& path) {
  std::string d = fs::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// A path ending in a slash has an empty filename, so callers pass paths without one.
std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first: without it the subtraction would wrap around and substr would
  // throw for a short s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

base::Error fsError(std::string op, const std::string& path, const std::error_code& ec) {
  return osError(std::move(op), path, ec.value());
}

std::string randomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  // Six bytes become twelve hex digits.
  std::string bytes = base::RandomBytes(6);
  std::string out;
  // The bytes must be unsigned: a negative char shifted right would index before the start of
  // kHex.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Derives the whole layout from the path of the unit to be swapped. For /home/u/bin/mirefold the
// staging folder is /home/u/bin/.mirefold-update, with update.zip and old/mirefold inside. Staging
// sits below AppDir because rename can't move things between file systems.
Plan stagedPlan(std::string system, std::string appPath) {
  Plan p;
  p.System = std::move(system);
  p.AppPath = std::move(appPath);
  p.AppDir = dirName(p.AppPath);
  p.StageDir = join(p.AppDir, kStageName);
  p.DownloadPath = join(p.StageDir, "update.zip");
  p.OldPath = join(join(p.StageDir, "old"), baseName(p.AppPath));
  return p;
}

base::Result<Plan> darwinPlan(const std::string& exe) {
  // Climbs three levels by text alone, without touching the disk: from X.app/Contents/MacOS/x to
  // MacOS, Contents and X.app. An exe with fewer levels yields empty names and fails the check
  // below.
  fs::path macos = fs::path(exe).parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || !hasSuffix(bundle.filename().string(), ".app")) {
    return base::Fail(userErr("This copy of mirefold isn't an app (it's a development build), so it can't update itself."));
  }
  // Checked after the bundle shape, so a bare executable under such a path gets the development
  // build sentence instead.
  if (bundle.string().find("/AppTranslocation/") != std::string::npos) {
    return base::Fail(userErr(
        "macOS is running mirefold from a temporary copy, so it can't update itself. Drag mirefold onto "
        "Applications, open it from there, then update."));
  }
  return stagedPlan("darwin", bundle.string());
}

// On Linux the unit is the executable itself. Under /usr a package manager owns it, and
// replacing it behind the package manager's back would leave the package's records wrong.
base::Result<Plan> linuxPlan(const std::string& exe) {
  if (exe.empty() || exe.front() != '/') {
    return base::Fail(userErr("mirefold couldn't find where it's running from."));
  }
  // The trailing slash keeps a folder such as /usrdata out of this rule; /usr/local is inside it.
  if (exe.starts_with("/usr/")) {
    return base::Fail(userErr(
        "This copy of mirefold was installed by the system's package manager, so it doesn't update itself. "
        "Update it through the package manager instead."));
  }
  return stagedPlan("linux", exe);
}

// How the failure sentences of the swap name the system that refused.
std::string_view osName(const Plan& plan) { return plan.System == "darwin" ? "macOS" : "The system"; }

// Looks at the entry itself: a symbolic link to a file isn't regular here. An unreadable or
// missing path gives false, not an error.
bool isRegular(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool isDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

// Fixed, so CleanupRunning plans by the Linux rules. The darwin branches are reached through the
// system passed to PlanFor.
std::string_view BuildSystem() { return "linux"; }
std::string_view BuildPlatform() { return MIREFOLD_UPDATE_PLATFORM; }

// For example "The update couldn't be unpacked. (bad zip)"; without a detail there are no empty
// brackets.
std::string UserError::Error() const { return Detail.empty() ? Message : Message + " (" + Detail + ")"; }

// Pairs a sentence for the user with the technical cause. Without a cause Detail stays empty; with
// one, its message becomes Detail and the cause itself is handed on too.
base::Error userErr(std::string message, const base::Error& cause) {
  UserError u{std::move(message), cause ? cause.message() : std::string()};
  // The text is built before u is moved from; folding both into the call below would depend on the
  // order in which arguments are evaluated.
  std::string text = u.Error();
  return base::Error::WithPayload(std::move(u), std::move(text), cause);
}

base::Error osError(std::string op, const std::string& path, int code) {
  // Built first, because op is moved into the payload on the next line.
  std::string message = op + " " + path + ": " + base::ErrnoText(code);
  return base::Error::WithPayload(base::OSError{code, std::move(op), path}, std::move(message));
}

// The file operations as a table, so prepareWith and installWith can run with calls that fail on
// purpose. An empty Error means success. Not everything goes through it: findBundle and
// carryPortableSettings touch the disk directly.
FileOps realFileOps() {
  FileOps ops;
  ops.createProbe = [](const std::string& path) -> base::Error {
    // O_EXCL insists on a new file, so an existing file or link of that name makes the probe fail
    // instead of being opened.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return osError("open", path, errno);
    ::close(fd);
    return {};
  };
  ops.remove = [](const std::string& path) -> base::Error {
    if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
    return {};
  };
  ops.removeAll = [](const std::string& path) -> base::Error {
    std::error_code ec;
    // A path that doesn't exist is no error for remove_all, so removing twice succeeds.
    fs::remove_all(path, ec);
    if (ec) return fsError("unlinkat", path, ec);
    return {};
  };
  ops.mkdirAll = [](const std::string& path, mode_t mode) { return base::MkdirAll(path, mode); };
  ops.rename = [](const std::string& from, const std::string& to) -> base::Error {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // Saved at once, because building the message may allocate and change errno.
      int code = errno;
      std::string message = "rename " + from + " " + to + ": " + base::ErrnoText(code);
      return base::Error::WithPayload(base::OSError{code, "rename", from}, std::move(message));
    }
    return {};
  };
  ops.chmod = [](const std::string& path, mode_t mode) -> base::Error {
    if (::chmod(path.c_str(), mode) != 0) return osError("chmod", path, errno);
    return {};
  };
  return ops;
}

// Decides from the path alone whether this copy can update itself and where everything goes.
// Nothing is created, so the plan for the same system and path comes out the same in the old
// process and in the new copy.
base::Result<Plan> PlanFor(std::string_view system, const std::string& exe) {
  if (system == "darwin") return darwinPlan(exe);
  if (system == "linux") return linuxPlan(exe);
  return base::Fail(userErr(fmt::format("mirefold can't update itself on this system ({}).", system)));
}

base::Error notWritable(const Plan& plan, const base::Error& cause) {
  // The slash matters: an app directly in /Volumes gets the general sentence, one in
  // /Volumes/Installer gets the disk image one.
  if (plan.AppDir.starts_with("/Volumes/")) {
    return userErr(
        "mirefold is running from the disk image, so it can't update itself. Drag mirefold onto Applications, "
        "eject the disk image, open mirefold from Applications, then update.",
        cause);
  }
  return userErr(fmt::format("mirefold can't update itself because the folder it's in ({}) isn't writable. Move "
                             "mirefold to Applications (or another folder of your own), open it from there, and try "
                             "again.",
                             plan.AppDir),
                 cause);
}

namespace {

// Really creates and removes a file instead of reading permission bits, which would miss a
// read-only mount. A probe that can't be removed counts as not writable as well, since the swap
// has to move entries out of this folder too.
base::Error writable(const std::string& dir, const FileOps& ops) {
  std::string probe = join(dir, std::string(kProbePrefix) + randomSuffix());
  if (base::Error err = ops.createProbe(probe)) return err;
  return ops.remove(probe);
}

}  // namespace

// Must run before the download: it empties the staging folder, and an update.zip already there
// would go with it. The probe comes first so that a read-only folder gets the sentence about
// moving the app, not the one about leftovers.
base::Error prepareWith(const Plan& plan, const FileOps& ops) {
  if (base::Error err = writable(plan.AppDir, ops)) return notWritable(plan, err);
  if (base::Error err = ops.removeAll(plan.StageDir)) {
    return userErr("An earlier update left files mirefold can't remove next to the app.", err);
  }
  if (base::Error err = ops.mkdirAll(plan.StageDir, 0755)) return notWritable(plan, err);
  return {};
}

base::Error Prepare(const Plan& plan) { return prepareWith(plan, realFileOps()); }

// Returns the path of the one unit to be swapped in, looking only at the top level of the unpacked
// folder. On darwin that is an .app folder and other entries are ignored. Elsewhere it is a
// regular file, so a second file beside the executable, such as a readme, makes the count 2 and
// the update fails.
base::Result<std::string> findBundle(const Plan& plan, const std::string& unpacked) {
  std::error_code ec;
  fs::directory_iterator it(unpacked, ec);
  if (ec) return base::Fail(fsError("open", unpacked, ec));
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (plan.System == "darwin") {
      if (isDirectory(p) && hasSuffix(p.filename().string(), ".app")) found.push_back(p);
    } else if (isRegular(p)) {
      found.push_back(p);
    }
  }
  // A failed increment ends the loop just like the last entry does, so this check is what tells a
  // broken listing from a complete one.
  if (ec) return base::Fail(fsError("readdirent", unpacked, ec));
  if (plan.System == "darwin") {
    if (found.size() != 1) return base::Fail(base::Error::New(fmt::format("{} .app bundles in the zip", found.size())));
    fs::path macos = found[0] / "Contents" / "MacOS";
    // lstat doesn't follow links, so a MacOS that is a link to a folder is refused below.
    struct stat st {};
    if (::lstat(macos.c_str(), &st) != 0) return base::Fail(osError("lstat", macos.string(), errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::New(macos.string() + " is not a folder"));
    return found[0].string();
  }
  // The executable sits alone at the top of the archive; whatever it is called there, it
  // takes the running copy's name.
  if (found.size() != 1) return base::Fail(base::Error::New(fmt::format("{} executables in the zip", found.size())));
  return found[0].string();
}

void carryPortableSettings(const Plan& plan, const std::string& newBundle) {
  // On Linux only the executable is swapped: the settings beside it never move.
  if (plan.System != "darwin") return;
  fs::path source = fs::path(plan.AppPath) / "Contents" / "MacOS";
  fs::path target = fs::path(newBundle) / "Contents" / "MacOS";
  if (!isRegular(source / kSettingsFile)) return;
  std::error_code ec;
  for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path from = it->path();
    if (!isRegular(from)) continue;
    fs::path to = target / from.filename();
    struct stat st {};
    // Only a definite "no such file" lets the copy proceed. Another lstat failure leaves it
    // unclear whether something is there, so the file is skipped.
    if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) continue;  // never over anything there
    base::Result<std::string> data = base::ReadFile(from.string());
    if (!data) continue;
    // O_EXCL backs up the lstat check: should the name appear in between, the open fails and the
    // file is left alone.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    (void)::fchmod(fd, 0600);  // the umask may have taken bits that are wanted; never more than 0600
    const char* p = data->data();
    size_t left = data->size();
    while (left > 0) {
      // write may take less than asked: of 10 bytes it may take 4, then p moves on by 4 and 6 are
      // left for the next round.
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;  // a failed copy is ignored: the settings are still in the old copy
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

// Expects prepareWith to have run and the archive to be at DownloadPath. Everything that can fail
// early (unpacking, finding the bundle, setting the mode, making the old folder) comes before the
// first rename, so those failures leave AppPath untouched. After that there are two renames, and
// the second is undone if it fails.
base::Error installWith(const Plan& plan, const ExtractFunc& extract, const FileOps& ops) {
  std::string unpacked = join(plan.StageDir, "new");
  (void)ops.removeAll(unpacked);  // leftovers of a failed attempt; the mkdir below tells
  if (base::Error err = ops.mkdirAll(unpacked, 0755)) return userErr("The update couldn't be unpacked next to the app.", err);
  if (base::Error err = extract(plan.DownloadPath, unpacked)) return userErr("The update couldn't be unpacked.", err);
  base::Result<std::string> bundle = findBundle(plan, unpacked);
  if (!bundle) return userErr("The update doesn't contain the mirefold app.", bundle.error());
  if (plan.System != "darwin") {
    // The executable must be runnable whatever mode the archive gave it.
    if (base::Error err = ops.chmod(*bundle, 0755)) return userErr("The update couldn't be unpacked.", err);
  }
  carryPortableSettings(plan, *bundle);
  // rename doesn't create parents, so the "old" folder must exist before the running copy moves
  // into it.
  if (base::Error err = ops.mkdirAll(dirName(plan.OldPath), 0755)) {
    return userErr("The update couldn't be prepared next to the app.", err);
  }
  // The old copy has to leave first: on darwin it is a folder, and rename doesn't replace a folder
  // that has content. Until the next rename succeeds, nothing stands at AppPath.
  if (base::Error err = ops.rename(plan.AppPath, plan.OldPath)) {
    return userErr(fmt::format("{} didn't let mirefold move itself aside to make room for the new version.", osName(plan)), err);
  }
  if (base::Error err = ops.rename(*bundle, plan.AppPath)) {
    // Put the old copy back. If this fails too, the message must say where that copy lies, since
    // nothing can be started from AppPath any more.
    if (base::Error back = ops.rename(plan.OldPath, plan.AppPath)) {
      UserError u{fmt::format("The update couldn't be put in place, and mirefold couldn't put itself back. Move {} "
                              "back to {} to get it back.",
                              plan.OldPath, plan.AppDir),
                  fmt::format("{}; restoring: {}", err.message(), back.message())};
      std::string text = u.Error();
      return base::Error::WithPayload(std::move(u), std::move(text), err);
    }
    return userErr(fmt::format("{} didn't let mirefold put the new version in place.", osName(plan)), err);
  }
  (void)ops.remove(plan.DownloadPath);    // the staging folder goes with the new copy's clean-up
  (void)ops.removeAll(unpacked);          // likewise
  // The old copy stays in the staging folder. It is the program still running, and Cleanup removes
  // it later.
  return {};
}

base::Error Install(const Plan& plan, const ExtractFunc& extract) { return installWith(plan, extract, realFileOps()); }

// Describes the command without running it. The flag carries the id of the old process, which the
// new copy waits for in afterRelaunchWith.
Command Relaunch(const Plan& plan, int pid) {
  std::string flag = std::string(kRelaunchFlag) + std::to_string(pid);
  // AppPath is a bundle here and can't be executed itself, so open starts it: -n asks for a new
  // instance although the old one still runs, and --args passes the flag on to it.
  if (plan.System == "darwin") return {"/usr/bin/open", {"-n", plan.AppPath, "--args", flag}};
  return {plan.AppPath, {flag}};
}

base::Error Cleanup(const Plan& plan) {
  // A plan that was never filled in names no folder, so there is nothing to remove.
  if (plan.StageDir.empty()) return {};
  return realFileOps().removeAll(plan.StageDir);
}

base::Result<std::string> RunningExe() {
  // The kernel gives the path with every link resolved; a start path relative to the working
  // folder is already made absolute there.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path off silently, so a result that fills the buffer may be incomplete
  // and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return base::Fail(base::Error::New("cannot find executable path"));
  // readlink adds no terminating zero, hence the explicit length.
  std::string path(buf, static_cast<size_t>(n));
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return base::Fail(fsError("lstat", path, ec));
  return resolved.string();
}

// Finds the staging folder again from the running program's own path. That works because the new
// copy stands where the old one stood. A copy that can't update itself has no plan, so nothing is
// removed.
void CleanupRunning() {
  base::Result<std::string> exe = RunningExe();
  if (!exe) return;
  base::Result<Plan> plan = PlanFor(BuildSystem(), *exe);
  if (!plan) return;
  (void)Cleanup(*plan);  // a folder that stays is removed at the next start
}

// Takes the relaunch flag out of the arguments, wherever it stands, and keeps the rest in order.
// If it occurs more than once the last valid id wins: 5 then 6 gives 6, 5 then x keeps 5.
Stripped StripRelaunch(const std::vector<std::string>& args) {
  Stripped out;
  // The flag without its closing "=". It is dropped too, so that a flag without a value doesn't
  // reach the program's own argument handling.
  const std::string_view bare = kRelaunchFlag.substr(0, kRelaunchFlag.size() - 1);
  for (const std::string& a : args) {
    if (a.size() >= kRelaunchFlag.size() && std::string_view(a).starts_with(kRelaunchFlag)) {
      out.Seen = true;
      // The id is read as a decimal integer with an optional sign; anything else gives none.
      std::string_view digits = std::string_view(a).substr(kRelaunchFlag.size());
      // from_chars reads a minus sign but not a plus, so the plus is dropped by hand.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      int64_t pid = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      // The number must fill the text to its end, so "12x" gives none. 99999999999 fits into 64
      // bits but not into an int, and is turned down by the INT_MAX check instead of being cut to
      // some other process's id.
      if (ec == std::errc() && end == digits.data() + digits.size() && pid > 0 && pid <= INT_MAX) {
        out.Pid = static_cast<int>(pid);
      }
      continue;
    }
    if (a == bare) {
      out.Seen = true;
      continue;
    }
    out.Args.push_back(a);
  }
  return out;
}

// Without the flag this is an ordinary start: the arguments go back unchanged and no clean-up
// runs.
std::vector<std::string> afterRelaunchWith(const std::vector<std::string>& args, const RelaunchServices& services) {
  Stripped s = StripRelaunch(args);
  if (!s.Seen) return args;
  // Waiting comes before the clean-up because the old process may still be running from the
  // staging folder. Its own id is skipped, as a process waiting for itself would use up the full
  // 30 seconds. The result is ignored, so a process that hangs delays the start but doesn't block
  // it.
  if (s.Pid > 0 && s.Pid != services.self) (void)services.waitForExit(s.Pid, std::chrono::seconds(30));
  services.cleanupRunning();
  return s.Args;
}

std::vector<std::string> AfterRelaunch(const std::vector<std::string>& args) {
  return afterRelaunchWith(args, {static_cast<int>(::getpid()), platformWaitForExit, CleanupRunning});
}

}  // namespace mirefold::selfupdate
