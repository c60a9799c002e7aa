// A shell for tests that records what the GUI asked of it and answers dialogs from a script.
// Menu clicks and page calls are made by the test, on the test's thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/gui/shell.h"

namespace mirefold::gui {

// The recording calls take mu_, so GUI tasks on other threads can record while the test runs. The
// lists only grow here and keep the order of arrival, while `visible` holds the latest state of a
// window. Read them through With as long as tasks may still be running.
class FakeShell final : public Shell {
 public:
  struct Shown {
    std::string Name;
    bool Visible = false;
  };

  void CreateWindow(const WindowSpec& spec) override {
    std::lock_guard lk(mu_);
    windows.push_back(spec);
    // A window starts hidden and its making is not logged: after CreateWindow and ShowWindow of
    // "settings", `log` holds just "show settings".
    visible[spec.Name] = false;
  }
  void ShowWindow(std::string_view name) override {
    std::lock_guard lk(mu_);
    visible[std::string(name)] = true;
    log.push_back("show " + std::string(name));
  }
  void HideWindow(std::string_view name) override {
    std::lock_guard lk(mu_);
    visible[std::string(name)] = false;
    log.push_back("hide " + std::string(name));
  }
  void SetIcon(std::string png) override {
    std::lock_guard lk(mu_);
    icons.push_back(std::move(png));
  }
  void SetTooltip(std::string text) override {
    std::lock_guard lk(mu_);
    tooltips.push_back(std::move(text));
  }
  void SetMenu(std::vector<MenuItem> items) override {
    std::lock_guard lk(mu_);
    menus.push_back(std::move(items));
  }
  void Emit(std::string_view name, std::string payloadJSON) override {
    std::lock_guard lk(mu_);
    events.emplace_back(std::string(name), std::move(payloadJSON));
  }
  base::Result<std::string> ChooseFolder(const Dialog& d) override { return answer("folder", d); }
  base::Result<std::string> SaveFile(const Dialog& d) override { return answer("save", d); }
  base::Result<std::string> OpenFile(const Dialog& d) override { return answer("open", d); }
  void OpenURL(std::string url) override {
    std::lock_guard lk(mu_);
    opened.push_back(std::move(url));
  }
  void Activate() override {
    std::lock_guard lk(mu_);
    log.push_back("activate");
  }
  void Quit() override {
    std::lock_guard lk(mu_);
    log.push_back("quit");
    // Ends the context that Context hands out, which releases tasks waiting on it, such as
    // FakeUpdates::Watch; otherwise the GUI's destructor would wait for them forever.
    ctx_.Cancel();
  }
  base::Context Context() override { return ctx_; }
  // Hands the options to `during` (the application's life, in place of a main loop), then
  // returns.
  base::Error Run(ShellOptions options) override {
    {
      // The lock covers the flag alone: `during` drives the GUI, whose calls come back to methods
      // here that take mu_, and std::mutex is not recursive.
      std::lock_guard lk(mu_);
      ran = true;
    }
    // Started and Shutdown are not called from here, so a test that needs the start-up tasks calls
    // options.Started itself. With no `during`, Run returns success at once.
    if (during) during(options);
    return {};
  }
  std::function<void(ShellOptions&)> during;

  // The next dialog's answer.
  void Answer(base::Result<std::string> a) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(a));
  }

  // Snapshots, for assertions.
  template <class F>
  auto With(F&& f) {
    // f runs with mu_ held, so it must not call a method here that locks, such as ShowWindow. The
    // result comes back by value and can outlive the lock.
    std::lock_guard lk(mu_);
    return f(*this);
  }

  std::vector<WindowSpec> windows;
  std::map<std::string, bool> visible;
  std::vector<std::string> log;
  std::vector<std::string> icons;
  std::vector<std::string> tooltips;
  std::vector<std::vector<MenuItem>> menus;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, Dialog>> dialogs;
  bool ran = false;

 private:
  // Answers go first in, first out, whatever the kind of dialog. With "/a" and "/b" queued, a
  // folder dialog gets "/a", a save dialog after it "/b", and a third an empty string without an
  // error.
  base::Result<std::string> answer(const std::string& kind, const Dialog& d) {
    std::lock_guard lk(mu_);
    dialogs.emplace_back(kind, d);
    if (answers_.empty()) return std::string();
    base::Result<std::string> a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  std::mutex mu_;
  std::deque<base::Result<std::string>> answers_;
  const base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
};

}  // namespace mirefold::gui

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "internal/app/app.h"
#include "internal/gui/gui.h"

