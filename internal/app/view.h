// What the settings page shows beside a draft, the web-search and document-reading choices, the
// merge of a provider probe into a draft, and the one rule by which the roles follow from the
// default model and the gateway's recommendations. Plain functions of a draft, like the editor's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/editor.h"
#include "internal/config/config.h"
#include "internal/core/probe.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::app {

// One entry of a select.
struct Option {
  std::string Value;
  std::string Label;

  jsonx::Value ToJSON() const;
};

// What the page shows for a draft; every key is always written.
struct View {
  config::Config Draft;
  std::vector<ChoiceGroup> Groups;
  std::string Decision;
  std::string Warning;
  std::vector<Option> Search;
  std::string SearchValue;
  std::vector<Option> Documents;
  std::string DocumentsValue;
  std::string Recommendation;

  jsonx::Value ToJSON() const;
};

// The probe of one draft provider and the draft after it.
struct ProbeView {
  core::Probe Probe;
  app::View View;

  jsonx::Value ToJSON() const;
};

// The settings document as the page receives it: every list written, empty or not.
jsonx::Value ConfigJSON(const config::Config& settings);

// "off", "via:<provider>", "tavily", "brave" or "auto".
std::string SearchChoice(const config::Config& draft);
std::vector<Option> SearchOptions(const config::Config& draft);
void SetSearchChoice(config::Config& draft, std::string_view value);

// "local", "via:<provider>", "paddle" or "auto".
std::string DocumentsChoice(const config::Config& draft);
std::vector<Option> DocumentsOptions(const config::Config& draft);
void SetDocumentsChoice(config::Config& draft, std::string_view value);

// Merges one provider's reachable probe into the draft: offered models are added or get the
// probe's facts, models no longer offered go unless a launch setting names them, the
// provider's recommendations follow the gateway's answer, and the roles are derived anew. An
// unreachable probe changes nothing.
void SyncModels(config::Config& draft, const std::string& backend, const core::Probe& probe);

// The first provider's recommendation for the role that names a configured model of that
// provider; empty when none does.
std::string recommended(const config::Config& draft, std::string_view slot);
// recommended main, else the first model; empty without models.
std::string Recommendation(const config::Config& draft);
// launch.defaultModel when it names a model, else Recommendation.
std::string DefaultModel(const config::Config& draft);
// Replaces all six roles: main is DefaultModel, opus, small, decision and vision the
// recommendations, codex always empty.
void ApplyRoles(config::Config& draft);

}  // namespace mirefold::app
