// The application core that the desktop shell and `serve` share: the live settings, the one
// engine, the activity log, the cache of provider probes, and the few flags the engine status
// is made of. It starts the engine on the configured port or a nearby free one, stops it,
// re-applies settings after a save, checks in the background whether the main model's provider
// answers, and keeps the open-at-login file in step with the settings.
//
// It has no user interface: it reports through OnChange, OnJob and the activity log's
// OnAppend, each called with no lock of the application or of the log held.
//
// Locks, one way only: mu_ of App, then the engine's, then the activity log's. Under mu_ the
// application reads the engine's State and writes the settings file; it never probes, lists
// models, starts, applies or stops the engine, or calls a callback while holding it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/tasks.h"
#include "http/client.h"
#include "internal/app/activity.h"
#include "internal/app/editor.h"
#include "internal/app/jobs.h"
#include "internal/app/launches.h"
#include "internal/app/onboarding.h"
#include "internal/app/outside.h"
#include "internal/app/view.h"
#include "internal/config/config.h"
#include "internal/core/probe.h"
#include "internal/engine/engine.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/upstream/client.h"

namespace mirefold::app {

// Where a settings file that is not JSON is set aside, in the settings file's folder.
inline constexpr std::string_view kUnreadableName = "mirefold.unreadable.json";

// How long the main provider's model list may take to start answering.
inline constexpr base::Duration kMainCheckTimeout = std::chrono::seconds(5);
// How often the desktop shell has the main provider checked.
inline constexpr base::Duration kWatchInterval = std::chrono::seconds(20);

// "notConfigured", "running", "backendUnreachable", "starting", "failed" or "stopped".
using StatusKind = std::string;

// The engine status shown in the tray and on the settings page.
struct Status {
  StatusKind Kind;
  std::string Line;
  int64_t Port = 0;
  std::string Level;  // "ok", "warn", "error" or "idle"

  // {"kind", "line", "port", "level"}.
  jsonx::Value ToJSON() const;
};

// The outcome of saving a draft.
struct SaveResult {
  bool OK = false;
  std::optional<std::vector<std::string>> Problems;  // null after a successful save
  std::string Note;      // remarks after a successful save, joined with one space
  config::Config Saved;  // the settings now in force
  app::Status Status;

  jsonx::Value ToJSON() const;
};

// The outcome of trying pasted keys.
struct KeysResult {
  bool OK = false;
  std::map<std::string, std::string> Errors;  // provider id -> one sentence
  app::View View;
  std::optional<SaveResult> Save;  // null when no save was made

  jsonx::Value ToJSON() const;
};

// Whether pasted keys that all work are saved at once.
enum class KeysSave : uint8_t { kDraftOnly, kSave };

// What importing a shareable settings file would bring, and the file's text for ImportInto.
struct ImportPreview {
  std::vector<std::string> Providers;
  std::vector<std::string> Models;
  std::vector<std::string> Roles;
  std::string Data;

  jsonx::Value ToJSON() const;
};

// A draft with a shareable settings file merged in, and the providers that need a key.
struct ImportResult {
  app::View View;
  std::vector<KeyNeed> Needs;

  jsonx::Value ToJSON() const;
};

// How long the background re-probe of every provider may take when a launch window opens it.
inline constexpr base::Duration kSyncAllLimit = std::chrono::seconds(120);

struct LoadedSettings {
  config::Config Settings;  // always usable, with an access token
  std::string Warning;      // empty when the file was read
};

// Reads the settings file. A file that is not JSON (or holds a value of the wrong type) is
// moved to mirefold.unreadable.json beside it, replacing an older one, and defaults with a new
// access token are written in its place; the warning says so. A file that cannot be read, or
// cannot be moved aside and replaced, leaves the defaults with an access token made in memory,
// which the next save writes; the warning says that saving will replace the file.
LoadedSettings LoadSettings(const std::string& path);

// The status for these facts, first matching row: no usable main model, "notConfigured";
// running and not known unreachable, "running"; running and unreachable,
// "backendUnreachable"; a start in progress, "starting"; an error, "failed"; else "stopped".
Status MakeStatus(const config::Config& settings, bool running, int64_t enginePort, const std::string& errorText,
                  bool starting, std::optional<bool> reachable, int64_t busyPort);

// Whether a listener can be opened on 127.0.0.1 at the port right now (it is closed at once).
bool portFree(int64_t port);

// Starts the stopped engine on the first port from the configured one up to ten above it (never
// above 65535) that is free and starts; gives the port it listens on. When none works the
// engine's settings name the configured port again and the failure is the last start's, or
// "ports P–P+10 are all in use" when no start was tried. A configured port outside 1..65535
// fails at once.
base::Result<int> StartOnFreePort(engine::Engine& e, const config::Config& settings);

// The front ends' handlers, the routes every engine of the program serves.
engine::Handlers FrontEnds();

// The settings' JSON text, compact; empty on failure. Compares two settings documents.
std::string mustJSON(const config::Config& settings);

class App {
 public:
  // Use New.
  App(std::string path, hooks::Factory factory);
  // Cancels the background checks and waits for them; the engine is cut if it still runs.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- fields, in their order; callbacks and outside operations are set before start-up ----
  const std::string Path;
  const std::shared_ptr<app::Activity> Activity;  // also the engine's event log
  std::function<void()> OnChange;                  // the status or the tools may have changed

