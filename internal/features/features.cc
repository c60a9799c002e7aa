/*
 * Turns one settings snapshot into the hooks that requests run with. Factory forwards to build,
 * which settles the OCR endpoint, asks searcher for the web search, adds an image describer when
 * the vision role resolves to a model, and hands the auto-mode head the model from DecisionModel.
 * A provider returned by SearchVia or DocumentsVia takes precedence over the user's own service.
 * Settings that lead nowhere end in Unavailable, nullopt or an unset hook, not in an error.
 */
#include "internal/features/features.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "internal/automode/head.h"
#include "internal/documents/service.h"
#include "internal/images/images.h"
#include "internal/websearch/websearch.h"

namespace mirefold::features {

std::optional<config::Model> DecisionModel(const config::Config& settings) {
  // The role's own model is returned whatever its Logprobs says; only the main model below is held
  // to that check.
  if (!settings.Roles.Decision.empty()) {
    // A decision role that names no model does not fall back to the main one.
    if (const config::Model* m = settings.Model(settings.Roles.Decision)) return *m;
    return std::nullopt;
  }
  const config::Model* main = settings.Model(settings.Roles.Main);
  if (main != nullptr && main->Logprobs.value_or(true)) return *main;
  return std::nullopt;
}

std::shared_ptr<hooks::WebSearcher> searcher(const config::Config& settings,
                                             const std::optional<upstream::Client>& client,
                                             std::string_view tavilyEndpoint, std::string_view braveEndpoint) {
  if (const config::Backend* via = settings.SearchVia()) {
    std::string url = config::GatewayURL(*via, "/v1/search");
    // Once a provider is chosen, a missing URL or key ends the search here: the user's own key
    // below is not tried instead.
    if (url.empty() || via->APIKey.empty()) return std::make_shared<websearch::Unavailable>();
    auto t = std::make_shared<websearch::Tavily>();
    t->Key = via->APIKey;
    t->Client = client;
    t->Endpoint = std::move(url);
    return t;
  }
  const config::WebSearch& ws = settings.WebSearch;
  // Trimming comes before the empty check, so "   " counts as no key and "  tk  " is used as "tk".
  std::string key(base::TrimSpace(ws.APIKey));
  if (key.empty() || ws.Off) return std::make_shared<websearch::Unavailable>();
  if (ws.Provider == config::kSearchTavily) {
    auto t = std::make_shared<websearch::Tavily>();
    t->Key = std::move(key);
    t->Client = client;
    t->Endpoint = std::string(tavilyEndpoint);
    return t;
  }
  if (ws.Provider == config::kSearchBrave) {
    auto b = std::make_shared<websearch::Brave>();
    b->Key = std::move(key);
    b->Client = client;
    b->Endpoint = std::string(braveEndpoint);
    return b;
  }
  return std::make_shared<websearch::Unavailable>();
}

hooks::Hooks build(const config::Config& settings, std::shared_ptr<hooks::ModelCaller> caller,
                   std::shared_ptr<hooks::EventLog> log, const std::optional<upstream::Client>& client,
                   std::string_view tavilyEndpoint, std::string_view braveEndpoint) {
  hooks::Hooks h;

  // The provider that reads documents speaks the PaddleOCR protocol at its origin, with its
  // key as bearer token; otherwise a server of the user's own, without a key.
  std::string endpoint = settings.Documents.PaddleOCR;
  // Stays empty unless a provider is chosen, so a provider's key never goes to the user's own
  // server.
  std::string key;
  if (const config::Backend* via = settings.DocumentsVia()) {
    endpoint = config::GatewayURL(*via, "/layout-parsing");
    key = via->APIKey;
  }
  h.Documents = documents::New(settings.Documents.Via, endpoint, settings.Documents.Local,
                               settings.Documents.LocalOnly, std::move(key), client);

  h.WebSearch = searcher(settings, client, tavilyEndpoint, braveEndpoint);

  if (!settings.Roles.Vision.empty()) {
    // The caller is copied here because the auto-mode head still needs it; it is moved only at its
    // last use.
    if (const config::Model* m = settings.Model(settings.Roles.Vision)) h.Images = images::New(*m, caller);
  }

  // Must precede the move below, so that the head gets a log object even when the caller passed
  // null.
  if (!log) log = std::make_shared<hooks::NopLog>();
  h.AutoMode = std::make_shared<automode::Head>(DecisionModel(settings), std::move(caller), std::move(log));
  return h;
}

hooks::Hooks Factory(const config::Config& settings, std::shared_ptr<hooks::ModelCaller> caller,
                     std::shared_ptr<hooks::EventLog> log) {
  return build(settings, std::move(caller), std::move(log), std::nullopt, "", "");
}

}  // namespace mirefold::features
