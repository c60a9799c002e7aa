// Settings: the page's one object. Each bound method is a row of one table with the kinds of
// its arguments, so that every call is checked the same way before anything runs.
#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "internal/gui/gui.h"
#include "internal/gui/gui_internal.h"
#include "internal/launch/launch.h"

namespace mirefold::gui {

namespace {

// Replaces the sentinel's own message in launchResult, because the user needs to hear what to do
// next.
constexpr std::string_view kNoModelsSentence =
    "There are no models yet. Open Settings and add a provider (or paste your API key).";

// What a page argument must be.
enum class Arg : uint8_t {
  kDraft,   // a settings document (an object the settings reader accepts)
  kText,
  kBool,
  kObject,
};

// Completes the sentence "Argument 2 of SetSearch must be a text." The switch has no default, so a
// compiler can warn when a new kind is left out.
std::string_view argName(Arg a) {
  switch (a) {
    case Arg::kDraft:
      return "a settings document";
    case Arg::kText:
      return "a text";
    case Arg::kBool:
      return "true or false";
    case Arg::kObject:
      return "an object";
  }
  return "";
}

// A draft is decoded on trial and the result thrown away; the handler decodes it again. The object
// test comes first, so other kinds of values never reach the decoder. For kObject just the outer
// kind is checked, not the values inside.
bool fits(Arg a, const jsonx::Value& v) {
  switch (a) {
    case Arg::kDraft: {
      if (v.object() == nullptr) return false;
      config::Config probe;
      return !config::DecodeValue(v, probe);
    }
    case Arg::kText:
      return v.string() != nullptr;
    case Arg::kBool:
      return v.kind() == jsonx::Kind::kBool;
    case Arg::kObject:
      return v.object() != nullptr;
  }
  return false;
}

using Handler = std::function<base::Result<jsonx::Value>(Settings& s, GUI& g, const base::Context& ctx,
                                                         const jsonx::Array& args)>;

// The length of args is also the number of arguments a call must have, so handlers may index up to
// it without checking.
struct Method {
  std::vector<Arg> args;
  Handler run;  // empty: forwarded to the application part of the same name
};

jsonx::Value none() { return jsonx::Value(); }
std::string text(const jsonx::Value& v) { return std::string(jsonx::Str(v)); }

// Calls ToolView without testing it, so callers must make sure it is set: an empty std::function
// throws when called. The tools come in the order of AllTools.
jsonx::Value toolViews(GUI& g) {
  jsonx::Array a;
  for (const Tool& t : launch::AllTools()) a.push_back(g.Parts().ToolView(t));
  return jsonx::Value(std::move(a));
}

// Goes through the settings encoder and back, so the page sees the same form the encoder writes. A
// failure at either step gives an empty value instead of failing the whole load.
jsonx::Value settingsJSON(const config::Config& c) {
  base::Result<std::string> text = config::Encode(c, config::Layout::kCompact);
  if (!text) return jsonx::Value();
  base::Result<jsonx::Value> v = jsonx::Parse(*text);
  return v ? *v : jsonx::Value();
}

// Built once, on the first call, and constant from then on. std::less<> lets Call look up a
// string_view without making a string. A row with nullptr is served by the forward of the same
// name, so renaming one means renaming both; its argument list here is the only check that forward
// gets.
const std::map<std::string, Method, std::less<>>& methods() {
  using A = Arg;
  using R = base::Result<jsonx::Value>;
  static const std::map<std::string, Method, std::less<>> kMethods = {
      {"Load", {{}, [](Settings& s, GUI&, const base::Context&, const jsonx::Array&) -> R { return s.Load().ToJSON(); }}},
      {"Status", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                    return g.App().Status().ToJSON();
                  }}},
      {"Describe", {{A::kDraft}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array& a) -> R {
                      // The parts are optional, so a handler tests the one it needs before calling
                      // it and answers kErrNotAvailable otherwise.
                      if (!g.Parts().Describe) return std::unexpected(base::Error(kErrNotAvailable));
                      config::Config draft;
                      (void)config::DecodeValue(a[0], draft);  // checked with the argument's kind
                      return g.Parts().Describe(draft);
                    }}},
      {"AddProvider", {{A::kDraft}, nullptr}},
      {"RenameProvider", {{A::kDraft, A::kText, A::kText}, nullptr}},
      {"RemoveProvider", {{A::kDraft, A::kText}, nullptr}},
      {"Probe", {{A::kDraft, A::kText}, nullptr}},
      {"SetDefaultModel", {{A::kDraft, A::kText}, nullptr}},
      {"SetSearch", {{A::kDraft, A::kText}, nullptr}},
      {"SetDocuments", {{A::kDraft, A::kText}, nullptr}},
      {"Save", {{A::kDraft}, nullptr}},
      {"ApplyKeys", {{A::kDraft, A::kObject, A::kBool}, nullptr}},
      {"TestOCR", {{A::kText}, nullptr}},
      {"TestSearch", {{A::kText, A::kText}, nullptr}},
      {"Tools", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                   // Tested here because toolViews calls the part without looking.
                   if (!g.Parts().ToolView) return std::unexpected(base::Error(kErrNotAvailable));
                   return toolViews(g);
                 }}},
      {"Install", {{A::kText, A::kText}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array& a) -> R {
                     // OpenInstall starts the job through this part, so it must be set before the
                     // call goes on.
                     if (!g.Parts().StartJob) return std::unexpected(base::Error(kErrNotAvailable));
                     return g.OpenInstall(text(a[0]), text(a[1]));
                   }}},
      {"Job", {{A::kText}, nullptr}},
      {"CancelJob", {{A::kText}, nullptr}},
      {"LaunchView", {{A::kText}, nullptr}},
      {"ChooseFolder", {{A::kText, A::kText}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array& a) -> R {
                          // An empty text means that the dialog was cancelled or failed; the page
                          // gets no error in either case.
                          return jsonx::Value(g.chooseFolder(text(a[0]), text(a[1])));
                        }}},
      {"Launch", {{A::kText, A::kObject}, [](Settings& s, GUI& g, const base::Context&, const jsonx::Array& a) -> R {
                    // Settings::Launch relies on this test and calls the part directly.
                    if (!g.Parts().Launch) return std::unexpected(base::Error(kErrNotAvailable));
                    return s.Launch(text(a[0]), a[1]);
                  }}},
      {"OpenLaunch", {{A::kText}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array& a) -> R {
                        g.OpenLaunch(text(a[0]));
                        return none();
                      }}},
      {"CloseWindow", {{A::kText, A::kText}, [](Settings& s, GUI&, const base::Context&, const jsonx::Array& a) -> R {
                         s.CloseWindow(text(a[0]), text(a[1]));
                         return none();
                       }}},
      {"OpenSettings", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                          g.OpenSettings();
                          return none();
                        }}},
      {"Activity", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                      return app::EntriesJSON(g.App().Activity->Entries());
                    }}},
      {"ClearActivity", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                           g.App().Activity->Clear();
                           return none();
                         }}},
      {"OpenURL", {{A::kText}, [](Settings& s, GUI&, const base::Context&, const jsonx::Array& a) -> R {
                     s.OpenURL(text(a[0]));
                     return none();
                   }}},
      {"Export", {{}, [](Settings& s, GUI&, const base::Context&, const jsonx::Array&) -> R {
                    // A cancelled dialog is a success with an empty path, so the page has to tell
                    // "" from a file name.
                    base::Result<std::string> path = s.Export();
                    if (!path) return std::unexpected(path.error());
                    return jsonx::Value(*path);
                  }}},
      {"Import", {{}, [](Settings& s, GUI&, const base::Context&, const jsonx::Array&) -> R { return s.Import(); }}},
      {"ImportInto", {{A::kDraft, A::kText}, nullptr}},
      {"Update", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                    return selfupdate::JSON(g.Updater().State());
                  }}},
      {"CheckForUpdates", {{}, [](Settings&, GUI& g, const base::Context& ctx, const jsonx::Array&) -> R {
                             // Uses the call's context, so the check can end with the call that
                             // asked for it.
                             return selfupdate::JSON(g.Updater().Check(ctx));
                           }}},
      {"StartUpdate", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                         // Does more than start a job: OpenUpdate shows the window, or quits when
                         // a restart is pending.
                         return selfupdate::JSON(g.OpenUpdate());
                       }}},
      {"CancelUpdate", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                          g.Updater().Cancel();
                          return none();
                        }}},
      {"CloseUpdate", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                         // Hides the window instead of destroying it, since the windows are made
                         // once and shown again later.
                         g.Platform().HideWindow("update");
                         return none();
                       }}},
      {"Close", {{}, [](Settings&, GUI& g, const base::Context&, const jsonx::Array&) -> R {
                   g.Platform().HideWindow("settings");
                   return none();
                 }}},
  };
  return kMethods;
}

}  // namespace

