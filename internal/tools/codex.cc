// The building blocks of the Codex release install: which build fits, which digest the
// download must have, the download itself and the unpacking, with every archive entry checked
// by our own rules before anything is written.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "internal/jsonx/jsonx.h"
#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"

namespace mirefold::tools {

namespace {

// sumFor stops reading the whole list at a line longer than this; it doesn't skip the line and go
// on.
constexpr size_t kMaxSumsLine = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Writes the high half of each byte first, so the byte 0xAF becomes "af". The lower case matters:
// digests are compared as plain strings, and the other sides go through AsciiLower.
std::string ToHex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Finalises the context, so call it once, after the last Update.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return ToHex(md, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// The code is a parameter so that callers hand over errno right after the failed call, before
// anything else can change it. The payload keeps code, operation and path apart for callers that
// need more than the text.
base::Error OSFailure(std::string_view op, const std::string& path, int code) {
  return base::Error::WithPayload(base::OSError{code, std::string(op), path},
                                  fmt::format("{} {}: {}", op, path, base::ErrnoText(code)));
}

// write may take fewer bytes than offered, so the loop drops what was accepted and offers the
// rest. A call interrupted by a signal is retried. Empty input succeeds without a system call.
base::Error WriteAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSFailure("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error ArchiveFailure(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error::New(text != nullptr ? text : "unreadable archive");
}

// The tar type flag an entry was written with, as far as the reader tells it.
char TypeFlag(archive_entry* e) {
  // Tested before the file type, because a hard link can also be reported as a regular file and
  // would then pass as '0'.
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return '?';
  }
}

// Handles entries in archive order and stops at the first failure. Whatever was written before
// that stays in dest, including a partly written file.
base::Error Unpack(archive* a, const std::string& dest) {
  int64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    // A warning still comes with a usable header, so only worse results end the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ArchiveFailure(a);
    // libarchive also reads uncompressed input, so a bare tar gets as far as its first header.
    // This check turns it away.
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return base::Error::New("gzip: invalid header");
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName != nullptr ? rawName : "";
    base::Result<std::string> rel = safeName(name);
    if (!rel) return rel.error();
    // An empty result is the package root itself, such as "./", which extractTarGz has already
    // created.
    if (rel->empty()) continue;  // libarchive skips the unread data itself
    const std::string path = dest + "/" + *rel;
    const char type = TypeFlag(entry);
    if (type == '5') {
      if (base::Error err = base::MkdirAll(path, 0755)) return err;
      continue;
    }
    // Links, devices and pipes fail the whole package. With links refused, no entry can be written
    // through a link that an earlier entry made.
    if (type != '0') {
      return base::Error::New(fmt::format("unexpected entry {} in the package (type {})", base::Quote(name), type));
    }
    const int64_t size = archive_entry_size(entry);
    // Adds up the sizes the headers announce, before the file is created, so an entry that crosses
    // the limit leaves nothing on disk. A total of exactly kMaxPackageBytes passes.
    total += size > 0 ? size : 0;
    if (total > kMaxPackageBytes) return base::Error::New("the package is too large");
    // The slash after dest guarantees a match. The parents are made here because an archive may
    // list a file without listing its folders.
    size_t slash = path.rfind('/');
    if (base::Error err = base::MkdirAll(path.substr(0, slash), 0755)) return err;
    // Only the execute bits count, and one is enough: 0700 becomes 0755, 0600 becomes 0644.
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    // O_EXCL makes a second entry of the same name fail here and keeps it from overwriting the
    // first.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return OSFailure("open", path, errno);
    base::Error err;
    // The umask trims the mode given to open: under 0077, 0755 would end up as 0700. fchmod sets
    // it exactly.
    if (::fchmod(fd, mode) != 0) err = OSFailure("chmod", path, errno);
    int64_t left = size;
    char buf[64 * 1024];
    while (!err && left > 0) {
      la_ssize_t n = archive_read_data(a, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
      if (n < 0) {
        err = ArchiveFailure(a);
      } else if (n == 0) {
        // The data ended while the header still promised bytes, so the file would be cut short.
        err = base::Error::New("unexpected EOF");
      } else {
        err = WriteAll(fd, path, std::string_view(buf, static_cast<size_t>(n)));
        left -= n;
      }
    }
    // Runs on failure too, so the descriptor is never leaked. A close error counts only if nothing
    // failed earlier, since the first failure explains more.
    if (::close(fd) != 0 && !err) err = OSFailure("close", path, errno);
    if (err) return err;
  }
}

}  // namespace

// Pairs match exactly, and an unlisted one is an error, not a guess. codexAssets puts such a
// target into the package's file name.
base::Result<std::string> codexTarget(std::string_view os, std::string_view arch) {
  if (os == "darwin" && arch == "amd64") return std::string("x86_64-apple-darwin");
  if (os == "darwin" && arch == "arm64") return std::string("aarch64-apple-darwin");
  if (os == "linux" && arch == "amd64") return std::string("x86_64-unknown-linux-musl");
  if (os == "linux" && arch == "arm64") return std::string("aarch64-unknown-linux-musl");
  return base::Fail(base::Error::New(fmt::format("Codex has no build for {}/{}", os, arch)));
}

// The loop doesn't stop at a match, so the last asset of a name wins. A missing package is an
// error, but a missing checksum list only leaves Sums with an empty URL, which expectedDigest
// takes as no list.
base::Result<CodexAssets> codexAssets(const Release& r, std::string_view target) {
  const std::string want = "codex-package-" + std::string(target) + ".tar.gz";
  CodexAssets out;
  bool found = false;
  for (const Asset& a : r.Assets) {
    if (a.Name == want) {
      out.Package = a;
      found = true;
    } else if (a.Name == "codex-package_SHA256SUMS") {
      out.Sums = a;
    }
  }
  if (!found) return base::Fail(base::Error::New(fmt::format("the release {} has no {}", r.TagName, want)));
  return out;
}

std::string sha256Of(std::string_view digest) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. The length is tested first because
  // substr(7) throws on a shorter string. An empty result means there is no usable digest.
  if (digest.size() != 71 || !digest.starts_with("sha256:") || !IsHex(digest.substr(7))) return "";
  return base::AsciiLower(digest.substr(7));
}

