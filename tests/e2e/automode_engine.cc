// `mirefold serve` as the client tests of the auto-mode hook need it: the same front ends and
// settings file, but a hook factory that installs only the auto-mode hook, for the model the
// settings' decision role names. Every event goes to standard output as one JSON line after
// "event " so a test can read the hook's verdicts.
//
//   mirefold_automode_engine serve SETTINGS.json
#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/app.h"
#include "internal/automode/head.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"

namespace {

using namespace mirefold;

class LineLog final : public hooks::EventLog {
 public:
  void Record(const hooks::Event& e) override {
    std::string line = "event " + jsonx::Marshal(hooks::ToJSON(e)) + "\n";
    std::lock_guard lock(mu_);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;  // guards: stdout, so lines never interleave
};

hooks::Hooks autoModeOnly(const config::Config& settings, std::shared_ptr<hooks::ModelCaller> caller,
                          std::shared_ptr<hooks::EventLog> log) {
  std::optional<config::Model> decision;
  if (const config::Model* m = settings.Model(settings.Roles.Decision)) decision = *m;
  hooks::Hooks h;
  h.AutoMode = std::make_shared<automode::Head>(std::move(decision), std::move(caller), std::move(log));
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "serve") {
    std::fputs("usage: mirefold_automode_engine serve SETTINGS.json\n", stderr);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  config::LoadResult loaded = config::Load(argv[2]);
  if (loaded.Err) {
    std::fprintf(stderr, "mirefold_automode_engine: %s\n", loaded.Err.message().c_str());
    return 1;
  }
  std::unique_ptr<engine::Engine> e = engine::NewWithTuning(loaded.Settings, std::make_shared<LineLog>(), autoModeOnly,
                                                            engine::DefaultTuning(), app::FrontEnds());
  if (base::Error err = e->Start()) {
    std::fprintf(stderr, "mirefold_automode_engine: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("mirefold engine on http://127.0.0.1:%d\n", e->State().Port);
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  e->Stop();
  return 0;
}