// ---- the small rules ----

std::string exportPath(const std::string& chosen) {
  constexpr std::string_view kSuffix = ".mirefold";
  // The length test keeps the subtraction below from wrapping around for names shorter than the 9
  // characters of the suffix.
  if (chosen.size() >= kSuffix.size()) {
    // Only this copy is lowered, so the user's spelling is kept. "/tmp/A.MIREFOLD" has 15
    // characters, its tail from index 6 matches, and it is returned as typed; "a.mire" becomes
    // "a.mire.mirefold".
    std::string tail = chosen.substr(chosen.size() - kSuffix.size());
    // The cast is needed because tolower is undefined for negative values, which bytes above 127
    // can be in a plain char.
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == kSuffix) return chosen;
  }
  return chosen + std::string(kSuffix);
}

bool urlAllowed(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// The order of the tests decides the answer: no error gives an empty sentence, then a missing CLI,
// then missing models, then anything else. Only the missing CLI sets "missing", and both helpers
// may be left out, in which case their test is skipped.
jsonx::Value launchResult(const base::Error& err, const std::function<bool(const base::Error&)>& missingCLI,
                          const base::Sentinel* noModels) {
  auto result = [](std::string error, bool missing) {
    jsonx::Object o;
    o["error"] = jsonx::Value(std::move(error));
    o["missing"] = jsonx::Value(missing);
    return jsonx::Value(std::move(o));
  };
  if (!err) return result("", false);
  // This message is passed on as it stands, without the capital letter given to other errors
  // below.
  if (missingCLI && missingCLI(err)) return result(err.message(), true);
  if (noModels != nullptr && err.Is(*noModels)) return result(std::string(kNoModelsSentence), false);
  std::string text = err.message();
  // Makes the message a sentence for the page: "port in use" becomes "Port in use". The test for
  // empty text guards the access to the first character.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return result(std::move(text), false);
}

jsonx::Value PlatformFacts() {
  // Turns a list of choices into objects with "value" and "label", keeping the order.
  auto choices = [](const std::vector<launch::Choice>& list) {
    jsonx::Array a;
    for (const auto& c : list) {
      jsonx::Object o;
      o["value"] = jsonx::Value(c.Value);
      o["label"] = jsonx::Value(c.Label);
      a.emplace_back(std::move(o));
    }
    return jsonx::Value(std::move(a));
  };
  const config::Config defaults = config::Default();
  jsonx::Object o;
  o["os"] = jsonx::Value(std::string("linux"));
  o["terminals"] = choices(launch::TerminalChoices());
  o["permissionModes"] = choices(launch::PermissionModeChoices());
  o["defaultPort"] = jsonx::Value(static_cast<int64_t>(config::kDefaultPort));
  // Taken from the first backend of the built-in defaults, not from the user's settings; without a
  // backend it is an empty text.
  o["gatewayURL"] = jsonx::Value(defaults.Backends.empty() ? std::string() : defaults.Backends[0].BaseURL);
  return jsonx::Value(std::move(o));
}

// These keys are what the page reads, so changing one means changing the page too. Fields that are
// already JSON are copied as they are; the two plain texts are wrapped.
jsonx::Value Snapshot::ToJSON() const {
  jsonx::Object o;
  o["saved"] = Saved;
  o["view"] = View;
  o["status"] = Status;
  o["platform"] = Platform;
  o["probes"] = Probes;
  o["loadWarning"] = jsonx::Value(LoadWarning);
  o["activity"] = Activity;
  o["path"] = jsonx::Value(Path);
  o["getStarted"] = GetStarted;
  o["tools"] = Tools;
  return jsonx::Value(std::move(o));
}

// ---- Settings ----

base::Result<std::string> Settings::Call(const base::Context& ctx, std::string_view method,
                                         std::string_view argsJSON) {
  // Failures found before a method runs are built here as full sentences naming the method.
  auto fail = [](std::string sentence) { return std::unexpected(base::Error::New(std::move(sentence))); };
  const auto& table = methods();
  auto it = table.find(method);
  // An unknown name is quoted because it can be any text. The later messages insert the name bare,
  // since by then it equals a key of the table.
  if (it == table.end()) return fail(fmt::format("mirefold has no method named {}.", base::Quote(method)));
  // Checked before parsing, so an oversized list costs no parsing. Exactly kMaxCallBytes still
  // passes.
  if (argsJSON.size() > kMaxCallBytes) {
    return fail(fmt::format("The arguments of {} are too large ({} bytes; at most {}).", method, argsJSON.size(),
                            kMaxCallBytes));
  }
  // Empty text counts as an empty list, so methods without arguments can be called with nothing.
  // Calling Save that way gives "Save takes 1 argument, not 0."
  base::Result<jsonx::Value> parsed = jsonx::Parse(argsJSON.empty() ? std::string_view("[]") : argsJSON);
  if (!parsed || parsed->array() == nullptr) return fail(fmt::format("The arguments of {} are not a list.", method));
  // Refers into parsed, which therefore has to live until the handler has returned.
  const jsonx::Array& args = *parsed->array();
  const Method& m = it->second;
  // Must come before the loop, which indexes both lists with one counter, and before any handler,
  // which indexes without checking. RenameProvider with two arguments gives "RenameProvider takes
  // 3 arguments, not 2."
  if (args.size() != m.args.size()) {
    return fail(fmt::format("{} takes {} argument{}, not {}.", method, m.args.size(), m.args.size() == 1 ? "" : "s",
                            args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!fits(m.args[i], args[i])) {
      // Counts from 1 for the reader, and the first argument that does not fit ends the call.
      return fail(fmt::format("Argument {} of {} must be {}.", i + 1, method, argName(m.args[i])));
    }
  }
  base::Result<jsonx::Value> result;
  if (m.run) {
    result = m.run(*this, gui_, ctx, args);
  } else {
    const auto& forwards = gui_.Parts().Forwards;
    auto f = forwards.find(method);
    // A forward that was never added and one that was added empty give the same answer.
    if (f == forwards.end() || !f->second) return std::unexpected(base::Error(kErrNotAvailable));
    result = f->second(ctx, args);
  }
  // The method's own error is returned unchanged; only a result is turned into JSON text.
  if (!result) return std::unexpected(result.error());
  return jsonx::Marshal(*result);
}

Snapshot Settings::Load() {
  app::App& a = gui_.App();
  const AppParts& parts = gui_.Parts();
  // One copy serves the saved settings, their view and the get-started card, so the three agree
  // even if the settings change during the load.
  const config::Config saved = a.Config();
  Snapshot s;
  s.Saved = settingsJSON(saved);
  // Without this part the view keeps its default value, and the rest of the snapshot is still
  // filled.
  if (parts.Describe) s.View = parts.Describe(saved);
  s.Status = a.Status().ToJSON();
  s.Platform = PlatformFacts();
  jsonx::Object probes;
  // Becomes an object keyed by id, so the page can look up a probe directly.
  for (const auto& [id, probe] : a.Probes()) probes[id] = probe.ToJSON();
  s.Probes = jsonx::Value(std::move(probes));
  s.LoadWarning = a.LoadWarning();
  s.Activity = app::EntriesJSON(a.Activity->Entries());
  s.GetStarted = getStarted(saved);
  // Without the part this is an empty list, so the page can loop over it in either case.
  s.Tools = parts.ToolView ? toolViews(gui_) : jsonx::Value(jsonx::Array{});
  s.Path = a.Path;
  return s;
}

jsonx::Value Settings::getStarted(const config::Config& settings) {
  const AppParts& parts = gui_.Parts();
  // The parts are tested before KeyOnlySetup is called, and the backends before the first is read
  // below. If any of them is lacking, there is no card to show.
  if (!parts.KeyOnlySetup || !parts.Needs || !parts.KeyOnlySetup(settings) || settings.Backends.empty()) {
    return jsonx::Value();
  }
  // Asks about the first backend alone, and of its needs the first is used; no needs means no
  // card.
  std::vector<jsonx::Value> needs = parts.Needs(settings, {settings.Backends[0].ID});
  return needs.empty() ? jsonx::Value() : needs[0];
}

jsonx::Value Settings::Launch(const Tool& tool, const jsonx::Value& options) {
  const AppParts& parts = gui_.Parts();
  // The part must be set; the "Launch" row of the table tests it before coming here.
  base::Error err = parts.Launch(tool, options);
  // A failed launch leaves the window open, so the page can show the sentence.
  if (!err && gui_.hasWindow(launchWindow(tool))) gui_.Platform().HideWindow(launchWindow(tool));
  return launchResult(err, parts.MissingCLI, parts.NoModels);
}

namespace {
// What Export and Import have in common: both are attached to the settings window and offer the
// same kind of file.
Dialog shareDialog() {
  Dialog d;
  d.Parent = "settings";
  d.Filters = {{"mirefold settings", "*.mirefold"}};
  return d;
}
}  // namespace

base::Result<std::string> Settings::Export() {
  const AppParts& parts = gui_.Parts();
  if (!parts.ExportTo) return std::unexpected(base::Error(kErrNotAvailable));
  Dialog d = shareDialog();
  // A suggestion that already carries the suffix, so accepting it leaves exportPath nothing to
  // add.
  d.FileName = "mirefold settings.mirefold";
  base::Result<std::string> chosen = gui_.Platform().SaveFile(d);
  if (!chosen) return std::unexpected(chosen.error());
  // Cancelled: nothing is written, and the empty path is returned as a success.
  if (chosen->empty()) return std::string();
  // The completed path is both written to and returned, so the page names the actual file even
  // when the suffix was added.
  std::string path = exportPath(*chosen);
  if (base::Error err = parts.ExportTo(path)) return std::unexpected(err);
  return path;
}

// Reads the chosen file and hands its bytes over for a preview. Merging into a draft is a separate
// call, ImportInto, which the page makes afterwards.
base::Result<jsonx::Value> Settings::Import() {
  const AppParts& parts = gui_.Parts();
  if (!parts.PreviewImport) return std::unexpected(base::Error(kErrNotAvailable));
  base::Result<std::string> chosen = gui_.Platform().OpenFile(shareDialog());
  if (!chosen) return std::unexpected(chosen.error());
  // Cancelled: an empty value instead of a preview, and no error.
  if (chosen->empty()) return jsonx::Value();
  base::Result<std::string> bytes = base::ReadFile(*chosen);
  if (!bytes) return std::unexpected(bytes.error());
  return parts.PreviewImport(*bytes);
}

void Settings::OpenURL(const std::string& url) {
  if (urlAllowed(url)) gui_.Platform().OpenURL(url);
}

void Settings::CloseWindow(const std::string& kind, const Tool& tool) {
  // Any kind other than "install" means the launch window.
  const std::string name = kind == "install" ? installWindow(tool) : launchWindow(tool);
  // An unknown tool gives a name without a window, and the call then does nothing.
  if (gui_.hasWindow(name)) gui_.Platform().HideWindow(name);
}

}  // namespace mirefold::gui
