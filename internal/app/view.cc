/*
 * Turns a settings draft into what the page shows, and writes the page's choices and a provider's
 * probe back into it. A search or document choice travels as one string, such as "auto" or "via:"
 * and a provider id, which one function reads out of several settings fields and another spreads
 * over them again. SyncModels merges a probe into the models and recommendations and ends with
 * ApplyRoles, which derives the roles from both. Nothing is kept between calls; the draft passed
 * in carries all state and is changed in place.
 */
#include "internal/app/view.h"

#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace mirefold::app {

namespace {

jsonx::Value list(const std::vector<Option>& options) {
  jsonx::Array a;
  a.reserve(options.size());
  for (const Option& o : options) a.push_back(o.ToJSON());
  return jsonx::Value(std::move(a));
}

// Reading and writing share this prefix, so a choice survives the round trip: "via:abc" loses its
// first four characters and stores "abc".
constexpr std::string_view kVia = "via:";

bool allEmpty(const core::GatewayDefaults& d) {
  return d.Main.empty() && d.Opus.empty() && d.Small.empty() && d.Decision.empty() && d.Vision.empty() &&
         d.Codex.empty();
}

// A probe that did not learn a fact leaves it unset, and that must not wipe out what an earlier
// one found.
template <class T>
void replaceWhenKnown(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

}  // namespace

jsonx::Value Option::ToJSON() const {
  jsonx::Object o;
  o.emplace("value", jsonx::Value(Value));
  o.emplace("label", jsonx::Value(Label));
  return jsonx::Value(std::move(o));
}

jsonx::Value ConfigJSON(const config::Config& settings) {
  base::Result<std::string> text = config::Encode(settings, config::Layout::kCompact);
  if (!text) {
    // Only a header timeout that is no number fails, and JSON cannot carry one back anyway.
    config::Config copy = settings;
    // Changed in the copy alone; the caller's settings keep their value.
    copy.HeaderTimeoutSeconds = 0;
    text = config::Encode(copy, config::Layout::kCompact);
  }
  // Encoding and parsing again gives the page the same form the encoder writes. If either step
  // fails the result is JSON null.
  base::Result<jsonx::Value> v = text ? jsonx::Parse(*text) : base::Result<jsonx::Value>(jsonx::Value());
  return v ? std::move(*v) : jsonx::Value();
}

jsonx::Value View::ToJSON() const {
  jsonx::Array groups;
  groups.reserve(Groups.size());
  for (const ChoiceGroup& g : Groups) groups.push_back(g.ToJSON());
  jsonx::Object o;
  o.emplace("draft", ConfigJSON(Draft));
  o.emplace("groups", jsonx::Value(std::move(groups)));
  o.emplace("decision", jsonx::Value(Decision));
  o.emplace("warning", jsonx::Value(Warning));
  o.emplace("search", list(Search));
  o.emplace("searchValue", jsonx::Value(SearchValue));
  o.emplace("documents", list(Documents));
  o.emplace("documentsValue", jsonx::Value(DocumentsValue));
  o.emplace("recommendation", jsonx::Value(Recommendation));
  return jsonx::Value(std::move(o));
}

jsonx::Value ProbeView::ToJSON() const {
  jsonx::Object o;
  o.emplace("probe", Probe.ToJSON());
  o.emplace("view", View.ToJSON());
  return jsonx::Value(std::move(o));
}

// ---- Web search and documents ------------------------------------------------------------

std::string SearchChoice(const config::Config& draft) {
  // The first match wins: off, then a named provider to go through, then a search service. With
  // none set, the answer depends on whether the draft has a gateway, so adding one turns "off"
  // into "auto" unless Off is set.
  const config::WebSearch& ws = draft.WebSearch;
  if (ws.Off) return "off";
  if (!ws.Via.empty()) return std::string(kVia) + ws.Via;
  if (!ws.Provider.empty()) return ws.Provider;
  if (draft.Gateway() != nullptr) return "auto";
  return "off";
}

std::vector<Option> SearchOptions(const config::Config& draft) {
  std::vector<Option> out;
  if (const config::Backend* g = draft.Gateway()) out.push_back({"auto", "Automatic, through " + g->ID});
  // A "via:" choice is listed only while it is the current one, so that the select has an entry
  // for the value it must show.
  const std::string current = SearchChoice(draft);
  if (current.starts_with(kVia)) out.push_back({current, "Through " + current.substr(kVia.size())});
  out.push_back({"tavily", "Tavily"});
  out.push_back({"brave", "Brave"});
  out.push_back({"off", "Off"});
  return out;
}

void SetSearchChoice(config::Config& draft, std::string_view value) {
  config::WebSearch& ws = draft.WebSearch;
  // All three fields are cleared first, because a leftover Off or Via would win when the choice is
  // read back. "auto" and unknown values set nothing more.
  ws.Off = false;
  ws.Via.clear();
  ws.Provider.clear();
  if (value == "off") {
    ws.Off = true;
  } else if (value.starts_with(kVia)) {
    ws.Via = value.substr(kVia.size());
  } else if (value == config::kSearchTavily || value == config::kSearchBrave) {
    ws.Provider = value;
  }
}

std::string DocumentsChoice(const config::Config& draft) {
  // LocalOnly and Via are tested before the address, so an address that is still stored does not
  // override them. An address of blanks counts as none.
  const config::Documents& d = draft.Documents;
  if (d.LocalOnly) return "local";
  if (!d.Via.empty()) return std::string(kVia) + d.Via;
  if (!base::TrimSpace(d.PaddleOCR).empty()) return "paddle";
  if (draft.Gateway() != nullptr) return "auto";
  return "local";
}

std::vector<Option> DocumentsOptions(const config::Config& draft) {
  std::vector<Option> out;
  if (const config::Backend* g = draft.Gateway()) out.push_back({"auto", "Automatic, through " + g->ID});
  const std::string current = DocumentsChoice(draft);
  if (current.starts_with(kVia)) out.push_back({current, "Through " + current.substr(kVia.size())});
  out.push_back({"paddle", "A PaddleOCR server"});
  out.push_back({"local", "On this computer only"});
  return out;
}

void SetDocumentsChoice(config::Config& draft, std::string_view value) {
  config::Documents& d = draft.Documents;
  d.Via.clear();
  d.LocalOnly = false;
  if (value.starts_with(kVia)) {
    d.Via = value.substr(kVia.size());
  } else if (value == "paddle") {
    // An address to complete: Problems names it until the user does.
    if (base::TrimSpace(d.PaddleOCR).empty()) d.PaddleOCR = "http://";
  } else if (value == "local") {
    d.LocalOnly = true;
    d.PaddleOCR.clear();
  } else {
    // An address left in place would make "auto" read back as "paddle".
    d.PaddleOCR.clear();
  }
}

// ---- Probes and roles --------------------------------------------------------------------

void SyncModels(config::Config& draft, const std::string& backend, const core::Probe& probe) {
  if (!probe.Reachable) return;
  // The provider's models by upstream name (the first of each), kept up to date as models are
  // added, so that a long offer against a long model list stays one pass each.
  std::unordered_map<std::string, size_t> mine;
  // Positions are stored, not pointers, because adding models can move the list's storage. They
  // hold until the removal below, which comes after their last use.
  for (size_t i = 0; i < draft.Models.size(); ++i) {
    if (draft.Models[i].BackendID == backend) mine.try_emplace(draft.Models[i].Upstream, i);
  }
  // Holds the ids of all providers' models, not just this one's, since ids are looked up across
  // the whole draft.
  std::unordered_set<std::string> taken;
  for (const config::Model& m : draft.Models) taken.insert(m.ID);
  std::unordered_set<std::string> offered;
  for (const core::ProbedModel& p : probe.Models) {
    offered.insert(p.Upstream);
    auto it = mine.find(p.Upstream);
    if (it == mine.end()) {
      (void)addModel(draft, taken, backend, p.Upstream, &p);  // found again by name where needed
      // Relies on addModel appending at the end. Recording the new position makes a name that the
      // probe lists twice update the model instead of adding it again.
      mine.try_emplace(p.Upstream, draft.Models.size() - 1);
      continue;
    }
    config::Model& m = draft.Models[it->second];
    replaceWhenKnown(m.ContextWindow, p.ContextWindow);
    replaceWhenKnown(m.Logprobs, p.Logprobs);
    replaceWhenKnown(m.Vision, p.Vision);
  }
  // Launch settings refer to models by draft id, while the offer uses upstream names, so the two
  // sets are kept apart and a model stays if it is in either.
  std::unordered_set<std::string> kept;
  auto keep = [&kept](const std::string& id) {
    if (!id.empty()) kept.insert(id);
  };
  keep(draft.Launch.DefaultModel);
  for (const auto& [tool, choice] : draft.Launch.Last) {
    keep(choice.Model);
    keep(choice.Heavy);
    keep(choice.Background);
  }
  // Other providers' models are never touched. A reachable probe with an empty offer removes all
  // of this provider's models except those a launch setting names.
  std::erase_if(draft.Models, [&](const config::Model& m) {
    return m.BackendID == backend && !offered.contains(m.Upstream) && !kept.contains(m.ID);
  });
  for (config::Backend& b : draft.Backends) {
    if (b.ID != backend) continue;
    // Cleared first, so that a probe without a gateway answer, or with only empty names in it,
    // also takes the old recommendations away.
    b.Recommended.reset();
    if (probe.Gateway && !allEmpty(probe.Gateway->Defaults)) {
      const core::GatewayDefaults& d = probe.Gateway->Defaults;
      b.Recommended = config::Recommended{d.Main, d.Opus, d.Small, d.Decision, d.Vision, d.Codex};
    }
  }
  // Must come last: the roles depend on both the models and the recommendations, and one naming a
  // removed model would otherwise remain.
  ApplyRoles(draft);
}

// Recommendations are upstream names, but roles need draft ids, so each name is looked up among
// the same provider's models. If the first provider recommends a model the draft lacks, the search
// moves on to the next provider.
std::string recommended(const config::Config& draft, std::string_view slot) {
  for (const config::Backend& b : draft.Backends) {
    if (!b.Recommended) continue;
    const std::string& name = config::RoleField(*b.Recommended, slot);
    if (name.empty()) continue;
    for (const config::Model& m : draft.Models) {
      if (m.BackendID == b.ID && m.Upstream == name) {
        if (!m.ID.empty()) return m.ID;
        // A match without an id is of no use as a role, so this provider is given up and the next
        // one tried.
        break;
      }
    }
  }
  return "";
}

std::string Recommendation(const config::Config& draft) {
  std::string id = recommended(draft, "main");
  if (!id.empty()) return id;
  return draft.Models.empty() ? "" : draft.Models.front().ID;
}

std::string DefaultModel(const config::Config& draft) {
  // A default that names no model in the draft is passed over here but not erased from the launch
  // settings.
  if (draft.Model(draft.Launch.DefaultModel) != nullptr) return draft.Launch.DefaultModel;
  return Recommendation(draft);
}

// Built from scratch, so no earlier role survives. Main falls back to the first model, while the
// other roles stay empty without a usable recommendation.
void ApplyRoles(config::Config& draft) {
  config::Roles roles;
  roles.Main = DefaultModel(draft);
  roles.Opus = recommended(draft, "opus");
  roles.Small = recommended(draft, "small");
  roles.Decision = recommended(draft, "decision");
  roles.Vision = recommended(draft, "vision");
  draft.Roles = std::move(roles);  // codex stays empty: the Codex launcher picks its own model
}

}  // namespace mirefold::app
