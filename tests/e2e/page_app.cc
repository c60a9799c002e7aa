// The desktop application without a desktop, for the settings page's end-to-end tests: a real
// App on the HOME it is given, the GUI with its bound methods and events on the loopback test
// bridge, and a shell of its own that opens no window. What the GUI asks of the shell is written
// to standard output, one line each, so that the test opens the window's page in its browser
// (the bridge's own address, token included, is the line it prints on standard error):
//
//   backend URL         the fake hosted gateway (models "coder-one", "coder-two"), which the
//                       first-run settings written when HOME has none point to, without a key
//   settings PATH       the settings file the application reads and saves
//   show NAME URL       a window shown (URL is the page address inside the bridge's origin)
//   hide NAME
//   menu L1|L2|...      the tray menu, each time it is rebuilt
//   dialog KIND TITLE   a native dialog asked for; it answers MIREFOLD_PAGE_<KIND> ("" if unset)
//   open URL            a page the user's browser was asked to show
//   restart PROGRAM     the updater started the new copy (nothing is started)
//   launch JSON         a launch the application opened a terminal for (nothing is opened):
//                       {"terminal", "folder", "pathDir", "command"}
//   quit
//
// Standard input takes one command a line: "click LABEL" runs a tray item, "download ok" or
// "download bad" lets the held update download go on with the right or with altered bytes,
// "install ok" or "install fail" ends the held install of a coding CLI, "quit" (or the end of
// input) quits the application.
//
// The coding CLIs are the test's own: none is installed at first; an install prints its lines
// and waits for "install ...", and a CLI installed so is found from then on.
//
// The updater asks a loopback update server of this program, whose manifest offers 9.9.9
// signed with a key made for this run; the update replaces a stand-in file under HOME, never
// this program.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "internal/app/app.h"
#include "internal/config/config.h"
#include "internal/features/features.h"
#include "internal/gui/gui.h"
#include "internal/gui/parts.h"
#include "internal/gui/shell.h"
#include "internal/gui/test_bridge.h"
#include "internal/jsonx/jsonx.h"
#include "internal/launch/launch.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_test_util.h"
#include "internal/tools/tools.h"
#include "internal/webui/webui.h"
#include "tests/fakes/fakes.h"

namespace {

namespace gui = mirefold::gui;
namespace base = mirefold::base;
namespace su = mirefold::selfupdate;
namespace fakes = mirefold::fakes;
namespace app = mirefold::app;
namespace jsonx = mirefold::jsonx;
namespace launch = mirefold::launch;

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? "" : v;
}

// A shell whose windows are lines on standard output and whose main loop is a queue.
class LineShell final : public gui::Shell {
 public:
  void CreateWindow(const gui::WindowSpec& spec) override {
    std::lock_guard lk(mu_);
    urls_[spec.Name] = spec.URL;
  }
  void ShowWindow(std::string_view name) override {
    std::string url;
    {
      std::lock_guard lk(mu_);
      url = urls_[std::string(name)];
    }
    post([line = "show " + std::string(name) + " " + url] { say(line); });
  }
  void HideWindow(std::string_view name) override {
    post([line = "hide " + std::string(name)] { say(line); });
  }
  void SetIcon(std::string) override {}
  void SetTooltip(std::string) override {}
  void SetMenu(std::vector<gui::MenuItem> items) override {
    std::string line = "menu ";
    bool first = true;
    for (const gui::MenuItem& it : items) {
      if (it.Type != gui::MenuItem::Kind::kItem) continue;
      if (!first) line += "|";
      line += it.Label;
      first = false;
    }
    post([this, items = std::move(items), line = std::move(line)]() mutable {
      menu_ = std::move(items);
      say(line);
    });
  }
  void Emit(std::string_view, std::string) override {}  // the bridge is the only page

  base::Result<std::string> ChooseFolder(const gui::Dialog& d) override { return answer("FOLDER", d); }
  base::Result<std::string> SaveFile(const gui::Dialog& d) override { return answer("SAVE", d); }
  base::Result<std::string> OpenFile(const gui::Dialog& d) override { return answer("OPEN", d); }

  void OpenURL(std::string url) override { say("open " + url); }
  void Activate() override {}
  void Quit() override {
    post([this] { quit_ = true; });
  }
  base::Context Context() override { return ctx_; }

