// The web searchers behind hooks::WebSearcher: Tavily (also the hosted gateway's "/v1/search",
// which speaks the same protocol), Brave, and Unavailable, which always fails. Every failure
// is one of the two fixed values of hooks (rate limited for a 429, unavailable for anything
// else); a reply's text is never reported, and nothing is retried.
//
// The searchers are plain read-only records, safe to call from any number of tasks at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/upstream/client.h"

namespace mirefold::websearch {

// The public services' addresses, used when a searcher's Endpoint is empty.
inline constexpr std::string_view kTavilyEndpoint = "https://api.tavily.com/search";
inline constexpr std::string_view kBraveEndpoint = "https://api.search.brave.com/res/v1/web/search";

// One search: sending, the reply's head and reading its body.
inline constexpr base::Duration kSearchTimeout = std::chrono::seconds(30);
// The most reply body read; a longer reply does not parse and fails.
inline constexpr int64_t kMaxReplyBytes = 8LL << 20;
// Results asked of the service.
inline constexpr int kResults = 5;

struct Tavily final : hooks::WebSearcher {
  std::string Key;                        // empty: every search fails, nothing is sent
  std::optional<upstream::Client> Client;  // absent: upstream::DefaultClient()
  std::string Endpoint;                   // empty: kTavilyEndpoint
  base::Duration Timeout = kSearchTimeout;

  base::Result<std::vector<hooks::SearchHit>> Search(const base::Context& ctx, std::string_view query,
                                                     const std::vector<std::string>& allowed,
                                                     const std::vector<std::string>& blocked) override;
};

struct Brave final : hooks::WebSearcher {
  std::string Key;  // the subscription token; empty: every search fails, nothing is sent
  std::optional<upstream::Client> Client;
  std::string Endpoint;  // empty: kBraveEndpoint; its query string is replaced
  base::Duration Timeout = kSearchTimeout;

  base::Result<std::vector<hooks::SearchHit>> Search(const base::Context& ctx, std::string_view query,
                                                     const std::vector<std::string>& allowed,
                                                     const std::vector<std::string>& blocked) override;
};

struct Unavailable final : hooks::WebSearcher {
  base::Result<std::vector<hooks::SearchHit>> Search(const base::Context& ctx, std::string_view query,
                                                     const std::vector<std::string>& allowed,
                                                     const std::vector<std::string>& blocked) override;
};

// ---- Module-internal helpers, declared here for the tests ----

// The exchange both protocols share: the decoded JSON reply of a 2xx answer, else one of the two
// fixed failures. The limit covers the whole exchange.
base::Result<jsonx::Value> send(const base::Context& ctx, const upstream::Client& client, upstream::Request req,
                                base::Duration limit);
// Every domain trimmed of white space, empty ones dropped, order kept.
std::vector<std::string> cleanDomains(const std::vector<std::string>& domains);
// The query with "site:" terms for the allowed domains and "-site:" terms for the blocked ones.
std::string composeQuery(std::string_view query, const std::vector<std::string>& allowed,
                         const std::vector<std::string>& blocked);
// Tags removed, then the common entities replaced in one left-to-right pass.
std::string stripMarkup(std::string_view text);

}  // namespace mirefold::websearch
