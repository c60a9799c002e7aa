// Command-line entry: `serve [config.json]`, `version`, `help`.
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/text.h"
#include "internal/activity/activity.h"
#include "internal/config/config.h"
#include "internal/chat/handler.h"
#include "internal/engine/engine.h"
#include "internal/features/features.h"
#include "internal/hooks/hooks.h"
#include "internal/messages/handler.h"
#include "internal/responses/handler.h"

namespace {

using namespace mirefold;

constexpr std::string_view kUsage =
    "usage: mirefold [serve [config.json] | version | help]\n";

// Whole lines only, flushed at once: standard output is often a pipe, and lines from request
// tasks must not interleave.
void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The event log of `serve`: one line per event, as the activity list would show it. Events are
// recorded while a request is being answered (a blocking reply goes out after its handler
// returns), so the lines are handed to a writer thread that prints them a few times a second
// instead of each request waiting for a write to a terminal or a pipe.
class PrintLog final : public hooks::EventLog {
 public:
  PrintLog() : writer_([this] { run(); }) {}
  ~PrintLog() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    writer_.join();
  }

  void Record(const hooks::Event& e) override {
    activity::Description d = activity::Describe(e);
    std::string line = fmt::format("[{}] {}\n", d.Kind, d.Text);
    std::lock_guard lk(mu_);
    pending_ += line;
  }

 private:
  static constexpr auto kInterval = std::chrono::milliseconds(50);

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      bool stop = cv_.wait_for(lk, kInterval, [this] { return stop_; });
      std::string out = std::exchange(pending_, {});
      lk.unlock();
      if (!out.empty()) printLine(out);
      lk.lock();
      if (stop && pending_.empty()) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;  // whole lines, guarded by mu_
  bool stop_ = false;    // guarded by mu_
  std::thread writer_;
};

// The front ends' handlers, as far as they exist.
engine::Handlers frontEnds() {
  engine::Handlers h;
  h.Messages = messages::Handle;
  h.CountTokens = messages::CountTokens;
  h.Chat = chat::Handle;
  h.Responses = responses::Handle;
  return h;
}

bool portFree(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The first port from the configured one up to ten above it that is free and starts.
base::Result<int> startOnFreePort(engine::Engine& e, const config::Config& settings) {
  const int64_t first = settings.Port;
  const int64_t last = std::min<int64_t>(first + 10, 65535);
  base::Error failure;
  for (int64_t port = first; port <= last; ++port) {
    if (port < 0 || !portFree(port)) continue;
    config::Config copy = settings;
    copy.Port = port;
    (void)e.Apply(copy);  // stopped: only the snapshot changes
    base::Error err = e.Start();
    if (!err) return e.State().Port;
    failure = err;
  }
  (void)e.Apply(settings);
  if (failure) return base::Fail(failure);
  return base::Fail(base::Error::New(fmt::format("ports {}\u2013{} are all in use", first, first + 10)));
}

int serve(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    std::fputs("usage: mirefold serve [config.json]\n", stderr);
    return 2;
  }
  std::string path;
  if (!args.empty()) {
    path = args[0];
  } else {
    auto found = config::Path();
    if (!found) {
      std::fprintf(stderr, "mirefold: %s\n", found.error().message().c_str());
      return 1;
    }
    path = *found;
  }

  // Blocked before any thread exists, so every thread inherits the mask and only the wait
  // below receives these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  config::LoadResult loaded = config::Load(path);
  config::Config settings = std::move(loaded.Settings);
  if (loaded.Err) {
    // Unreadable settings do not stop the engine: it serves on what Load gave.
    if (base::TrimSpace(settings.AccessToken).empty()) settings.AccessToken = config::NewAccessToken();
    std::fprintf(stderr, "mirefold: Settings could not be read: %s. Saving will replace them.\n",
                 loaded.Err.message().c_str());
  }
  // A token from the environment holds for this run only; it is never written to the file.
  if (const char* token = std::getenv("MIREFOLD_TOKEN"); token != nullptr && *token != '\0') {
    settings.AccessToken = token;
  }

  // Pings every 15 s, 600 s for a backend's headers, request bodies up to 128 MiB.
  std::unique_ptr<engine::Engine> e = engine::NewWithTuning(settings, std::make_shared<PrintLog>(), features::Factory,
                                                            engine::DefaultTuning(), frontEnds());

  base::Result<int> port = startOnFreePort(*e, settings);
  if (!port) {
    std::fprintf(stderr, "mirefold: %s\n", port.error().message().c_str());
    return 1;
  }
  if (*port != settings.Port) {
    printLine(fmt::format("mirefold: port {} was busy; using {}\n", settings.Port, *port));
  }
  printLine(fmt::format("mirefold engine on http://127.0.0.1:{} (settings {})\n", *port, path));
  if (!settings.Configured()) {
    printLine("mirefold: no main model is configured; requests will fail until one is\n");
  }

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  e->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    const std::string& cmd = args[0];
    if (cmd == "version" || cmd == "-v" || cmd == "-version" || cmd == "--version") {
      std::printf("mirefold %s\n", MIREFOLD_VERSION);
      return 0;
    }
    if (cmd == "help" || cmd == "-h" || cmd == "-help" || cmd == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (cmd == "serve") {
      return serve(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  // Without a desktop shell on this machine the default is the engine alone.
  return serve({});
}
