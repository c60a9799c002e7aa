#include "internal/app/app.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "http/transport.h"
#include "internal/chat/handler.h"
#include "internal/loginitem/loginitem.h"
#include "internal/messages/handler.h"
#include "internal/responses/handler.h"

namespace mirefold::app {

namespace {

constexpr int64_t kMaxPort = 65535;
constexpr int64_t kPortsTried = 10;  // above the configured one

std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The open-at-login file of this platform.
class SystemLoginItem final : public app::LoginItem {
 public:
  base::Error Disable() override { return loginitem::Disable(); }
  base::Error Enable(const std::string& exe) override { return loginitem::Enable(exe); }
  bool Enabled() override { return loginitem::Enabled(); }
};

hooks::Event notice(std::string kind, std::string message) {
  hooks::Event e;
  e.Kind = std::move(kind);
  e.Message = std::move(message);
  return e;
}

}  // namespace

jsonx::Value Status::ToJSON() const {
  jsonx::Object o;
  o.emplace("kind", jsonx::Value(Kind));
  o.emplace("line", jsonx::Value(Line));
  o.emplace("port", jsonx::Value(Port));
  o.emplace("level", jsonx::Value(Level));
  return jsonx::Value(std::move(o));
}

LoadedSettings LoadSettings(const std::string& path) {
  config::LoadResult loaded = config::Load(path);
  if (!loaded.Err) return {std::move(loaded.Settings), ""};
  if (loaded.Err.Is(config::kErrJSONSyntax) || loaded.Err.Is(config::kErrJSONType)) {
    const std::string aside = dirOf(path) + "/" + std::string(kUnreadableName);
    (void)base::Remove(aside);  // a missing older copy is the usual case; the rename below reports the rest
    if (!base::Rename(path, aside)) {
      config::LoadResult fresh = config::Load(path);
      if (!fresh.Err) {
        return {std::move(fresh.Settings), fmt::format("{} could not be read ({}); it was moved to {}.", baseOf(path),
                                                       loaded.Err.message(), kUnreadableName)};
      }
      loaded = std::move(fresh);
    }
  }
  config::Config settings = std::move(loaded.Settings);
  if (base::TrimSpace(settings.AccessToken).empty()) settings.AccessToken = config::NewAccessToken();
  return {std::move(settings), fmt::format("Settings could not be read: {}. Saving will replace them.",
                                           loaded.Err.message())};
}

Status MakeStatus(const config::Config& settings, bool running, int64_t enginePort, const std::string& errorText,
                  bool starting, std::optional<bool> reachable, int64_t busyPort) {
  const std::string& main = settings.Roles.Main;
  if (!settings.Configured()) return {"notConfigured", "Not configured \u2014 open Settings", settings.Port, "idle"};
  if (running && reachable.value_or(true)) {
    std::string line = fmt::format("Running on 127.0.0.1:{} \u00b7 {}", enginePort, main);
    if (busyPort != 0 && busyPort != enginePort) line += fmt::format(" (port {} was busy)", busyPort);
    return {"running", std::move(line), enginePort, "ok"};
  }
  if (running) {
    const config::Model* model = settings.Model(main);
    return {"backendUnreachable", fmt::format("{} is unreachable \u00b7 {}", model->BackendID, main), enginePort,
            "error"};
  }
  if (starting) return {"starting", "Starting\u2026", settings.Port, "warn"};
  if (!errorText.empty()) return {"failed", "Failed \u2014 " + errorText, settings.Port, "error"};
  return {"stopped", "Stopped \u00b7 " + main, settings.Port, "idle"};
}

bool portFree(int64_t port) {
  if (port < 1 || port > kMaxPort) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The engine's listener reuses addresses too: a port whose last connections linger in
  // TIME_WAIT is free for it.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // without it the test is only stricter
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

base::Result<int> StartOnFreePort(engine::Engine& e, const config::Config& settings) {
  const int64_t first = settings.Port;
  // Port 0 would be any port the system picks, and a number above 65535 would wrap around.
  if (first < 1 || first > kMaxPort) {
    return base::Fail(base::Error::New(fmt::format("port {} is not between 1 and {}", first, kMaxPort)));
  }
  const int64_t last = std::min(first + kPortsTried, kMaxPort);
  base::Error failure;
  for (int64_t port = first; port <= last; ++port) {
    if (!portFree(port)) continue;
    config::Config copy = settings;
    copy.Port = port;
    (void)e.Apply(copy);  // the engine is stopped: only its snapshot changes, which cannot fail
    base::Error err = e.Start();
    if (!err) return e.State().Port;
    failure = std::move(err);
  }
  (void)e.Apply(settings);  // stopped, as above
  if (failure) return base::Fail(std::move(failure));
  return base::Fail(base::Error::New(fmt::format("ports {}\u2013{} are all in use", first, first + kPortsTried)));
}

engine::Handlers FrontEnds() {
  engine::Handlers h;
  h.Messages = messages::Handle;
  h.CountTokens = messages::CountTokens;
  h.Chat = chat::Handle;
  h.Responses = responses::Handle;
  return h;
}

std::string mustJSON(const config::Config& settings) {
  auto text = config::Encode(settings, config::Layout::kCompact);
  return text ? std::move(*text) : std::string();
}

// ---- App ---------------------------------------------------------------------------------

App::App(std::string path, hooks::Factory factory)
    : Path(std::move(path)),
      Activity(std::make_shared<app::Activity>()),
      client_(upstream::NewClient()),
      http_(std::make_shared<http::Transport>()),
      After([](base::Duration d) { return base::Context::WithTimeout(base::Context::Background(), d); }),
      LoginItem(std::make_shared<SystemLoginItem>()),
      Tools(systemTools(nullptr)),
      Find([](const Tool& tool, Found& found) {
        std::optional<Found> got = launch::Find(tool);
        if (got) found = std::move(*got);
        return got.has_value();
      }),
      Open([](const Opener& opener, const Session& session, const std::string& folder, const std::string& pathDir) {
        return launch::Opener{opener.Dir, opener.Terminal, nullptr}.Open(session, folder, pathDir);
      }),
      Exe([] { return loginitem::Exe(); }),
      EnsureClaudeSettings(launch::EnsureClaudeSettings) {
  LoadedSettings loaded = LoadSettings(Path);
  cfg_ = loaded.Settings;
  loadWarning_ = loaded.Warning;
  // Pings every 15 s, 600 s for a backend's headers, request bodies up to 128 MiB.
  engine_ = engine::NewWithTuning(cfg_, Activity, std::move(factory), engine::DefaultTuning(), FrontEnds());
  if (!loadWarning_.empty()) Activity->Record(notice("error", loadWarning_));
}

App::~App() {
  life_.Cancel();
  cancelJobs();
  tasks_.Join();
}

std::unique_ptr<App> New(const std::string& path, hooks::Factory factory) {
  return std::make_unique<App>(path, std::move(factory));
}

void App::changed() const {
  if (OnChange) OnChange();
}

config::Config App::Config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

bool App::Configured() const {
  std::lock_guard lk(mu_);
  return cfg_.Configured();
}

std::string App::Dir() const { return dirOf(Path); }

std::string App::LoadWarning() const {
  std::lock_guard lk(mu_);
  return loadWarning_;
}

bool App::Running() const { return engine_->State().Running; }

app::Status App::Status() const {
  std::lock_guard lk(mu_);
  const engine::State st = engine_->State();
  const std::string& errorText = st.Error.empty() ? startErr_ : st.Error;
  return MakeStatus(cfg_, st.Running, st.Port, errorText, starting_, reachable_, busyPort_);
}

base::Error App::Start() {
  config::Config settings;
  {
    std::lock_guard lk(mu_);
    if (!cfg_.Configured() || starting_ || engine_->State().Running) return {};
    settings = cfg_;
    starting_ = true;
    startErr_.clear();
  }
  changed();
  base::Result<int> port = StartOnFreePort(*engine_, settings);
  {
    std::lock_guard lk(mu_);
    starting_ = false;
    busyPort_ = 0;
    if (!port) {
      startErr_ = port.error().message();
    } else if (*port != settings.Port) {
      busyPort_ = settings.Port;
    }
  }
  if (port && *port != settings.Port) {
    Activity->Record(notice("notice", fmt::format("Port {} was busy; the engine runs on {}.", settings.Port, *port)));
  }
  changed();
  if (!port) return port.error();
  spawn([this] { CheckMainBackend(life_); });
  return {};
}

void App::Stop() {
  engine_->Stop();
  {
    std::lock_guard lk(mu_);
    reachable_.reset();
    busyPort_ = 0;
  }
  changed();
}

void App::CheckMainBackend(const base::Context& ctx) {
  config::Backend backend;
  {
    std::lock_guard lk(mu_);
    if (!cfg_.Configured()) return;
    backend = *cfg_.Backend(cfg_.Model(cfg_.Roles.Main)->BackendID);
  }
  if (!engine_->State().Running) return;
  const bool reachable = core::ListModels(ctx, client_, backend, kMainCheckTimeout).has_value();
  bool differs = false;
  {
    std::lock_guard lk(mu_);
    differs = reachable_ != reachable;
    reachable_ = reachable;
  }
  if (differs) changed();
}

void App::Watch(const base::Context& ctx, base::Duration interval) {
  while (!ctx.WaitFor(interval)) CheckMainBackend(ctx);
}

std::string App::applyEngine(const config::Config& previous, const config::Config& next) {
  if (!next.Configured()) {
    engine_->Stop();
    (void)engine_->Apply(next);  // stopped: only the snapshot changes
    std::lock_guard lk(mu_);
    busyPort_ = 0;
    reachable_.reset();
    return "";
  }
  const engine::State st = engine_->State();
  if (!st.Running) {
    (void)engine_->Apply(next);  // stopped: only the snapshot changes
    if (base::Error err = Start()) return "The engine could not start: " + err.message();
    return "";
  }
  config::Config copy = next;
  {
    std::lock_guard lk(mu_);
    if (next.Port == previous.Port && busyPort_ != 0) {
      // Still on the fallback port: the configured one was busy and nobody asked for another.
      copy.Port = st.Port;
    } else {
      busyPort_ = 0;
    }
    reachable_.reset();
  }
  if (base::Error err = engine_->Apply(copy)) {
    const int port = engine_->State().Port;
    std::lock_guard lk(mu_);
    busyPort_ = next.Port;
    return fmt::format("Port {} is busy; the engine stays on {}.", next.Port, port);
  }
  spawn([this] { CheckMainBackend(life_); });
  return "";
}

void App::saveSynced(const config::Config& settings) {
  commitSynced([&settings](config::Config& live) {
    live = settings;
    return true;
  });
}

void App::commitSynced(const std::function<bool(config::Config&)>& merge) {
  config::Config previous;
  config::Config next;
  {
    std::lock_guard lk(mu_);
    next = cfg_;
    if (!merge(next)) return;
    previous = std::move(cfg_);
    cfg_ = next;
    (void)config::Save(Path, next);  // the settings stay live in memory; the next save tries again
  }
  (void)applyEngine(previous, next);  // a background save has nobody to show the warning to
  changed();
}

base::Error App::SyncLoginItem() {
  const config::Config settings = Config();
  if (!settings.Launch.OpenAtLogin) return LoginItem->Disable();
  base::Result<std::string> exe = Exe();
  if (!exe) return exe.error();
  return LoginItem->Enable(*exe);
}

core::Probe App::Probe(const base::Context& ctx, const config::Backend& backend) {
  core::Probe p = engine_->Probe(ctx, backend);
  std::lock_guard lk(mu_);
  probes_[backend.ID] = p;
  return p;
}

std::map<std::string, core::Probe> App::Probes() const {
  std::lock_guard lk(mu_);
  return probes_;
}

void App::RenameProbe(const std::string& oldID, const std::string& newID) {
  std::lock_guard lk(mu_);
  auto it = probes_.find(oldID);
  if (it == probes_.end()) return;
  core::Probe p = std::move(it->second);
  probes_.erase(it);
  probes_[newID] = std::move(p);
}

}  // namespace mirefold::app
