/*
 * Wraps POSIX file calls so that a failed call comes back as an Error carrying an OSError payload
 * with the errno value. AtomicWriteFile picks and opens a temporary file beside the target, then
 * WriteAndRename fills it, syncs it and moves it into place, reporting through a flag whether the
 * rename happened. IsNotExist decides by the payload's code, so new failure paths need to attach
 * one to be recognised. The path helpers work on text alone, apart from MkdirAll, which asks the
 * file system at each level.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/random.h"
#include "base/text.h"

namespace mirefold::base {
namespace {

Error PathError(std::string op, const std::string& path, int code) {
  // The message is built first because op is moved into the payload on the next line.
  std::string message = op + " " + path + ": " + ErrnoText(code);
  return Error::WithPayload(OSError{code, std::move(op), path}, std::move(message));
}

// filepath.Dir without the cleaning: the part before the last slash, "." when there is none,
// "/" for a file in the root.
std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Runs of slashes count as one: for "a//b" the last slash is at 2 and end drops to 1, giving
  // "a".
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? "/" : path.substr(0, end);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string HexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes; 0x2f gives "2f".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Closes fd on every way out unless released.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close's own errno (0 on success).
  int Close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor can't close the same number again after another
    // open has reused it.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Error SyncDir(const std::string& dir) {
  FD fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", dir, errno);
  return {};
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  // A write may take only part of the data, so the loop goes on with the rest; empty data makes no
  // call at all.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Everything after the temporary file exists; the caller removes it when this fails before the
// rename.
Error WriteAndRename(FD& fd, const std::string& tmp, const std::string& path, const std::string& dir,
                     std::string_view data, mode_t mode, bool& renamed) {
  // The mode given to open is reduced by the umask; the file must carry the mode asked for.
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", path, errno);
  if (Error err = WriteAll(fd.get(), data, path)) return err;
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  // Closed by hand, not left to the destructor, because the destructor would drop an error that
  // close reports.
  if (int code = fd.Close(); code != 0) return PathError("close", path, code);
  // A failure here still comes before the rename, so the caller removes the temporary file and the
  // old one stays.
  if (Error err = SyncDir(dir)) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    std::string message = "rename " + tmp + " " + path + ": " + ErrnoText(code);
    return Error::WithPayload(OSError{code, "rename", path}, std::move(message));
  }
  // Set before the last sync: if that sync fails, the error is returned with the new content
  // already at path, and the caller has no temporary file left to unlink.
  renamed = true;
  return SyncDir(dir);
}

}  // namespace

Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view tempPattern) {
  const std::string dir = DirOf(path);
  std::string pattern = tempPattern.empty() ? "." + BaseOf(path) + ".tmp-*" : std::string(tempPattern);
  // "cfg-*.tmp" splits into "cfg-" and ".tmp"; without a star the random part goes at the end.
  size_t star = pattern.rfind('*');
  std::string suffix;
  if (star != std::string::npos) {
    suffix = pattern.substr(star + 1);
    pattern.resize(star);
  }
  const std::string prefix = (dir == "/" ? "/" : dir + "/") + pattern;
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = prefix + HexOf(RandomBytes(8)) + suffix;
    // O_EXCL refuses a name that is already taken, so an existing file is never opened here; only
    // that case leads to another random name.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return PathError("open", path, errno);
  FD fd(raw);
  bool renamed = false;
  Error err = WriteAndRename(fd, tmp, path, dir, data, mode, renamed);
  if (err && !renamed) ::unlink(tmp.c_str());
  return err;
}

Result<std::string> ReadFile(const std::string& path) {
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory. The loop below reads until end of file, whatever
  // fstat said.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  FD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return PathError("open", path, errno);
  // The old content is already truncated by now, so an error here can leave the file empty or
  // partly written.
  if (Error err = WriteAll(fd.get(), data, path)) return err;
  if (const int code = fd.Close(); code != 0) return PathError("close", path, code);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    return Error::WithPayload(OSError{code, "rename", from}, "rename " + from + " " + to + ": " + ErrnoText(code));
  }
  return {};
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // Saved because rmdir below overwrites errno.
  const int code = errno;
  if (code == EISDIR || code == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    // ENOTDIR from rmdir means path is no folder, so unlink's own error is the one to report.
    if (errno != ENOTDIR) return PathError("remove", path, errno);
  }
  return PathError("remove", path, code);
}

Result<std::string> UserConfigDir(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome != nullptr && *xdgConfigHome != '\0') {
    // A relative value is an error and does not fall back to $HOME, whereas an empty one counts as
    // unset.
    if (*xdgConfigHome != '/') return Fail(Error::New("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdgConfigHome);
  }
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: skip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // For "a/b/" i is 3 and j is 2, so the parent is "a". With j at 0 ("a") or 1 ("/a") there is no
  // parent to make, which ends the recursion.
  if (j > 1) {
    if (Error err = MkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int code = errno;
    // "a/." and races with another creator end here with the folder in place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, code);
  }
  return {};
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  // The parts are views into p, so nothing is copied until the result is joined.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels a real element but not an earlier kept "..": "a/../.." pushes a, pops it,
      // then keeps "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool IsNotExist(const Error& err) {
  // As returns the first OSError in the chain, so the outermost one decides.
  const OSError* e = As<OSError>(err);
  return e != nullptr && e->Code == ENOENT;
}

}  // namespace mirefold::base
