// Command-line entry: `serve [config.json]`, `version`, `help`, and the desktop application.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "internal/app/activity.h"
#include "internal/app/app.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/features/features.h"
#include "internal/gui/gui.h"
#include "internal/gui/parts.h"
#include "internal/gui/test_bridge.h"
#include "internal/hooks/hooks.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/webui/webui.h"
#include "platform/linux/desktop.h"

namespace {

using namespace mirefold;

constexpr std::string_view kVersion = MIREFOLD_VERSION;

constexpr std::string_view kUsage =
    "usage:\n"
    "  mirefold                      run the tray app\n"
    "  mirefold serve [config.json]  run the engine alone (Ctrl-C stops it)\n"
    "  mirefold version              print the version";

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
    app::Description d = app::Describe(e);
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

// The hook factory of every engine this program makes: the one place where the request
// features are chosen. Until they are built in, engines run without features.
hooks::Factory hookFactory() { return features::Factory; }

// The read end of the pipe the stop-signal handler writes to.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char c = 1;
  // Nothing to do on failure: a full pipe already holds a stop.
  const ssize_t n = ::write(stopPipe[1], &c, 1);
  (void)n;
}

base::Error catchStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return base::Error::New(std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
    return base::Error::New(std::string("sigaction: ") + std::strerror(errno));
  }
  return {};
}

void waitForStopSignal() {
  char c = 0;
  while (::read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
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

  // Libraries start threads of their own before main (the web view's allocator does), so a
  // blocked signal mask cannot steer SIGINT and SIGTERM to one thread: a handler notes the
  // signal on a pipe, whichever thread takes it, and the wait below reads it.
  if (base::Error err = catchStopSignals()) {
    std::fprintf(stderr, "mirefold: %s\n", err.message().c_str());
    return 1;
  }

  app::LoadedSettings loaded = app::LoadSettings(path);
  if (!loaded.Warning.empty()) std::fprintf(stderr, "mirefold: %s\n", loaded.Warning.c_str());
  config::Config settings = std::move(loaded.Settings);
  // A token from the environment holds for this run only; it is never written to the file. One
  // of white space alone could never be sent back in a header, so the file's token stays.
  if (const char* token = std::getenv("MIREFOLD_TOKEN"); token != nullptr && *token != '\0') {
    if (base::TrimSpace(token).empty()) {
      std::fputs("mirefold: MIREFOLD_TOKEN is blank; the settings' access token is used\n", stderr);
    } else {
      settings.AccessToken = token;
    }
  }

  // Pings every 15 s, 600 s for a backend's headers, request bodies up to 128 MiB.
  std::unique_ptr<engine::Engine> e = engine::NewWithTuning(settings, std::make_shared<PrintLog>(), hookFactory(),
                                                            engine::DefaultTuning(), app::FrontEnds());

  base::Result<int> port = app::StartOnFreePort(*e, settings);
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

  waitForStopSignal();
  e->Stop();
  return 0;
}

// The settings page embedded into the program, as the shell serves it.
gui::Assets embeddedPage() {
  return [](std::string_view address) -> std::optional<gui::Asset> {
    const webui::File* f = webui::Find(address);
    if (f == nullptr) return std::nullopt;
    return gui::Asset{f->Path, f->ContentType, f->Bytes};
  };
}

// The loopback test transport, when the environment asks for it for this run.
gui::Listen testBridge(const gui::Assets& files) {
  const char* on = std::getenv(gui::kTestBridgeVariable.data());
  if (on == nullptr || std::string_view(on) != "1") return nullptr;
  return gui::TestBridgeListen(files);
}

// The desktop application; the engine alone, with a line saying why, where no display is.
int desktop() {
  const bool display = platform::DisplayAvailable();
  if (!display) {
    std::fputs("mirefold: no display is available; running the engine alone\n", stderr);
    return serve({});
  }
  auto path = config::Path();
  if (!path) {
    std::fprintf(stderr, "mirefold: %s\n", path.error().message().c_str());
    return 1;
  }
  std::unique_ptr<app::App> a = app::New(*path, hookFactory());
  platform::LinuxShell shell;
  const gui::Assets files = embeddedPage();
  gui::AppParts parts;
  gui::AddEditorParts(*a, parts);
  gui::AddLaunchParts(*a, parts);
  base::Error err = gui::Run(*a, shell, files, std::string(kVersion), std::move(parts), testBridge(files));
  if (err.Is(platform::kErrAlreadyRunning)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 0;
  }
  if (err) {
    std::fprintf(stderr, "mirefold: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The self-updater's relaunch flag goes first, so that nothing read below sees it; a copy
  // started by an update waits here for the old one to end.
  const std::vector<std::string> args = selfupdate::AfterRelaunch(std::vector<std::string>(argv + 1, argv + argc));
  const std::string cmd = args.empty() ? "" : args[0];
  if (cmd == "help" || cmd == "-h" || cmd == "-help" || cmd == "--help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "-version" || cmd == "--version") {
    std::printf("mirefold %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (cmd == "serve") return serve(std::vector<std::string>(args.begin() + 1, args.end()));
  // Any other first word, or none, asks for the desktop application.
  return desktop();
}
