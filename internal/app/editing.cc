// The application's side of the settings editor: each edit applies one change to its copy of
// the page's draft and describes the result; Save makes a draft live.
#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "internal/app/app.h"

namespace mirefold::app {

// An absent Problems leaves the field a default-constructed Value, while a present list becomes an
// array even if it is empty, so a successful save stays distinct from a refused one.
jsonx::Value SaveResult::ToJSON() const {
  jsonx::Value problems;
  if (Problems) {
    jsonx::Array a;
    for (const std::string& p : *Problems) a.emplace_back(p);
    problems = jsonx::Value(std::move(a));
  }
  jsonx::Object o;
  o.emplace("ok", jsonx::Value(OK));
  o.emplace("problems", std::move(problems));
  o.emplace("note", jsonx::Value(Note));
  o.emplace("saved", ConfigJSON(Saved));
  o.emplace("status", Status.ToJSON());
  return jsonx::Value(std::move(o));
}

// Looks only in the cache and sends no request. The match is returned as a copy, because a pointer
// into probes_ could dangle once mu_ is released and another probe replaces the entry.
std::optional<core::ProbedModel> App::probedModel(const std::string& backend, const std::string& upstream) const {
  std::lock_guard lk(mu_);
  auto it = probes_.find(backend);
  if (it == probes_.end()) return std::nullopt;
  for (const core::ProbedModel& m : it->second.Models) {
    if (m.Upstream == upstream) return m;
  }
  return std::nullopt;
}

// The draft is moved into the view last, since the helpers before it still read it. Warning is
// left empty here; the edits that can take a model away from a role fill it in afterwards.
View App::Describe(config::Config draft) const {
  const std::map<std::string, core::Probe> probes = Probes();
  View v;
  v.Groups = Groups(draft);
  v.Decision = DecisionNote(draft, probes);
  v.Search = SearchOptions(draft);
  v.SearchValue = SearchChoice(draft);
  v.Documents = DocumentsOptions(draft);
  v.DocumentsValue = DocumentsChoice(draft);
  v.Recommendation = Recommendation(draft);
  v.Draft = std::move(draft);
  return v;
}

View App::EditSetRole(config::Config draft, const Slot& slot, const std::string& tag) const {
  const ParsedTag t = ParseTag(tag);
  if (!t.IsTag) {
    // Text that is not a tag empties the slot.
    SetRole(draft, slot, std::nullopt, nullptr);
  } else {
    // Kept in a named local so that the pointer passed to SetRole stays valid during the call. It
    // is null when the cache has no such model.
    const std::optional<core::ProbedModel> probed = probedModel(t.Backend, t.Upstream);
    SetRole(draft, slot, Choice{t.Backend, t.Upstream}, probed ? &*probed : nullptr);
  }
  return Describe(std::move(draft));
}

View App::EditSetEnabled(config::Config draft, const std::string& tag, Turn turn) const {
  const ParsedTag t = ParseTag(tag);
  if (!t.IsTag) return Describe(std::move(draft));
  // The ID has to be read before SetEnabled, which drops the model from the draft when it is
  // turned off. Turning off prov's gpt-fake, listed as "m", thus still gives a warning that names
  // m.
  std::string id;
  for (const config::Model& m : draft.Models) {
    if (m.BackendID == t.Backend && m.Upstream == t.Upstream) {
      id = m.ID;
      break;
    }
  }
  const std::optional<core::ProbedModel> probed = probedModel(t.Backend, t.Upstream);
  const std::vector<Slot> cleared = SetEnabled(draft, t.Backend, t.Upstream, turn, probed ? &*probed : nullptr);
  View v = Describe(std::move(draft));
  v.Warning = ClearedWarning(cleared, id + " was turned off");
  return v;
}

View App::EditRenameModel(config::Config draft, const std::string& oldID, const std::string& newID) const {
  (void)RenameModel(draft, oldID, newID);  // an unchanged draft is the answer to a refused rename
  return Describe(std::move(draft));
}

View App::EditAddBackend(config::Config draft) const {
  (void)AddBackend(draft);  // the new provider is the draft's last one
  return Describe(std::move(draft));
}

View App::EditRenameBackend(config::Config draft, const std::string& oldID, const std::string& newID) {
  // The cache entry moves only with an accepted rename, and under the trimmed name: "  renamed "
  // puts it under "renamed", the ID the draft now has. A refused rename leaves both as they were.
  if (RenameBackend(draft, oldID, newID)) RenameProbe(oldID, std::string(base::TrimSpace(newID)));
  return Describe(std::move(draft));
}

View App::EditRemoveBackend(config::Config draft, const std::string& id) const {
  // The provider's cached probe stays: the page may add it back under the same name.
  const std::vector<Slot> cleared = RemoveBackend(draft, id);
  View v = Describe(std::move(draft));
  v.Warning = ClearedWarning(cleared, "provider " + id + " was removed");
  return v;
}

View App::EditSetSearch(config::Config draft, const std::string& value) const {
  SetSearchChoice(draft, value);
  return Describe(std::move(draft));
}

View App::EditSetDocuments(config::Config draft, const std::string& value) const {
  SetDocumentsChoice(draft, value);
  return Describe(std::move(draft));
}

View App::EditDefaultModel(config::Config draft, const std::string& id) const {
  draft.Launch.DefaultModel = id;
  // The ID is stored unchecked; the roles are then worked out again, so a name that matches no
  // model still leaves a usable main model in place.
  ApplyRoles(draft);
  return Describe(std::move(draft));
}

ProbeView App::EditProbe(const base::Context& ctx, config::Config draft, const std::string& id) {
  const config::Backend* found = draft.Backend(id);
  if (found == nullptr) return {core::Probe{}, Describe(std::move(draft))};
  // A copy, so that nothing below depends on a pointer obtained from the draft, which SyncModels
  // changes and the return moves away.
  const config::Backend backend = *found;
  core::Probe probe = Probe(ctx, backend);
  // A gateway without a key answers for anyone: its offer says nothing about this user.
  if (!(backend.Kind == config::kKindSkerry && base::TrimSpace(backend.APIKey).empty())) {
    SyncModels(draft, id, probe);
  }
  return {std::move(probe), Describe(std::move(draft))};
}

SaveResult App::Save(config::Config draft) {
  // Roles are settled before the check, so that the problems found are those of the settings that
  // would be written.
  ApplyRoles(draft);
  std::vector<std::string> problems = Problems(draft);
  if (!problems.empty()) return {false, std::move(problems), "", Config(), Status()};

  config::Config old;
  {
    // One lock covers reading cfg_, writing the file and replacing cfg_. Without it two saves
    // could leave the file and the live settings different. The file comes first: if the write
    // fails, cfg_ and loadWarning_ are untouched.
    std::unique_lock lk(mu_);
    old = cfg_;
    // Never the page's to change: the token, and what launches remember.
    draft.AccessToken = cfg_.AccessToken;
    draft.Launch.RecentFolders = cfg_.Launch.RecentFolders;
    draft.Launch.Last = cfg_.Launch.Last;
    if (base::Error err = config::Save(Path, draft)) {
      lk.unlock();
      return {false, std::vector<std::string>{"Could not save: " + err.message()}, "", std::move(old), Status()};
    }
    (void)EnsureClaudeSettings(Dir());  // a launch makes sure of it again and reports a failure there
    cfg_ = draft;
    loadWarning_.clear();
  }

  std::vector<std::string> notes;
  // From here on the settings are saved and mu_ is free. A failure of the login item or a remark
  // from the engine becomes a note and does not turn the result into a refusal.
  if (old.Launch.OpenAtLogin != draft.Launch.OpenAtLogin) {
    if (base::Error err = SyncLoginItem()) notes.push_back("Open at login: " + err.message());
  }
  if (std::string remark = applyEngine(old, draft); !remark.empty()) notes.push_back(std::move(remark));
  changed();
  return {true, std::nullopt, fmt::format("{}", fmt::join(notes, " ")), std::move(draft), Status()};
}

}  // namespace mirefold::app
