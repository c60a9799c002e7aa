// Round trips to a fake backend on 127.0.0.1 through upstream::Client, side by side with a bare
// libcurl easy handle that keeps its connection: a small JSON body each way, p50 and p99 of
// each, and the ratio. The two are measured in alternating rounds so that both see the same
// machine. Target: the client adds at most 20 % over bare libcurl.
//
// Plain-HTTP addresses run on the calling thread. --curl-path sends to the same fake through an
// address with user information (http://u:p@127.0.0.1:P/...), which the transport hands to its
// libcurl transfer loop like TLS and proxied requests; the bare handle then uses that address
// too.
//
// --streams=N runs N event streams at once instead, their starts spread over one pace interval:
// each request gets an event every --pace-us (default 1000) until --events (default 2000) have
// come, each stamped with the moment it was written. It reports the stamp-to-arrival
// percentiles over all events, and the processor time of the transfer loop's thread and of the
// whole process (the fake's threads included) against the wall time.
//
//   upstream_bench [round trips per side, default 20000] [--curl-path]
//   upstream_bench --streams=64 [--events=2000] [--pace-us=1000] [--curl-path]
#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/upstream/client.h"
#include "tests/fakes/fakes.h"

namespace {

using Clock = std::chrono::steady_clock;
using mirefold::base::Context;
namespace upstream = mirefold::upstream;
namespace fakes = mirefold::fakes;

constexpr const char* kRequest =
    "{\"model\":\"gpt-fake\",\"messages\":[{\"role\":\"user\",\"content\":\"hello\"}],\"max_tokens\":16}";
// The transfer loop's thread, as http/client.cc names it.
constexpr std::string_view kLoopThread = "http-transfers";

size_t Collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

struct Bare {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string url;
  std::string body;

  explicit Bare(std::string u) : url(std::move(u)) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, kRequest);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  }
  ~Bare() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  bool RoundTrip() {
    body.clear();
    return curl_easy_perform(h) == CURLE_OK && !body.empty();
  }
};

struct Ours {
  upstream::Client client = upstream::NewClient();
  std::string url;
  explicit Ours(std::string u) : url(std::move(u)) {}
  bool RoundTrip() {
    upstream::Request r;
    r.URL = url;
    r.Header.Add("Content-Type", "application/json");
    r.Body = kRequest;
    auto res = client.Send(Context::Background(), std::move(r), std::chrono::seconds(30));
    if (!res) return false;
    auto body = res->Collect(1 << 20);
    return body && !body->empty();
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

template <class F>
bool Round(F& f, int n, std::vector<double>& out) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!f.RoundTrip()) return false;
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return true;
}

// The address the fake is reached at: as it is, or with user information in it, which keeps
// the request on the transfer loop.
std::string Address(const fakes::Server& server, bool curl_path, std::string_view path) {
  std::string base = curl_path ? "http://bench:bench@127.0.0.1:" + std::to_string(server.port()) : server.url();
  return base + std::string(path);
}

int RoundTrips(int total, bool curl_path) {
  fakes::Server server;
  server.Route("POST", "/v1/chat/completions",
               fakes::Reply::Json(200, fakes::ChatCompletion("gpt-fake", "hi there")));
  std::string url = Address(server, curl_path, "/v1/chat/completions");

  Bare bare(url);
  Ours ours(url);
  std::vector<double> bare_us, ours_us;
  // Warm both connections, then alternate rounds.
  std::vector<double> warm;
  if (!Round(bare, 200, warm) || !Round(ours, 200, warm)) {
    std::fprintf(stderr, "upstream_bench: a warm-up round trip failed\n");
    return 1;
  }
  constexpr int kRounds = 20;
  int per_round = std::max(1, total / kRounds);
  for (int r = 0; r < kRounds; ++r) {
    if (!Round(bare, per_round, bare_us) || !Round(ours, per_round, ours_us)) {
      std::fprintf(stderr, "upstream_bench: a round trip failed\n");
      return 1;
    }
  }

  double b50 = Percentile(bare_us, 0.50), b99 = Percentile(bare_us, 0.99);
  double o50 = Percentile(ours_us, 0.50), o99 = Percentile(ours_us, 0.99);
  std::printf("round trips per side: %zu (small JSON body, keep-alive, 127.0.0.1%s)\n", bare_us.size(),
              curl_path ? ", transfer loop" : "");
  std::printf("%-22s %10s %10s\n", "", "p50 (us)", "p99 (us)");
  std::printf("%-22s %10.1f %10.1f\n", "bare libcurl easy", b50, b99);
  std::printf("%-22s %10.1f %10.1f\n", "upstream::Client", o50, o99);
  std::printf("%-22s %10.2f %10.2f   (target <= 1.20)\n", "ratio", o50 / b50, o99 / b99);
  std::printf("connections opened by the fake: %d\n", server.Connections());
  return 0;
}

