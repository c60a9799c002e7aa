/*
 * Applies the settings page's edits to a draft in place and derives from it the lists and
 * sentences the page shows. A role holds a model id, a model holds a provider id and the
 * web-search and document routes hold a provider id, all as plain strings, so an edit that renames
 * or removes one end has to walk the other end too. Switching a model on and picking it for a role
 * both go through EnsureModel, which finds or appends it. Edits that drop models return the slots
 * they emptied, which ClearedWarning turns into a sentence. Problems finds references that still
 * lead nowhere.
 */
#include "internal/app/editor.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "http/url.h"

namespace mirefold::app {

namespace {

// Matches on provider and upstream name, not on the id, so a model that was renamed is still
// found. The pointer goes stale as soon as draft.Models grows or shrinks.
config::Model* findModel(config::Config& draft, std::string_view backend, std::string_view upstream) {
  for (config::Model& m : draft.Models) {
    if (m.BackendID == backend && m.Upstream == upstream) return &m;
  }
  return nullptr;
}

// An unset value becomes a default-constructed Value instead of being left out, which keeps the
// key in the written object.
jsonx::Value optional(const std::optional<int64_t>& v) { return v ? jsonx::Value(*v) : jsonx::Value(); }
jsonx::Value optional(const std::optional<bool>& v) { return v ? jsonx::Value(*v) : jsonx::Value(); }

// The test asks whether a value is present, not whether it is true. A configured false therefore
// survives a probe that says true.
template <class T>
void fill(std::optional<T>& into, const std::optional<T>& from) {
  if (!into) into = from;
}

}  // namespace

// The comparison is case-sensitive, and the fallback has to agree with the field RoleOf picks for
// unknown text, or a sentence would name a different role from the one edited.
std::string Label(std::string_view slot) {
  if (slot == "opus") return "Opus";
  if (slot == "small") return "Haiku";
  if (slot == "decision") return "Decision";
  if (slot == "vision") return "Vision";
  if (slot == "codex") return "Codex";
  return "Main";
}

// Both overloads leave the mapping from slot to field to config::RoleField, so reads and writes
// cannot drift apart.
std::string& RoleOf(config::Roles& roles, std::string_view slot) { return config::RoleField(roles, slot); }

const std::string& RoleOf(const config::Roles& roles, std::string_view slot) { return config::RoleField(roles, slot); }

std::string Tag(std::string_view backend, std::string_view upstream) {
  std::string tag(backend);
  tag += kTagSeparator;
  tag += upstream;
  return tag;
}

// Undoes Tag as long as the provider id holds no separator byte; an upstream name may hold one,
// since the first one splits. Text without a separator gives two empty parts and IsTag false.
ParsedTag ParseTag(std::string_view text) {
  const size_t at = text.find(kTagSeparator);
  if (at == std::string_view::npos) return {};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1)), true};
}

jsonx::Value ChoiceItem::ToJSON() const {
  jsonx::Object o;
  o.emplace("tag", jsonx::Value(Tag));
  o.emplace("backend", jsonx::Value(Backend));
  o.emplace("upstream", jsonx::Value(Upstream));
  o.emplace("modelID", jsonx::Value(ModelID));
  o.emplace("enabled", jsonx::Value(Enabled));
  o.emplace("title", jsonx::Value(Title));
  o.emplace("contextWindow", optional(ContextWindow));
  o.emplace("logprobs", optional(Logprobs));
  o.emplace("vision", optional(Vision));
  o.emplace("facts", jsonx::Value(Facts));
  return jsonx::Value(std::move(o));
}

jsonx::Value ChoiceGroup::ToJSON() const {
  jsonx::Array items;
  items.reserve(Items.size());
  for (const ChoiceItem& i : Items) items.push_back(i.ToJSON());
  jsonx::Object o;
  o.emplace("backend", jsonx::Value(Backend));
  o.emplace("items", jsonx::Value(std::move(items)));
  return jsonx::Value(std::move(o));
}

// A null probe means nothing is known about the model: an existing one stays as it is and a new
// one starts with those facts unset.
std::string EnsureModel(config::Config& draft, const std::string& backend, const std::string& upstream,
                        const core::ProbedModel* probed) {
  if (config::Model* m = findModel(draft, backend, upstream)) {
    if (probed != nullptr) {
      fill(m->ContextWindow, probed->ContextWindow);
      fill(m->Logprobs, probed->Logprobs);
      fill(m->Vision, probed->Vision);
    }
    return m->ID;
  }
  // The ids are collected once, so trying a candidate costs a hash lookup instead of a walk over
  // the models. The set owns copies and stays valid when the append moves the vector's elements.
  std::unordered_set<std::string> taken;
  for (const config::Model& m : draft.Models) taken.insert(m.ID);
  return addModel(draft, taken, backend, upstream, probed);
}

