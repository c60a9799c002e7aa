/*
 * Checks the web-search hook's three layers: snippet clipping, the text handed to the model, and
 * the runner that turns the model's calls into outcomes. The runner tests put a scripted searcher
 * and a recording log behind SearchRunner, call Answer, then compare the returned outcomes with
 * what the two fakes saw. The expected strings are exact, so a change of wording, spacing or a
 * limit in the hook has to be matched here. The text tests need no runner and build hits and
 * outcomes by hand.
 */
#include "internal/hooks/websearch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirefold::hooks {
namespace {

TEST(ClipSnippet, CutsAtACharacterBoundary) {
  // A text of exactly the limit counts as uncut, so it gets no mark.
  EXPECT_EQ(ClipSnippet(std::string(1500, 'a')), std::string(1500, 'a'));
  // The mark comes on top of the limit: 1500 bytes are kept and the 3-byte "…" makes the result
  // 1503 bytes long.
  EXPECT_EQ(ClipSnippet(std::string(2000, 'a')), std::string(1500, 'a') + "\u2026");
  // 1499 bytes, then a 3-byte character across byte 1500.
  std::string text = std::string(1499, 'a') + "\u20ac" + "tail";
  // The character fills bytes 1500 to 1502, so a cut after byte 1500 would split it; the clip
  // steps back to 1499 and drops the character whole.
  EXPECT_EQ(ClipSnippet(text), std::string(1499, 'a') + "\u2026");
}

// A web searcher that answers from a script and records what it was asked.
class FakeSearcher final : public WebSearcher {
 public:
  // Holds its own copies, because the query arrives as a view and the tests read it after Search
  // has returned.
  struct Asked {
    std::string query;
    std::vector<std::string> allowed;
    std::vector<std::string> blocked;
  };
  base::Result<std::vector<SearchHit>> Search(const base::Context&, std::string_view query,
                                                     const std::vector<std::string>& allowedDomains,
                                                     const std::vector<std::string>& blockedDomains) override {
    // Recorded before the failure check, so a search scripted to fail is still listed.
    calls.push_back({std::string(query), allowedDomains, blockedDomains});
    // A default Error is ok, so searches succeed until a test sets fail; from then on each call
    // fails the same way.
    if (!fail.ok()) return base::Fail(fail);
    return hits;
  }

