/*
 * Runs the desktop application on a given shell: Run connects the App, the updater and the page's
 * calls to one GUI, makes the hidden windows and the tray, then blocks in the shell until it ends.
 * News from the App and the updater passes through HookGate to a GUI method and leaves through
 * emit, refreshing the tray on the way when the status or the updater changed. Commands come from
 * tray items and page calls to the Open methods, which send their event before they show the
 * window. Longer work goes to tasks the GUI owns and joins when it is destroyed. The last menu
 * signature and icon kind, kept under the GUI's mutex, decide what the tray is sent again.
 */
#include "internal/gui/gui.h"

#include <condition_variable>
#include <cstdlib>
#include <utility>

#include "internal/gui/gui_internal.h"
#include "internal/gui/trayicon/trayicon.h"
#include "internal/hooks/hooks.h"
#include "internal/launch/launch.h"

namespace mirefold::gui {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

class RealUpdates final : public Updates {
 public:
  // What an earlier update left beside the executable goes before this updater exists: done
  // later, on a start-up task, it could remove the staging folder of a job that a check and a
  // start from the page had already begun.
  explicit RealUpdates(selfupdate::Options options) {
    selfupdate::CleanupRunning();
    updater_ = selfupdate::New(std::move(options));
  }
  selfupdate::State State() const override { return updater_->State(); }
  void Watch(const base::Context& ctx) override { updater_->Watch(ctx); }
  selfupdate::State Check(const base::Context& ctx) override { return updater_->Check(ctx); }
  selfupdate::State Start(std::function<void()> onSuccess) override { return updater_->Start(std::move(onSuccess)); }
  void Cancel() override { updater_->Cancel(); }

