// The settings editor's operations on a draft: the page holds a whole settings document, sends
// it with every edit and gets the changed copy back. Everything here is a plain function of its
// arguments: it changes only the draft it is given, holds no lock, reads no file and touches
// neither the engine nor the live settings. Where probe results matter, the caller hands in its
// table of them, keyed by provider id.
//
// The page names a provider's model by its tag: the provider id, one byte 0x01 and the upstream
// model name. The texts here are shown to the user as they are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/probe.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::app {

// One role field of the settings: "main", "opus", "small", "decision", "vision" or "codex". Any
// other text selects the main role.
using Slot = std::string;

// The roles in the one order in which they are walked.
inline constexpr std::string_view kSlots[] = {"main", "opus", "small", "decision", "vision", "codex"};

// "Main", "Opus", "Haiku", "Decision", "Vision", "Codex"; "Main" for any other text.
std::string Label(std::string_view slot);
// The role field the slot selects.
std::string& RoleOf(config::Roles& roles, std::string_view slot);
const std::string& RoleOf(const config::Roles& roles, std::string_view slot);

inline constexpr char kTagSeparator = '\x01';

// The tag of a provider's model.
std::string Tag(std::string_view backend, std::string_view upstream);

struct ParsedTag {
  std::string Backend;
  std::string Upstream;
  bool IsTag = false;  // the text held the separator; either part may still be empty
};
// Splits at the first separator byte.
ParsedTag ParseTag(std::string_view text);

// One selectable model of a provider, as the page shows it. Every key is always written.
struct ChoiceItem {
  std::string Tag;
  std::string Backend;
  std::string Upstream;
  std::string ModelID;  // the configured model, empty when none
  bool Enabled = false;
  std::string Title;
  std::optional<int64_t> ContextWindow;
  std::optional<bool> Logprobs;
  std::optional<bool> Vision;
  std::string Facts;

  jsonx::Value ToJSON() const;
};

// One provider's selectable models; never without items.
struct ChoiceGroup {
  std::string Backend;
  std::vector<ChoiceItem> Items;

  jsonx::Value ToJSON() const;
};

// A provider's model picked on the page.
struct Choice {
  std::string Backend;
  std::string Upstream;
};

// Whether a model is being switched on or off.
enum class Turn : uint8_t { kOff, kOn };

// Makes sure the draft has a model for the provider's upstream model and gives its id. An
// existing model only gets the probe's facts it lacks; a new one gets the first free id of
// upstream, "upstream (provider)", "upstream (provider 2)", ... (the empty id for an empty
// upstream name).
std::string EnsureModel(config::Config& draft, const std::string& backend, const std::string& upstream,
                        const core::ProbedModel* probed);
// EnsureModel's second half: appends a model under the first free id, with `taken` holding the
// ids in use (the new one is added to it). For callers that add many models in one go.
std::string addModel(config::Config& draft, std::unordered_set<std::string>& taken, const std::string& backend,
                     const std::string& upstream, const core::ProbedModel* probed);
// Points the slot's role at the chosen model (made when missing); clears the role when there is
// no choice or either part of it is empty.
void SetRole(config::Config& draft, std::string_view slot, const std::optional<Choice>& choice,
             const core::ProbedModel* probed);
// On: EnsureModel. Off: removes the provider's model of that upstream name and clears, in role
// order, the roles that named it. Gives the cleared slots.
std::vector<Slot> SetEnabled(config::Config& draft, const std::string& backend, const std::string& upstream, Turn turn,
                             const core::ProbedModel* probed);
// Gives a model a new (trimmed, unused) id and moves the roles that named it. Launch settings
// keep the old id.
bool RenameModel(config::Config& draft, const std::string& oldID, std::string_view newID);
// Gives providers a new (trimmed, unused) id; their models and the web-search and document
// routes follow.
bool RenameBackend(config::Config& draft, const std::string& oldID, std::string_view newID);
// Appends an OpenAI-compatible provider "provider-N" at http://localhost:8000/v1.
std::string AddBackend(config::Config& draft);
// Removes the provider and its models; clears the roles whose model it served and the routes
// through it. Gives the cleared slots.
std::vector<Slot> RemoveBackend(config::Config& draft, const std::string& backend);

// An absolute http or https address with a host, written without blanks or control bytes.
bool ValidURL(std::string_view text);

// The sentences that keep the draft from being saved; empty when it may be saved.
std::vector<std::string> Problems(const config::Config& draft);

// The configured models grouped by provider, in provider and model order.
std::vector<ChoiceGroup> Groups(const config::Config& draft);
ChoiceItem item(const std::string& backend, const std::string& upstream, const std::string& modelID,
                std::optional<int64_t> contextWindow, std::optional<bool> logprobs, std::optional<bool> vision);

// A token count in brief: 999, 131k, 2M.
std::string ShortContext(int64_t n);
// "131k · logprobs · vision": the parts that apply.
std::string Facts(const ChoiceItem& item);
// How auto mode will decide with the decision model (or the main model); empty without one.
std::string DecisionNote(const config::Config& draft, const std::map<std::string, core::Probe>& probes);
// "Main, Decision have no model now: <reason>. Pick another."; empty for no slots.
std::string ClearedWarning(const std::vector<Slot>& slots, std::string_view reason);

}  // namespace mirefold::app
