// engine_load: the engine's load, fault and memory runs on loopback. See bench/README.md, "Engine load
// run". Every run is bounded in count and time and exits 0 only when all its checks passed.
#include <fmt/format.h>
#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/load/harness.h"

namespace {

constexpr std::string_view kUsage = R"(usage: engine_load COMMAND [--name=value ...]
  models   keep-alive clients asking for GET /v1/models
           --clients=256 --requests=200000 --time-limit=300 (seconds)
           --port=P --token=T  aim at a running engine instead of one in this process
           --bare  aim at a bare http::Server with a fixed reply of the same size
  streams  open Messages event streams against a provider that stays silent
           --streams=2000 --ping-ms=1000 --rounds=2
  faults   garbage on the socket; a new client must still be answered promptly
           --header-timeout-ms=2000 --models=1000
  burst    many large requests at once to `mirefold serve`; its memory must go back when idle
           --mirefold=PATH --clients=32 --body-mib=10 --rounds=2 --settle-s=10 --bound-mib=64
  all      streams, faults and models in turn, with their defaults (no options)
)";

// The options each command reads.
const std::vector<std::string_view>* knownOptions(std::string_view command) {
  static const std::vector<std::string_view> models{"clients", "requests", "time-limit", "port",
                                                    "token",   "path",     "bare"};
  static const std::vector<std::string_view> streams{"streams", "ping-ms", "rounds"};
  static const std::vector<std::string_view> faults{"header-timeout-ms", "models"};
  static const std::vector<std::string_view> burst{"mirefold", "clients",  "body-mib",
                                                   "rounds",   "settle-s", "bound-mib"};
  static const std::vector<std::string_view> none{};
  if (command == "models") return &models;
  if (command == "streams") return &streams;
  if (command == "faults") return &faults;
  if (command == "burst") return &burst;
  if (command == "all" || command == "silent-backend") return &none;
  return nullptr;
}

int run(const std::string& command, const mirefold::bench::Options& o) {
  using namespace mirefold::bench;
  if (command == "models") return RunModels(o);
  if (command == "streams") return RunStreams(o);
  if (command == "faults") return RunFaults(o);
  if (command == "burst") return RunBurst(o);
  if (command == "silent-backend") return RunSilentBackend(o);
  if (command == "all") {
    int failed = 0;
    for (const char* c : {"streams", "faults", "models"}) failed += run(c, o) != 0 ? 1 : 0;
    return failed == 0 ? 0 : 1;
  }
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that resets mid-write must show up as a failed write, not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  auto o = mirefold::bench::Options::Parse({args.begin() + 1, args.end()});
  if (!o) {
    fmt::print(stderr, "engine_load: {}\n{}", o.error().message(), kUsage);
    return 2;
  }
  const std::vector<std::string_view>* known = knownOptions(args[0]);
  if (known == nullptr) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  if (std::vector<std::string> unknown = o->Unknown(*known); !unknown.empty()) {
    fmt::print(stderr, "engine_load {}: unknown option --{}\n{}", args[0], unknown.front(), kUsage);
    return 2;
  }
  return run(args[0], *o);
}
