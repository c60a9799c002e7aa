/*
 * Checks the web-search emulation from its parts up to whole requests. The first tests call the
 * pieces directly: finding the hosted tool in a tool list, rendering outcomes, running searches,
 * and building one round's body. The later ones send a client body through Handle with a fake chat
 * backend and a fake searcher, then compare what the client received, what the backend was sent
 * and what was logged. Backend replies are queued in round order and hooks are set on the fixture
 * before the request runs. The blocking and streaming forms get parallel cases, because a failure
 * or a lost client shows up differently once a stream is open.
 */
#include "internal/messages/websearch.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"
#include "http/testing.h"
#include "internal/hooks/websearch.h"
#include "internal/messages/handler_test.h"

namespace mirefold::messages {
namespace {

using namespace testing;  // NOLINT
using jsonx::Get;
using jsonx::Str;
using jsonx::Value;

// Stands for the largest max_uses a client can send: it has to be read exactly, and adding the two
// extra rounds to it must not overflow.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// ---- finding the tool ----

TEST(FindWebSearch, TakesTheFirstVersionedTool) {
  struct Case {
    const char* name;
    std::string tools;
    bool found;
    // Compared when found is true; the 0 in the rows that find nothing is a filler.
    int64_t maxUses;
  };
  // The fallback to 5 covers bad values as well as a missing one. 2.0 is a whole number and gives
  // 2, while 2.5, the text "3" and 1e30, which does not fit in 64 bits, all give 5. In the last
  // row the plain tool "t" is passed over and web_search_a wins over web_search_b, so the limit is
  // 2 and not 3.
  const std::vector<Case> cases = {
      {"no list", "null", false, 0},
      {"bare web_search is not the hosted tool", R"([{"type":"web_search","name":"web_search"}])", false, 0},
      {"custom tool named web_search", R"([{"name":"web_search","input_schema":{}}])", false, 0},
      {"no max_uses", R"([{"type":"web_search_20250305"}])", true, 5},
      {"max_uses 1", R"([{"type":"web_search_20250305","max_uses":1}])", true, 1},
      {"max_uses 0", R"([{"type":"web_search_20250305","max_uses":0}])", true, 5},
      {"max_uses -2", R"([{"type":"web_search_20250305","max_uses":-2}])", true, 5},
      {"max_uses 2.0", R"([{"type":"web_search_20250305","max_uses":2.0}])", true, 2},
      {"max_uses 2.5", R"([{"type":"web_search_20250305","max_uses":2.5}])", true, 5},
      {"max_uses text", R"([{"type":"web_search_20250305","max_uses":"3"}])", true, 5},
      {"max_uses beyond 64 bits", R"([{"type":"web_search_20250305","max_uses":1e30}])", true, 5},
      {"max_uses at the 64-bit limit", R"([{"type":"web_search_x","max_uses":9223372036854775807}])", true, kInt64Max},
      {"first of two", R"([{"name":"t"},{"type":"web_search_a","max_uses":2},{"type":"web_search_b","max_uses":3}])",
       true, 2},
  };
  for (const Case& c : cases) {
    Value tools = parse(c.tools);
    // The "no list" row passes a pointer to a JSON null, not a null pointer, so this covers a
    // "tools" value that is present but is no array.
    std::optional<hooks::SearchLimits> got = findWebSearch(&tools);
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->MaxUses, c.maxUses) << c.name;
    }
  }
}

// A wrong element is dropped without losing its neighbours: "a.com", 5, "b.org" becomes two
// domains. A bare string is not taken as a list of one, so "x" leaves the blocked list empty.
TEST(FindWebSearch, DomainListsKeepStringsOnly) {
  Value tools = parse(R"([{"type":"web_search_20250305","allowed_domains":["a.com",5,"b.org"],"blocked_domains":"x"}])");
  std::optional<hooks::SearchLimits> got = findWebSearch(&tools);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->AllowedDomains, (std::vector<std::string>{"a.com", "b.org"}));
  EXPECT_TRUE(got->BlockedDomains.empty());
}

// ---- outcomes ----

TEST(ServerSearch, ResultContentAndBlocks) {
  // The outcome's fields are the model's call id, the query, the hits and the error code; an empty
  // code marks a search that succeeded.
  ServerSearch ok{"srvtoolu_1", {"call_1", "rust", {}, ""}};
  // Three hits for three paths: one complete, one with nothing but a title, and one whose snippet
  // is too long to pass on whole.
  ok.outcome.Hits = {{"T1", "https://a", "snip", "3 days"}, {"T2", "", "", ""}, {"", "https://c", std::string(2000, 'x'), ""}};
  Value content = ok.resultContent();
  ASSERT_EQ(content.array()->size(), 3u);
  // Marshal writes object keys in sorted order, which is what makes comparing the whole text
  // stable. The snippet travels as its Base64 form.
  EXPECT_EQ(jsonx::Marshal(content.array()->at(0)),
            R"({"encrypted_content":")" + base::Base64Encode("snip") +
                R"(","page_age":"3 days","title":"T1","type":"web_search_result","url":"https://a"})");
  EXPECT_EQ(Str(Get(content, {int64_t{1}, "encrypted_content"})), base::Base64Encode("T2"));  // title stands in
  // An empty age leaves the key out, whereas an empty url is still written, so a client can count
  // on the url key being there.
  EXPECT_EQ(Get(content, {int64_t{1}, "page_age"}), nullptr);
  EXPECT_NE(Get(content, {int64_t{1}, "url"}), nullptr);
  // The 2000 characters come back as the first 1500 plus one ellipsis character, so a cut snippet
  // can be told from a complete one.
  EXPECT_EQ(*base::Base64Decode(Str(Get(content, {int64_t{2}, "encrypted_content"}))), std::string(1500, 'x') + "\u2026");

  jsonx::Array blocks = ok.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(jsonx::Marshal(blocks[0]),
            R"({"id":"srvtoolu_1","input":{"query":"rust"},"name":"web_search","type":"server_tool_use"})");
  EXPECT_EQ(Str(Get(blocks[1], {"type"})), "web_search_tool_result");
  // The result block points at the server tool's own id, not at the model's "call_1"; the two
  // blocks are matched by this id on the client's side.
  EXPECT_EQ(Str(Get(blocks[1], {"tool_use_id"})), "srvtoolu_1");
  // The model gets its own text form of the same hits, separate from the blocks built for the
  // client.
  EXPECT_EQ(ok.outcome.ModelText(), hooks::SearchHitsText("rust", ok.outcome.Hits));

  ServerSearch failed{"srvtoolu_2", {"call_2", "q", {}, "too_many_requests"}};
  // On failure the content is a single error object instead of an array of hits, so readers of
  // this block have to handle both shapes.
  EXPECT_EQ(jsonx::Marshal(failed.resultContent()),
            R"({"error_code":"too_many_requests","type":"web_search_tool_result_error"})");
  EXPECT_EQ(failed.outcome.ModelText(), hooks::SearchFailedText("too_many_requests"));
}

