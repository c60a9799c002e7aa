/*
 * Checks the web searchers at two levels: the pure helpers on literal inputs, and the Tavily and
 * Brave searchers against fake servers that record what was sent and answer what a test has set.
 * Each fixture pairs one server with a searcher pointed at it, so a test sets the reply, runs
 * Search, then reads the recorded request or the returned hits. Results are flattened to text, by
 * outcome for failures and as title|url|snippet|age lines for hits, so that one table row can
 * state a whole expectation.
 */
#include "internal/websearch/websearch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/jsonx/jsonx.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/json.h"

namespace mirefold::websearch {
namespace {

using fakes::FakeHit;
using fakes::J;
using fakes::Reply;
using hooks::kErrSearchRateLimited;
using hooks::kErrSearchUnavailable;
using hooks::SearchHit;
using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// Which failure, or none, a search ended with.
std::string outcome(const base::Result<std::vector<SearchHit>>& r) {
  // The value is tested first because error() may be called only on a failed result.
  if (r) return "ok";
  if (r.error().Is(kErrSearchRateLimited)) return "web search rate limited";
  if (r.error().Is(kErrSearchUnavailable)) return "web search unavailable";
  // An unexpected error keeps its text, so the comparison with a fixed string fails and shows what
  // came instead.
  return "other: " + r.error().message();
}

// ---- The pure helpers ----

TEST(CleanDomains, TrimsAndDropsEmptyKeepingOrder) {
  // Spaces and tabs both count as white space, and b.test staying ahead of a.test shows that
  // nothing is sorted.
  EXPECT_EQ(cleanDomains({" b.test ", "", "  \t", "a.test"}), (std::vector<std::string>{"b.test", "a.test"}));
  EXPECT_TRUE(cleanDomains({}).empty());
}

TEST(ComposeQuery, SiteTerms) {
  struct Case {
    std::vector<std::string> allowed, blocked;
    std::string want;
  };
  // One allowed domain stands bare, two or more are joined by OR inside parentheses, and each
  // blocked one gets its own "-site:" term. Blank entries go before the counting: {"", "   ",
  // "d.test"} is a single domain and so has no parentheses.
  const Case cases[] = {
      {{}, {}, "q"},
      {{"", "   ", "d.test"}, {}, "q site:d.test"},
      {{"d1.test", "d2.test"}, {"d3.test"}, "q (site:d1.test OR site:d2.test) -site:d3.test"},
      {{}, {" x.test", "y.test "}, "q -site:x.test -site:y.test"},
      {{"a.test", "b.test", "c.test"}, {}, "q (site:a.test OR site:b.test OR site:c.test)"},
  };
  for (const Case& c : cases) EXPECT_EQ(composeQuery("q", c.allowed, c.blocked), c.want);
}

TEST(StripMarkup, TagsThenEntitiesInOnePass) {
  struct Case {
    std::string in, want;
  };
  // A tag is whatever stands between "<" and the next ">". In "a < b > c" that removes "< b >" and
  // leaves the space on either side of it, hence two spaces in "a  c". An unknown entity and a
  // lone "&" stay as they are.
  const Case cases[] = {
      {"<b>Bold</b> text", "Bold text"},
      {"Fish &amp; chips", "Fish & chips"},
      {"&amp;lt;", "&lt;"},  // what a replacement made is not looked at again
      {"&lt;b&gt;", "<b>"},  // tags went before the entities came back as brackets
      {"&quot;q&quot; &#x27;a&#39;", "\"q\" 'a'"},
      {"a < b > c", "a  c"},
      {"no markup", "no markup"},
      {"&unknown; &", "&unknown; &"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripMarkup(c.in), c.want) << c.in;
}

TEST(Unavailable, AlwaysFailsWithTheFixedValue) {
  Unavailable u;
  auto r = u.Search(kBg, "q", {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSearchUnavailable));
  // Pins the message itself; outcome returns its own literal after a match with Is, so it would
  // not notice a changed text.
  EXPECT_EQ(r.error().message(), "web search unavailable");
}

// ---- Against the fake services ----

struct TavilyFixture {
  // Declared first, the server outlives the searcher that holds its address.
  fakes::TavilyServer server;
  Tavily searcher;
  TavilyFixture() {
    // The word "secret" in the key is what FailureMapping looks for in error messages.
    searcher.Key = "tvly-secret";
    // A client of its own keeps the test off upstream::DefaultClient(), which an absent Client
    // stands for.
    searcher.Client = upstream::NewClient();
    searcher.Endpoint = server.Endpoint();
  }
};

struct BraveFixture {
  fakes::BraveServer server;
  Brave searcher;
  BraveFixture() {
    searcher.Key = "brave-secret";
    searcher.Client = upstream::NewClient();
    searcher.Endpoint = server.Endpoint();
  }
};

TEST(Tavily, RequestShape) {
  struct Case {
    std::vector<std::string> allowed, blocked;
    const char* wantBody;
  };
  // With no usable domain the two domain members are left out altogether, not sent as empty lists.
  // In the second case " a.test " is trimmed, and "" and " " are dropped.
  const Case cases[] = {
      {{}, {}, R"({"api_key":"tvly-secret","max_results":5,"query":"rust <async> & \"more\""})"},
      {{" a.test ", ""}, {"b.test", " "},
       R"({"api_key":"tvly-secret","exclude_domains":["b.test"],"include_domains":["a.test"],"max_results":5,)"
       R"("query":"rust <async> & \"more\""})"},
  };
  for (const Case& c : cases) {
    // A fresh server for each case, so its record holds just this case's request.
    TavilyFixture f;
    auto r = f.searcher.Search(kBg, "rust <async> & \"more\"", c.allowed, c.blocked);
    ASSERT_TRUE(r) << outcome(r);
    auto reqs = f.server.SearchRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/search");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    // The key travels twice, in this header and as api_key in the body.
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tvly-secret");
    // Written without HTML escaping, members in byte order.
    EXPECT_EQ(reqs[0].body, c.wantBody);
  }
}

TEST(Brave, RequestShape) {
  BraveFixture f;
  f.searcher.Endpoint = f.server.Endpoint() + "?q=old&x=1";  // a configured query is replaced
  auto r = f.searcher.Search(kBg, "c++ ranges", {"a.test", "b.test"}, {"c.test"});
  ASSERT_TRUE(r) << outcome(r);
  auto reqs = f.server.SearchRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/res/v1/web/search");
  // The configured q and x are gone. The values are form-encoded: "+" becomes %2B, a space "+",
  // ":" %3A and the parentheses %28 and %29, so "c++ ranges" reads c%2B%2B+ranges.
  EXPECT_EQ(reqs[0].query, "count=5&q=c%2B%2B+ranges+%28site%3Aa.test+OR+site%3Ab.test%29+-site%3Ac.test");
  EXPECT_EQ(reqs[0].Header("X-Subscription-Token"), "brave-secret");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST(Searchers, EmptyKeyOrBadEndpointSendsNothing) {
  TavilyFixture t;
  t.searcher.Key.clear();
  EXPECT_EQ(outcome(t.searcher.Search(kBg, "q", {}, {})), "web search unavailable");
  // The failure alone could also come from a broken exchange; the count of zero shows that nothing
  // was sent.
  EXPECT_EQ(t.server.server().RequestCount(), 0u);

  BraveFixture b;
  b.searcher.Key.clear();
  EXPECT_EQ(outcome(b.searcher.Search(kBg, "q", {}, {})), "web search unavailable");
  // The key is set again so that the endpoint, not a missing key, stops the search.
  b.searcher.Key = "k";
  b.searcher.Endpoint = "not a url";
  EXPECT_EQ(outcome(b.searcher.Search(kBg, "q", {}, {})), "web search unavailable");
  EXPECT_EQ(b.server.server().RequestCount(), 0u);
}

// Every way an exchange can go wrong, for both protocols: the failure is one of the two fixed
// values, never a text of the reply, and the key appears in none.
TEST(Searchers, FailureMapping) {
  struct Case {
    const char* name;
    std::function<Reply()> reply;
    const char* want;
  };
  // 10 << 20 is 10,485,760 bytes, past the 8,388,608 of kMaxReplyBytes. Quoted, the whole text
  // would be valid JSON; read only up to the limit, it lacks its closing quote.
  const std::string big(10 << 20, 'x');
  // Each reply is a function because it is built twice in a case, once for each server.
  const Case cases[] = {
      {"429", [] { return Reply::Json(429, R"({"error":"slow down"})"); }, "web search rate limited"},
      {"401", [] { return Reply::Json(401, R"({"error":"bad key"})"); }, "web search unavailable"},
      {"403", [] { return Reply::Json(403, "{}"); }, "web search unavailable"},
      {"500", [] { return Reply::Json(500, "{}"); }, "web search unavailable"},
      {"503", [] { return Reply::Json(503, "{}"); }, "web search unavailable"},
      {"204 empty", [] { return Reply::Text(204, "", ""); }, "web search unavailable"},
      {"html", [] { return Reply::Text(200, "<html><body>oops</body></html>", "text/html"); },
       "web search unavailable"},
      {"invalid json", [] { return Reply::Json(200, R"({"results":[)"); }, "web search unavailable"},
      {"10 MB body", [&] { return Reply::Json(200, "\"" + big + "\""); }, "web search unavailable"},
      {"hang-up", [] { return Reply::HangUp(); }, "web search unavailable"},
      {"cut body", [] { return Reply::Json(200, fakes::TavilyResults({{"t", "u", "s", ""}})).CloseAfter(0); }, "web search unavailable"},
      {"hangs", [] { return Reply::Json(200, "{}").Delay(60s); }, "web search unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TavilyFixture t;
    // Well under the 60 s delay of the "hangs" row, so that row ends by the searcher's own limit.
    t.searcher.Timeout = 200ms;
    t.server.SetSearch(c.reply());
    auto rt = t.searcher.Search(kBg, "q", {}, {});
    EXPECT_EQ(outcome(rt), c.want);
    // Only a failure has a message to look at; a wrong success was reported by the check above.
    if (!rt) {
      EXPECT_EQ(rt.error().message().find("secret"), std::string::npos);
    }

    BraveFixture b;
    b.searcher.Timeout = 200ms;
    b.server.SetSearch(c.reply());
    auto rb = b.searcher.Search(kBg, "q", {}, {});
    EXPECT_EQ(outcome(rb), c.want);
  }
}

TEST(Searchers, CancelledCallerFails) {
  TavilyFixture t;
  t.server.SetSearch(Reply::Json(200, "{}").Delay(60s));
  base::Context ctx = base::Context::WithCancel(kBg);
  // Cancels once the request has arrived, so the cancel falls inside the exchange. The thread is
  // declared last and therefore joined first, while the server and context it refers to still
  // exist.
  std::jthread canceller([&] {
    (void)t.server.server().WaitRequests(1, 10s);
    ctx.Cancel();
  });
  EXPECT_EQ(outcome(t.searcher.Search(ctx, "q", {}, {})), "web search unavailable");
}

TEST(Tavily, ReplyReading) {
  struct Case {
    const char* reply;
    const char* want;  // hits as title|url|snippet|age lines, or the failure
  };
  // The results member must be a list: missing or an object is a failure, while an empty list is a
  // success without hits. Within a hit, a title or content of the wrong type counts as absent.
  const Case cases[] = {
      {"{}", "web search unavailable"},
      {R"({"results":{}})", "web search unavailable"},
      {R"({"results":[]})", ""},
      {R"({"results":[{"title":"T","url":"https://a.test","content":"C","published_date":"2026"}]})",
       "T|https://a.test|C|2026\n"},
      // No title: the URL; no url, an empty one or a number: left out.
      {R"({"results":[{"url":"https://b.test"},{"title":"x"},{"url":""},{"url":7}]})",
       "https://b.test|https://b.test||\n"},
      // A null date falls back to age; an empty date string is kept.
      {R"({"results":[{"url":"u1","published_date":null,"age":"3 days"},{"url":"u2","published_date":"","age":"x"}]})",
       "u1|u1||3 days\nu2|u2||\n"},
      {R"({"results":[{"url":"u","title":5,"content":["c"]}]})", "u|u||\n"},
  };
  for (const Case& c : cases) {
    TavilyFixture f;
    f.server.SetSearch(Reply::Json(200, c.reply));
    auto r = f.searcher.Search(kBg, "q", {}, {});
    std::string got;
    if (!r) {
      got = outcome(r);
    } else {
      for (const SearchHit& h : *r) got += h.Title + "|" + h.URL + "|" + h.Snippet + "|" + h.PageAge + "\n";
    }
    EXPECT_EQ(got, c.want) << c.reply;
  }
}

TEST(Brave, ReplyReading) {
  struct Case {
    const char* reply;
    const char* want;
  };
  const Case cases[] = {
      {"{}", ""},  // no results list: an empty success
      {R"({"web":{"results":"none"}})", ""},
      {R"({"web":{"results":[{"title":"<b>Fish</b> &amp; chips","url":"https://a.test",)"
       R"("description":"&lt;i&gt; &amp;lt;","age":"1 day"}]}})",
       "Fish & chips|https://a.test|<i> &lt;|1 day\n"},
      {R"({"web":{"results":[{"url":"https://b.test/<x>"},{"description":"no url"}]}})",
       "https://b.test/|https://b.test/<x>||\n"},
      {R"({"web":{"results":[{"url":"u","age":3}]}})", "u|u||\n"},
  };
  for (const Case& c : cases) {
    BraveFixture f;
    f.server.SetSearch(Reply::Json(200, c.reply));
    auto r = f.searcher.Search(kBg, "q", {}, {});
    ASSERT_TRUE(r) << c.reply << ": " << outcome(r);
    std::string got;
    for (const SearchHit& h : *r) got += h.Title + "|" + h.URL + "|" + h.Snippet + "|" + h.PageAge + "\n";
    EXPECT_EQ(got, c.want) << c.reply;
  }
}

TEST(Tavily, HugeQueryIsSentUnchanged) {
  TavilyFixture f;
  // 102,400 bytes, which must all arrive, since the query travels in the body and not in the
  // address.
  const std::string query(100 * 1024, 'q');
  auto r = f.searcher.Search(kBg, query, {}, {});
  ASSERT_TRUE(r) << outcome(r);
  auto reqs = f.server.SearchRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(jsonx::Str(jsonx::Member(J(reqs[0].body), "query")), query);
}

TEST(Brave, HugeQueryEndsInAFixedValue) {
  BraveFixture f;
  // Here the query is part of the address, which a server may refuse for its length, so a success
  // and either fixed failure are all accepted.
  auto r = f.searcher.Search(kBg, std::string(100 * 1024, 'q'), {}, {});
  if (!r) {
    EXPECT_TRUE(r.error().Is(kErrSearchUnavailable) || r.error().Is(kErrSearchRateLimited));
  }
}

}  // namespace
}  // namespace mirefold::websearch