std::string hexSum(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.Hex();
}

// Expects a digest and a file name on each line and returns the first match in lower case, or an
// empty string. A line with the right name but a malformed digest is passed over, and a later one
// can still match.
std::string sumFor(std::string_view list, std::string_view name) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(pos, end - pos);
    // Without a final newline this lands one past the end, which also ends the loop.
    pos = end + 1;
    if (line.size() > kMaxSumsLine) return "";
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !IsBlank(line[j])) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // Exactly two fields are required, so a name containing a blank never matches.
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    // Checksum tools put an asterisk before the name to mark binary mode; it isn't part of the
    // name.
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file == name && fields[0].size() == 64 && IsHex(fields[0])) return base::AsciiLower(fields[0]);
  }
  return "";
}

// Weighs two sources: the digest on the package asset and the entry in the checksum list. Either
// one is enough alone, both must agree if present, and having neither is a refusal. Refusals carry
// kErrChecksumMismatch as their cause, while a failed fetch keeps its own.
std::expected<std::string, Error> Manager::expectedDigest(const base::Context& ctx, std::string_view version,
                                                          const Asset& pkg, const Asset& sums) const {
  auto mismatch = [](std::string message) {
    return std::unexpected(Error{std::move(message), {}, base::Error(kErrChecksumMismatch)});
  };
  const std::string assetDigest = sha256Of(pkg.Digest);
  std::string listed;
  if (!sums.URL.empty()) {
    base::Result<std::string> list = get(ctx, sums.URL, "application/octet-stream");
    // A list that exists but can't be fetched is a failure even when the asset has a digest; there
    // is no fallback.
    if (!list) {
      return std::unexpected(Error{
          fmt::format("Couldn't download Codex's checksums from GitHub: {}.", list.error().message()), {}, list.error()});
    }
    // The list is checked before it is parsed. A list asset without a usable digest is accepted
    // unchecked.
    if (std::string own = sha256Of(sums.Digest); !own.empty() && hexSum(*list) != own) {
      return mismatch("Codex's checksum file didn't match its GitHub digest, so Codex wasn't installed.");
    }
    listed = sumFor(*list, pkg.Name);
  }
  if (!listed.empty()) {
    if (!assetDigest.empty() && assetDigest != listed) {
      return mismatch(fmt::format("Codex's published checksums disagree about {}, so Codex wasn't installed.", pkg.Name));
    }
    return listed;
  }
  if (!assetDigest.empty()) return assetDigest;
  return mismatch(fmt::format("Codex {} publishes no checksum for {}, so mirefold won't install it.", version, pkg.Name));
}

void PercentWriter::Write(std::string_view bytes) {
  done_ += static_cast<int64_t>(bytes.size());
  if (size_ <= 0) return;
  const int pct = static_cast<int>(done_ * 100 / size_);
  if (last_ / 10 < pct / 10 && pct < 100 && progress_) progress_(fmt::format("Downloaded {}%", pct / 10 * 10));
  last_ = pct;
}

