// The engine's own run of a hosted web-search tool for backends that do not offer one, the part
// every front end shares: the searches through the WebSearcher under one request's limit, what
// became of each, and the texts the model reads back. How a front end shows the searches to its
// client is its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "internal/hooks/hooks.h"

namespace mirefold::hooks {

// Hits given to the model per search.
inline constexpr size_t kSearchHits = 5;
// Searches one request may run when the client names no limit.
inline constexpr int64_t kSearchMaxUses = 5;
// Snippets are cut at a character boundary within this many bytes and then marked with "…".
inline constexpr size_t kSnippetBytes = 1500;

// The error codes of a search outcome (empty means the search ran).
inline constexpr std::string_view kSearchInvalidInput = "invalid_tool_input";
inline constexpr std::string_view kSearchMaxUsesExceeded = "max_uses_exceeded";
inline constexpr std::string_view kSearchUnavailable = "unavailable";
inline constexpr std::string_view kSearchTooManyRequests = "too_many_requests";

// The model rounds a search loop may take: the limit plus the first and the last round (which
// offers no tools), saturating.
int64_t SearchRounds(int64_t maxUses);

// The text cut at the last character boundary at or before kSnippetBytes, with "…" appended
// when it was cut.
std::string ClipSnippet(std::string_view text);

// The numbered hit list: a header naming the query (when there is one), then per hit its title,
// address, page age and clipped snippet; "No results found." without hits. Trimmed.
std::string SearchHitsText(std::string_view query, const std::vector<SearchHit>& hits);
// The sentence the model reads for a failed search, by error code (an unknown code reads as
// unavailable).
std::string_view SearchFailedText(std::string_view code);

// One "web_search" call of the model, answered by the engine and never shown as a tool call.
struct SearchCall {
  std::string ID;    // the model's tool-call id
  std::string Args;  // the arguments' JSON text as the model wrote it (possibly empty)

  bool operator==(const SearchCall&) const = default;
};

// What became of one call.
struct SearchOutcome {
  std::string CallID;             // the model's tool-call id
  std::string Query;              // trimmed; empty when the call carried none
  std::vector<SearchHit> Hits;    // at most kSearchHits; empty on error
  std::string ErrorCode;          // empty, or one of the kSearch… codes

  // What the model is told: the numbered hits, or the sentence for the error code.
  std::string ModelText() const;
};

// The limits a client's hosted tool sets.
struct SearchLimits {
  int64_t MaxUses = kSearchMaxUses;
  std::vector<std::string> AllowedDomains;
  std::vector<std::string> BlockedDomains;
};

// Runs the held calls of all rounds of one request; its count of searches started limits the
// request, not a round. Used by the one task serving the request.
class SearchRunner {
 public:
  // searcher may be null (no web-search feature); log may be null (no events).
  SearchRunner(SearchLimits limits, std::shared_ptr<WebSearcher> searcher, std::shared_ptr<EventLog> log);

  // One outcome per call, in the same order; the searches run one after another on the caller's
  // task. A call without a query is answered without counting; past MaxUses no search runs.
  // Every successful search records one "websearch" event.
  std::vector<SearchOutcome> Answer(const base::Context& ctx, const std::vector<SearchCall>& calls);

  // Searches started so far, and those of them that found an answer.
  int64_t Attempts() const { return attempts_; }
  int64_t Successes() const { return successes_; }

 private:
  // One counted search: the searcher's hits, or the outcome's error code.
  void run(const base::Context& ctx, SearchOutcome& out);

  SearchLimits limits_;
  std::shared_ptr<WebSearcher> searcher_;
  std::shared_ptr<EventLog> log_;
  int64_t attempts_ = 0;
  int64_t successes_ = 0;
};

}  // namespace mirefold::hooks
