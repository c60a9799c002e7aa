// Launching a coding CLI in a terminal already pointed at the engine, the choices remembered per
// tool and the recent folders, and what the launch window shows.
#include "internal/app/launches.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "internal/app/app.h"
#include "internal/app/view.h"

namespace mirefold::app {

namespace {

// The key of the tool's remembered choices: "claude" or "codex".
std::string choiceKey(const Tool& tool) { return std::string(launch::Executable(tool)); }

// The only test of kind in this file: any tool that isn't Codex is handled as Claude Code, with
// tiers.
bool isCodex(const Tool& tool) { return tool == launch::kCodex; }

// An empty test means the real file system; this is what Command and LaunchView get by passing
// none.
bool passes(const FolderTest& test, const std::string& folder) { return test ? test(folder) : isDir(folder); }

base::Error unavailable(const std::string& id) {
  return base::Error::New(fmt::format("the model {} isn't available any more; pick another", base::Quote(id)));
}

base::Error terminalError(const Tool& tool, base::Error cause) {
  TerminalError e{tool, cause};
  // The text is made before e is moved into the payload. The cause is kept twice, inside the
  // payload and as the wrapped error.
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(e), std::move(text), std::move(cause));
}

jsonx::Value strings(const std::vector<std::string>& list) {
  jsonx::Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return jsonx::Value(std::move(a));
}

}  // namespace

// ---- records -------------------------------------------------------------------------------

jsonx::Value LaunchOptions::ToJSON() const {
  jsonx::Object o;
  o.emplace("model", jsonx::Value(Model));
  o.emplace("heavy", jsonx::Value(Heavy));
  o.emplace("background", jsonx::Value(Background));
  o.emplace("folder", jsonx::Value(Folder));
  return jsonx::Value(std::move(o));
}

LaunchOptions LaunchOptions::FromJSON(const jsonx::Value& v) {
  LaunchOptions o;
  o.Model = std::string(jsonx::Str(jsonx::Get(v, {"model"})));
  o.Heavy = std::string(jsonx::Str(jsonx::Get(v, {"heavy"})));
  o.Background = std::string(jsonx::Str(jsonx::Get(v, {"background"})));
  o.Folder = std::string(jsonx::Str(jsonx::Get(v, {"folder"})));
  return o;
}

jsonx::Value LaunchView::ToJSON() const {
  jsonx::Array groups;
  groups.reserve(Groups.size());
  for (const ChoiceGroup& g : Groups) groups.push_back(g.ToJSON());
  jsonx::Object o;
  o.emplace("tool", jsonx::Value(Tool));
  o.emplace("toolName", jsonx::Value(ToolName));
  o.emplace("groups", jsonx::Value(std::move(groups)));
  o.emplace("options", Options.ToJSON());
  o.emplace("recent", strings(Recent));
  o.emplace("installed", jsonx::Value(Installed));
  o.emplace("toolInfo", ToolInfo.ToJSON());
  o.emplace("ready", jsonx::Value(Ready));
  o.emplace("tiers", jsonx::Value(Tiers));
  return jsonx::Value(std::move(o));
}

std::string MissingCLIError::Text() const {
  const std::string_view name = launch::DisplayName(Tool);
  return fmt::format("{} ({}) wasn't found on your PATH or in the usual install locations. Install {}, then launch "
                     "again.",
                     name, launch::Executable(Tool), name);
}

std::string TerminalError::Text() const {
  return fmt::format("Couldn't open a terminal for {}: {}. Try another terminal in Settings \u2192 Launch.",
                     launch::DisplayName(Tool), Err.message());
}

// ---- folders and remembered choices --------------------------------------------------------