  std::vector<SearchHit> hits;
  base::Error fail;
  std::vector<Asked> calls;
};

class RecordingLog final : public EventLog {
 public:
  void Record(const Event& e) override { events.push_back(e); }
  std::vector<Event> events;
};

// Titles count from 1 while the vector counts from 0: hitsOf(8) gives "t1" to "t8", with "t5" at
// index 4. Page age and snippet stay empty.
std::vector<SearchHit> hitsOf(int n) {
  std::vector<SearchHit> out;
  for (int i = 1; i <= n; ++i) out.push_back({"t" + std::to_string(i), "https://h" + std::to_string(i) + ".example/", "", ""});
  return out;
}

// One runner serves all three Answer calls, since the count under test has to carry over from one
// call to the next.
TEST(SearchRunnerTest, LimitCountsSearchesPerRequest) {
  auto searcher = std::make_shared<FakeSearcher>();
  // More than kSearchHits, so that the runner's trimming shows.
  searcher->hits = hitsOf(8);
  auto log = std::make_shared<RecordingLog>();
  SearchLimits tool;
  // MaxUses keeps its default of 5, which the six valid calls below exceed by one.
  tool.AllowedDomains = {"docs.example"};
  SearchRunner runner(tool, searcher, log);

  // Invalid calls first: none of them counts.
  std::vector<SearchCall> bad = {{"b1", "{}"},
                                 {"b2", "not json"},
                                 {"b3", R"({"query":"   "})"},
                                 {"b4", R"({"query":7})"},
                                 {"b5", ""},
                                 {"b6", R"(["query"])"}};
  for (const SearchOutcome& o : runner.Answer(base::Context::Background(), bad)) {
    EXPECT_EQ(o.ErrorCode, "invalid_tool_input") << o.CallID;
    EXPECT_EQ(o.Query, "");
  }
  // Confirms that the count still stands at zero, so the whole limit is left for the valid calls.
  EXPECT_EQ(runner.Attempts(), 0);

  // Six calls over two rounds: five searches run, the sixth is refused.
  std::vector<SearchOutcome> first =
      runner.Answer(base::Context::Background(), {{"c1", R"({"query":"  one "})"}, {"c2", R"({"query":"two"})"}});
  std::vector<SearchOutcome> second = runner.Answer(base::Context::Background(), {{"c3", R"({"query":"3"})"},
                                                                                    {"c4", R"({"query":"4"})"},
                                                                                    {"c5", R"({"query":"5"})"},
                                                                                    {"c6", R"({"query":"6"})"}});
  // These sizes are asserted, not just expected, because the lines below index into the vectors.
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(first[0].CallID, "c1");
  EXPECT_EQ(first[0].Query, "one");
  EXPECT_EQ(first[0].ErrorCode, "");
  ASSERT_EQ(first[0].Hits.size(), 5u);  // 8 found, 5 kept
  EXPECT_EQ(first[0].Hits[4].Title, "t5");
  // c3 to c5 are searches three to five of the request, the last ones within the limit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second[i].ErrorCode, "") << i;
  EXPECT_EQ(second[3].CallID, "c6");
  EXPECT_EQ(second[3].Query, "6");
  EXPECT_EQ(second[3].ErrorCode, "max_uses_exceeded");
  EXPECT_TRUE(second[3].Hits.empty());
  // The refused call leaves the count at 5 instead of raising it to 6.
  EXPECT_EQ(runner.Attempts(), 5);

  // Five entries for twelve calls: neither the six invalid calls nor the refused one reached the
  // searcher.
  ASSERT_EQ(searcher->calls.size(), 5u);
  EXPECT_EQ(searcher->calls[0].query, "one");
  EXPECT_EQ(searcher->calls[0].allowed, (std::vector<std::string>{"docs.example"}));
  EXPECT_TRUE(searcher->calls[0].blocked.empty());
  ASSERT_EQ(log->events.size(), 5u);
  EXPECT_EQ(log->events[0].Kind, "websearch");
  EXPECT_EQ(log->events[0].Query, "one");
  // The event reports the hits kept, not the 8 the searcher returned.
  EXPECT_EQ(log->events[0].Results, 5);
}

TEST(SearchRunnerTest, FailuresBecomeErrorCodes) {
  struct Case {
    std::string name;
    bool searcher;
    base::Error fail;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no searcher", false, {}, "unavailable"},
      {"rate limited", true, kErrSearchRateLimited, "too_many_requests"},
      {"rate limited, wrapped", true, base::Error::Wrap("brave", kErrSearchRateLimited), "too_many_requests"},
      {"unavailable", true, kErrSearchUnavailable, "unavailable"},
      {"any other failure", true, base::Error::New("boom"), "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null when the case has no searcher, which is how the runner is told that the feature
    // is absent.
    std::shared_ptr<FakeSearcher> searcher;
    if (c.searcher) {
      searcher = std::make_shared<FakeSearcher>();
      searcher->fail = c.fail;
    }
    auto log = std::make_shared<RecordingLog>();
    // A new runner per case, so that Attempts starts from zero each time.
    SearchRunner runner(SearchLimits{}, searcher, log);
    std::vector<SearchOutcome> out = runner.Answer(base::Context::Background(), {{"c1", R"({"query":"q"})"}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ErrorCode, c.code);
    EXPECT_EQ(out[0].Query, "q");
    // This holds for the null searcher too: the attempt is counted although nothing could be
    // asked.
    EXPECT_EQ(runner.Attempts(), 1);  // a failed search still counts
    EXPECT_TRUE(log->events.empty());
  }

  // Without an event log the search still runs.
  auto searcher = std::make_shared<FakeSearcher>();
  searcher->hits = hitsOf(1);
  SearchRunner quiet(SearchLimits{}, searcher, nullptr);
  EXPECT_EQ(quiet.Answer(base::Context::Background(), {{"c1", R"({"query":"q"})"}})[0].Hits.size(), 1u);
}

TEST(SearchOutcomeTest, ModelText) {
  struct Case {
    std::string code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "Web search results for \"q\":\nNo results found."},
      {"max_uses_exceeded",
       "Web search was not run: the search limit for this request was reached. Answer from what you already have."},
      {"too_many_requests",
       "Web search failed: too many searches right now. Answer without it and say that you could not search."},
      {"invalid_tool_input", "Web search was not run: the call needs a non-empty \"query\" string."},
      {"unavailable", "Web search is unavailable. Answer without it and say that you could not search."},
      {"query_too_long", "Web search is unavailable. Answer without it and say that you could not search."},
  };
  for (const Case& c : cases) {
    // An empty code means the search ran, so it has no failure sentence; its expected text is the
    // hit list, checked through ModelText alone.
    if (!c.code.empty()) {
      EXPECT_EQ(SearchFailedText(c.code), c.want) << c.code;
    }
    SearchOutcome o;
    // Set for the failing codes as well, which shows that their sentences do not include the
    // query.
    o.Query = "q";
    o.ErrorCode = c.code;
    EXPECT_EQ(o.ModelText(), c.want) << c.code;
  }
}

TEST(SearchHitsTextTest, Cases) {
  const std::string twoByte = "é";  // 2 bytes
  const std::string cutInside = std::string(1499, 'a') + twoByte;  // 1501 bytes, byte 1500 inside "é"
  // Together with cutInside this brackets the limit: 1500 bytes stay whole, while 1501 bytes lose
  // the two-byte character and end at 1499 plus the mark.
  const std::string exact = std::string(1500, 'b');
  struct Case {
    std::string name;
    std::string query;
    std::vector<SearchHit> hits;
    std::string want;
  };
  // With a header, a blank line precedes the first hit, but "No results found." follows on the
  // very next line. Lines under a title are indented by three spaces, and an empty page age or
  // snippet leaves out its line.
  const std::vector<Case> cases = {
      {"no hits", "rust", {}, "Web search results for \"rust\":\nNo results found."},
      {"no hits, no query", "", {}, "No results found."},
      {"full hit and bare hit",
       "rust",
       {{"Rust", "https://rust.example/", "A language.", "2 days ago"}, {"Bare", "https://bare.example/", "", ""}},
       "Web search results for \"rust\":\n\n1. Rust\n   https://rust.example/\n   Published: 2 days ago\n   A "
       "language.\n\n2. Bare\n   https://bare.example/"},
      {"no query: no header", "", {{"T", "u", "", ""}}, "1. T\n   u"},
      {"snippet cut before a character", "q", {{"T", "u", cutInside, ""}},
       "Web search results for \"q\":\n\n1. T\n   u\n   " + std::string(1499, 'a') + "…"},
      {"snippet of exactly 1500 bytes stays whole", "q", {{"T", "u", exact, ""}},
       "Web search results for \"q\":\n\n1. T\n   u\n   " + exact},
      {"hits with query", "rust async",
       {{"A", "https://a", "sa", "1 day"}, {"B", "https://b", "", ""}},
       "Web search results for \"rust async\":\n\n1. A\n   https://a\n   Published: 1 day\n   sa\n\n2. B\n   https://b"},
      {"snippet over 1500 bytes is cut and marked", "", {{"A", "u", exact + "y", ""}},
       "1. A\n   u\n   " + exact + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) EXPECT_EQ(SearchHitsText(c.query, c.hits), c.want) << c.name;

  // The outcome of a search that found something reads as the hit list.
  SearchOutcome o;
  o.Query = "rust";
  // ErrorCode is left empty, which is what makes ModelText choose the hit list.
  o.Hits = {{"Bare", "https://bare.example/", "", ""}};
  EXPECT_EQ(o.ModelText(), "Web search results for \"rust\":\n\n1. Bare\n   https://bare.example/");
}

}  // namespace
}  // namespace mirefold::hooks