// ---- the runner ----

TEST(SearchRunner, CodesCountsAndEvents) {
  auto log = std::make_shared<RecordingLog>();
  // The query text picks the result. "busy" wraps the rate-limit error in another one, so the
  // runner has to look through the wrapping to reach "too_many_requests". Other queries return 8
  // hits, more than the runner keeps.
  auto searcher = std::make_shared<FakeSearcher>([](std::string_view q) -> base::Result<std::vector<hooks::SearchHit>> {
    if (q == "busy") return base::Fail(base::Error::Wrap("tavily", base::Error(hooks::kErrSearchRateLimited)));
    if (q == "down") return base::Fail(base::Error(hooks::kErrSearchUnavailable));
    if (q == "none") return std::vector<hooks::SearchHit>{};
    return hitsFor(q, 8);
  });
  hooks::SearchLimits tool;
  // Four uses are spent by "rust", "busy", "down" and "none". The four malformed calls c2 to c5
  // cost nothing; if they did, "busy" would already be refused. "late" is the fifth real search
  // and finds the limit used up.
  tool.MaxUses = 4;
  tool.AllowedDomains = {"a.com"};
  tool.BlockedDomains = {"b.com"};
  hooks::SearchRunner runner(tool, searcher, log);
  std::vector<ServerSearch> got = answerSearches(runner, base::Context(), {
                                                                      {"c1", R"({"query":"  rust  "})"},
                                                                      {"c2", "{}"},
                                                                      {"c3", R"({"query":"   "})"},
                                                                      {"c4", R"({"query":5})"},
                                                                      {"c5", "not json"},
                                                                      {"c6", R"({"query":"busy"})"},
                                                                      {"c7", R"({"query":"down"})"},
                                                                      {"c8", R"({"query":"none"})"},
                                                                      {"c9", R"({"query":"late"})"},
                                                                  });
  // Has to stop the test on a mismatch, since the loop below indexes codes by the position in got.
  ASSERT_EQ(got.size(), 9u);
  const std::vector<std::string> codes = {"",
                                          "invalid_tool_input",
                                          "invalid_tool_input",
                                          "invalid_tool_input",
                                          "invalid_tool_input",
                                          "too_many_requests",
                                          "unavailable",
                                          "",
                                          "max_uses_exceeded"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].outcome.ErrorCode, codes[i]) << i;
    // Answers keep the order of the calls, and each carries the id of the call it belongs to,
    // which is how a result finds its way back into the conversation.
    EXPECT_EQ(got[i].outcome.CallID, "c" + std::to_string(i + 1));
    EXPECT_TRUE(got[i].id.starts_with("srvtoolu_")) << got[i].id;
    // The prefix "srvtoolu_" is 9 characters long and is followed by 24 more.
    EXPECT_EQ(got[i].id.size(), 9u + 24u);
  }
  // The blanks around "  rust  " are trimmed before searching, which is also why the query of
  // blanks in c3 counts as invalid input.
  EXPECT_EQ(got[0].outcome.Query, "rust");
  // The searcher returned 8 hits and the runner kept 5.
  EXPECT_EQ(got[0].outcome.Hits.size(), 5u);
  // Attempts include the failed "busy" and "down". Successes are "rust" and "none": a search that
  // finds nothing still succeeded.
  EXPECT_EQ(runner.Attempts(), 4);
  EXPECT_EQ(runner.Successes(), 2);
  // Neither the malformed calls nor the one past the limit reached the searcher.
  EXPECT_EQ(searcher->queries(), (std::vector<std::string>{"rust", "busy", "down", "none"}));
  EXPECT_EQ(searcher->allowed(), tool.AllowedDomains);
  EXPECT_EQ(searcher->blocked(), tool.BlockedDomains);
  // The two successful searches are logged, with the number of hits kept after the cut, so "rust"
  // reports 5 and "none" reports 0. The failed ones leave no event.
  std::vector<hooks::Event> events = log->Of("websearch");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Query, "rust");
  EXPECT_EQ(events[0].Results, 5);
  EXPECT_EQ(events[1].Results, 0);
}

// A missing searcher is an ordinary state, not a crash: each call gets an "unavailable" outcome.
// Both calls still count as attempts, so the model uses up its limit even though no search can
// succeed.
TEST(SearchRunner, WithoutSearcherEverySearchIsUnavailable) {
  hooks::SearchLimits tool;
  hooks::SearchRunner runner(tool, nullptr, std::make_shared<RecordingLog>());
  std::vector<ServerSearch> got =
      answerSearches(runner, base::Context(), {{"a", R"({"query":"x"})"}, {"b", R"({"query":"y"})"}});
  EXPECT_EQ(got[0].outcome.ErrorCode, "unavailable");
  EXPECT_EQ(got[1].outcome.ErrorCode, "unavailable");
  EXPECT_EQ(runner.Attempts(), 2);
  EXPECT_EQ(runner.Successes(), 0);
}