 private:
  std::unique_ptr<engine::Engine> engine_;
  upstream::Client client_;  // the main-provider check and provider probing
  http::Client http_;        // plain requests (connection checks)

 public:
  std::function<void(const JobView&)> OnJob;
  // A one-shot timer for WatchTools: a context that becomes done once the duration has passed.
  std::function<base::Context(base::Duration)> After;
  std::shared_ptr<app::LoginItem> LoginItem;
  std::shared_ptr<app::Tools> Tools;
  FindFunc Find;
  OpenFunc Open;
  ExeFunc Exe;
  EnsureClaudeSettingsFunc EnsureClaudeSettings;
  app::Checks Checks;  // where the connection checks go and their time limits

  // ---- operations ----
  config::Config Config() const;
  bool Configured() const;
  std::string Dir() const;
  std::string LoadWarning() const;
  engine::Engine& Engine() const { return *engine_; }
  bool Running() const;
  app::Status Status() const;

  // Starts the engine when the main model is usable and it neither runs nor is starting; a
  // call while another one starts it returns at once. A start failure is kept for the status.
  base::Error Start();
  void Stop();
  // Asks the main provider for its model list; calls OnChange when the answer differs from the
  // last one (or is the first since a start or change).
  void CheckMainBackend(const base::Context& ctx);
  // CheckMainBackend every interval until the context ends; the first check is one interval
  // after the call.
  void Watch(const base::Context& ctx, base::Duration interval);
  // Brings the engine in line with new settings: moves its port, starts it, or stops it when
  // the main model is no longer usable. Gives a warning sentence, empty when none.
  std::string applyEngine(const config::Config& previous, const config::Config& next);
  // Makes the settings live, writes them (a failure is ignored: they stay live in memory),
  // applies them and calls OnChange.
  void saveSynced(const config::Config& settings);
  base::Error SyncLoginItem();

  // ---- the coding CLIs: status and install jobs (tools are visited in AllTools order) ----
  // The last status read for the tool; none before the first read.
  std::optional<Info> ToolInfo(const Tool& tool) const;
  // Reads the tool's status with no lock held, stores it and calls OnChange.
  void refreshTool(const base::Context& ctx, const Tool& tool);
  void RefreshTools(const base::Context& ctx);
  // Refreshes every tool each period until the context ends; not at once.
  void WatchTools(const base::Context& ctx, base::Duration period);
  app::ToolView ToolView(const Tool& tool) const;
  // Starts an install ("update" for ActUpdate, an install for any other action) on a task of
  // its own and gives its first view; while a job of the tool runs, gives that job's view and
  // starts nothing. Never fails: failures arrive as the ended view.
  app::JobView StartJob(const Tool& tool, const MenuAction& action);
  // Cancels the tool's running job, if any; the job then ends by itself.
  void CancelJob(const Tool& tool);
  // The tool's running or last job; an idle view when it never had one.
  app::JobView Job(const Tool& tool) const;

  // ---- launches, remembered choices and recent folders ----
  // Checks the choices, starts the engine when it does not run and opens the CLI in a terminal
  // through Open; the choices are remembered once the terminal opened. One launch at a time:
  // another one meanwhile fails at once and changes nothing.
  base::Error Launch(const Tool& tool, const LaunchOptions& options);
  // The live settings, the engine's port (the configured one while it is stopped), the access
  // token, Claude Code's settings file (made sure of) and the chosen models.
  base::Result<LaunchSetup> LaunchContext(const LaunchOptions& options);
  // The launch command as shell text for the remembered choices.
  base::Result<std::string> Command(const Tool& tool);
  // Stores the choices for the tool (no tiers for Codex) and puts the folder first among the
  // recent ones; writes the settings file and calls OnChange.
  void Remember(const Tool& tool, const LaunchOptions& options);
  app::LaunchView LaunchView(const Tool& tool) const;
  std::vector<std::string> RecentFolders() const;
  void AddRecentFolder(const std::string& folder);
  void ClearRecentFolders();

  core::Probe Probe(const base::Context& ctx, const config::Backend& backend);
  std::map<std::string, core::Probe> Probes() const;
  void RenameProbe(const std::string& oldID, const std::string& newID);

