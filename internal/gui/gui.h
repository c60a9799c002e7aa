// The desktop application around App: the windows that show the settings page, the status
// item's icon, tooltip and menu, the events that carry news to the page, the object whose
// methods the page calls (Settings), and the background tasks that start once the application
// is up. Everything here is portable; the shell underneath (gui::Shell) is the platform's.
//
// Locks: GUI::mu_ guards only the menu signature and icon kind; it is never held while calling
// App, the updater, the icon renderer or the shell. App, its activity log and the updater call
// the hooks with none of their locks held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/app/app.h"
#include "internal/config/config.h"
#include "internal/gui/shell.h"
#include "base/tasks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/selfupdate/selfupdate.h"

namespace mirefold::gui {

using Tool = app::Tool;

inline constexpr std::string_view kAppID = "com.quenterra.mirefold";
inline constexpr std::string_view kAppName = "mirefold";
inline constexpr std::string_view kAppDescription = "Claude Code and Codex on your own models";

// The events the page receives; it sends none.
inline constexpr std::string_view kEventStatus = "status";
inline constexpr std::string_view kEventActivity = "activity";
inline constexpr std::string_view kEventSettingsOpen = "settings:open";
inline constexpr std::string_view kEventLaunchOpen = "launch:open";
inline constexpr std::string_view kEventJob = "job";
inline constexpr std::string_view kEventTools = "tools";
inline constexpr std::string_view kEventUpdate = "update";
const std::vector<std::string_view>& Events();

// What a bound method answers when the part of the application behind it is not in this
// build.
inline const base::Sentinel kErrNotAvailable{"This isn't available in this build of mirefold yet."};

// The self-updater as the shell uses it; Updater behind it in the program, a script in tests.
class Updates {
 public:
  virtual ~Updates() = default;
  virtual selfupdate::State State() const = 0;
  virtual void Watch(const base::Context& ctx) = 0;
  virtual selfupdate::State Check(const base::Context& ctx) = 0;
  virtual selfupdate::State Start(std::function<void()> onSuccess) = 0;
  virtual void Cancel() = 0;
};
// The real updater for this version, reporting to onChange.
std::unique_ptr<Updates> NewUpdates(std::string version, std::function<void()> onChange);
// The real updater over options of the caller's own (a test's manifest address and key).
std::unique_ptr<Updates> NewUpdates(selfupdate::Options options);
// Makes the application's updater, given the hook its changes are to reach.
using MakeUpdates = std::function<std::unique_ptr<Updates>(std::function<void()> onChange)>;

// A tray item beyond a tool's launch item: its label and the job it starts ("install" or
// "update").
struct ToolItem {
  std::string Label;
  std::string Action;
};

// The application's settings editor, probing, launches, tool jobs and share files, as the
// shell reaches them. A part that is empty is not in this build: its bound methods fail with
// kErrNotAvailable, and what the shell does on its own behalf (tray items, re-probes, tool
// watching) leaves it out.
struct AppParts {
  // Bound methods that only forward to the application, by method name: the call's context
  // and the page's arguments (already checked against the method's kinds) in, the JSON result
  // out.
  using Forward = std::function<base::Result<jsonx::Value>(const base::Context& ctx, const jsonx::Array& args)>;
  std::map<std::string, Forward, std::less<>> Forwards;

  // The page's View of a settings document.
  std::function<jsonx::Value(const config::Config& settings)> Describe;
  // The first-run key prompt: whether the settings are the key-only case, and the key needs of
  // the given providers.
  std::function<bool(const config::Config& settings)> KeyOnlySetup;
  std::function<std::vector<jsonx::Value>(const config::Config& settings, const std::vector<std::string>& ids)> Needs;
  // A tool's ToolView record.
  std::function<jsonx::Value(const Tool& tool)> ToolView;
  // The tray item after a tool's launch item, if any, from its cached status.
  std::function<std::optional<ToolItem>(const Tool& tool)> ToolMenu;
  // Starts a tool's job (or gives the one that runs): its JobView.
  std::function<jsonx::Value(const Tool& tool, const std::string& action)> StartJob;
  // Launches a tool with the page's LaunchOptions; MissingCLI tells the error of a CLI that is
  // not installed, NoModels the error of settings without models.
  std::function<base::Error(const Tool& tool, const jsonx::Value& options)> Launch;
  std::function<bool(const base::Error& err)> MissingCLI;
  const base::Sentinel* NoModels = nullptr;
  // Writes the share file of the live settings; reads one into a preview record.
  std::function<base::Error(const std::string& path)> ExportTo;
  std::function<base::Result<jsonx::Value>(std::string_view bytes)> PreviewImport;
  // Probes every provider again and adds what they offer.
  std::function<void(const base::Context& ctx)> SyncAll;
  // Refreshes each tool's status, then again every period until the context ends.
  std::function<void(const base::Context& ctx)> WatchTools;
};

class GUI {
 public:
  GUI(app::App& app, Shell& shell, AppParts parts);
  // Waits for every task the GUI started (menu actions, re-probes, start-up tasks).
  ~GUI();
  GUI(const GUI&) = delete;
  GUI& operator=(const GUI&) = delete;

