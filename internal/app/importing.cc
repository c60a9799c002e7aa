// The application's side of the shareable settings file: export of the live settings, and the
// preview and merge of a file into the page's draft. An import saves nothing.
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "internal/app/app.h"
#include "internal/share/share.h"

namespace mirefold::app {

namespace {

jsonx::Value lines(const std::vector<std::string>& items) {
  jsonx::Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return jsonx::Value(std::move(a));
}

}  // namespace

jsonx::Value ImportPreview::ToJSON() const {
  jsonx::Object o;
  o.emplace("providers", lines(Providers));
  o.emplace("models", lines(Models));
  o.emplace("roles", lines(Roles));
  o.emplace("data", jsonx::Value(Data));
  return jsonx::Value(std::move(o));
}

jsonx::Value ImportResult::ToJSON() const {
  jsonx::Array needs;
  needs.reserve(Needs.size());
  for (const KeyNeed& n : Needs) needs.push_back(n.ToJSON());
  jsonx::Object o;
  o.emplace("view", View.ToJSON());
  o.emplace("needs", jsonx::Value(std::move(needs)));
  return jsonx::Value(std::move(o));
}

base::Error App::ExportTo(const std::string& path) const {
  return base::WriteFile(path, share::Marshal(share::Export(Config())), 0644);
}

base::Result<ImportPreview> App::PreviewImport(std::string_view bytes) const {
  base::Result<share::File> file = share::Parse(bytes);
  if (!file) return base::Fail(file.error());
  share::Preview p = share::Summarize(*file);
  return ImportPreview{std::move(p.Providers), std::move(p.Models), std::move(p.Roles), std::string(bytes)};
}

base::Result<ImportResult> App::ImportInto(config::Config draft, std::string_view bytes) const {
  base::Result<share::File> file = share::Parse(bytes);
  if (!file) return base::Fail(file.error());
  share::Merged merged = share::Merge(draft, *file);
  config::Config& c = merged.Settings;
  // The imported default model counts through launch.defaultModel when the roles are derived at
  // the next save.
  if (!c.Roles.Main.empty() && c.Roles.Main != Recommendation(c)) c.Launch.DefaultModel = c.Roles.Main;
  // Two file providers that land on one provider ask for its key once.
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const std::string& id : merged.NeedKeys) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::vector<KeyNeed> needs = Needs(c, ids);
  return ImportResult{Describe(std::move(c)), std::move(needs)};
}

}  // namespace mirefold::app