  // ---- the settings editor: each takes the page's draft and gives what the page shows ----
  View Describe(config::Config draft) const;
  View EditSetRole(config::Config draft, const Slot& slot, const std::string& tag) const;
  View EditSetEnabled(config::Config draft, const std::string& tag, Turn turn) const;
  View EditRenameModel(config::Config draft, const std::string& oldID, const std::string& newID) const;
  View EditAddBackend(config::Config draft) const;
  View EditRenameBackend(config::Config draft, const std::string& oldID, const std::string& newID);
  View EditRemoveBackend(config::Config draft, const std::string& id) const;
  View EditSetSearch(config::Config draft, const std::string& value) const;
  View EditSetDocuments(config::Config draft, const std::string& value) const;
  View EditDefaultModel(config::Config draft, const std::string& id) const;
  // Probes the draft's provider (cached) and merges the offer, except for a gateway without key.
  ProbeView EditProbe(const base::Context& ctx, config::Config draft, const std::string& id);
  // Derives the roles, refuses a draft with problems, writes the settings file (the lock held
  // across it and the Claude Code settings file), makes the draft live and lets the engine and
  // the login item follow. The token, recent folders and remembered launches stay the live ones.
  SaveResult Save(config::Config draft);

  // ---- provider probing and key onboarding ----
  // The provider's model list through the application's own client, the gateway's answer, and
  // capability tests, 4 at a time, of the first 16 offered models the settings know too little of.
  core::Probe QuickProbe(const base::Context& ctx, const config::Backend& backend, const config::Config& settings);
  // Re-probes every provider (a gateway without key excepted) and merges the offers into the
  // settings as they are when the probes end; saves and re-applies only when that changed them.
  void SyncAll(const base::Context& ctx);
  // Stores pasted keys in the draft; gateway keys are tried at once and their offers merged.
  KeysResult ApplyKeys(const base::Context& ctx, config::Config draft, const std::map<std::string, std::string>& keys,
                       KeysSave save);
  CheckResult CheckOCR(const base::Context& ctx, const std::string& url) const;
  CheckResult CheckSearch(const base::Context& ctx, const std::string& provider, const std::string& key) const;

  // ---- the shareable settings file ----
  // Writes the live settings, without secrets, to the path (mode 0644).
  base::Error ExportTo(const std::string& path) const;
  base::Result<ImportPreview> PreviewImport(std::string_view bytes) const;
  // Merges the file into the draft; nothing is saved.
  base::Result<ImportResult> ImportInto(config::Config draft, std::string_view bytes) const;

 private:
  void changed() const;
  // Under mu_: lets `merge` change a copy of the live settings; when it answers true, makes the
  // copy live and writes it, then re-applies the engine and calls OnChange with mu_ released.
  void commitSynced(const std::function<bool(config::Config&)>& merge);
  // The cached probe's model of that upstream name; none when there is none.
  std::optional<core::ProbedModel> probedModel(const std::string& backend, const std::string& upstream) const;
  // Runs fn on a task of its own, joined by the destructor.
  void spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

  mutable std::mutex mu_;  // guards: cfg_, starting_, startErr_, busyPort_, reachable_, probes_, loadWarning_,
                           // launching_
  config::Config cfg_;
  bool starting_ = false;
  std::string startErr_;
  int64_t busyPort_ = 0;
  std::optional<bool> reachable_;
  std::map<std::string, core::Probe> probes_;
  std::string loadWarning_;
  bool launching_ = false;  // a launch is under way

  // Ends with the application; the background checks run under it.
  const base::Context life_ = base::Context::WithCancel(base::Context::Background());
  base::Tasks tasks_;

  // One install or update job: its view and what the job's tasks share. The operation's
  // progress lines land in `lines` under toolsMu_ from whichever task the tool manager calls
  // from; the job's own hand-on task copies the view and gives it to OnJob with no lock held,
  // as often as OnJob keeps up, so a command that prints without end costs one append a line.
  struct RunningJob {
    app::JobView view;              // its Lines are `lines`, copied in by snapshot
    std::deque<std::string> lines;  // the newest kJobLines
    base::Context ctx;              // cancelled by CancelJob and when the job has ended
    bool unsent = false;            // lines arrived since the last copy was handed on
    bool closing = false;           // the operation returned: hand on what is left, then stop
    std::condition_variable wake;   // with toolsMu_: a line arrived, or closing was set
  };
  static app::JobView snapshot(const RunningJob& job);
  void runJob(const std::shared_ptr<RunningJob>& job, bool update);
  void addLine(RunningJob& job, std::string_view line);
  void handOn(RunningJob& job);
  // Cancels every running job (the application is going away).
  void cancelJobs();
  // Under mu_: changes the live launch settings and writes the file (a failed write leaves the
  // change live); then OnChange with mu_ released.
  void writeLaunch(const std::function<void(config::Launch&)>& change);

  mutable std::mutex toolsMu_;  // guards: toolInfo_, jobs_ and the jobs in it; nests with no other lock
  std::map<Tool, Info> toolInfo_;
  std::map<Tool, std::shared_ptr<RunningJob>> jobs_;
};

// The application for the settings file, with the engine created (not yet listening) and the
// load warning, if any, recorded in the activity log.
std::unique_ptr<App> New(const std::string& path, hooks::Factory factory);

}  // namespace mirefold::app