// Returns the SHA-256 of the bytes written and compares it with nothing; that is left to the
// caller. After a failure the partial file stays at dest.
base::Result<std::string> Manager::download(const base::Context& ctx, const Asset& pkg, const std::string& dest,
                                            const Progress& progress) const {
  base::Result<http::ClientResponse> res = open(ctx, pkg.URL, "application/octet-stream");
  if (!res) return base::Fail(res.error());
  http::Body& body = *res->Body;
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::Error err = OSFailure("open", dest, errno);
    (void)body.Close();  // the file's failure is the answer
    return base::Fail(err);
  }
  // Serves the percentages only. If neither the release nor the server names a size it stays 0,
  // and PercentWriter reports nothing.
  int64_t total = pkg.Size;
  if (total <= 0) {
    std::string announced = res->Header.Get("Content-Length");
    total = announced.empty() ? 0 : std::strtoll(announced.c_str(), nullptr, 10);
  }
  // A server that sends more than the release announced fills no disk: one byte past the
  // announced size is enough to tell.
  const int64_t limit = pkg.Size > 0 ? pkg.Size + 1 : INT64_MAX;
  PercentWriter counter(total, progress);
  Sha256 hash;
  int64_t copied = 0;
  base::Error err;
  char buf[64 * 1024];
  while (copied < limit) {
    base::Result<size_t> n = body.Read(buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - copied)));
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    std::string_view piece(buf, *n);
    // Writing comes first, so the hash and the count cover only bytes that were written in full.
    if ((err = WriteAll(fd, dest, piece))) break;
    hash.Update(piece);
    counter.Write(piece);
    copied += static_cast<int64_t>(*n);
  }
  (void)body.Close();  // everything wanted was read, or the failure above is the answer
  // Catches both directions: for 1000 announced bytes, a longer answer stops at 1001 and a shorter
  // one ends below 1000. Without an announced size, only an error from Read can reveal a short
  // answer.
  if (!err && pkg.Size > 0 && copied != pkg.Size) {
    err = base::Error::New(fmt::format("got {} of {} bytes", copied, pkg.Size));
  }
  if (::close(fd) != 0 && !err) err = OSFailure("close", dest, errno);
  if (err) return base::Fail(err);
  return hash.Hex();
}

base::Result<std::string> safeName(std::string_view name) {
  auto unsafe = [&] { return base::Fail(base::Error::New(fmt::format("unsafe path {} in the package", base::Quote(name)))); };
  // Backslash and colon are refused anywhere in the name because Windows reads them as separator
  // and drive mark.
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos || name.starts_with('/')) {
    return unsafe();
  }
  // Cleaning folds inner ".." parts, so only those that leave the root remain, at the front:
  // "bin/../bin/codex" becomes "bin/codex", but "a/../../x" becomes "../x".
  std::string clean = base::CleanPath(name);
  if (clean == ".") return std::string();
  if (clean == ".." || clean.starts_with("../")) return unsafe();
  return clean;
}

base::Error extractTarGz(const std::string& archivePath, const std::string& dest) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return ArchiveFailure(a.get());
  }
  // Made only once the archive has opened, so a missing archive leaves no empty folder behind.
  if (base::Error err = base::MkdirAll(dest, 0755)) return err;
  return Unpack(a.get(), dest);
}

base::Error checkPackage(const std::string& folder, std::string_view target) {
  base::Result<std::string> data = base::ReadFile(folder + "/codex-package.json");
  if (!data) return base::Error::New("no codex-package.json");
  base::Result<jsonx::Value> doc = jsonx::Parse(*data);
  if (!doc) return base::Error::Wrap("codex-package.json", doc.error());
  const jsonx::Object* obj = doc->object();
  if (obj == nullptr) return base::Error::New("codex-package.json: not a JSON object");
  // A missing or null field leaves the text empty and isn't an error here; the comparisons below
  // then reject it.
  auto text = [&](const char* key, std::string& out) -> base::Error {
    auto it = obj->find(key);
    if (it == obj->end() || it->second.IsNull()) return {};
    if (it->second.string() == nullptr) return base::Error::New(fmt::format("codex-package.json: {} is not a string", key));
    out = *it->second.string();
    return {};
  };
  std::string pkgTarget, entrypoint;
  if (base::Error err = text("target", pkgTarget)) return err;
  if (base::Error err = text("entrypoint", entrypoint)) return err;
  if (pkgTarget != target) return base::Error::New(fmt::format("it is for {}, not {}", pkgTarget, target));
  // Compared as written, without cleaning the path, so "bin/../codex" is refused.
  if (entrypoint != "bin/codex") return base::Error::New(fmt::format("its entry point is {}", base::Quote(entrypoint)));
  struct stat st;
  if (::stat((folder + "/bin/codex").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Error::New("no bin/codex");
  return {};
}

// Six bytes give twelve digits.
std::string randomHex() {
  std::string b = base::RandomBytes(6);
  return ToHex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

}  // namespace mirefold::tools
