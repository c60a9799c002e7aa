// Key onboarding and the settings page's connection checks: which providers still need an API
// key (with the gateway's sign-up link), one plain sentence for a pasted key that does not
// work, and the test buttons for a PaddleOCR address and a web-search key.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "internal/config/config.h"
#include "internal/core/probe.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::app {

// A provider that needs an API key.
struct KeyNeed {
  std::string ID;
  config::BackendKind Kind;
  std::string Host;
  std::string JoinURL;  // the gateway's sign-up page; empty for other kinds
  bool Required = false;

  jsonx::Value ToJSON() const;
};

// The outcome of a connection check: one line for the page.
struct CheckResult {
  bool OK = false;
  std::string Detail;

  jsonx::Value ToJSON() const;
};

// Where the connection checks go and how long they may take. The defaults are the public
// services; tests point them at loopback.
struct Checks {
  std::string BraveURL = "https://api.search.brave.com";
  std::string TavilyURL = "https://api.tavily.com";
  base::Duration OCRLimit = std::chrono::seconds(5);
  base::Duration SearchLimit = std::chrono::seconds(10);
};

// The only provider is the gateway without a key, and no main model is usable: a first run.
std::optional<config::Backend> KeyOnlySetup(const config::Config& settings);

// The host (with port) of the provider's base URL; the provider id when it has none.
std::string Host(const config::Backend& backend);

// The sentence for a probe made with a pasted key; empty when the key works.
std::string KeyError(const config::Backend& backend, const core::Probe& probe);

// One KeyNeed per id that names a provider, in the given order.
std::vector<KeyNeed> Needs(const config::Config& settings, const std::vector<std::string>& ids);

// A HEAD request to the address; any answer counts as reachable.
CheckResult CheckOCR(const base::Context& ctx, const http::Client& client, std::string_view url,
                     const Checks& checks = {});
// One search with the key: "brave" for Brave Search, any other name for Tavily.
CheckResult CheckSearch(const base::Context& ctx, const http::Client& client, std::string_view provider,
                        std::string_view key, const Checks& checks = {});
http::ClientRequest SearchRequest(std::string_view provider, std::string_view key, const Checks& checks = {});
CheckResult SearchResult(int status);
// One line for a failed exchange that never shows the address.
std::string describeNetError(const base::Error& err);

}  // namespace mirefold::app
