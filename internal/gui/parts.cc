/*
 * Fills AppParts with lambdas that call the App, so the bridge in Settings can serve the page
 * without knowing the application's types. Page arguments come in as JSON, are turned into drafts
 * and texts, go to one App method, and the result goes back as JSON. Entries in Forwards are found
 * by method name and get the raw argument list; the other parts are called by the GUI's own code
 * with typed values. The lambdas hold the App by reference and keep no state of their own.
 */
#include "internal/gui/parts.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/jobs.h"
#include "internal/app/launches.h"
#include "internal/app/onboarding.h"
#include "internal/app/view.h"
#include "internal/config/config.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::gui {

namespace {

using R = base::Result<jsonx::Value>;

// The page's draft; its kind was checked by the bridge, so a decoding failure leaves what the
// decoder could read, as the settings file's own reader does.
config::Config draftOf(const jsonx::Value& v) {
  config::Config draft;
  (void)config::DecodeValue(v, draft);
  return draft;
}

std::string text(const jsonx::Value& v) { return std::string(jsonx::Str(v)); }

// A method on a draft whose result is a record with a JSON form.
template <typename F>
AppParts::Forward onDraft(F f) {
  // Indexes args[0] without a check, so a forward relies on Settings::Call having compared the
  // number and kinds of arguments first. The full list is passed on, so the first argument after
  // the draft is args[1].
  return [f](const base::Context& ctx, const jsonx::Array& args) -> R { return f(ctx, draftOf(args[0]), args); };
}

}  // namespace

void AddEditorParts(app::App& a, AppParts& parts) {
  // The keys must equal the names in the bridge's method table, where these rows have no handler
  // of their own. A name left out here makes the call answer kErrNotAvailable.
  auto& fw = parts.Forwards;
  fw["AddProvider"] = onDraft([&a](const base::Context&, config::Config d, const jsonx::Array&) -> R {
    return a.EditAddBackend(std::move(d)).ToJSON();
  });
  // For this call args[1] and args[2] are the two texts after the draft, in the order the page
  // sent them.
  fw["RenameProvider"] = onDraft([&a](const base::Context&, config::Config d, const jsonx::Array& args) -> R {
    return a.EditRenameBackend(std::move(d), text(args[1]), text(args[2])).ToJSON();
  });
  fw["RemoveProvider"] = onDraft([&a](const base::Context&, config::Config d, const jsonx::Array& args) -> R {
    return a.EditRemoveBackend(std::move(d), text(args[1])).ToJSON();
  });
  // The call's context is handed on here, as in ApplyKeys, TestOCR and TestSearch; the purely
  // editing forwards ignore it.
  fw["Probe"] = onDraft([&a](const base::Context& ctx, config::Config d, const jsonx::Array& args) -> R {
    return a.EditProbe(ctx, std::move(d), text(args[1])).ToJSON();
  });
  fw["SetDefaultModel"] = onDraft([&a](const base::Context&, config::Config d, const jsonx::Array& args) -> R {
    return a.EditDefaultModel(std::move(d), text(args[1])).ToJSON();
  });
  fw["SetSearch"] = onDraft([&a](const base::Context&, config::Config d, const jsonx::Array& args) -> R {
    return a.EditSetSearch(std::move(d), text(args[1])).ToJSON();
  });
  fw["SetDocuments"] = onDraft([&a](const base::Context&, config::Config d, const jsonx::Array& args) -> R {
    return a.EditSetDocuments(std::move(d), text(args[1])).ToJSON();
  });
  fw["Save"] = onDraft([&a](const base::Context&, config::Config d, const jsonx::Array&) -> R {
    return a.Save(std::move(d)).ToJSON();
  });
  fw["ApplyKeys"] = onDraft([&a](const base::Context& ctx, config::Config d, const jsonx::Array& args) -> R {
    // Collects the page's object into a map from id to key: {"a": "k1", "b": "k2"} gives two
    // entries. The bridge checked that it is an object but not what its values are.
    std::map<std::string, std::string> keys;
    if (const jsonx::Object* o = args[1].object()) {
      for (const auto& [id, key] : *o) keys[id] = text(key);
    }
    // A flag that cannot be read counts as false, so the settings are saved only on an explicit
    // true.
    const bool save = jsonx::BoolOK(&args[2]).value_or(false);
    return a.ApplyKeys(ctx, std::move(d), keys, save ? app::KeysSave::kSave : app::KeysSave::kDraftOnly).ToJSON();
  });
  // Takes no draft, so it is not wrapped in onDraft and its arguments start at args[0]. The same
  // holds for TestSearch.
  fw["TestOCR"] = [&a](const base::Context& ctx, const jsonx::Array& args) -> R {
    return a.CheckOCR(ctx, text(args[0])).ToJSON();
  };
  fw["TestSearch"] = [&a](const base::Context& ctx, const jsonx::Array& args) -> R {
    return a.CheckSearch(ctx, text(args[0]), text(args[1])).ToJSON();
  };
  fw["ImportInto"] = onDraft([&a](const base::Context&, config::Config d, const jsonx::Array& args) -> R {
    base::Result<app::ImportResult> r = a.ImportInto(std::move(d), jsonx::Str(args[1]));
    // A failed import becomes the call's error, whereas the edits above put their outcome into the
    // returned record.
    if (!r) return std::unexpected(r.error());
    return r->ToJSON();
  });

  parts.Describe = [&a](const config::Config& settings) { return a.Describe(settings).ToJSON(); };
  // Only whether such a setup exists is passed on; its details are dropped.
  parts.KeyOnlySetup = [](const config::Config& settings) { return app::KeyOnlySetup(settings).has_value(); };
  parts.Needs = [](const config::Config& settings, const std::vector<std::string>& ids) {
    std::vector<jsonx::Value> out;
    // Keeps the order of app::Needs, which matters because the get-started card takes the first
    // entry.
    for (const app::KeyNeed& n : app::Needs(settings, ids)) out.push_back(n.ToJSON());
    return out;
  };
  parts.ExportTo = [&a](const std::string& path) { return a.ExportTo(path); };
  parts.PreviewImport = [&a](std::string_view bytes) -> R {
    base::Result<app::ImportPreview> p = a.PreviewImport(bytes);
    // Passes the failure on unchanged, so the page gets the preview's own message.
    if (!p) return std::unexpected(p.error());
    return p->ToJSON();
  };
  parts.SyncAll = [&a](const base::Context& ctx) { a.SyncAll(ctx); };
}