std::string addModel(config::Config& draft, std::unordered_set<std::string>& taken, const std::string& backend,
                     const std::string& upstream, const core::ProbedModel* probed) {
  std::string id;
  if (!upstream.empty()) {
    id = upstream;
    // With "qwen" taken and provider "c", attempt 2 tries "qwen (c)", attempt 3 "qwen (c 2)" and
    // attempt 4 "qwen (c 3)". The number shown is one less than the attempt because the first
    // suffix carries none.
    for (int attempt = 2; taken.contains(id); ++attempt) {
      id = attempt == 2 ? fmt::format("{} ({})", upstream, backend)
                        : fmt::format("{} ({} {})", upstream, backend, attempt - 1);
    }
  }
  // Recording the id here lets a caller pass the same set for the next model without collecting
  // the ids again.
  taken.insert(id);
  config::Model m;
  m.ID = id;
  m.BackendID = backend;
  m.Upstream = upstream;
  if (probed != nullptr) {
    m.ContextWindow = probed->ContextWindow;
    m.Logprobs = probed->Logprobs;
    m.Vision = probed->Vision;
  }
  draft.Models.push_back(std::move(m));
  return id;
}

void SetRole(config::Config& draft, std::string_view slot, const std::optional<Choice>& choice,
             const core::ProbedModel* probed) {
  // Stays empty unless both parts of the choice are filled, so the assignment at the end also does
  // the clearing. The check comes before EnsureModel, so an incomplete choice adds no model.
  std::string id;
  if (choice && !choice->Backend.empty() && !choice->Upstream.empty()) {
    id = EnsureModel(draft, choice->Backend, choice->Upstream, probed);
  }
  RoleOf(draft.Roles, slot) = std::move(id);
}

std::vector<Slot> SetEnabled(config::Config& draft, const std::string& backend, const std::string& upstream, Turn turn,
                             const core::ProbedModel* probed) {
  if (turn == Turn::kOn) {
    (void)EnsureModel(draft, backend, upstream, probed);  // the id matters only to the page's view
    return {};
  }
  auto it = std::find_if(draft.Models.begin(), draft.Models.end(), [&](const config::Model& m) {
    return m.BackendID == backend && m.Upstream == upstream;
  });
  if (it == draft.Models.end()) return {};
  std::vector<Slot> cleared;
  // The roles are compared before the erase, because it->ID is gone afterwards. Walking kSlots
  // fixes the order of the returned slots.
  for (std::string_view slot : kSlots) {
    std::string& role = RoleOf(draft.Roles, slot);
    if (role == it->ID) {
      role.clear();
      cleared.emplace_back(slot);
    }
  }
  draft.Models.erase(it);
  return cleared;
}

bool RenameModel(config::Config& draft, const std::string& oldID, std::string_view newID) {
  // Trimming comes first, so the checks below see the id as it would be stored: " m " for model
  // "m" counts as no change. They all run before the first write, and a false result leaves the
  // draft untouched.
  const std::string id(base::TrimSpace(newID));
  if (id.empty() || id == oldID) return false;
  if (draft.Model(id) != nullptr) return false;
  auto it = std::find_if(draft.Models.begin(), draft.Models.end(), [&](const config::Model& m) { return m.ID == oldID; });
  if (it == draft.Models.end()) return false;
  it->ID = id;
  for (std::string_view slot : kSlots) {
    std::string& role = RoleOf(draft.Roles, slot);
    if (role == oldID) role = id;
  }
  return true;
}

bool RenameBackend(config::Config& draft, const std::string& oldID, std::string_view newID) {
  const std::string id(base::TrimSpace(newID));
  if (id.empty() || id == oldID) return false;
  if (draft.Backend(id) != nullptr) return false;
  // The loop does not stop at the first match, since a draft may hold several providers of one id
  // until Problems reports them. Without a match, models and routes are left alone.
  bool any = false;
  for (config::Backend& b : draft.Backends) {
    if (b.ID == oldID) {
      b.ID = id;
      any = true;
    }
  }
  if (!any) return false;
  for (config::Model& m : draft.Models) {
    if (m.BackendID == oldID) m.BackendID = id;
  }
  if (draft.WebSearch.Via == oldID) draft.WebSearch.Via = id;
  if (draft.Documents.Via == oldID) draft.Documents.Via = id;
  return true;
}

