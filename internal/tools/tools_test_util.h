// What the tool manager's tests share: a temporary home folder, archives built at test time,
// Codex packages and GitHub release documents, and a manager wired to the HTTPS fake.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"
#include "tests/fakes/tls.h"

namespace mirefold::tools::testing {

namespace fs = std::filesystem;

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mirefold-tools-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Symlink(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

inline std::string LinkTarget(const std::string& link) {
  std::error_code ec;
  fs::path t = fs::read_symlink(link, ec);
  return ec ? "" : t.string();
}

// Every name below the folder, relative and sorted, folders with a trailing "/".
inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One tar entry as the test writes it, whatever a careful writer would refuse.
struct Entry {
  std::string name;
  std::string data;
  char type = '0';  // '0' file, '5' folder, '1' hard link, '2' symbolic link
  mode_t perm = 0644;
  std::string link{};  // the link target of hard and symbolic links
};

std::string Gzip(std::string_view bytes);

// A gzip-compressed tar archive (pax format, so long names go into extended headers) of the
// entries, made with libarchive's writer, which writes names as given.
inline std::string TarGz(const std::vector<Entry>& entries) {
  std::string raw;
  {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(
        a, &raw, nullptr,
        [](archive*, void* out, const void* buf, size_t n) -> la_ssize_t {
          static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
          return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const Entry& e : entries) {
      archive_entry* ae = archive_entry_new();
      archive_entry_set_pathname(ae, e.name.c_str());
      archive_entry_set_perm(ae, e.perm);
      switch (e.type) {
        case '5': archive_entry_set_filetype(ae, AE_IFDIR); break;
        case '2':
          archive_entry_set_filetype(ae, AE_IFLNK);
          archive_entry_set_symlink(ae, e.link.c_str());
          break;
        case '1':
          archive_entry_set_filetype(ae, AE_IFREG);
          archive_entry_set_hardlink(ae, e.link.c_str());
          break;
        default: archive_entry_set_filetype(ae, AE_IFREG);
      }
      if (e.type == '0') archive_entry_set_size(ae, static_cast<int64_t>(e.data.size()));
      archive_write_header(a, ae);
      if (e.type == '0' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
      archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
  }
  return Gzip(raw);
}

// gzip of any bytes.
inline std::string Gzip(std::string_view bytes) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* ae = archive_entry_new();
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_entry_set_pathname(ae, "data");
  archive_entry_set_size(ae, static_cast<int64_t>(bytes.size()));
  archive_write_header(a, ae);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(ae);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A 512-byte ustar header written by hand, for what no writer produces (sizes that lie).
inline std::string UstarHeader(std::string_view name, char type, int64_t size, mode_t mode = 0644) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  auto octal = [&](size_t at, size_t width, int64_t v) {
    std::string digits(width - 1, '0');
    for (size_t i = width - 1; i-- > 0 && v > 0; v /= 8) digits[i] = static_cast<char>('0' + v % 8);
    h.replace(at, width - 1, digits);
  };
  octal(100, 8, mode);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string cs(6, '0');
  for (size_t i = 6; i-- > 0; sum /= 8) cs[i] = static_cast<char>('0' + sum % 8);
  h.replace(148, 8, cs + std::string("\0 ", 2));
  return h;
}

inline std::string Padded(std::string_view data) {
  std::string out(data);
  out.resize((out.size() + 511) / 512 * 512, '\0');
  return out;
}

inline constexpr std::string_view kTarget = "x86_64-unknown-linux-musl";

// bin/codex of a package: a script that prints its version.
inline std::string CodexScript(std::string_view printed) {
  return "#!/bin/sh\necho \"codex-cli " + std::string(printed) + "\"\n";
}

inline std::string PackageJSON(std::string_view target = kTarget, std::string_view entry = "bin/codex") {
  return "{\"target\":\"" + std::string(target) + "\",\"entrypoint\":\"" + std::string(entry) + "\"}";
}

// A usable Codex package whose codex prints `printed` (the version, unless a test lies).
inline std::vector<Entry> CodexPackage(std::string_view printed, bool withHost = true) {
  std::vector<Entry> e{{"codex-package.json", PackageJSON()},
                       {"bin/", "", '5', 0755},
                       {"bin/codex", CodexScript(printed), '0', 0755}};
  if (withHost) e.push_back({"bin/codex-code-mode-host", "#!/bin/sh\n", '0', 0755});
  return e;
}

// GitHub's latest-release document for a Codex release with its package (and, unless
// sums is absent, a checksum list) served from the fake.
struct ReleaseSpec {
  std::string tag;
  std::string packageURL;
  int64_t size = 0;
  std::string digest{};   // the package asset's "digest"; empty: none
  std::string sumsURL{};  // empty: no checksum list
  bool draft = false;
  bool prerelease = false;
};

inline std::string ReleaseJSON(const ReleaseSpec& r) {
  std::string assets = "{\"name\":\"codex-package-" + std::string(kTarget) + ".tar.gz\",\"size\":" +
                       std::to_string(r.size) + ",\"browser_download_url\":\"" + r.packageURL + "\"" +
                       (r.digest.empty() ? "" : ",\"digest\":\"" + r.digest + "\"") + "}";
  if (!r.sumsURL.empty()) {
    assets += ",{\"name\":\"codex-package_SHA256SUMS\",\"size\":100,\"browser_download_url\":\"" + r.sumsURL + "\"}";
  }
  return "{\"tag_name\":\"" + r.tag + "\",\"draft\":" + (r.draft ? "true" : "false") +
         ",\"prerelease\":" + (r.prerelease ? "true" : "false") + ",\"assets\":[" + assets + "]}";
}

// A manager for a temporary home on this computer, talking only to the HTTPS fake; Find and
// the command hooks are the real ones unless a test replaces them.
inline std::unique_ptr<Manager> TestManager(const fakes::TLSServer& server, const std::string& home) {
  auto m = New();
  m->Find = [](std::string_view) { return std::optional<Found>(); };
  m->Env.Shell = "/bin/bash";
  m->Env.OS = "linux";
  m->Env.Arch = "amd64";
  m->Env.Home = home;
  m->HTTP = NewHTTPClient(server.CAFile());
  m->Sources = Sources{
      .ClaudeReleases = server.url() + "/claude-code-releases",
      .ClaudeInstallSh = server.url() + "/install.sh",
      .NPMRegistry = server.url() + "/npm",
      .GitHubAPI = server.url() + "/api",
      .CodexRepo = "openai/codex",
      .CodexInstallSh = server.url() + "/codex/install.sh",
  };
  return m;
}

}  // namespace mirefold::tools::testing
