#include "internal/hooks/websearch.h"

#include <limits>
#include <utility>

#include "base/text.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::hooks {

int64_t SearchRounds(int64_t maxUses) {
  // The limit may come from the client and be as large as an int64_t holds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return maxUses > kMax - 2 ? kMax : maxUses + 2;
}

std::string ClipSnippet(std::string_view text) {
  if (text.size() <= kSnippetBytes) return std::string(text);
  std::string out(base::CutAtBoundary(text, kSnippetBytes));
  out += "\u2026";
  return out;
}

std::string SearchHitsText(std::string_view query, const std::vector<SearchHit>& hits) {
  std::string text;
  if (!query.empty()) text.append("Web search results for \"").append(query).append("\":\n");
  if (hits.empty()) return text + "No results found.";
  for (size_t i = 0; i < hits.size(); ++i) {
    const SearchHit& h = hits[i];
    text.append("\n").append(std::to_string(i + 1)).append(". ").append(h.Title);
    text.append("\n   ").append(h.URL).append("\n");
    if (!h.PageAge.empty()) text.append("   Published: ").append(h.PageAge).append("\n");
    if (!h.Snippet.empty()) text.append("   ").append(ClipSnippet(h.Snippet)).append("\n");
  }
  return std::string(base::TrimSpace(text));
}

std::string_view SearchFailedText(std::string_view code) {
  if (code == kSearchMaxUsesExceeded) {
    return "Web search was not run: the search limit for this request was reached. Answer from what you already "
           "have.";
  }
  if (code == kSearchTooManyRequests) {
    return "Web search failed: too many searches right now. Answer without it and say that you could not search.";
  }
  if (code == kSearchInvalidInput) return "Web search was not run: the call needs a non-empty \"query\" string.";
  return "Web search is unavailable. Answer without it and say that you could not search.";
}

std::string SearchOutcome::ModelText() const {
  if (ErrorCode.empty()) return SearchHitsText(Query, Hits);
  return std::string(SearchFailedText(ErrorCode));
}

SearchRunner::SearchRunner(SearchLimits limits, std::shared_ptr<WebSearcher> searcher, std::shared_ptr<EventLog> log)
    : limits_(std::move(limits)), searcher_(std::move(searcher)), log_(std::move(log)) {}

void SearchRunner::run(const base::Context& ctx, SearchOutcome& out) {
  if (searcher_ == nullptr) {
    out.ErrorCode = kSearchUnavailable;
    return;
  }
  base::Result<std::vector<SearchHit>> hits =
      searcher_->Search(ctx, out.Query, limits_.AllowedDomains, limits_.BlockedDomains);
  if (!hits) {
    out.ErrorCode = hits.error().Is(kErrSearchRateLimited) ? kSearchTooManyRequests : kSearchUnavailable;
    return;
  }
  out.Hits = std::move(*hits);
  if (out.Hits.size() > kSearchHits) out.Hits.resize(kSearchHits);
  ++successes_;
  if (log_) {
    Event e;
    e.Kind = "websearch";
    e.Query = out.Query;
    e.Results = static_cast<int>(out.Hits.size());
    log_->Record(e);
  }
}

std::vector<SearchOutcome> SearchRunner::Answer(const base::Context& ctx, const std::vector<SearchCall>& calls) {
  std::vector<SearchOutcome> outcomes;
  outcomes.reserve(calls.size());
  for (const SearchCall& call : calls) {
    SearchOutcome out;
    out.CallID = call.ID;
    out.Query = std::string(base::TrimSpace(jsonx::Str(jsonx::Member(jsonx::ParseObject(call.Args), "query"))));
    if (out.Query.empty()) {
      out.ErrorCode = kSearchInvalidInput;
    } else if (attempts_ >= limits_.MaxUses) {
      out.ErrorCode = kSearchMaxUsesExceeded;
    } else {
      ++attempts_;
      run(ctx, out);
    }
    outcomes.push_back(std::move(out));
  }
  return outcomes;
}

}  // namespace mirefold::hooks