// ---- one round's request ----

TEST(SearchLoopRequest, LastRoundDropsToolsAndLaterRoundsRelaxTheChoice) {
  Fixture s;
  // Kept in a local so that the env outlives the calls built from it below.
  std::shared_ptr<const core::Env> env = s.env();
  http::ResponseRecorder w;
  struct Case {
    const char* name;
    std::string choice;  // JSON
    int64_t round;
    std::string want;  // Marshal of "tool_choice", "-" when absent
  };
  // With MaxUses 2 there are 2 + 2 = 4 rounds, numbered 0 to 3, so round 2 + 1 is the last. Round
  // 0 passes the client's choice on unchanged. Later rounds turn a forced choice into "auto",
  // because a model still made to call a tool could not answer with the results it has. "none"
  // forces no call and stays.
  const std::vector<Case> cases = {
      {"round 0 as built", R"({"type":"function","function":{"name":"f"}})", 0,
       R"({"function":{"name":"f"},"type":"function"})"},
      {"forced function relaxed", R"({"type":"function","function":{"name":"f"}})", 1, R"("auto")"},
      {"required relaxed", R"("required")", 2, R"("auto")"},
      {"none stays", R"("none")", 1, R"("none")"},
      {"last round has none", R"("required")", 2 + 1, "-"},
  };
  for (const Case& c : cases) {
    // The number 1 in "tools" is enough here: request keeps or drops the list as a whole and does
    // not look inside it.
    Value chatReq = parse(R"({"messages":[{"role":"user","content":"q"}],"tools":[1],"parallel_tool_calls":false,
                              "max_tokens":9,"tool_choice":)" + c.choice + "}");
    Call cl{*env, w, base::Context(), "m", *env->Routing.Target(*env->Routing.Model("m")), chatReq, {}, false, {}};
    hooks::SearchLimits tool;
    tool.MaxUses = 2;
    // The loop keeps a reference to the call, so cl has to stay alive as long as loop is used.
    SearchLoop loop{cl, tool};
    // Plain strings will do as messages, because the conversation is put into the body as it is.
    // It replaces the original "messages" instead of being added to them, so the caller must hand
    // over the complete history.
    jsonx::Array conversation{Value("earlier"), Value("later")};
    Value got = loop.request(c.round, conversation);
    const Value* choice = Get(got, {"tool_choice"});
    EXPECT_EQ(choice ? jsonx::Marshal(*choice) : "-", c.want) << c.name;
    EXPECT_EQ(jsonx::Marshal(*Get(got, {"messages"})), R"(["earlier","later"])") << c.name;
    EXPECT_EQ(jsonx::Int(Get(got, {"max_tokens"})), 9) << c.name;
    // Here the last round is 3. "parallel_tool_calls" goes together with "tools", as it says
    // nothing without them, while unrelated fields such as "max_tokens" survive in all rounds.
    const bool last = c.round == loop.lastRound();
    EXPECT_EQ(Get(got, {"tools"}) == nullptr, last) << c.name;
    EXPECT_EQ(Get(got, {"parallel_tool_calls"}) == nullptr, last) << c.name;
    // The call's own request is never changed.
    EXPECT_EQ(jsonx::Marshal(*Get(chatReq, {"messages"})), R"([{"content":"q","role":"user"}])");
  }
}

// The limit comes from the client, so max_uses + 2 has to clamp: signed overflow would be
// undefined behaviour. An empty request is enough, because just the arithmetic is used.
TEST(SearchLoopRequest, RoundLimitSaturates) {
  Fixture s;
  std::shared_ptr<const core::Env> env = s.env();
  http::ResponseRecorder w;
  Call cl{*env, w, base::Context(), "m", *env->Routing.Target(*env->Routing.Model("m")), Value(), {}, false, {}};
  struct Case {
    int64_t maxUses;
    int64_t rounds;
  };
  // The third row is the largest value whose sum still fits, exactly at the maximum. The last two
  // would pass it by 1 and by 2 and are held there.
  for (const Case& c : std::vector<Case>{{1, 3}, {5, 7}, {kInt64Max - 2, kInt64Max}, {kInt64Max - 1, kInt64Max},
                                     {kInt64Max, kInt64Max}}) {
    hooks::SearchLimits tool;
    tool.MaxUses = c.maxUses;
    SearchLoop loop{cl, tool};
    EXPECT_EQ(loop.maxRounds(), c.rounds) << c.maxUses;
    EXPECT_EQ(loop.lastRound(), c.rounds - 1) << c.maxUses;
  }
}

// ---- the loop through the handler ----

std::string searchBody(std::string extraTool = "", std::string maxUses = "",
                       completions::Reply reply = completions::Reply::kWhole) {
  // maxUses is pasted in as raw JSON, so "-2" becomes a number and an empty string leaves the key
  // out. extraTool is pasted right behind the search tool and therefore has to begin with a comma.
  std::string tool = R"({"type":"web_search_20250305","name":"web_search")" +
                     (maxUses.empty() ? std::string() : ",\"max_uses\":" + maxUses) + "}";
  return R"({"model":"m","max_tokens":100,)" + std::string(reply == completions::Reply::kStream ? R"("stream":true,)" : "") +
         R"("messages":[{"role":"user","content":"news?"}],"tools":[)" + tool + extraTool + "]}";
}