bool isDir(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts. A path that can't be read gives
  // false, just like a missing one.
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Blank text returns "" before CleanPath sees it, so callers can test for "no folder" with
// empty().
std::string NormalizeFolder(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  return base::CleanPath(trimmed);
}

// Puts the folder first and drops its older entry, comparing normalized paths: adding "/b" to
// {"/a", "/b"} gives {"/b", "/a"}. The new folder counts towards kRecentFolders, so the oldest
// entries fall off the end. A blank folder leaves the list as it is.
std::vector<std::string> AddRecent(const std::vector<std::string>& list, std::string_view folder) {
  std::string first = NormalizeFolder(folder);
  if (first.empty()) return list;
  std::vector<std::string> out{first};
  for (const std::string& old : list) {
    std::string entry = NormalizeFolder(old);
    if (!entry.empty() && entry != first && out.size() < kRecentFolders) out.push_back(std::move(entry));
  }
  return out;
}

// Filters a copy and keeps the order. The stored list is untouched, so a folder that is missing
// for a while shows up again once it is back.
std::vector<std::string> ExistingFolders(const std::vector<std::string>& list, const FolderTest& test) {
  std::vector<std::string> out;
  for (const std::string& f : list) {
    if (passes(test, f)) out.push_back(f);
  }
  return out;
}

LaunchOptions Remembered(const config::Config& settings, const Tool& tool, const FolderTest& test) {
  auto it = settings.Launch.Last.find(choiceKey(tool));
  const config::LaunchChoice* last = it == settings.Launch.Last.end() ? nullptr : &it->second;
  auto known = [&](const std::string& id) { return settings.Model(id) != nullptr; };
  LaunchOptions o;
  // A remembered model that has since been removed from the settings gives way to the default, so
  // the window doesn't preselect an id that Launch would refuse.
  o.Model = last != nullptr && !last->Model.empty() && known(last->Model) ? last->Model : DefaultModel(settings);
  if (!isCodex(tool)) {
    // An empty remembered tier was a choice too: the main model for that tier.
    o.Heavy = last != nullptr && (last->Heavy.empty() || known(last->Heavy)) ? last->Heavy : settings.Roles.Opus;
    o.Background = last != nullptr && (last->Background.empty() || known(last->Background)) ? last->Background
                                                                                           : settings.Roles.Small;
    // A tier equal to the main model is written as empty, the form that means "use the main
    // model". This must come after o.Model is settled, since a fallback there can make the two
    // equal.
    if (o.Heavy == o.Model) o.Heavy.clear();
    if (o.Background == o.Model) o.Background.clear();
  }
  if (last != nullptr && !last->Folder.empty() && passes(test, last->Folder)) {
    o.Folder = last->Folder;
  } else {
    for (const std::string& f : settings.Launch.RecentFolders) {
      if (passes(test, f)) {
        o.Folder = f;
        break;
      }
    }
  }
  return o;
}

// ---- App -----------------------------------------------------------------------------------

base::Error App::Launch(const Tool& tool, const LaunchOptions& options) {
  config::Config settings;
  {
    // The busy flag and the settings copy are taken under one lock, which is released before the
    // slow steps. From then on launching_ alone keeps a second launch out.
    std::lock_guard lk(mu_);
    if (launching_) return base::Error::New("a launch is already under way");
    launching_ = true;
    settings = cfg_;
  }
  // Declared after the busy check, so a refused call returns without clearing the flag of the
  // launch under way, while each later return clears it.
  struct Done {
    App& app;
    ~Done() {
      std::lock_guard lk(app.mu_);
      app.launching_ = false;
    }
  } done{*this};

  // The choices and the folder are checked before anything with an effect, so a bad request
  // neither starts the engine nor opens a terminal.
  if (options.Model.empty() || settings.Model(options.Model) == nullptr) {
    if (settings.Models.empty()) return kErrNoModels;
    return unavailable(options.Model);
  }
  for (const std::string* tier : {&options.Heavy, &options.Background}) {
    if (!tier->empty() && settings.Model(*tier) == nullptr) return unavailable(*tier);
  }
  if (options.Folder.empty()) return base::Error::New("choose a folder to start in");
  if (!isDir(options.Folder)) return base::Error::New(fmt::format("the folder {} doesn't exist any more", options.Folder));

  Found found;
  if (!Find(tool, found)) {
    MissingCLIError missing{tool};
    std::string text = missing.Text();
    return base::Error::WithPayload(std::move(missing), std::move(text));
  }
  if (!Running()) {
    (void)Start();  // what counts is whether the engine runs now; a failure is in the status line
    if (!Running()) return base::Error::New(fmt::format("the mirefold engine isn't running ({})", Status().Line));
  }
  base::Result<LaunchSetup> setup = LaunchContext(options);
  if (!setup) return setup.error();
  base::Result<launch::Session> session = launch::NewSession(tool, setup->Context, launch::Shell::kPOSIX);
  if (!session) return session.error();
  base::Result<std::string> dir = launch::LaunchDir();
  if (!dir) return terminalError(tool, dir.error());
  if (base::Error err = Open(Opener{*dir, settings.Launch.Terminal}, *session, options.Folder, found.PathDir)) {
    return terminalError(tool, std::move(err));
  }
  // Reached only once the terminal has opened, so a failed launch leaves the remembered choices
  // and recent folders alone.
  Remember(tool, options);
  return {};
}

base::Result<LaunchSetup> App::LaunchContext(const LaunchOptions& options) {
  // Context.Config is a bare pointer into this object. LaunchSetup carries the shared_ptr along,
  // so the setup must outlive each use of its Context; moving the setup doesn't move the settings.
  auto settings = std::make_shared<const config::Config>(Config());
  const engine::State st = engine_->State();
  base::Result<std::string> claudeSettings = EnsureClaudeSettings(Dir());
  if (!claudeSettings) return base::Fail(claudeSettings.error());
  LaunchSetup s;
  s.Settings = settings;
  s.Context.Config = settings.get();
  // A running engine's own port wins: if it listens on 8000 and the settings were since changed to
  // 9000, the tool is pointed at 8000.
  s.Context.Port = st.Running ? st.Port : settings->Port;
  s.Context.Token = settings->AccessToken;
  s.Context.ClaudeSettingsPath = std::move(*claudeSettings);
  s.Context.PermissionMode = settings->Launch.PermissionMode;
  s.Context.Model = options.Model;
  s.Context.Heavy = options.Heavy;
  s.Context.Background = options.Background;
  return s;
}

// Renders the command for the remembered choices through the same LaunchContext as Launch, but
// doesn't look for the CLI, start the engine or remember anything.
base::Result<std::string> App::Command(const Tool& tool) {
  const LaunchOptions options = Remembered(Config(), tool);
  if (options.Model.empty()) return base::Fail(base::Error(kErrNoModels));
  base::Result<LaunchSetup> setup = LaunchContext(options);
  if (!setup) return base::Fail(setup.error());
  return launch::Render(tool, setup->Context, launch::Shell::kPOSIX);
}

// Every change to the launch settings goes through here. The change runs with mu_ held, so it must
// not call methods that take mu_; changed() comes after the lock is released, so listeners can
// read the new settings.
void App::writeLaunch(const std::function<void(config::Launch&)>& change) {
  {
    std::lock_guard lk(mu_);
    change(cfg_.Launch);
    (void)config::Save(Path, cfg_);  // the change stays live in memory; the next write tries again
  }
  changed();
}

void App::Remember(const Tool& tool, const LaunchOptions& options) {
  writeLaunch([&](config::Launch& l) {
    config::LaunchChoice& c = l.Last[choiceKey(tool)];
    // Clears the old entry first, so that for Codex, whose tiers aren't written below, both stay
    // empty.
    c = {};
    c.Model = options.Model;
    if (!isCodex(tool)) {
      c.Heavy = options.Heavy;
      c.Background = options.Background;
    }
    c.Folder = NormalizeFolder(options.Folder);
    if (!options.Folder.empty()) l.RecentFolders = AddRecent(l.RecentFolders, options.Folder);
  });
}

std::vector<std::string> App::RecentFolders() const { return ExistingFolders(Config().Launch.RecentFolders); }

void App::AddRecentFolder(const std::string& folder) {
  writeLaunch([&](config::Launch& l) { l.RecentFolders = AddRecent(l.RecentFolders, folder); });
}

void App::ClearRecentFolders() {
  writeLaunch([](config::Launch& l) { l.RecentFolders.clear(); });
}

app::LaunchView App::LaunchView(const Tool& tool) const {
  // One copy serves the groups, options and recent folders, so they agree with each other even if
  // the settings change meanwhile.
  const config::Config settings = Config();
  app::LaunchView v;
  v.Tool = tool;
  v.ToolName = std::string(launch::DisplayName(tool));
  v.Groups = Groups(settings);
  v.Options = Remembered(settings, tool);
  v.Recent = ExistingFolders(settings.Launch.RecentFolders);
  v.ToolInfo = ToolView(tool);
  // Until the first status read is stored, the view looks for the executable itself, so an
  // installed CLI isn't shown as missing just after start.
  if (v.ToolInfo.Checked) {
    v.Installed = v.ToolInfo.Installed;
  } else {
    Found found;
    v.Installed = Find(tool, found);
  }
  v.Ready = !settings.Models.empty();
  v.Tiers = !isCodex(tool);
  return v;
}

}  // namespace mirefold::app