std::string AddBackend(config::Config& draft) {
  // Numbering starts one past the provider count and goes up while the id is taken. With "x",
  // "provider-3" and "provider-4" it starts at 4, finds that taken and gives "provider-5".
  size_t n = draft.Backends.size() + 1;
  std::string id = fmt::format("provider-{}", n);
  while (draft.Backend(id) != nullptr) id = fmt::format("provider-{}", ++n);
  config::Backend b;
  b.ID = id;
  b.Kind = config::kKindOpenAI;
  b.BaseURL = "http://localhost:8000/v1";
  draft.Backends.push_back(std::move(b));
  return id;
}

std::vector<Slot> RemoveBackend(config::Config& draft, const std::string& backend) {
  std::vector<Slot> cleared;
  // Roles lead to a provider only through their model, so this has to run before the models are
  // erased. A role whose id matches no model is kept, and Problems goes on reporting it.
  for (std::string_view slot : kSlots) {
    std::string& role = RoleOf(draft.Roles, slot);
    if (role.empty()) continue;
    const config::Model* m = draft.Model(role);
    if (m != nullptr && m->BackendID == backend) {
      role.clear();
      cleared.emplace_back(slot);
    }
  }
  std::erase_if(draft.Backends, [&](const config::Backend& b) { return b.ID == backend; });
  std::erase_if(draft.Models, [&](const config::Model& m) { return m.BackendID == backend; });
  if (draft.WebSearch.Via == backend) draft.WebSearch.Via.clear();
  if (draft.Documents.Via == backend) draft.Documents.Via.clear();
  return cleared;
}

bool ValidURL(std::string_view text) {
  // Blanks around the address are accepted, since only the trimmed part is checked. The cast to
  // unsigned char below keeps bytes from 0x80 up from counting as negative, and so as control
  // bytes, where char is signed.
  const std::string_view url = base::TrimSpace(text);
  // An address with a blank or a control byte inside cannot go into a request line as it is.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  const std::optional<http::URLSyntax> u = http::SplitURL(url);
  return u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty();
}

// The order of the checks is the order of the sentences. A failed check does not stop the later
// ones, so one call lists several faults together.
std::vector<std::string> Problems(const config::Config& draft) {
  std::vector<std::string> out;
  const auto& backends = draft.Backends;
  if (std::any_of(backends.begin(), backends.end(),
                  [](const config::Backend& b) { return base::TrimSpace(b.ID).empty(); })) {
    out.emplace_back("Every provider needs a name.");
  }
  {
    // Ids are compared as stored, without trimming, so " local" and "local" are two names. One
    // sentence covers any number of duplicates.
    std::unordered_set<std::string_view> seen;
    for (const config::Backend& b : backends) {
      if (!seen.insert(b.ID).second) {
        out.emplace_back("Provider names must be unique.");
        break;
      }
    }
  }
  if (draft.Port < 1024 || draft.Port > 65535) out.emplace_back("The port must be between 1024 and 65535.");
  for (const config::Backend& b : backends) {
    if (!ValidURL(b.BaseURL)) {
      out.push_back(fmt::format("Provider {}: the base URL must be http:// or https://.", b.ID));
    }
  }
  {
    std::unordered_set<std::string_view> ids;
    for (const config::Backend& b : backends) ids.insert(b.ID);
    for (const config::Model& m : draft.Models) {
      if (!ids.contains(m.BackendID)) {
        out.push_back(fmt::format("Model {} refers to a provider that no longer exists.", m.ID));
      }
    }
  }
  for (std::string_view slot : kSlots) {
    const std::string& role = RoleOf(draft.Roles, slot);
    if (!role.empty() && draft.Model(role) == nullptr) {
      out.push_back(fmt::format("The {} model ({}) is not available on any provider.", base::ToLower(Label(slot)), role));
    }
  }
  const config::Documents& docs = draft.Documents;
  // The address matters only when documents go to it directly; a route through a provider or
  // LocalOnly makes the check moot.
  if (!docs.PaddleOCR.empty() && docs.Via.empty() && !docs.LocalOnly && !ValidURL(docs.PaddleOCR)) {
    out.emplace_back("The PaddleOCR URL must be http:// or https://.");
  }
  const std::pair<const char*, const std::string*> routes[] = {{"Web search", &draft.WebSearch.Via},
                                                               {"Documents", &docs.Via}};
  for (const auto& [label, via] : routes) {
    if (via->empty()) continue;
    const config::Backend* b = draft.Backend(*via);
    if (b == nullptr) {
      out.push_back(fmt::format("{} goes through {}, which isn't a provider any more.", label, *via));
    } else if (base::TrimSpace(b->APIKey).empty()) {
      out.push_back(fmt::format("{} goes through {}, which has no API key.", label, *via));
    }
  }
  const config::WebSearch& ws = draft.WebSearch;
  // Runs only for a search provider used directly. With Via set, the loop above has already
  // checked the key of the provider it goes through.
  if (!ws.Off && ws.Via.empty() && !ws.Provider.empty() && base::TrimSpace(ws.APIKey).empty()) {
    out.emplace_back("Web search needs an API key (or turn it off).");
  }
  return out;
}

