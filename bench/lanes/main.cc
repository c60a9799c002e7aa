// lanes: the fake backend and the load client of bench/lanes/run. See bench/README.md, "Lanes,
// side by side".
#include <signal.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/lanes/lanes.h"

namespace {

constexpr std::string_view kUsage = R"(usage: lanes COMMAND [--name=value ...]
  fake   the scripted backend on 127.0.0.1; prints its port
         --port=0 --threads=2 --pace-us=1000 --max-seconds=1800
  bench  every lane against the listeners given; prints the table and the targets
         --fake=PORT --mirefold=PORT --mirefold-pid=PID --token=T
         --nginx=PORT --peer=PORT (0 or absent: left out) --idle-log=FILE
         --threads=N (client loops; default: the CPUs it may use) --scale=1.0 --pace-us=1000
         --only=KEY,... (lanes to run: messages-2k messages-200k messages-2m messages-stream chat
         chat-stream bridge bridge-stream responses responses-stream relay relay-stream)
         --skip-c1 (only the runs at concurrency 64, e.g. under a profiler)
  automode  what the auto-mode hook adds to a classifier request, one request at a time
         --fake=PORT --hooked=PORT --forwarded=PORT --token=T --scale=1.0
)";

struct Args {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> bad;
  std::vector<std::string> used;

  std::string Text(std::string_view name, std::string fallback) {
    used.emplace_back(name);
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  int64_t Int(std::string_view name, int64_t fallback) {
    std::string v = Text(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (*end != '\0') bad.push_back(fmt::format("--{} wants a whole number, not {}", name, v));
    return n;
  }
  double Real(std::string_view name, double fallback) {
    std::string v = Text(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (*end != '\0' || !(d > 0)) bad.push_back(fmt::format("--{} wants a positive number, not {}", name, v));
    return d;
  }
  // Names given that no lookup asked for.
  std::vector<std::string> Unused() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : values) {
      bool seen = false;
      for (const std::string& u : used) seen = seen || u == k;
      if (!seen) out.push_back(k);
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  std::string command = argv[1];
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string_view s = argv[i];
    if (!s.starts_with("--")) {
      a.bad.push_back(fmt::format("not an option: {}", s));
      continue;
    }
    s.remove_prefix(2);
    size_t eq = s.find('=');
    a.values[std::string(s.substr(0, eq))] = eq == std::string_view::npos ? "1" : std::string(s.substr(eq + 1));
  }
  auto check = [&]() -> bool {
    for (const std::string& u : a.Unused()) a.bad.push_back("unknown option --" + u);
    for (const std::string& b : a.bad) fmt::print(stderr, "lanes {}: {}\n", command, b);
    if (!a.bad.empty()) fmt::print(stderr, "{}", kUsage);
    return a.bad.empty();
  };
  using namespace mirefold::lanes;
  if (command == "fake") {
    FakeOptions o;
    o.port = static_cast<int>(a.Int("port", 0));
    o.threads = static_cast<int>(std::max<int64_t>(1, a.Int("threads", 2)));
    o.pace_us = std::max<int64_t>(1, a.Int("pace-us", 1000));
    o.max_seconds = std::max<int64_t>(1, a.Int("max-seconds", 1800));
    if (!check()) return 2;
    return RunFake(o);
  }
  if (command == "bench") {
    BenchOptions o;
    o.fake_port = static_cast<int>(a.Int("fake", 0));
    o.mirefold_port = static_cast<int>(a.Int("mirefold", 0));
    o.mirefold_pid = static_cast<int>(a.Int("mirefold-pid", 0));
    o.nginx_port = static_cast<int>(a.Int("nginx", 0));
    o.peer_port = static_cast<int>(a.Int("peer", 0));
    o.token = a.Text("token", "");
    o.idle_log = a.Text("idle-log", "");
    o.threads = static_cast<int>(a.Int("threads", 0));
    o.scale = a.Real("scale", 1.0);
    o.pace_us = std::max<int64_t>(1, a.Int("pace-us", 1000));
    o.only = a.Text("only", "");
    o.skip_c1 = a.Int("skip-c1", 0) != 0;
    if (o.fake_port <= 0 || o.mirefold_port <= 0) a.bad.push_back("--fake and --mirefold are needed");
    if (!check()) return 2;
    return RunBench(o);
  }
  if (command == "automode") {
    AutoModeOptions o;
    o.fake_port = static_cast<int>(a.Int("fake", 0));
    o.hooked_port = static_cast<int>(a.Int("hooked", 0));
    o.forwarded_port = static_cast<int>(a.Int("forwarded", 0));
    o.token = a.Text("token", "");
    o.scale = a.Real("scale", 1.0);
    if (o.fake_port <= 0 || o.hooked_port <= 0 || o.forwarded_port <= 0) {
      a.bad.push_back("--fake, --hooked and --forwarded are needed");
    }
    if (!check()) return 2;
    return RunAutoMode(o);
  }
  fmt::print(stderr, "{}", kUsage);
  return 2;
}