 private:
  std::unique_ptr<selfupdate::Updater> updater_;
};

// An empty list becomes an empty JSON array, not null.
jsonx::Value strings(const std::vector<std::string>& list) {
  jsonx::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return jsonx::Value(std::move(a));
}

// The page's JobView of an application job.
jsonx::Value jobJSON(const app::JobView& j) {
  // The page reads these keys by name, so renaming one means changing the page too.
  jsonx::Object o;
  o["tool"] = jsonx::Value(j.Tool);
  o["name"] = jsonx::Value(j.Name);
  o["verb"] = jsonx::Value(j.Verb);
  o["lines"] = strings(j.Lines);
  o["running"] = jsonx::Value(j.Running);
  o["done"] = jsonx::Value(j.Done);
  o["ok"] = jsonx::Value(j.OK);
  o["message"] = jsonx::Value(j.Message);
  o["tail"] = strings(j.Tail);
  return jsonx::Value(std::move(o));
}

// Lets the application's hooks reach the GUI only while it lives. A hook in flight is never
// waited for under a lock of its own, so a hook that blocks on the engine cannot stall one
// that the engine calls while the GUI goes away.
class HookGate {
 public:
  void Open(GUI* gui) {
    std::lock_guard lk(mu_);
    gui_ = gui;
  }
  // Clearing gui_ first turns new hooks away, then the wait lets running ones finish; it releases
  // mu_ meanwhile, so they can count themselves out. Calling this from inside a hook would hang,
  // as that hook's own count never reaches zero.
  void Close() {
    std::unique_lock lk(mu_);
    gui_ = nullptr;
    cv_.wait(lk, [this] { return inFlight_ == 0; });
  }
  template <class F>
  void With(F&& f) {
    GUI* g;
    {
      std::lock_guard lk(mu_);
      g = gui_;
      if (g == nullptr) return;
      // Counted under the same lock as the pointer is read. Otherwise Close could see zero between
      // the two steps and return while this call still goes on to use the GUI.
      ++inFlight_;
    }
    // Runs unlocked, so hooks may overlap or nest. A nested call made during Close finds no GUI
    // and returns, which lets the outer one finish.
    f(*g);
    std::lock_guard lk(mu_);
    if (--inFlight_ == 0) cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards: gui_, inFlight_; a leaf
  std::condition_variable cv_;
  GUI* gui_ = nullptr;
  int inFlight_ = 0;
};

}  // namespace

const std::vector<std::string_view>& Events() {
  static const std::vector<std::string_view> kEvents = {kEventStatus, kEventActivity, kEventSettingsOpen,
                                                        kEventLaunchOpen, kEventJob, kEventTools, kEventUpdate};
  return kEvents;
}

std::unique_ptr<Updates> NewUpdates(std::string version, std::function<void()> onChange) {
  selfupdate::Options o;
  o.Current = std::move(version);
  // The variable replaces the manifest address; when it is not set, the default in Options stays.
  if (const char* url = std::getenv("MIREFOLD_UPDATE_URL"); url != nullptr) o.ManifestURL = url;
  o.OnChange = std::move(onChange);
  return NewUpdates(std::move(o));
}

std::unique_ptr<Updates> NewUpdates(selfupdate::Options options) {
  return std::make_unique<RealUpdates>(std::move(options));
}

// ---- the small rules ----

std::string launchWindow(const Tool& tool) { return "launch-" + tool; }
std::string installWindow(const Tool& tool) { return "install-" + tool; }

// Joins the texts the menu shows, so that updateTray can tell by one comparison whether it
// changed. With status "S", no update label and one tool item "L", the result begins "S||Launch "
// and ends "|L"; the empty label keeps its place between the bars.
std::string menuSignature(const TrayFacts& facts) {
  std::string sig = facts.StatusLine + "|" + facts.UpdateLabel;
  for (const Tool& t : facts.Launch) sig += "|Launch " + std::string(launch::DisplayName(t)) + std::string(kEllipsis);
  for (const auto& [tool, item] : facts.Others) sig += "|" + item.Label;
  return sig;
}

// With one tool and nothing else to offer, the menu has six entries: status, separator, launch,
// separator, Settings, Quit. An update label makes it eight, as it brings a separator of its own.
std::vector<MenuItem> trayMenu(const TrayFacts& facts, const TrayActions& actions) {
  using K = MenuItem::Kind;
  std::vector<MenuItem> items;
  items.push_back({K::kItem, facts.StatusLine, false, nullptr});
  items.push_back({K::kSeparator, "", true, nullptr});
  for (const Tool& t : facts.Launch) {
    // The action and the tool are captured by value, because the facts and actions are locals of
    // updateTray and are gone by the time of a click.
    items.push_back({K::kItem, "Launch " + std::string(launch::DisplayName(t)) + std::string(kEllipsis), true,
                     [a = actions.Launch, t] { a(t); }});
  }
  // The separator is added only with something to follow it; otherwise two would stand side by
  // side.
  if (!facts.Others.empty() || !facts.UpdateLabel.empty()) {
    items.push_back({K::kSeparator, "", true, nullptr});
    for (const auto& [tool, item] : facts.Others) {
      items.push_back({K::kItem, item.Label, true, [a = actions.Job, t = tool, act = item.Action] { a(t, act); }});
    }
    if (!facts.UpdateLabel.empty()) items.push_back({K::kItem, facts.UpdateLabel, true, actions.Update});
  }
  items.push_back({K::kSeparator, "", true, nullptr});
  items.push_back({K::kItem, "Settings" + std::string(kEllipsis), true, actions.Settings});
  items.push_back({K::kItem, "Quit mirefold", true, actions.Quit});
  return items;
}

std::string tooltip(std::string_view statusLine) { return "mirefold \u2014 " + std::string(statusLine); }

// ---- GUI ----

GUI::GUI(app::App& app, Shell& shell, AppParts parts) : app_(app), shell_(shell), parts_(std::move(parts)) {}

// The watching tasks run until the shell's context ends, so the shell must have quit before this,
// or the join does not return.
GUI::~GUI() { tasks_.Join(); }

void GUI::SetUpdater(std::unique_ptr<Updates> updater) { updater_ = std::move(updater); }

void GUI::AddListener(std::function<void(std::string_view, const std::string&)> listener) {
  listeners_.push_back(std::move(listener));
}

// The payload is marshalled once; the shell comes last because the text is moved into it. Tasks
// call this at the same time without a lock, so listeners must be in place before the shell runs
// and must bear concurrent calls.
void GUI::emit(std::string_view name, const jsonx::Value& payload) {
  std::string text = jsonx::Marshal(payload);
  for (const auto& l : listeners_) l(name, text);
  shell_.Emit(name, std::move(text));
}

void GUI::window(const std::string& name, const std::string& title, const std::string& url, int width, int height) {
  shell_.CreateWindow(WindowSpec{name, title, url, width, height});
  // Filled before the shell runs, which is why hasWindow can read it from tasks without a lock.
  windows_.push_back(name);
}

void GUI::makeWindows() {
  window("settings", "mirefold Settings", "/", 640, 780);
  // Each tool gets two windows, under the names OpenLaunch and OpenInstall look up later. Two
  // tools would give six windows in all, with settings and update.
  for (const Tool& t : launch::AllTools()) {
    const std::string name(launch::DisplayName(t));
    window(launchWindow(t), "Launch " + name, "/#/launch/" + t, 480, t == "claude" ? 480 : 340);
    window(installWindow(t), name, "/#/install/" + t, 480, 380);
  }
  window("update", "Update mirefold", "/#/update", 440, 330);
}

bool GUI::hasWindow(std::string_view name) const {
  for (const auto& w : windows_) {
    if (w == name) return true;
  }
  return false;
}

void GUI::OpenSettings() {
  emit(kEventSettingsOpen, jsonx::Value(std::string()));
  shell_.ShowWindow("settings");
}

void GUI::OpenLaunch(const Tool& tool) {
  const std::string name = launchWindow(tool);
  // A tool without a window gets no event and no probe.
  if (!hasWindow(name)) return;
  emit(kEventLaunchOpen, jsonx::Value(tool));
  shell_.ShowWindow(name);
  // Providers are probed again, so that the window offers what they serve now; the probe ends
  // with the application at the latest, since quitting waits for this task.
  spawn([this, tool] {
    base::Context ctx = base::Context::WithTimeout(shell_.Context(), ReprobeLimit);
    if (parts_.SyncAll) parts_.SyncAll(ctx);
    // Sent a second time so the page can load what the probe added; it goes out even when the
    // probe ran into its time limit.
    emit(kEventLaunchOpen, jsonx::Value(tool));
    ctx.Cancel();
  });
}

jsonx::Value GUI::OpenInstall(const Tool& tool, const std::string& action) {
  // The job starts whether or not the tool has a window. Without a StartJob part the job is null,
  // and that is what the event and the caller get.
  jsonx::Value job = parts_.StartJob ? parts_.StartJob(tool, action) : jsonx::Value();
  const std::string name = installWindow(tool);
  if (hasWindow(name)) {
    emit(kEventJob, job);
    shell_.ShowWindow(name);
  }
  return job;
}

selfupdate::State GUI::OpenUpdate() {
  selfupdate::State st = updater_->State();
  // An installed update that waits for a restart ends the application here, with no event and no
  // window. A running job is only shown; in the remaining case one is started, and the state Start
  // returns is what the page sees.
  if (st.RestartNeeded) {
    Quit();
    return st;
  }
  if (!st.Job.Running) {
    st = updater_->Start([this] {
      // The new copy has been started; this one leaves soon after, unless it quits first.
      (void)shell_.Context().WaitFor(QuitAfterUpdate);  // either way the application ends
      Quit();
    });
  }
  emit(kEventUpdate, selfupdate::JSON(st));
  shell_.ShowWindow("update");
  return st;
}

void GUI::updateTray(bool force) {
  const app::Status status = app_.Status();
  TrayFacts facts;
  facts.StatusLine = status.Line;
  for (const Tool& t : launch::AllTools()) {
    facts.Launch.push_back(t);
    if (!parts_.ToolMenu) continue;
    if (std::optional<ToolItem> item = parts_.ToolMenu(t)) facts.Others.emplace_back(t, std::move(*item));
  }
  if (updater_) facts.UpdateLabel = selfupdate::MenuLabel(updater_->State());
  const std::string sig = menuSignature(facts);

  bool rebuild, newIcon;
  {
    // Comparing and storing under one lock means that of two calls with the same new facts only
    // one rebuilds. If the status line goes from "A" to "B" and the kind stays, the menu is
    // rebuilt but the icon is not sent.
    std::lock_guard lk(mu_);
    rebuild = force || sig != menuSig_;
    newIcon = force || status.Kind != iconKind_;
    menuSig_ = sig;
    iconKind_ = status.Kind;
    trayMade_ = true;
  }
  if (newIcon) shell_.SetIcon(trayicon::For(status.Kind).Template);
  shell_.SetTooltip(tooltip(status.Line));
  if (!rebuild) return;
  // The actions hold `this`, so the shell must not run a menu item once the GUI is gone.
  TrayActions actions;
  actions.Launch = [this](const Tool& t) { OpenLaunch(t); };
  actions.Job = [this](const Tool& t, const std::string& a) { (void)OpenInstall(t, a); };  // the window shows it
  actions.Update = [this] { (void)OpenUpdate(); };  // the update window shows the state
  actions.Settings = [this] { OpenSettings(); };
  actions.Quit = [this] { Quit(); };
  shell_.SetMenu(trayMenu(facts, actions));
}

std::string GUI::chooseFolder(const Tool& tool, const std::string& start) {
  shell_.Activate();
  Dialog d;
  d.Title = "Choose the folder to start " + std::string(launch::DisplayName(tool)) + " in";
  d.Message = d.Title;
  d.Button = "Choose";
  d.Folder = start;
  // The parent is named only if that window was made.
  if (hasWindow(launchWindow(tool))) d.Parent = launchWindow(tool);
  base::Result<std::string> got = shell_.ChooseFolder(d);
  return got ? *got : std::string();
}

void GUI::Quit() { shell_.Quit(); }

void GUI::changed() {
  updateTray(false);
  emit(kEventStatus, app_.Status().ToJSON());
  // The empty payload carries no data; it only tells the page that the tools may have changed.
  emit(kEventTools, jsonx::Value(std::string()));
}

void GUI::jobChanged(const jsonx::Value& jobView) { emit(kEventJob, jobView); }

void GUI::appended(const app::Entry& entry) { emit(kEventActivity, entry.ToJSON()); }

void GUI::updaterChanged() {
  {
    // Reports from before the first tray are dropped. The lock ends with this block because
    // updateTray takes mu_ itself.
    std::lock_guard lk(mu_);
    if (!trayMade_) return;
  }
  updateTray(false);
  emit(kEventUpdate, selfupdate::JSON(updater_->State()));
}

void GUI::started() {
  // A failure is recorded in the activity log and does not hold up the start.
  if (base::Error err = app_.SyncLoginItem()) {
    hooks::Event e;
    e.Kind = "error";
    e.Message = "Open at login: " + err.message();
    app_.Activity->Record(e);
  }
  const base::Context ctx = shell_.Context();
  spawn([this, ctx] {
    (void)app_.Start();  // a failed start is kept for the status, which the change hook shows
    // WaitFor gives true when the context ended first, so quitting within the delay does not bring
    // up Settings.
    if (!app_.Configured() && !ctx.WaitFor(OpenSettingsDelay)) OpenSettings();
    if (parts_.SyncAll) parts_.SyncAll(ctx);
  });
  // The three watches each have a task of their own, since one that blocks until the context ends
  // would keep the next from starting.
  spawn([this, ctx] {
    if (parts_.WatchTools) parts_.WatchTools(ctx);
  });
  spawn([this, ctx] { app_.Watch(ctx, app::kWatchInterval); });
  spawn([this, ctx] { updater_->Watch(ctx); });
}

// ---- Run ----

base::Error Run(app::App& app, Shell& shell, Assets files, std::string version, AppParts parts,
                Listen listen) {
  MakeUpdates updates = [version = std::move(version)](std::function<void()> onChange) {
    return NewUpdates(version, std::move(onChange));
  };
  return Run(app, shell, std::move(files), std::move(updates), std::move(parts), std::move(listen));
}

base::Error Run(app::App& app, Shell& shell, Assets files, MakeUpdates updates, AppParts parts,
                Listen listen) {
  // Shared with the hooks, which outlive this call inside the App.
  auto gate = std::make_shared<HookGate>();
  GUI gui(app, shell, std::move(parts));
  // The gate is still closed, so a report made while the updater is being built is dropped instead
  // of reaching a GUI that has no updater yet.
  gui.SetUpdater(updates([gate] { gate->With([](GUI& g) { g.updaterChanged(); }); }));
  Settings settings(gui);
  gui.makeWindows();
  gui.updateTray(true);
  // Opened only after the windows and the first tray exist, and before the App's hooks are set, so
  // that no hook meets a half-made GUI.
  gate->Open(&gui);
  app.OnChange = [gate] { gate->With([](GUI& g) { g.changed(); }); };
  // The job is converted inside the gate, while the caller's reference is still valid; a closed
  // gate skips the work.
  app.OnJob = [gate](const app::JobView& j) { gate->With([&j](GUI& g) { g.jobChanged(jobJSON(j)); }); };
  app.Activity->OnAppend([gate](const app::Entry& e) { gate->With([&e](GUI& g) { g.appended(e); }); });
  std::shared_ptr<void> listener = listen ? listen(gui, settings) : nullptr;

  ShellOptions o;
  o.Name = std::string(kAppName);
  o.Description = std::string(kAppDescription);
  o.ID = std::string(kAppID);
  o.Files = std::move(files);
  // These callbacks refer to locals of Run, so the shell must not call them after shell.Run
  // returns.
  o.Call = [&settings](const base::Context& ctx, std::string_view method, std::string_view args) {
    return settings.Call(ctx, method, args);
  };
  o.Started = [&gui] { gui.started(); };
  o.SecondInstance = [&gui] { gui.OpenSettings(); };
  o.Shutdown = [&app] { app.Stop(); };
  base::Error err = shell.Run(std::move(o));
  // Released before the gate closes, while the GUI and Settings it was given still exist.
  listener.reset();
  // The hooks stay set (the application may still call them from its own tasks) but reach
  // nothing once the GUI is gone.
  gate->Close();
  // On return Settings goes first, then the GUI, whose destructor joins its tasks while the
  // caller's App and shell are still there.
  return err;
}

}  // namespace mirefold::gui
