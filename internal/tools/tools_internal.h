// The tool manager's module-private building blocks, apart from the public header so that the
// tests beside them can reach them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"
#include "internal/tools/tools.h"

namespace mirefold::tools {

inline const base::Sentinel kErrChecksumMismatch{"checksum mismatch"};

// ---- Status and lookups ----

std::string_view npmPackage(std::string_view tool);
// The address with a password in it replaced by "xxxxx".
std::string redactPassword(std::string_view url);
// Whether the path can be queried without following a final symbolic link.
bool exists(const std::string& path);
base::Result<std::string> releaseVersion(const Release& r);
// The redirect rule of every request: https only, at most 9 redirects.
base::Error httpsOnlyRedirects(http::ClientRequest& next, const std::vector<http::ClientRequest>& via);
base::Result<Release> parseRelease(std::string_view body);

// ---- Codex release download and unpacking ----

base::Result<std::string> codexTarget(std::string_view os, std::string_view arch);
struct CodexAssets {
  Asset Package;
  Asset Sums;  // no URL when the release has no checksum list
};
base::Result<CodexAssets> codexAssets(const Release& r, std::string_view target);
std::string sha256Of(std::string_view digest);
std::string hexSum(std::string_view bytes);
std::string sumFor(std::string_view list, std::string_view name);

// Counts a download's bytes and reports "Downloaded N%" at each new multiple of ten below 100.
class PercentWriter {
 public:
  PercentWriter(int64_t size, Progress progress) : size_(size), progress_(std::move(progress)) {}
  void Write(std::string_view bytes);

 private:
  int64_t size_;  // 0 or less: unknown
  int64_t done_ = 0;
  int last_ = 0;
  Progress progress_;
};

inline constexpr int64_t kMaxPackageBytes = int64_t{4} << 30;
base::Error extractTarGz(const std::string& archive, const std::string& dest);
// The cleaned relative name to unpack an entry under, "" to skip it, or an error.
base::Result<std::string> safeName(std::string_view name);
base::Error checkPackage(const std::string& folder, std::string_view target);
std::string randomHex();

// ---- Activation ----

base::Error replaceSymlink(const std::string& target, const std::string& link);
base::Error linkDir(const std::string& target, const std::string& link);
void cleanVersions(const std::string& versions, std::string_view keepVersion, std::string_view keepName);

// ---- Commands ----

// What a command's exit carries: its status (-1 when a signal ended it) and the signal.
struct ExitStatus {
  int Code = -1;
  int Signal = 0;
};
// A program that could not be started; the text says why.
struct StartFailure {
  std::string Reason;
};

// The newest output lines of one command, at most 15.
class Tail {
 public:
  explicit Tail(Progress progress) : progress_(std::move(progress)) {}
  void add(std::string_view line);
  std::vector<std::string> lines() const;
  // Reads the stream into lines until its end, or until stop (an eventfd) becomes readable.
  void read(int fd, int stop);

 private:
  Progress progress_;
  mutable std::mutex mu_;  // guards: last_
  std::vector<std::string> last_;
};

inline constexpr size_t kTailLines = 15;

// Time limits of a command; tests shorten them.
struct RunLimits {
  base::Duration Grace = std::chrono::seconds(2);          // the output's close after the end
  base::Duration VersionLimit = std::chrono::seconds(20);  // a --version probe
};

RunResult runCmd(const base::Context& ctx, const Cmd& cmd, const Progress& progress);
RunResult runCmdWithin(const base::Context& ctx, const Cmd& cmd, const Progress& progress, const RunLimits& limits);
base::Result<std::string> readVersion(const base::Context& ctx, const std::string& program);
base::Result<std::string> readVersionWithin(const base::Context& ctx, const std::string& program,
                                            const RunLimits& limits);
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);
Error failed(std::string_view sentence, std::vector<std::string> lines, base::Error cause);
int exitCode(const base::Error& cause);
std::string firstLines(std::string_view text, int n);

}  // namespace mirefold::tools