namespace mirefold::gui {

// An updater whose state the test sets; it records what the GUI asked of it.
class FakeUpdates final : public Updates {
 public:
  selfupdate::State State() const override {
    std::lock_guard lk(mu_);
    return state;
  }
  void Watch(const base::Context& ctx) override { ctx.Wait(); }
  selfupdate::State Check(const base::Context&) override {
    std::lock_guard lk(mu_);
    ++checks;
    return state;
  }
  selfupdate::State Start(std::function<void()> onSuccess) override {
    std::lock_guard lk(mu_);
    ++starts;
    // The callback is kept, not run: the test calls `success` to play a finished job. Running
    // stays true until the test clears it, so a second GUI::OpenUpdate shows the window without
    // another Start.
    success = std::move(onSuccess);
    state.Job.Running = true;
    return state;
  }
  void Cancel() override {
    std::lock_guard lk(mu_);
    ++cancels;
  }

  mutable std::mutex mu_;
  selfupdate::State state;
  int checks = 0, starts = 0, cancels = 0;
  std::function<void()> success;
};

class FakeLoginItem final : public app::LoginItem {
 public:
  base::Error Disable() override { return failure; }
  base::Error Enable(const std::string&) override { return failure; }
  bool Enabled() override { return false; }
  // Empty means success; a test puts an error here to make GUI::started record one.
  base::Error failure;
};

// An application over a settings file in a folder of its own, with the shell above.
class ShellFixture {
 public:
  // fill, when given, adds parts that need the App (which exists only once the fixture runs).
  explicit ShellFixture(AppParts parts = {}, const std::string& settingsJSON = "",
                        const std::function<void(app::App&, AppParts&)>& fill = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirefold-gui-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    const std::string path = dir + "/mirefold.json";
    // The file has to be in place before app::New gets its path. Without JSON none is written.
    if (!settingsJSON.empty()) {
      FILE* f = std::fopen(path.c_str(), "w");
      std::fwrite(settingsJSON.data(), 1, settingsJSON.size(), f);
      std::fclose(f);
    }
    app = app::New(path, {});
    login = std::make_shared<FakeLoginItem>();
    app->LoginItem = login;
    app->Exe = [] { return base::Result<std::string>(std::string("/usr/bin/mirefold")); };
    // Runs before the GUI is made, because the GUI moves the parts into a const member.
    if (fill) fill(*app, parts);
    gui = std::make_unique<GUI>(*app, shell, std::move(parts));
    auto u = std::make_unique<FakeUpdates>();
    // For assertions only: the GUI owns the object, so this pointer dangles once `gui` is reset.
    updates = u.get();
    gui->SetUpdater(std::move(u));
    gui->OpenSettingsDelay = {};
    gui->QuitAfterUpdate = {};
    settings = std::make_unique<Settings>(*gui);
  }
  ~ShellFixture() {
    // The order matters: quitting lets the watching tasks end, the GUI's destructor joins them
    // while the app and the shell still exist, and the folder goes last because the app's settings
    // file is in it.
    shell.Quit();
    settings.reset();
    gui.reset();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  FakeShell shell;
  std::unique_ptr<app::App> app;
  std::shared_ptr<FakeLoginItem> login;
  std::unique_ptr<GUI> gui;
  FakeUpdates* updates = nullptr;
  std::unique_ptr<Settings> settings;
};

}  // namespace mirefold::gui
