// The hook factory: which request features one settings snapshot gets, and with which
// services. Every call makes new feature objects (caches, probe records and the auto-mode
// pause start empty), so a settings change starts them afresh while requests already running
// keep the ones of their own snapshot. The factory keeps nothing between calls and cannot fail:
// settings that name missing providers or models leave a feature in its fallback form.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/config/config.h"
#include "internal/hooks/hooks.h"
#include "internal/upstream/client.h"

namespace mirefold::features {

// The hooks::Factory of the program: every service through its default client and the public
// search services' own addresses.
hooks::Hooks Factory(const config::Config& settings, std::shared_ptr<hooks::ModelCaller> caller,
                     std::shared_ptr<hooks::EventLog> log);

// Factory with the HTTP client (absent: each service's default) and the Tavily and Brave
// addresses (empty: the public ones) chosen by the caller.
hooks::Hooks build(const config::Config& settings, std::shared_ptr<hooks::ModelCaller> caller,
                   std::shared_ptr<hooks::EventLog> log, const std::optional<upstream::Client>& client,
                   std::string_view tavilyEndpoint, std::string_view braveEndpoint);

// The searcher the settings ask for; websearch::Unavailable when none is set up.
std::shared_ptr<hooks::WebSearcher> searcher(const config::Config& settings,
                                             const std::optional<upstream::Client>& client,
                                             std::string_view tavilyEndpoint, std::string_view braveEndpoint);

// The decision role's model; with that role empty, the main model unless its logprobs is false.
std::optional<config::Model> DecisionModel(const config::Config& settings);

}  // namespace mirefold::features
