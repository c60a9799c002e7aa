// Unpacking the downloaded zip. Every entry is checked before anything is written: the names
// come from a download, so none may reach outside the destination, by its own path or through
// a link made by an earlier entry.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <string_view>

#include "base/file.h"
#include "base/text.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"

namespace mirefold::selfupdate {

namespace {

// Twice the largest download a manifest may announce: room for a compressed bundle, none for
// an archive that inflates without end.
constexpr uint64_t kMaxUnpacked = uint64_t{4} << 30;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Error archiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return base::Error::New(fmt::format("{}: {}", what, text != nullptr ? text : "unknown error"));
}

// A relative name of plain parts: no leading "/", no "..", no empty name. "." parts and
// repeated slashes are dropped; the clean name is returned, or empty when the name is refused.
std::string cleanName(std::string_view name) {
  if (name.empty() || name.front() == '/') return {};
  std::string out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part == "..") return {};
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

// A link target stays inside when it is relative and never climbs: with no ".." anywhere,
// each link leads to its own folder or below, whatever other links it passes through.
bool safeLinkTarget(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  size_t i = 0;
  while (i <= target.size()) {
    size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    if (target.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

base::Error makeParents(const std::string& dest, const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {};
  return base::MkdirAll(dest + "/" + name.substr(0, slash), 0755);
}

base::Error writeEntry(archive* a, const std::string& path, mode_t mode, uint64_t& budget) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  base::Error err;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      err = archiveError(a, path);
      break;
    }
    if (static_cast<uint64_t>(n) > budget) {
      err = base::Error::New(fmt::format("the archive unpacks to more than {} bytes", kMaxUnpacked));
      break;
    }
    budget -= static_cast<uint64_t>(n);
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    while (left > 0 && !err) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = osError("write", path, errno);
      } else {
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    if (err) break;
  }
  if (!err && ::fchmod(fd, mode) != 0) err = osError("chmod", path, errno);
  if (::close(fd) != 0 && !err) err = osError("close", path, errno);
  return err;
}

}  // namespace

base::Error extractZipLimited(const std::string& archivePath, const std::string& dest, uint64_t limit) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return base::Error::New("unzip: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return archiveError(a.get(), "unzip " + archivePath);
  }
  uint64_t budget = limit;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(a.get(), "unzip " + archivePath);
    const char* rawName = archive_entry_pathname(entry);
    std::string_view shown = rawName != nullptr ? rawName : "";
    std::string name = cleanName(shown);
    if (name.empty()) return base::Error::New("unzip: refused entry name " + base::Quote(shown));
    if (archive_entry_hardlink(entry) != nullptr) {
      return base::Error::New(fmt::format("unzip: refused hard link {}", name));
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > budget) {
      return base::Error::New(fmt::format("unzip: {} announces {} bytes, more than the archive may hold ({} in all)", name,
                                          archive_entry_size(entry), limit));
    }
    std::string path = dest + "/" + name;
    if (base::Error err = makeParents(dest, name)) return err;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        if (base::Error err = base::MkdirAll(path, 0755)) return err;
        break;
      case AE_IFREG: {
        mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
        if (base::Error err = writeEntry(a.get(), path, mode, budget)) return err;
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !safeLinkTarget(target)) {
          return base::Error::New(fmt::format("unzip: refused link {} leaving the folder", name));
        }
        if (::symlink(target, path.c_str()) != 0) return osError("symlink", path, errno);
        break;
      }
      default:
        return base::Error::New(fmt::format("unzip: refused entry {} of an unsupported kind", name));
    }
  }
  return {};
}

base::Error extractZip(const std::string& archive, const std::string& dest) {
  return extractZipLimited(archive, dest, kMaxUnpacked);
}

}  // namespace mirefold::selfupdate