  base::Error Run(gui::ShellOptions options) override {
    std::jthread input([this](std::stop_token stop) { readCommands(stop); });
    if (options.Started) options.Started();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
      if (quit_) break;
    }
    ctx_.Cancel();
    input.request_stop();
    if (options.Shutdown) options.Shutdown();
    tasks_.Join();
    say("quit");
    return {};
  }

 private:
  base::Result<std::string> answer(const std::string& kind, const gui::Dialog& d) {
    say("dialog " + kind + " " + d.Title);
    return env("MIREFOLD_PAGE_" + kind);
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  void click(const std::string& label) {
    for (const gui::MenuItem& it : menu_) {
      if (it.Type == gui::MenuItem::Kind::kItem && it.Label == label && it.Enabled && it.OnClick) {
        tasks_.Spawn(it.OnClick);
        return;
      }
    }
    say("no menu item " + label);
  }

  // Standard input, read without blocking past the application's end.
  void readCommands(const std::stop_token& stop) {
    std::string pending;
    while (!stop.stop_requested()) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        Quit();
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "quit") {
          Quit();
        } else if (line.starts_with("click ")) {
          post([this, label = line.substr(6)] { click(label); });
        } else if (line.starts_with("download ")) {
          if (OnDownload) OnDownload(line.substr(9));
        } else if (line.starts_with("install ")) {
          if (OnInstall) OnInstall(line.substr(8));
        }
      }
    }
  }

 public:
  std::function<void(const std::string& how)> OnDownload;
  std::function<void(const std::string& how)> OnInstall;

 private:
  std::mutex mu_;  // guards: urls_, queue_; a leaf
  std::condition_variable cv_;
  std::map<std::string, std::string> urls_;
  std::deque<std::function<void()>> queue_;
  std::vector<gui::MenuItem> menu_;  // main loop only
  bool quit_ = false;                // main loop only
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  base::Tasks tasks_;
};

// The update server: a signed manifest of 9.9.9 and an archive whose download stops halfway
// until the test says how it goes on.
class UpdateServer {
 public:
  UpdateServer() {
    archive_ = su::testing::MakeZip({{"mirefold", std::string(64 << 10, 'n'), su::testing::ZipEntry::kFile, 0755}});
    const std::string manifest = R"({"version":"9.9.9","files":{")" + std::string(su::BuildPlatform()) +
                                 R"(":{"url":"mirefold-9.9.9.zip","sha256":")" + su::testing::Sha256Hex(archive_) +
                                 R"(","size":)" + std::to_string(archive_.size()) + "}}}";
    server_.Route("GET", "/update/manifest.json", fakes::Reply::Json(200, manifest));
    server_.Route("GET", "/update/manifest.json.sig", fakes::Reply::Text(200, key_.Sign(manifest)));
    server_.Route("GET", "/update/mirefold-9.9.9.zip", [this](const fakes::RecordedRequest&, fakes::Writer& w) {
      const size_t half = archive_.size() / 2;
      if (!w.Start(200, {{"Content-Type", "application/zip"}}, fakes::Framing::kContentLength, archive_.size())) return;
      if (!w.Send(std::string_view(archive_).substr(0, half))) return;
      std::string how;
      while (how.empty()) {
        {
          std::lock_guard lk(mu_);
          how.swap(how_);
        }
        if (how.empty() && !w.Pause(std::chrono::milliseconds(20))) return;  // cancelled
      }
      std::string rest = archive_.substr(half);
      if (how == "bad") rest.assign(rest.size(), 'x');
      (void)w.Send(rest);
    });
  }
  void Release(const std::string& how) {
    std::lock_guard lk(mu_);
    how_ = how;
  }
  std::string ManifestURL() const { return server_.url() + "/update/manifest.json"; }
  std::string PublicKey() const { return key_.Public(); }

 private:
  su::testing::KeyPair key_;
  std::string archive_;
  std::mutex mu_;  // guards: how_; a leaf
  std::string how_;
  fakes::Server server_;  // last: stopped before what its handler reads
};

// The coding CLIs as the test scripts them. An install prints its progress and then waits until
// the test says how it ends: "ok" installs the CLI at 2.0.1 in the folder given, "fail" ends
// with a sentence and the installer's last lines, as the real tool manager's failures do.
class ScriptedTools final : public app::Tools {
 public:
  explicit ScriptedTools(std::string bin) : bin_(std::move(bin)) {}

  base::Error Install(const base::Context& ctx, const app::Tool& tool, app::Progress progress) override {
    const std::string name(launch::DisplayName(tool));
    progress("Downloading " + name + " " + kVersion + "…");
    progress("Checking the download");
    std::string how;
    {
      std::unique_lock lk(mu_);
      while (how_.empty() && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(20));
      how.swap(how_);
    }
    if (how.empty()) return ctx.Err();  // cancelled
    if (how != "ok") {
      mirefold::tools::Error failure{"The installer couldn't write to " + bin_ + ".",
                                     {"mkdir: cannot create directory '" + bin_ + "': Permission denied",
                                      "installer: exit status 1"},
                                     {}};
      std::string message = failure.Message;
      return base::Error::WithPayload(std::move(failure), std::move(message));
    }
    progress("Installed " + name + " " + kVersion + " in " + bin_);
    std::lock_guard lk(mu_);
    installed_.insert(tool);
    return {};
  }

