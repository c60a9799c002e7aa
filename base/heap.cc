#include "base/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace mirefold::base {

namespace {

// glibc's ceiling for the mmap threshold on 64-bit systems; only blocks above it are mapped.
constexpr int kMmapThreshold = 32 << 20;

constexpr std::string_view kCacheTunable = "glibc.malloc.tcache_count";
// Enough for the trees of a large request; glibc allows up to 65535.
constexpr std::string_view kCacheCount = "256";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;  // the sanitizers bring their own malloc
#elif defined(__GLIBC__)
constexpr bool kGlibcMalloc = true;
#else
constexpr bool kGlibcMalloc = false;
#endif

}  // namespace

std::optional<std::string> ThreadCacheTunables(const char* current) {
  const std::string_view now = current == nullptr ? std::string_view() : std::string_view(current);
  // Entries are name=value, separated by colons.
  for (size_t at = 0; at <= now.size();) {
    size_t end = std::min(now.find(':', at), now.size());
    std::string_view entry = now.substr(at, end - at);
    if (entry.starts_with(kCacheTunable) && entry.substr(kCacheTunable.size()).starts_with('=')) return std::nullopt;
    at = end + 1;
  }
  std::string out(now);
  if (!out.empty()) out += ':';
  out.append(kCacheTunable).append("=").append(kCacheCount);
  return out;
}

void RestartWithThreadCache(char** argv) {
  if (!kGlibcMalloc || argv == nullptr || argv[0] == nullptr) return;
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::optional<std::string> tunables = ThreadCacheTunables(current);
  if (!tunables) return;
  const std::optional<std::string> before = current ? std::optional<std::string>(current) : std::nullopt;
  // The same binary with the same arguments; the process keeps its pid and descriptors. The
  // path is read rather than executing /proc/self/exe, which names the tool's own binary under
  // valgrind.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof self - 1) return;
  self[n] = '\0';
  if (setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) return;
  execv(self, argv);
  if (before) {
    setenv("GLIBC_TUNABLES", before->c_str(), 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

HeapKeeper::HeapKeeper(Options options) : options_(options) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(options_.keep, size_t{1} << 30)));
#endif
  thread_ = std::thread([this] { Run(); });
}

HeapKeeper::~HeapKeeper() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeapKeeper::Run() {
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, options_.interval, [this] { return stop_; })) {
#if defined(__GLIBC__)
    lk.unlock();
    // fordblks: bytes free inside the arenas, whose pages may still be resident.
    if (mallinfo2().fordblks > options_.keep) malloc_trim(0);
    lk.lock();
#endif
  }
}

}  // namespace mirefold::base