  // The updater is set once, before the windows and the tray are made.
  void SetUpdater(std::unique_ptr<Updates> updater);
  Updates& Updater() const { return *updater_; }
  app::App& App() const { return app_; }
  Shell& Platform() const { return shell_; }
  const AppParts& Parts() const { return parts_; }

  // Makes a hidden window and remembers it.
  void window(const std::string& name, const std::string& title, const std::string& url, int width, int height);
  // Every window Run makes, in order.
  void makeWindows();
  bool hasWindow(std::string_view name) const;

  void OpenSettings();
  void OpenLaunch(const Tool& tool);
  jsonx::Value OpenInstall(const Tool& tool, const std::string& action);
  selfupdate::State OpenUpdate();
  void updateTray(bool force);
  // The chosen folder, "" when cancelled or failed.
  std::string chooseFolder(const Tool& tool, const std::string& start);
  void Quit();

  // The hooks App, its activity log and the updater call.
  void changed();
  void jobChanged(const jsonx::Value& jobView);
  void appended(const app::Entry& entry);
  void updaterChanged();

  // On the application-started event: the login item, then the four background tasks.
  void started();

  // Sends an event to the shell's windows and to every other listener (the test transport).
  void emit(std::string_view name, const jsonx::Value& payload);
  // Another receiver of every event; set before the shell runs.
  void AddListener(std::function<void(std::string_view name, const std::string& payloadJSON)> listener);

  // Runs fn on a task the GUI owns.
  void spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }
  // Waits for the tasks started so far.
  void JoinTasks() { tasks_.Join(); }
  // How long the start-up task waits before it opens Settings on an unconfigured start.
  base::Duration OpenSettingsDelay = std::chrono::milliseconds(400);
  // The life of a launch window's re-probe, which quitting does not end.
  base::Duration ReprobeLimit = std::chrono::seconds(120);
  // How long the application lives on after a successful update job.
  base::Duration QuitAfterUpdate = std::chrono::milliseconds(700);

 private:
  app::App& app_;
  Shell& shell_;
  const AppParts parts_;
  std::unique_ptr<Updates> updater_;
  std::vector<std::string> windows_;
  std::vector<std::function<void(std::string_view, const std::string&)>> listeners_;

  std::mutex mu_;  // guards: menuSig_, iconKind_, trayMade_; a leaf
  std::string menuSig_;
  std::string iconKind_;
  bool trayMade_ = false;

  base::Tasks tasks_;  // last: joined before anything above goes
};

// The snapshot of everything the settings screen loads at once.
struct Snapshot {
  jsonx::Value Saved;
  jsonx::Value View;
  jsonx::Value Status;
  jsonx::Value Platform;
  jsonx::Value Probes;
  std::string LoadWarning;
  jsonx::Value Activity;
  std::string Path;
  jsonx::Value GetStarted;  // null when the settings are not the first-run case
  jsonx::Value Tools;

  jsonx::Value ToJSON() const;
};

// The largest argument list a page call may carry.
inline constexpr size_t kMaxCallBytes = 8u << 20;

// The one object the page calls. It keeps no state of its own.
class Settings {
 public:
  explicit Settings(GUI& gui) : gui_(gui) {}

  // A page call by name with its JSON argument list; the answer's JSON text or the failure
  // the page receives. Unknown methods, argument lists of the wrong length or kinds, and lists
  // over kMaxCallBytes fail without anything else happening.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method, std::string_view argsJSON);

  Snapshot Load();
  jsonx::Value getStarted(const config::Config& settings);
  jsonx::Value Launch(const Tool& tool, const jsonx::Value& options);
  base::Result<std::string> Export();
  base::Result<jsonx::Value> Import();
  void OpenURL(const std::string& url);
  void CloseWindow(const std::string& kind, const Tool& tool);

 private:
  GUI& gui_;
};

// The Platform record of this build.
jsonx::Value PlatformFacts();

// Builds everything on the shell and runs it until the application quits. listen, when set,
// is given the GUI and the Settings before the shell runs (the test transport hooks in there);
// what it returns is released as soon as the shell has ended, while both still exist.
using Listen = std::function<std::shared_ptr<void>(GUI& gui, Settings& settings)>;
base::Error Run(app::App& app, Shell& shell, Assets files, std::string version, AppParts parts,
                Listen listen = nullptr);
// The same with an updater of the caller's making.
base::Error Run(app::App& app, Shell& shell, Assets files, MakeUpdates updates, AppParts parts,
                Listen listen = nullptr);

}  // namespace mirefold::gui
