#include "base/heap.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace mirefold::base {

namespace {

// glibc's ceiling for the mmap threshold on 64-bit systems; only blocks above it are mapped.
constexpr int kMmapThreshold = 32 << 20;

struct Tunable {
  std::string_view name;
  std::string_view value;
};
constexpr Tunable kTunables[] = {
    // Enough for the trees of a large request; glibc allows up to 65535.
    {"glibc.malloc.tcache_count", "256"},
    // Room for the stacks of 64 connection threads of 8 MiB (glibc's default keeps 40 MiB).
    {"glibc.pthread.stack_cache_size", "536870912"},
};

bool Has(std::string_view tunables, std::string_view name) {
  // Entries are name=value, separated by colons.
  for (size_t at = 0; at <= tunables.size();) {
    size_t end = std::min(tunables.find(':', at), tunables.size());
    std::string_view entry = tunables.substr(at, end - at);
    if (entry.starts_with(name) && entry.substr(name.size()).starts_with('=')) return true;
    at = end + 1;
  }
  return false;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;  // the sanitizers bring their own malloc
#elif defined(__GLIBC__)
constexpr bool kGlibcMalloc = true;
#else
constexpr bool kGlibcMalloc = false;
#endif

// The process's resident memory (from /proc/self/statm); nullopt when it cannot be read.
std::optional<size_t> ResidentBytes() {
  // statm: sizes in pages, the second one resident.
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return std::nullopt;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::optional<std::string> CacheTunables(const char* current) {
  const std::string_view now = current == nullptr ? std::string_view() : std::string_view(current);
  std::string out(now);
  bool added = false;
  for (const Tunable& t : kTunables) {
    if (Has(now, t.name)) continue;
    if (!out.empty()) out += ':';
    out.append(t.name).append("=").append(t.value);
    added = true;
  }
  if (!added) return std::nullopt;
  return out;
}

void RestartWithCaches(char** argv) {
  if (!kGlibcMalloc || argv == nullptr || argv[0] == nullptr) return;
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::optional<std::string> tunables = CacheTunables(current);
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
#if defined(__GLIBC__)
  // Free bytes stay free after a trim has handed their pages back, so counting them alone would
  // call for a trim on every round once a burst has left them, and each trim takes every
  // arena's lock in turn. What a trim can give back grows only as freed blocks keep pages that
  // are resident: the process's resident size beyond the bytes in use (its slack). So a trim is
  // made when more than `keep` bytes lie free and the slack has grown by more than `keep` since
  // the last trim (or the start, or the least it has been since).
  auto slack = [](size_t inUse) -> std::optional<size_t> {
    std::optional<size_t> resident = ResidentBytes();
    if (!resident) return std::nullopt;
    return *resident > inUse ? *resident - inUse : 0;
  };
  std::optional<size_t> since = slack(mallinfo2().uordblks);
#endif
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, options_.interval, [this] { return stop_; })) {
#if defined(__GLIBC__)
    lk.unlock();
    // fordblks: bytes free inside the arenas, whose pages may still be resident; uordblks: in use.
    const struct mallinfo2 heap = mallinfo2();
    const std::optional<size_t> now = slack(heap.uordblks);
    if (now && since) since = std::min(*since, *now);
    if (heap.fordblks > options_.keep && (!now || !since || *now > *since + options_.keep)) {
      if (options_.trim) {
        options_.trim();
      } else {
        malloc_trim(0);
      }
      since = slack(heap.uordblks);
    }
    lk.lock();
#endif
  }
}

}  // namespace mirefold::base