// Processor time in seconds: of this process's thread named `name` (the sum when several
// carry it; -1 when none does), from /proc/self/task/*/stat.
double ThreadCpu(std::string_view name) {
  double ticks = -1;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + d->d_name;
    std::ifstream stat(base + "/stat");
    std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (std::string_view(line).substr(open + 1, close - open - 1) != name) continue;
    // After ")": state (field 3), ..., utime (14), stime (15).
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < line.size() && fields.size() < 13) {
      size_t sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      fields.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    if (fields.size() < 13) continue;
    ticks = std::max(ticks, 0.0) + std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  }
  closedir(dir);
  return ticks < 0 ? -1 : ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int Streams(int streams, int events, int pace_us, bool curl_path) {
  fakes::Server server;
  // Paced on a fixed schedule by sleeping (Writer::Pause counts whole milliseconds left, so it
  // cannot wait one); a stream whose client went away ends at its next write.
  server.Route("POST", "/v1/stream", [events, pace_us](const fakes::RecordedRequest&, fakes::Writer& w) {
    if (!w.Start(200, {{"Content-Type", "text/event-stream"}})) return;
    auto start = Clock::now();
    for (int i = 0; i < events; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{pace_us} * i));
      if (!w.Send("data: " + std::to_string(NowNs()) + "\n\n")) return;
    }
    w.Finish();
  });
  std::string url = Address(server, curl_path, "/v1/stream");
  upstream::Client client = upstream::NewClient();

  std::mutex mu;
  std::vector<double> delays_us;
  delays_us.reserve(static_cast<size_t>(streams) * static_cast<size_t>(events));
  std::atomic<int> failed{0}, ready{0};
  std::atomic<bool> go{false};
  Clock::time_point t0;
  // Starts spread over one pace interval, so that the streams' events do not all come at once.
  auto run = [&](int i) {
    std::vector<double> mine;
    mine.reserve(static_cast<size_t>(events));
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t{pace_us} * i / streams));
    upstream::Request r;
    r.URL = url;
    r.Header.Add("Content-Type", "application/json");
    r.Body = kRequest;
    auto res = client.Send(Context::Background(), std::move(r), std::chrono::seconds(30));
    if (!res || res->Status != 200) {
      failed.fetch_add(1);
      return;
    }
    upstream::LineReader lines = res->Lines();
    int got = 0;
    while (true) {
      upstream::Line l = lines.Next();
      if (!l.More) {
        if (l.Err) failed.fetch_add(1);
        break;
      }
      if (!l.Text.starts_with("data: ")) continue;
      int64_t stamp = std::strtoll(l.Text.c_str() + 6, nullptr, 10);
      mine.push_back(static_cast<double>(NowNs() - stamp) / 1000.0);
      ++got;
    }
    if (got != events) failed.fetch_add(1);
    std::lock_guard lk(mu);
    delays_us.insert(delays_us.end(), mine.begin(), mine.end());
  };

  // One warm-up exchange starts the transport (and its thread) before anything is measured.
  {
    upstream::Request r;
    r.URL = Address(server, curl_path, "/warm");
    auto res = client.Send(Context::Background(), std::move(r), std::chrono::seconds(30));
    if (res) (void)res->Close();  // only the warm connection matters
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) threads.emplace_back(run, i);
  while (ready.load() < streams) std::this_thread::yield();
  double loop0 = ThreadCpu(kLoopThread), proc0 = ProcessCpu();
  t0 = Clock::now();
  go.store(true);
  for (std::thread& t : threads) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double loop1 = ThreadCpu(kLoopThread), proc1 = ProcessCpu();

  if (failed.load() != 0) {
    std::fprintf(stderr, "upstream_bench: %d of %d streams failed\n", failed.load(), streams);
    return 1;
  }
  std::printf("%d streams at once, %d events each, one every %d us (%s)\n", streams, events, pace_us,
              curl_path ? "transfer loop" : "calling thread");
  std::printf("stamp to arrival over %zu events: p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us\n",
              delays_us.size(), Percentile(delays_us, 0.50), Percentile(delays_us, 0.99),
              Percentile(delays_us, 0.999), Percentile(delays_us, 1.0));
  if (loop0 >= 0) {
    std::printf("transfer loop thread: %.2f s of processor in %.2f s (%.0f%%)\n", loop1 - loop0, wall,
                100.0 * (loop1 - loop0) / wall);
  } else {
    std::printf("transfer loop thread: not found\n");
  }
  std::printf("whole process (fake included): %.2f s of processor in %.2f s (%.0f%% of one core)\n",
              proc1 - proc0, wall, 100.0 * (proc1 - proc0) / wall);
  return 0;
}

int IntFlag(std::string_view arg, std::string_view name, int& out) {
  if (!arg.starts_with(name)) return 0;
  out = std::atoi(std::string(arg.substr(name.size())).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int total = 20000, streams = 0, events = 2000, pace_us = 1000;
  bool curl_path = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--curl-path") {
      curl_path = true;
    } else if (IntFlag(a, "--streams=", streams) || IntFlag(a, "--events=", events) ||
               IntFlag(a, "--pace-us=", pace_us)) {
    } else if (!a.starts_with("-")) {
      total = std::atoi(argv[i]);
    } else {
      std::fprintf(stderr,
                   "usage: upstream_bench [round trips] [--curl-path]\n"
                   "       upstream_bench --streams=N [--events=N] [--pace-us=N] [--curl-path]\n");
      return 2;
    }
  }
  if (total < 100) total = 100;
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  curl_global_init(CURL_GLOBAL_ALL);
  int rc = streams > 0 ? Streams(streams, std::max(1, events), std::max(0, pace_us), curl_path)
                       : RoundTrips(total, curl_path);
  curl_global_cleanup();
  return rc;
}