// Takes the env from the fixture at the time of the call, so hooks must be set before it. The
// tests read the recorder as soon as this returns, relying on Handle having finished the response.
// Passing a context lets a test cancel the request from inside a search.
std::unique_ptr<http::ResponseRecorder> run(const Fixture& s, const std::string& body,
                                            base::Context ctx = base::Context::WithCancel(base::Context())) {
  auto w = std::make_unique<http::ResponseRecorder>();
  http::Request r = post("/v1/messages", ctx);
  Handle(s.env(), *w, r, body);
  return w;
}

std::vector<std::string> blockTypes(const Value& message) {
  std::vector<std::string> out;
  // A content that is missing or no array gives an empty list, so an unexpected error body shows
  // up as a failed comparison.
  if (const jsonx::Array* blocks = jsonx::Arr(Get(message, {"content"}))) {
    for (const Value& b : *blocks) out.emplace_back(jsonx::Type(b));
  }
  return out;
}

// Two hits per query stay below the runner's cut, so the expected model text can be built from the
// same hitsFor call.
std::shared_ptr<FakeSearcher> hitSearcher() {
  return std::make_shared<FakeSearcher>([](std::string_view q) { return hitsFor(q, 2); });
}

TEST(BlockingSearchLoop, SearchesThenAnswers) {
  Fixture s;
  auto searcher = hitSearcher();
  s.hooks.WebSearch = searcher;
  // Round 0 holds text and a search call, with 10 input and 2 output tokens; the next reply is the
  // answer with 30 and 5.
  s.chat.QueueChat(fakes::Reply::Json(200, toolCompletion({{"c1", "web_search", R"({"query":"rust news"})"}},
                                                          "Let me look.", 10, 2)));
  s.chat.QueueChat(fakes::Reply::Json(200, fakes::ChatCompletion("up-m", "Rust 2.0 is out.", "stop", 30, 5)));
  auto w = run(s, searchBody());
  ASSERT_EQ(w->Status(), 200);
  Value msg = parse(w->Body());
  // Both rounds merge into one message, with the search pair standing between the text that
  // preceded it and the final answer.
  EXPECT_EQ(blockTypes(msg), (std::vector<std::string>{"text", "server_tool_use", "web_search_tool_result", "text"}));
  EXPECT_EQ(Str(Get(msg, {"content", int64_t{1}, "input", "query"})), "rust news");
  EXPECT_EQ(Str(Get(msg, {"content", int64_t{1}, "id"})), Str(Get(msg, {"content", int64_t{2}, "tool_use_id"})));
  EXPECT_EQ(Str(Get(msg, {"stop_reason"})), "end_turn");
  EXPECT_EQ(Get(msg, {"stop_sequence"}), nullptr);
  EXPECT_EQ(Str(Get(msg, {"model"})), "m");
  // Token counts are summed over the rounds, 10 + 30 and 2 + 5, and successful searches are
  // reported beside them.
  EXPECT_EQ(jsonx::Marshal(*Get(msg, {"usage"})),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":40,"output_tokens":7,)"
            R"("server_tool_use":{"web_search_requests":1}})");

  std::vector<fakes::RecordedRequest> sent = s.chat.ChatRequests();
  ASSERT_EQ(sent.size(), 2u);
  Value first = parse(sent[0].body);
  EXPECT_EQ(Str(Get(first, {"tools", int64_t{0}, "function", "name"})), "web_search");
  Value second = parse(sent[1].body);
  const Value* conv = Get(second, {"messages"});
  // The history has grown from the user's question to three messages: the question, the
  // assistant's turn with its call, and the tool's answer. These use the backend's own id "c1";
  // the "srvtoolu_" id is for the client.
  ASSERT_EQ(conv->array()->size(), 3u);
  EXPECT_EQ(Str(Get(conv, {int64_t{1}, "role"})), "assistant");
  EXPECT_EQ(Str(Get(conv, {int64_t{1}, "tool_calls", int64_t{0}, "id"})), "c1");
  EXPECT_EQ(Str(Get(conv, {int64_t{2}, "role"})), "tool");
  EXPECT_EQ(Str(Get(conv, {int64_t{2}, "tool_call_id"})), "c1");
  EXPECT_EQ(Str(Get(conv, {int64_t{2}, "content"})), hooks::SearchHitsText("rust news", hitsFor("rust news", 2)));
  // Two backend rounds still make one request in the log.
  std::vector<hooks::Event> events = s.log->Of("request");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, 200);
  EXPECT_EQ(events[0].Model, "m");
  EXPECT_EQ(s.log->Of("websearch").size(), 1u);
}

TEST(BlockingSearchLoop, RoundLimits) {
  struct Case {
    const char* name;
    std::string maxUses;  // "" for none
    size_t rounds;        // backend requests when the model searches every round
    int64_t successes;
  };
  // With the default of 5, rounds 1 to 5 search, the sixth is refused, and the seventh goes out
  // without tools. This model calls the search there too and is refused again, which gives 7
  // requests and 5 successes.
  const std::vector<Case> cases = {
      {"default allows 5 searches in 7 rounds", "", 7, 5},
      {"max_uses 1 gives 3 rounds", "1", 3, 1},
      {"max_uses 0 means 5", "0", 7, 5},
      {"max_uses -2 means 5", "-2", 7, 5},
  };
  for (const Case& c : cases) {
    Fixture s;
    auto searcher = hitSearcher();
    s.hooks.WebSearch = searcher;
    // Gives each round its own call id and query, so a repeated request would not go unnoticed.
    int n = 0;
    s.chat.SetChatHandler([&n](const fakes::RecordedRequest&, fakes::Writer& w) {
      ++n;
      w.Json(200, toolCompletion({{"c" + std::to_string(n), "web_search", R"({"query":"q)" + std::to_string(n) + "\"}"}}));
    });
    auto w = run(s, searchBody("", c.maxUses));
    ASSERT_EQ(w->Status(), 200) << c.name;
    std::vector<fakes::RecordedRequest> sent = s.chat.ChatRequests();
    ASSERT_EQ(sent.size(), c.rounds) << c.name;
    for (size_t i = 0; i < sent.size(); ++i) {
      Value body = parse(sent[i].body);
      // "tools" is missing from the final request and from no earlier one.
      EXPECT_EQ(Get(body, {"tools"}) == nullptr, i + 1 == sent.size()) << c.name << " round " << i;
    }
    EXPECT_EQ(static_cast<int64_t>(searcher->queries().size()), c.successes) << c.name;
    Value msg = parse(w->Body());
    EXPECT_EQ(jsonx::Int(Get(msg, {"usage", "server_tool_use", "web_search_requests"})), c.successes) << c.name;
    // Every round's search is shown; the ones past the limit say so.
    const jsonx::Array& blocks = *Get(msg, {"content"})->array();
    // Each round adds a server_tool_use and a result block, so 7 rounds make 14.
    ASSERT_EQ(blocks.size(), 2 * c.rounds) << c.name;
    // After 5 successes the blocks 0 to 9 are taken, and 2 * 5 + 1 = 11 is the result block of the
    // first refused search.
    EXPECT_EQ(Str(Get(blocks[2 * c.successes + 1], {"content", "error_code"})), "max_uses_exceeded") << c.name;
    // The last reply still asked for a search, but the client has nothing to run, so the turn must
    // not end as "tool_use".
    EXPECT_EQ(Str(Get(msg, {"stop_reason"})), "end_turn") << c.name;
  }
}