void AddLaunchParts(app::App& a, AppParts& parts) {
  auto& fw = parts.Forwards;
  fw["Job"] = [&a](const base::Context&, const jsonx::Array& args) -> R { return a.Job(text(args[0])).ToJSON(); };
  fw["CancelJob"] = [&a](const base::Context&, const jsonx::Array& args) -> R {
    a.CancelJob(text(args[0]));
    // There is nothing to report, but the bridge needs a value to encode.
    return jsonx::Value();
  };
  fw["LaunchView"] = [&a](const base::Context&, const jsonx::Array& args) -> R {
    return a.LaunchView(text(args[0])).ToJSON();
  };

  parts.ToolView = [&a](const Tool& tool) { return a.ToolView(tool).ToJSON(); };
  parts.ToolMenu = [&a](const Tool& tool) -> std::optional<ToolItem> {
    // A tool without information has no menu item, so the tray shows just its launch item.
    std::optional<app::Info> info = a.ToolInfo(tool);
    if (!info) return std::nullopt;
    // The first item is the launch item, which the shell makes itself.
    std::vector<app::MenuItem> items = app::ToolMenu(tool, *info, true);
    // One item means there is nothing to install or update. With two or more, the second is the
    // one the tray shows, its action being what StartJob later gets.
    if (items.size() < 2) return std::nullopt;
    return ToolItem{items[1].Label, items[1].Action};
  };
  parts.StartJob = [&a](const Tool& tool, const std::string& action) { return a.StartJob(tool, action).ToJSON(); };
  parts.Launch = [&a](const Tool& tool, const jsonx::Value& options) {
    return a.Launch(tool, app::LaunchOptions::FromJSON(options));
  };
  // Tests the error's type here, so the launch result can report a missing CLI without knowing the
  // application's error classes.
  parts.MissingCLI = [](const base::Error& err) { return base::As<app::MissingCLIError>(err) != nullptr; };
  // Points to the sentinel itself; the launch result compares the error with it by identity, not
  // by text.
  parts.NoModels = &app::kErrNoModels;
  parts.WatchTools = [&a](const base::Context& ctx) {
    // Refreshes at once, so the statuses need not wait for the first 6-hour interval.
    a.RefreshTools(ctx);
    a.WatchTools(ctx, std::chrono::hours(6));
  };
}

}  // namespace mirefold::gui