  app::Info Status(const base::Context&, const app::Tool& tool) override {
    app::Info info{tool};
    if (!Installed(tool)) return info;
    info.Installed = true;
    info.Path = bin_ + "/" + std::string(launch::Executable(tool));
    info.Version = kVersion;
    info.Latest = kVersion;
    info.Method = "native";
    return info;
  }

  base::Error Update(const base::Context&, const app::Tool&, app::Progress) override {
    return base::Error::New("updates are not part of this run");
  }

  bool Find(const app::Tool& tool, app::Found& found) {
    if (!Installed(tool)) return false;
    found = app::Found{bin_ + "/" + std::string(launch::Executable(tool)), bin_};
    return true;
  }

  void Release(const std::string& how) {
    {
      std::lock_guard lk(mu_);
      how_ = how;
    }
    cv_.notify_all();
  }

 private:
  static constexpr const char* kVersion = "2.0.1";

  bool Installed(const app::Tool& tool) {
    std::lock_guard lk(mu_);
    return installed_.contains(tool);
  }

  const std::string bin_;
  std::mutex mu_;  // guards: how_, installed_; a leaf
  std::condition_variable cv_;
  std::string how_;
  std::set<app::Tool> installed_;
};

gui::Assets embeddedPage() {
  return [](std::string_view address) -> std::optional<gui::Asset> {
    const mirefold::webui::File* f = mirefold::webui::Find(address);
    if (f == nullptr) return std::nullopt;
    return gui::Asset{f->Path, f->ContentType, f->Bytes};
  };
}

}  // namespace

int main() {
  const std::string home = env("HOME");
  if (home.empty() || home == "/") {
    std::fputs("page_app: HOME must name a folder of the test's own\n", stderr);
    return 2;
  }
  auto path = mirefold::config::Path();
  if (!path) {
    std::fprintf(stderr, "page_app: %s\n", path.error().message().c_str());
    return 1;
  }

  fakes::Capabilities caps;
  caps.defaults = {{"main", "coder-one"}};
  fakes::GatewayBackend backend(caps);
  backend.SetModelIds({"coder-one", "coder-two"});
  say("backend " + backend.BaseURL());
  say("settings " + *path);
  // A first start: the hosted gateway's settings without a key, the gateway being the fake.
  if (!std::filesystem::exists(*path)) {
    mirefold::config::Config first = mirefold::config::Default();
    first.Backends.front().ID = "gateway.test";
    first.Backends.front().BaseURL = backend.BaseURL();
    if (base::Error err = mirefold::config::Save(*path, first)) {
      std::fprintf(stderr, "page_app: %s\n", err.message().c_str());
      return 1;
    }
  }

  UpdateServer updates;
  const std::string standIn = home + "/mirefold-app/mirefold";
  std::filesystem::create_directories(home + "/mirefold-app");
  su::testing::WriteFile(standIn, "old copy", 0755);

  std::unique_ptr<mirefold::app::App> a = mirefold::app::New(*path, mirefold::features::Factory);
  auto tools = std::make_shared<ScriptedTools>(home + "/.local/bin");
  a->Tools = tools;
  a->Find = [tools](const app::Tool& tool, app::Found& found) { return tools->Find(tool, found); };
  a->Open = [](const app::Opener& opener, const app::Session& session, const std::string& folder,
               const std::string& pathDir) -> base::Error {
    jsonx::Object o;
    o.emplace("terminal", jsonx::Value(opener.Terminal));
    o.emplace("folder", jsonx::Value(folder));
    o.emplace("pathDir", jsonx::Value(pathDir));
    o.emplace("command", jsonx::Value(session.Command));
    say("launch " + jsonx::Marshal(jsonx::Value(std::move(o))));
    return {};
  };
  LineShell shell;
  shell.OnDownload = [&updates](const std::string& how) { updates.Release(how); };
  shell.OnInstall = [tools](const std::string& how) { tools->Release(how); };
  gui::AppParts parts;
  gui::AddEditorParts(*a, parts);
  gui::AddLaunchParts(*a, parts);
  gui::MakeUpdates makeUpdates = [&](std::function<void()> onChange) {
    su::Options o;
    o.Current = "0.2.1";
    o.ManifestURL = updates.ManifestURL();
    o.PublicKey = updates.PublicKey();
    o.OnChange = std::move(onChange);
    o.Exe = [standIn]() -> base::Result<std::string> { return standIn; };
    o.Start = [](const std::string& program, const std::vector<std::string>&) -> base::Error {
      say("restart " + program);
      return {};
    };
    return gui::NewUpdates(std::move(o));
  };

  const gui::Assets files = embeddedPage();
  base::Error err = gui::Run(*a, shell, files, makeUpdates, std::move(parts), gui::TestBridgeListen(files));
  if (err) {
    std::fprintf(stderr, "page_app: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