// The round limit is saturated here and out of reach, so the loop has to end because the fourth
// reply makes no call. A wrapped limit would instead end it early or drop the tools too soon.
TEST(BlockingSearchLoop, HugeMaxUsesRunsUntilTheModelAnswers) {
  Fixture s;
  s.hooks.WebSearch = hitSearcher();
  for (int i = 0; i < 3; ++i) {
    s.chat.QueueChat(fakes::Reply::Json(200, toolCompletion({{"c" + std::to_string(i), "web_search", R"({"query":"q"})"}})));
  }
  s.chat.QueueChat(fakes::Reply::Json(200, fakes::ChatCompletion("up-m", "done")));
  auto w = run(s, searchBody("", "9223372036854775807"));
  ASSERT_EQ(w->Status(), 200);
  EXPECT_EQ(s.chat.ChatRequests().size(), 4u);
  Value msg = parse(w->Body());
  EXPECT_EQ(jsonx::Int(Get(msg, {"usage", "server_tool_use", "web_search_requests"})), 3);
  // The last request still offered tools: it was not the last round.
  EXPECT_NE(Get(parse(s.chat.ChatRequests()[3].body), {"tools"}), nullptr);
}

TEST(BlockingSearchLoop, CallsWithoutIDsKeepOneIDAcrossTheConversation) {
  Fixture s;
  s.hooks.WebSearch = hitSearcher();
  // Both calls arrive with empty ids. The ids made up for them must be distinct and must be the
  // same in the assistant's turn and in the tool messages, or the backend could not match results
  // to calls.
  s.chat.QueueChat(fakes::Reply::Json(
      200, toolCompletion({{"", "web_search", R"({"query":"one"})"}, {"", "web_search", R"({"query":"two"})"}})));
  s.chat.QueueChat(fakes::Reply::Json(200, fakes::ChatCompletion("up-m", "ok")));
  auto w = run(s, searchBody());
  ASSERT_EQ(w->Status(), 200);
  Value second = parse(s.chat.ChatRequests().at(1).body);
  const Value* conv = Get(second, {"messages"});
  // The question, one assistant turn holding both calls, and one tool message per call, in call
  // order.
  ASSERT_EQ(conv->array()->size(), 4u);
  std::string id1(Str(Get(conv, {int64_t{1}, "tool_calls", int64_t{0}, "id"})));
  std::string id2(Str(Get(conv, {int64_t{1}, "tool_calls", int64_t{1}, "id"})));
  EXPECT_FALSE(id1.empty());
  EXPECT_FALSE(id2.empty());
  EXPECT_NE(id1, id2);
  EXPECT_EQ(Str(Get(conv, {int64_t{2}, "tool_call_id"})), id1);
  EXPECT_EQ(Str(Get(conv, {int64_t{3}, "tool_call_id"})), id2);
}

// The engine cannot answer read_file itself, so the round has to go back to the client. The search
// beside it is still run and shown, but no second backend request follows: that would need the
// client's result first.
TEST(BlockingSearchLoop, ClientToolInTheSameRoundEndsTheLoop) {
  Fixture s;
  s.hooks.WebSearch = hitSearcher();
  s.chat.QueueChat(fakes::Reply::Json(
      200, toolCompletion({{"c1", "web_search", R"({"query":"q"})"}, {"c2", "read_file", R"({"path":"a"})"}})));
  auto w = run(s, searchBody(R"(,{"name":"read_file","input_schema":{"type":"object"}})"));
  ASSERT_EQ(w->Status(), 200);
  EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
  Value msg = parse(w->Body());
  // The client's tool comes first although the model called the search before it; the search
  // blocks are added after the rest of the round.
  EXPECT_EQ(blockTypes(msg), (std::vector<std::string>{"tool_use", "server_tool_use", "web_search_tool_result"}));
  EXPECT_EQ(Str(Get(msg, {"content", int64_t{0}, "name"})), "read_file");
  EXPECT_EQ(Str(Get(msg, {"stop_reason"})), "tool_use");
}