// An empty modelID marks a model that is not configured: it shows as not enabled and takes the
// upstream name as its title.
ChoiceItem item(const std::string& backend, const std::string& upstream, const std::string& modelID,
                std::optional<int64_t> contextWindow, std::optional<bool> logprobs, std::optional<bool> vision) {
  ChoiceItem i;
  i.Tag = Tag(backend, upstream);
  i.Backend = backend;
  i.Upstream = upstream;
  i.ModelID = modelID;
  i.Enabled = !modelID.empty();
  i.Title = modelID.empty() ? upstream : modelID;
  i.ContextWindow = contextWindow;
  i.Logprobs = logprobs;
  i.Vision = vision;
  // Has to come last, as Facts reads the three values set just above.
  i.Facts = Facts(i);
  return i;
}

std::vector<ChoiceGroup> Groups(const config::Config& draft) {
  std::vector<ChoiceGroup> groups;
  // Models by provider first, so that many providers with many models stay one pass each.
  std::map<std::string_view, std::vector<const config::Model*>> byBackend;
  // The keys are views into draft.Models and the values point at its elements; both hold because
  // the draft is const here. Models whose provider id is not in Backends are grouped but never
  // picked up below.
  for (const config::Model& m : draft.Models) byBackend[m.BackendID].push_back(&m);
  for (const config::Backend& b : draft.Backends) {
    auto it = byBackend.find(b.ID);
    if (it == byBackend.end()) continue;
    ChoiceGroup g;
    g.Backend = b.ID;
    for (const config::Model* m : it->second) {
      g.Items.push_back(item(b.ID, m->Upstream, m->ID, m->ContextWindow, m->Logprobs, m->Vision));
    }
    byBackend.erase(it);  // a second provider of the same id repeats nothing
    groups.push_back(std::move(g));
  }
  return groups;
}

std::string ShortContext(int64_t n) {
  // Millions are rounded to the nearest: 1,500,000 gives 1 plus 1, so "2M". Thousands below are
  // cut off, so 999,999 gives "999k". Dividing before rounding keeps the largest values from
  // overflowing.
  if (n >= 1'000'000) return fmt::format("{}M", n / 1'000'000 + (n % 1'000'000 >= 500'000 ? 1 : 0));
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{}k", n / 1000);
}

std::string Facts(const ChoiceItem& item) {
  std::vector<std::string> parts;
  if (item.ContextWindow) parts.push_back(ShortContext(*item.ContextWindow));
  // Unset and false look alike here: neither adds a word.
  if (item.Logprobs.value_or(false)) parts.emplace_back("logprobs");
  if (item.Vision.value_or(false)) parts.emplace_back("vision");
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

std::string DecisionNote(const config::Config& draft, const std::map<std::string, core::Probe>& probes) {
  // Main steps in only when Decision is empty. A Decision id that matches no model gives an empty
  // note, without trying Main.
  const std::string& id = draft.Roles.Decision.empty() ? draft.Roles.Main : draft.Roles.Decision;
  const config::Model* m = draft.Model(id);
  if (m == nullptr) return "";
  std::optional<bool> logprobs = m->Logprobs;
  // The configured value wins; the probe is asked only when there is none. A matching probe entry
  // may itself be unset, which leads to the "Not checked yet" sentence.
  if (!logprobs) {
    if (auto it = probes.find(m->BackendID); it != probes.end()) {
      for (const core::ProbedModel& p : it->second.Models) {
        if (p.Upstream == m->Upstream) {
          logprobs = p.Logprobs;
          break;
        }
      }
    }
  }
  if (!logprobs) return "Not checked yet whether " + id + " returns logprobs. Test its provider to find out.";
  if (*logprobs) return id + " returns logprobs, so auto mode approves actions with a single-token decision.";
  return id + " has no logprobs, so auto mode approvals use slower generated answers.";
}

std::string ClearedWarning(const std::vector<Slot>& slots, std::string_view reason) {
  if (slots.empty()) return "";
  std::vector<std::string> labels;
  for (const Slot& s : slots) labels.push_back(Label(s));
  // The verb follows the number of slots: one "has", several "have".
  return fmt::format("{} {} no model now: {}. Pick another.", fmt::join(labels, ", "), slots.size() == 1 ? "has" : "have",
                     reason);
}

}  // namespace mirefold::app