TEST(BlockingSearchLoop, SearchesWhileWebSearchIsOff) {
  // Having no searcher and having one that reports itself unavailable must look the same to client
  // and model.
  for (bool nullSearcher : {true, false}) {
    Fixture s;
    if (!nullSearcher) {
      s.hooks.WebSearch = std::make_shared<FakeSearcher>(
          [](std::string_view) -> base::Result<std::vector<hooks::SearchHit>> {
            return base::Fail(base::Error(hooks::kErrSearchUnavailable));
          });
    }
    s.chat.QueueChat(fakes::Reply::Json(200, toolCompletion({{"c1", "web_search", R"({"query":"q"})"}})));
    s.chat.QueueChat(fakes::Reply::Json(200, fakes::ChatCompletion("up-m", "I could not search.")));
    auto w = run(s, searchBody());
    Value msg = parse(w->Body());
    EXPECT_EQ(jsonx::Marshal(*Get(msg, {"content", int64_t{1}, "content"})),
              R"({"error_code":"unavailable","type":"web_search_tool_result_error"})");
    // A failed search is not counted in the usage.
    EXPECT_EQ(jsonx::Int(Get(msg, {"usage", "server_tool_use", "web_search_requests"})), 0);
    Value second = parse(s.chat.ChatRequests().at(1).body);
    // The failure goes to the model as the tool's answer, so it can still reply in the next round
    // instead of failing the request.
    EXPECT_EQ(Str(Get(second, {"messages", int64_t{2}, "content"})), hooks::SearchFailedText("unavailable"));
  }
}

TEST(BlockingSearchLoop, FailuresOfLaterRounds) {
  struct Case {
    const char* name;
    fakes::Reply second;
    int status;
    std::string message;
  };
  // A refusal keeps the backend's status and message. A 200 that cannot be used as a completion
  // becomes a 502 with a fixed message, and the 429 inside the error object does not change that.
  const std::vector<Case> cases = {
      {"backend error", fakes::Reply::Json(500, R"({"error":{"message":"down"}})"), 500, "down"},
      {"not JSON", fakes::Reply::Text(200, "oops"), 502, "the backend returned an invalid response"},
      {"error object only", fakes::Reply::Json(200, R"({"error":{"message":"x","code":429}})"), 502,
       "the backend returned an invalid response"},
  };
  for (const Case& c : cases) {
    Fixture s;
    s.hooks.WebSearch = hitSearcher();
    s.chat.QueueChat(fakes::Reply::Json(200, toolCompletion({{"c1", "web_search", R"({"query":"q"})"}})));
    s.chat.QueueChat(c.second);
    auto w = run(s, searchBody());
    // Nothing has been sent to the client yet in the blocking form, so a failure in round 1 can
    // still set the real status, and the finished round 0 is discarded.
    EXPECT_EQ(w->Status(), c.status) << c.name;
    EXPECT_EQ(Str(Get(parse(w->Body()), {"error", "message"})), c.message) << c.name;
    std::vector<hooks::Event> events = s.log->Of("request");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, c.status);
  }
}

// The form follows what the backend answered, not what the client asked for. Once round 0 comes
// back as JSON, the remaining rounds are requested as JSON too, and the finished message is then
// written out as events, because the client still expects a stream.
TEST(BlockingSearchLoop, StreamAskedButBackendAnsweredJSON) {
  Fixture s;
  s.hooks.WebSearch = hitSearcher();
  s.chat.QueueChat(fakes::Reply::Json(200, toolCompletion({{"c1", "web_search", R"({"query":"q"})"}})));
  s.chat.QueueChat(fakes::Reply::Json(200, fakes::ChatCompletion("up-m", "answer")));
  auto w = run(s, searchBody("", "", completions::Reply::kStream));
  ASSERT_EQ(w->Status(), 200);
  EXPECT_EQ(w->SentHeader().Get("Content-Type"), "text/event-stream");
  std::vector<StreamEvent> ev = parseSSE(w->Body());
  std::vector<std::string> starts;
  for (const StreamEvent& e : ev) {
    if (e.name == "content_block_start") starts.emplace_back(Str(Get(e.data, {"content_block", "type"})));
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"server_tool_use", "web_search_tool_result", "text"}));
  EXPECT_EQ(ev.back().name, "message_stop");
  std::vector<fakes::RecordedRequest> sent = s.chat.ChatRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(jsonx::Bool(Get(parse(sent[0].body), {"stream"})));
  EXPECT_FALSE(jsonx::Bool(Get(parse(sent[1].body), {"stream"})));
  // "stream_options" has to go along with "stream", since it belongs to streamed requests.
  EXPECT_EQ(Get(parse(sent[1].body), {"stream_options"}), nullptr);
  EXPECT_EQ(sent[1].Header("Accept"), "application/json");
}

TEST(BlockingSearchLoop, ClientGoneDuringSearchesStillAnswers) {
  Fixture s;
  base::Context ctx = base::Context::WithCancel(base::Context());
  // The lambda holds a copy of ctx; the test relies on copies sharing one cancellation, so this
  // ends the request's own context in the middle of the search.
  s.hooks.WebSearch = std::make_shared<FakeSearcher>([ctx](std::string_view q) {
    ctx.Cancel();
    return hitsFor(q, 1);
  });
  s.chat.QueueChat(fakes::Reply::Json(200, toolCompletion({{"c1", "web_search", R"({"query":"q"})"}})));
  auto w = run(s, searchBody(), ctx);
  EXPECT_EQ(w->Status(), 200);
  // No second reply is queued: the loop must notice the cancelled context before it starts another
  // round. What round 0 produced is still returned.
  EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
  EXPECT_EQ(blockTypes(parse(w->Body())), (std::vector<std::string>{"server_tool_use", "web_search_tool_result"}));
}

// ---- the streaming form ----

std::vector<std::string> blockStarts(const std::vector<StreamEvent>& ev) {
  std::vector<std::string> out;
  for (const StreamEvent& e : ev) {
    if (e.name == "content_block_start") {
      // Joins type and index as in "text@0", so one comparison checks both the order of the blocks
      // and that their indexes run on without a gap.
      out.push_back(std::string(Str(Get(e.data, {"content_block", "type"}))) + "@" +
                    std::to_string(*jsonx::Int(Get(e.data, {"index"}))));
    }
  }
  return out;
}

TEST(StreamingSearchLoop, OneMessageAcrossRounds) {
  Fixture s;
  s.hooks.WebSearch = hitSearcher();
  s.chat.QueueChat(sse(toolStream({{"c1", "web_search", R"({"query":"rust"})"}}, "Looking.")));
  s.chat.QueueChat(sse(fakes::ChatStream("up-m", {"Found ", "it."})));
  auto w = run(s, searchBody("", "", completions::Reply::kStream));
  ASSERT_EQ(w->Status(), 200);
  std::vector<StreamEvent> ev = parseSSE(w->Body());
  EXPECT_EQ(names(ev), (std::vector<std::string>{
                           "message_start", "ping",                                     // start
                           "content_block_start", "content_block_delta", "content_block_stop",  // "Looking."
                           "ping",                                                      // before the search
                           "content_block_start", "content_block_delta", "content_block_stop",  // server_tool_use
                           "content_block_start", "content_block_stop",                 // result
                           "content_block_start", "content_block_delta", "content_block_delta",
                           "content_block_stop",  // round 1 text
                           "message_delta", "message_stop"}));
  // Indexes continue over the round boundary: the search takes 1 and 2, so the text of round 1
  // starts at 3 and not at 0 again.
  EXPECT_EQ(blockStarts(ev), (std::vector<std::string>{"text@0", "server_tool_use@1", "web_search_tool_result@2",
                                                       "text@3"}));
  // Event 7 is the delta of the server_tool_use block, counting from message_start at 0; the query
  // is sent as one piece of partial JSON.
  EXPECT_EQ(Str(Get(ev[7].data, {"delta", "partial_json"})), R"({"query":"rust"})");
  // message_stop comes last, so the closing message_delta with stop reason and usage is the one
  // before it.
  const Value& delta = ev[ev.size() - 2].data;
  EXPECT_EQ(Str(Get(delta, {"delta", "stop_reason"})), "end_turn");
  EXPECT_EQ(jsonx::Int(Get(delta, {"usage", "server_tool_use", "web_search_requests"})), 1);

  std::vector<fakes::RecordedRequest> sent = s.chat.ChatRequests();
  ASSERT_EQ(sent.size(), 2u);
  const Value second = parse(sent[1].body);
  const Value* conv = Get(second, {"messages"});
  ASSERT_EQ(conv->array()->size(), 3u);
  // Text that was already streamed to the client must also be collected for the next round, or the
  // model would lose its own words.
  EXPECT_EQ(Str(Get(conv, {int64_t{1}, "content"})), "Looking.");
  EXPECT_EQ(Str(Get(conv, {int64_t{1}, "tool_calls", int64_t{0}, "id"})), "c1");
  EXPECT_EQ(Str(Get(conv, {int64_t{1}, "tool_calls", int64_t{0}, "function", "arguments"})), R"({"query":"rust"})");
  EXPECT_EQ(Str(Get(conv, {int64_t{2}, "tool_call_id"})), "c1");
  EXPECT_TRUE(jsonx::Bool(Get(second, {"stream"})));
  std::vector<hooks::Event> events = s.log->Of("request");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Status, 200);
}

// The next round's conversation repeats each held call with its arguments as the model sent
// them when they are JSON, and {} only when they are empty or broken.
TEST(StreamingSearchLoop, HeldCallArgumentsInTheNextRound) {
  struct Case {
    const char* name;
    std::string args;
    const char* want;
  } cases[] = {
      {"object", R"({"query":"rust"})", R"({"query":"rust"})"},
      {"JSON that is no object", "[1,2]", "[1,2]"},
      {"a JSON string", R"("rust")", R"("rust")"},
      {"broken JSON", R"({"query":)", "{}"},
      {"empty", "", "{}"},
  };
  for (const Case& c : cases) {
    Fixture s;
    s.hooks.WebSearch = hitSearcher();
    s.chat.QueueChat(sse(toolStream({{"c1", "web_search", c.args}})));
    s.chat.QueueChat(sse(fakes::ChatStream("up-m", {"done"})));
    auto w = run(s, searchBody("", "", completions::Reply::kStream));
    std::vector<fakes::RecordedRequest> sent = s.chat.ChatRequests();
    // A call without a usable query does not end the loop; its outcome goes back to the model in a
    // second round.
    ASSERT_EQ(sent.size(), 2u) << c.name;
    const Value second = parse(sent[1].body);
    // Message 1 is the assistant's turn, after the user's question. The arguments are compared as
    // text, since that is how the chat format carries them.
    EXPECT_EQ(Str(Get(second, {"messages", int64_t{1}, "tool_calls", int64_t{0}, "function", "arguments"})), c.want)
        << c.name;
  }
}

TEST(StreamingSearchLoop, LastRoundStillSearchingEndsTheTurn) {
  Fixture s;
  s.hooks.WebSearch = hitSearcher();
  // With max_uses 1 there are 3 rounds, and the model asks for a search in all of them, even in
  // the third, which offered no tools.
  for (int i = 0; i < 3; ++i) {
    s.chat.QueueChat(sse(toolStream({{"c" + std::to_string(i), "web_search", R"({"query":"q)" + std::to_string(i) + "\"}"}})));
  }
  auto w = run(s, searchBody("", "1", completions::Reply::kStream));
  std::vector<StreamEvent> ev = parseSSE(w->Body());
  std::vector<fakes::RecordedRequest> sent = s.chat.ChatRequests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Get(parse(sent[2].body), {"tools"}), nullptr);
  EXPECT_EQ(blockStarts(ev), (std::vector<std::string>{"server_tool_use@0", "web_search_tool_result@1",
                                                       "server_tool_use@2", "web_search_tool_result@3",
                                                       "server_tool_use@4", "web_search_tool_result@5"}));
  int messageStarts = 0;
  for (const StreamEvent& e : ev) messageStarts += e.name == "message_start";
  // The rounds share one open message; a second message_start would begin a new one in the
  // client's eyes.
  EXPECT_EQ(messageStarts, 1);
  ASSERT_EQ(ev.back().name, "message_stop");
  const Value& delta = ev[ev.size() - 2].data;
  EXPECT_EQ(Str(Get(delta, {"delta", "stop_reason"})), "end_turn");
  EXPECT_EQ(jsonx::Int(Get(delta, {"usage", "server_tool_use", "web_search_requests"})), 1);
  std::vector<std::string> codes;
  for (const StreamEvent& e : ev) {
    if (Str(Get(e.data, {"content_block", "type"})) == "web_search_tool_result") {
      // A successful result holds an array with no "error_code", which reads as an empty string
      // here, so the first search gives "".
      codes.emplace_back(Str(Get(e.data, {"content_block", "content", "error_code"})));
    }
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"", "max_uses_exceeded", "max_uses_exceeded"}));
}

TEST(StreamingSearchLoop, ClientToolBesideTheSearchStopsWithToolUse) {
  Fixture s;
  s.hooks.WebSearch = hitSearcher();
  s.chat.QueueChat(sse(toolStream({{"c1", "web_search", R"({"query":"q"})"}, {"c2", "read_file", R"({"p":1})"}})));
  auto w = run(s, searchBody(R"(,{"name":"read_file","input_schema":{"type":"object"}})", "", completions::Reply::kStream));
  std::vector<StreamEvent> ev = parseSSE(w->Body());
  EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
  // The search came first in the model's reply, yet read_file gets index 0: search calls are held
  // back and written with their results after the rest of the round.
  EXPECT_EQ(blockStarts(ev), (std::vector<std::string>{"tool_use@0", "server_tool_use@1", "web_search_tool_result@2"}));
  EXPECT_EQ(Str(Get(ev[ev.size() - 2].data, {"delta", "stop_reason"})), "tool_use");
}

TEST(StreamingSearchLoop, FailuresInsideTheOpenStream) {
  struct Case {
    const char* name;
    fakes::Reply second;
    int status;
    std::string type;
  };
  // The second row cuts the stream off before its closing event, after some text has arrived. It
  // is reported as 529, so a partial answer does not pass for a complete one.
  const std::vector<Case> cases = {
      {"later round refused", fakes::Reply::Json(503, R"({"error":{"message":"busy"}})"), 503, "overloaded_error"},
      {"later round ends early", sse(fakes::SseChunks({fakes::ChatTextChunk("up-m", "par")}, fakes::DoneEvent::kOmit)), 529,
       "overloaded_error"},
      {"later round rejected", fakes::Reply::Json(400, R"({"error":{"message":"bad"}})"), 400,
       "invalid_request_error"},
  };
  for (const Case& c : cases) {
    Fixture s;
    s.hooks.WebSearch = hitSearcher();
    s.chat.QueueChat(sse(toolStream({{"c1", "web_search", R"({"query":"q"})"}})));
    s.chat.QueueChat(c.second);
    auto w = run(s, searchBody("", "", completions::Reply::kStream));
    // The headers went out with round 0, so the status stays 200 and the failure can reach the
    // client just as a final "error" event. The real status is kept in the request log.
    EXPECT_EQ(w->Status(), 200) << c.name;
    std::vector<StreamEvent> ev = parseSSE(w->Body());
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().name, "error") << c.name;
    EXPECT_EQ(Str(Get(ev.back().data, {"error", "type"})), c.type) << c.name;
    std::vector<hooks::Event> events = s.log->Of("request");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, c.status) << c.name;
    // A failure inside an open stream adds no separate "error" event to the log, unlike a refusal
    // of round 0.
    EXPECT_TRUE(s.log->Of("error").empty()) << c.name;
  }
}

// Nothing has been written when round 0 is refused, so the client gets the backend's status and a
// plain JSON error although it asked for a stream. No searcher is set because no search is
// reached.
TEST(StreamingSearchLoop, FirstRoundRefusedIsAnErrorBody) {
  Fixture s;
  s.chat.QueueChat(fakes::Reply::Json(500, R"({"error":{"message":"nope"}})"));
  auto w = run(s, searchBody("", "", completions::Reply::kStream));
  EXPECT_EQ(w->Status(), 500);
  EXPECT_EQ(Str(Get(parse(w->Body()), {"error", "message"})), "nope");
  EXPECT_EQ(s.log->Of("error").size(), 1u);
}

TEST(StreamingSearchLoop, ClientGoneDuringSearchesEndsWithoutMoreWrites) {
  Fixture s;
  base::Context ctx = base::Context::WithCancel(base::Context());
  s.hooks.WebSearch = std::make_shared<FakeSearcher>([ctx](std::string_view q) {
    ctx.Cancel();
    return hitsFor(q, 1);
  });
  s.chat.QueueChat(sse(toolStream({{"c1", "web_search", R"({"query":"q"})"}})));
  auto w = run(s, searchBody("", "", completions::Reply::kStream), ctx);
  std::vector<StreamEvent> ev = parseSSE(w->Body());
  // The second ping is sent before the search, and the cancellation happens during it. After that
  // there are no search blocks, no message_delta and no message_stop, while the blocking form
  // still returns its blocks.
  EXPECT_EQ(names(ev), (std::vector<std::string>{"message_start", "ping", "ping"}));
  EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
  std::vector<hooks::Event> events = s.log->Of("request");
  ASSERT_EQ(events.size(), 1u);
  // The client leaving is not logged as a failure: the status stays the 200 that was already sent.
  EXPECT_EQ(events[0].Status, 200);
}

}  // namespace
}  // namespace mirefold::messages
