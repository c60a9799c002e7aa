/*
 * Checks usage parsing, reply and stream decoding, and the building of search-loop messages
 * against hand-written JSON, mostly as tables of cases run in a loop. The stream tests feed lines
 * to a StreamDecoder whose events go to a Recorder, which turns them into text lines, so order and
 * content are compared in one step. A Recorder is declared before its decoder because the decoder
 * keeps a pointer to it. State builds up inside a decoder across lines and rounds, so the table
 * tests make a new pair for each case. Pump is driven through a fake body that delivers its text
 * in pieces.
 */
#include "internal/completions/completions.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/pieces_body.h"
#include "tests/fakes/json.h"

namespace mirefold::completions {
namespace {

using jsonx::Array;
using jsonx::Get;
using jsonx::Str;
using jsonx::Value;

using fakes::J;

// ---- usage ----

TEST(ParseUsage, ReadsCountsOfAnObjectOnly) {
  // The want column separates nullopt from Usage{}: a missing or non-object value gives no report
  // at all, while {} is a report of zeros. The decoder relies on this to tell a chunk without
  // usage from one that reports zero. In the numeric rows 1.5 and "20" become 0, but 12.0 and 1e2
  // are integral in value and become 12 and 100.
  const struct {
    const char* name;
    const char* usage;  // nullptr: no value
    std::optional<Usage> want;
  } cases[] = {
      {"absent", nullptr, std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"empty object is zero usage", "{}", Usage{}},
      {"every count",
       R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30},
           "completion_tokens_details":{"reasoning_tokens":7}})",
       Usage{100, 20, 30, 7}},
      {"non-integral and wrong kinds count as 0",
       R"({"prompt_tokens":1.5,"completion_tokens":"20","prompt_tokens_details":3})", Usage{}},
      {"integral float and exponent", R"({"prompt_tokens":12.0,"completion_tokens":1e2})", Usage{12, 100, 0, 0}},
  };
  for (const auto& c : cases) {
    Value v = c.usage ? J(c.usage) : Value();
    // The absent case passes a null pointer, not the address of a default Value, since that is how
    // a missing member reaches ParseUsage.
    EXPECT_EQ(ParseUsage(c.usage ? &v : nullptr), c.want) << c.name;
  }
}

TEST(Usage, AddSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Usage sum{1, 2, 3, 4};
  sum.Add({10, 20, 30, 40});
  EXPECT_EQ(sum, (Usage{11, 22, 33, 44}));
  // Starting from {11, 22, 33, 44}, the first and third sums would overflow int64_t and stay at
  // kMax. The other two are ordinary additions, 22 + 0 and 44 - 1, which shows that one member
  // reaching its limit does not affect its neighbours.
  sum.Add({kMax, 0, kMax, -1});
  EXPECT_EQ(sum, (Usage{kMax, 22, kMax, 43}));
}

// ---- whole replies ----

TEST(DecodeReply, ReadsTheFirstChoiceInPlace) {
  struct TestCase {
    const char* name;
    const char* reply;
    // Whether Choice is set. A first element of the wrong kind, such as 5, still counts as a
    // choice, and its fields then read as empty.
    bool choice;
    std::string reasoning;
    std::string content;
    size_t calls;
    std::string finish;
    std::string stop;
    std::optional<Usage> usage;
  };
  const std::vector<TestCase> cases = {
      {"no choices", R"({"usage":{"prompt_tokens":3}})", false, "", "", 0, "", "", Usage{3, 0, 0, 0}},
      {"empty choices", R"({"choices":[]})", false, "", "", 0, "", "", std::nullopt},
      {"everything",
       R"({"choices":[{"message":{"content":"hi","reasoning_content":"why","tool_calls":[{"id":"a"},{"id":"b"}]},
           "finish_reason":"tool_calls","stop_reason":"END"}],"usage":{"completion_tokens":2}})",
       true, "why", "hi", 2, "tool_calls", "END", Usage{0, 2, 0, 0}},
      {"reasoning field when reasoning_content is empty",
       R"({"choices":[{"message":{"reasoning_content":"","reasoning":"alt"}}]})", true, "alt", "", 0, "", "",
       std::nullopt},
      {"reasoning of the wrong kind", R"({"choices":[{"message":{"reasoning":7,"content":5}}]})", true, "", "", 0, "",
       "", std::nullopt},
      {"choice without message", R"({"choices":[{"finish_reason":"stop"}]})", true, "", "", 0, "stop", "",
       std::nullopt},
      {"choice of the wrong kind", R"({"choices":[5]})", true, "", "", 0, "", "", std::nullopt},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply needs a name that lives through the checks: ReplyChoice holds pointers and views
    // into it, so decoding a temporary would leave them dangling.
    const Value reply = J(c.reply);
    const ReplyChoice r = DecodeReply(reply);
    EXPECT_EQ(r.Choice != nullptr, c.choice);
    EXPECT_EQ(r.ReasoningText(), c.reasoning);
    EXPECT_EQ(r.Content, c.content);
    // ToolCalls is null when the message has no list, so it is tested before size() and counted as
    // 0, in line with HasToolCalls below.
    EXPECT_EQ(r.ToolCalls ? r.ToolCalls->size() : 0u, c.calls);
    EXPECT_EQ(r.HasToolCalls(), c.calls > 0);
    EXPECT_EQ(r.FinishReason, c.finish);
    EXPECT_EQ(r.StopText, c.stop);
    EXPECT_EQ(r.Usage, c.usage);
  }
}

TEST(ReadToolCall, MembersOrEmpty) {
  const Value element = J(R"({"index":2,"id":"c1","function":{"name":"Read","arguments":"{\"a\":1}"}})");
  const ToolCallParts full = ReadToolCall(element);
  EXPECT_EQ(full.Index, 2);
  EXPECT_EQ(full.ID, "c1");
  EXPECT_EQ(full.Name, "Read");
  EXPECT_EQ(full.Args, R"({"a":1})");
  // Wrong kinds are not converted: the index "2" is a string and reads as 0, and a function that
  // is itself a string yields neither name nor arguments. An element that is no object at all
  // gives the same empty parts.
  for (const char* odd : {R"({})", R"({"index":"2","id":5,"function":"x"})", "[1]", "null"}) {
    // Kept in a variable because the parts are views into it.
    const Value v = J(odd);
    const ToolCallParts p = ReadToolCall(v);
    EXPECT_EQ(p.Index, 0) << odd;
    EXPECT_TRUE(p.ID.empty() && p.Name.empty() && p.Args.empty()) << odd;
  }
}

// ---- streams ----

// Writes every event as one line, so a case reads as the sequence the decoder reported.
class Recorder final : public Events {
 public:
  bool Done() const override { return done; }
  void Error(const Value& error) override { log.push_back("error " + jsonx::Marshal(error)); }
  // Counted apart from the log, so the expected sequences list only what chunks carry, while a
  // case can still check how many were accepted as JSON objects.
  void Chunk() override { ++chunks; }
  void Reasoning(std::string_view piece) override { log.push_back("reasoning " + std::string(piece)); }
  void Text(std::string_view piece) override { log.push_back("text " + std::string(piece)); }
  void CallOpened(ToolCall& call, size_t pos) override {
    log.push_back("open " + std::to_string(pos) + " " + (call.Held ? "held " : "") + call.Name);
    // Writes through the reference into the decoder's own entry, so position 1 gets slot 101 and
    // CallsOfTheRound can read it back from Calls(). The reference is not kept: the calls sit in a
    // vector, and opening another one may move them.
    call.Slot = static_cast<int64_t>(100 + pos);
  }
  void CallNamed(ToolCall& call, size_t pos) override { log.push_back("named " + std::to_string(pos) + " " + call.Name); }
  // Logs both the piece and the arguments so far, which proves the append happens before the
  // event: the second piece :1} is logged with the joined {"p":1}.
  void CallArguments(const ToolCall& call, size_t pos, std::string_view piece) override {
    log.push_back("args " + std::to_string(pos) + " " + std::string(piece) + " => " + call.Args);
  }

  // Set by a test to play a front end that has written its final event; no event handler here
  // changes it.
  bool done = false;
  int chunks = 0;
  std::vector<std::string> log;
};

std::string dataLine(std::string_view json) { return "data: " + std::string(json); }
// Wraps a delta object as the only choice of a chunk. The result has no line end, as Line expects;
// the Pump test adds its own. Chunks that need a finish reason or usage are written out with
// dataLine instead.
std::string delta(std::string_view d) { return dataLine(R"({"choices":[{"delta":)" + std::string(d) + "}]}"); }

TEST(StreamDecoder, EventsOfEachLine) {
  struct TestCase {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
    LineResult last = LineResult::kContinue;
    int chunks = -1;  // -1: not checked
  };
  // Rows to note: "Data: {}" is ignored because the field name is matched with its case, and
  // "data: [1]" is valid JSON but no object, so neither counts as a chunk. In the new-id row, c1
  // under index 0 opens position 0 and c2 under the same index opens position 1, so later
  // arguments go to position 1. A repeated c1 opens nothing, and a second name for a named call is
  // dropped.
  const std::vector<TestCase> cases = {
      {"what is no data carries nothing",
       {"event: x", ": comment", "", "data:", "data: not json", "data: [1]", "Data: {}"},
       {},
       LineResult::kContinue,
       0},
      {"done", {"data: [DONE]"}, {}, LineResult::kEnd},
      {"reasoning field first, then content split at think tags",
       {delta(R"({"reasoning_content":"r1","content":"a<think>b</think>c"})"), delta(R"({"reasoning":"r2"})")},
       {"reasoning r1", "text a", "reasoning b", "text c", "reasoning r2"},
       LineResult::kContinue,
       2},
      {"reasoning_content wins over reasoning",
       {delta(R"({"reasoning_content":"one","reasoning":"two"})")},
       {"reasoning one"}},
      {"an error chunk stops",
       {dataLine(R"({"error":{"message":"boom"}})")},
       {R"(error {"message":"boom"})"},
       LineResult::kStop,
       0},
      {"an error beside choices is ordinary",
       {dataLine(R"({"error":"x","choices":[{"delta":{"content":"ok"}}]})")},
       {"text ok"},
       LineResult::kContinue,
       1},
      {"a call assembled from its deltas",
       {delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"Read","arguments":"{\"p\""}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]})")},
       {"open 0 Read", R"(args 0 {"p" => {"p")", R"(args 0 :1} => {"p":1})"}},
      {"an empty first delta opens nothing", {delta(R"({"tool_calls":[{"index":3}]})")}, {}},
      {"a late name",
       {delta(R"({"tool_calls":[{"index":0,"id":"c1"}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"name":"Edit"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"name":"Other"}}]})")},
       {"open 0 ", "named 0 Edit"}},
      {"a new id under a known index opens another call",
       {delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"A"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"x"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"id":"c2","function":{"name":"B","arguments":"y"}}]})")},
       {"open 0 A", "args 0 x => x", "open 1 B", "args 1 y => y"}},
      {"several calls in one delta",
       {delta(R"({"tool_calls":[{"index":0,"function":{"name":"A"}},{"index":1,"function":{"name":"B"}}]})")},
       {"open 0 A", "open 1 B"}},
      {"web_search is held", {delta(R"({"tool_calls":[{"index":0,"function":{"name":"web_search"}}]})")},
       {"open 0 held web_search"}},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder events;
    // Web-search holding is on for the whole table, so the rows with other tool names also show
    // that only web_search is held.
    StreamDecoder d(events, {.CallIDPrefix = "toolu_", .Held = Held::kWebSearch, .Trim = PayloadTrim::kUnicode});
    LineResult last = LineResult::kContinue;
    // Only the result of the last line is kept, so a case's expected result speaks for its final
    // line alone.
    for (const std::string& l : c.lines) last = d.Line(l);
    EXPECT_EQ(events.log, c.want);
    EXPECT_EQ(last, c.last);
    if (c.chunks >= 0) {
      EXPECT_EQ(events.chunks, c.chunks);
    }
  }
}

TEST(StreamDecoder, CallsOfTheRound) {
  Recorder events;
  StreamDecoder d(events, {.CallIDPrefix = "call_", .Held = Held::kWebSearch, .Trim = PayloadTrim::kUnicode});
  // The line break inside this raw string is plain white space between two JSON array elements, so
  // the decoder still gets one payload with two calls.
  d.Line(delta(R"({"tool_calls":[{"index":0,"function":{"name":"web_search","arguments":"{}"}},
                                {"index":1,"id":"c2","function":{"name":"Read"}}]})"));
  ASSERT_EQ(d.Calls().size(), 2u);
  // The first call came without an id, so it got a generated one; only the prefix is fixed, the
  // rest is not compared.
  EXPECT_TRUE(d.Calls()[0].CallID.starts_with("call_")) << d.Calls()[0].CallID;
  EXPECT_TRUE(d.Calls()[0].Held);
  EXPECT_EQ(d.Calls()[0].Args, "{}");
  EXPECT_EQ(d.Calls()[1].CallID, "c2");
  EXPECT_FALSE(d.Calls()[1].Held);
  EXPECT_EQ(d.Calls()[1].Slot, 101);  // what the front end set
  // One held and one visible call: a single visible one is enough.
  EXPECT_TRUE(d.ClientCalls());

  // Without search mode nothing is held.
  Recorder plain;
  StreamDecoder p(plain, {.CallIDPrefix = "call_", .Held = Held::kNone, .Trim = PayloadTrim::kUnicode});
  p.Line(delta(R"({"tool_calls":[{"index":0,"function":{"name":"web_search"}}]})"));
  ASSERT_EQ(p.Calls().size(), 1u);
  EXPECT_FALSE(p.Calls()[0].Held);

  // Only held calls: none the client sees.
  Recorder held;
  StreamDecoder h(held, {.CallIDPrefix = "call_", .Held = Held::kWebSearch, .Trim = PayloadTrim::kUnicode});
  h.Line(delta(R"({"tool_calls":[{"index":0,"function":{"name":"web_search"}}]})"));
  EXPECT_FALSE(h.ClientCalls());
}

TEST(StreamDecoder, PayloadTrimPerFrontEnd) {
  struct TestCase {
    std::string line;
    PayloadTrim trim;
    LineResult want;
  };
  // A vertical tab and a no-break space are Unicode white space but neither space nor tab. Under
  // kSpaceTab they stay in the payload, which then is neither the end marker nor JSON, so the line
  // is skipped and reading goes on.
  const std::vector<TestCase> cases = {
      {"data: [DONE]", PayloadTrim::kSpaceTab, LineResult::kEnd},
      {"data:\t[DONE] \t", PayloadTrim::kSpaceTab, LineResult::kEnd},
      {"data: [DONE]\v", PayloadTrim::kSpaceTab, LineResult::kContinue},
      {"data: [DONE]\v", PayloadTrim::kUnicode, LineResult::kEnd},
      {"data:\u00a0[DONE]", PayloadTrim::kUnicode, LineResult::kEnd},
      {"data:\u00a0[DONE]", PayloadTrim::kSpaceTab, LineResult::kContinue},
  };
  for (const TestCase& c : cases) {
    Recorder events;
    StreamDecoder d(events, {.CallIDPrefix = "x_", .Held = Held::kNone, .Trim = c.trim});
    EXPECT_EQ(d.Line(c.line), c.want) << c.line;
  }
}

TEST(StreamDecoder, RoundsFinishReasonsAndUsage) {
  Recorder events;
  StreamDecoder d(events, {.CallIDPrefix = "x_", .Held = Held::kNone, .Trim = PayloadTrim::kUnicode});
  // "<thi" could be the start of a think tag, so the filter reports only "a" and waits. Nothing
  // later completes the tag, and the rest comes out as text when the round finishes.
  d.Line(dataLine(R"({"choices":[{"delta":{"content":"a<thi"},"finish_reason":"length"}],"usage":{"prompt_tokens":1}})"));
  d.Line(dataLine(R"({"choices":[{"delta":{},"finish_reason":"","stop_reason":"END"}]})"));
  // A later report replaces the earlier one within a round: the prompt count ends as 5, not 1 + 5
  // = 6. The non-object usage on the next line leaves this report in place.
  d.Line(dataLine(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})"));
  d.Line(dataLine(R"({"usage":"not an object"})"));
  EXPECT_EQ(d.FinishReason(), "length");  // the last non-empty one
  EXPECT_EQ(d.StopText(), "END");
  EXPECT_EQ(d.UsageSum(), Usage{});  // until the round finishes
  EXPECT_FALSE(d.RoundFinished());

  d.FinishRound();
  EXPECT_TRUE(d.RoundFinished());
  EXPECT_EQ(events.log, (std::vector<std::string>{"text a", "text <thi"}));  // held-back tag text at the end
  EXPECT_EQ(d.UsageSum(), (Usage{5, 2, 0, 0}));  // the round's last report
  // Finishing twice must not count the round twice, or the totals would become 10 and 4.
  d.FinishRound();
  EXPECT_EQ(d.UsageSum(), (Usage{5, 2, 0, 0}));

  d.NextRound();
  EXPECT_FALSE(d.RoundFinished());
  EXPECT_TRUE(d.FinishReason().empty());
  EXPECT_TRUE(d.StopText().empty());
  // Reports from different rounds do add up: 5 + 1 gives 6 prompt tokens, and the completion count
  // stays 2 because this report has none.
  d.Line(dataLine(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"A"}}]}}],"usage":{"prompt_tokens":1}})"));
  EXPECT_EQ(d.Calls().size(), 1u);
  d.FinishRound();
  EXPECT_EQ(d.UsageSum(), (Usage{6, 2, 0, 0}));
  d.NextRound();
  EXPECT_TRUE(d.Calls().empty());
  EXPECT_FALSE(d.ClientCalls());
  // A finished round without a report adds nothing.
  d.FinishRound();
  EXPECT_EQ(d.UsageSum(), (Usage{6, 2, 0, 0}));
}

TEST(StreamDecoder, NothingOnceTheFrontEndIsDone) {
  Recorder events;
  StreamDecoder d(events, {.CallIDPrefix = "x_", .Held = Held::kNone, .Trim = PayloadTrim::kUnicode});
  events.done = true;
  EXPECT_EQ(d.Line(delta(R"({"content":"x"})")), LineResult::kStop);
  // The front end's state is looked at before the payload, so even the end marker gives kStop here
  // and not kEnd.
  EXPECT_EQ(d.Line("data: [DONE]"), LineResult::kStop);
  EXPECT_TRUE(events.log.empty());
  EXPECT_EQ(events.chunks, 0);
}

upstream::Response replyOf(std::vector<std::string> pieces, bool failAtEnd) {
  upstream::Response r;
  r.Status = 200;
  r.Body = std::make_shared<fakes::PiecesBody>(std::move(pieces), failAtEnd);
  return r;
}

TEST(Pump, CompleteOnlyAfterAFinishReason) {
  // Both lines travel in one piece, so Pump has to split the body at line ends itself and cannot
  // treat a piece as a line.
  const std::string finished = delta(R"({"content":"a"})") + "\n" +
                               dataLine(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + "\n";
  const std::string unfinished = delta(R"({"content":"a"})") + "\n";
  struct TestCase {
    const char* name;
    std::vector<std::string> pieces;
    bool failAtEnd;
    bool want;
  };
  // In the row "[DONE] without a finish", a finish reason follows the marker. Reading on would
  // find it and return true, so the expected false also proves that Pump stops at the marker. The
  // last row shows that an error chunk spoils a round that already had its finish reason.
  const std::vector<TestCase> cases = {
      {"finish then [DONE]", {finished, "data: [DONE]\n"}, false, true},
      {"finish, then the end of the body", {finished}, false, true},
      {"finish, then a read failure", {finished}, true, false},
      {"[DONE] without a finish", {unfinished, "data: [DONE]\n", finished}, false, false},
      {"the end without a finish", {unfinished}, false, false},
      {"an error chunk", {finished, dataLine(R"({"error":"x"})") + "\n"}, false, false},
  };
  for (const TestCase& c : cases) {
    Recorder events;
    StreamDecoder d(events, {.CallIDPrefix = "x_", .Held = Held::kNone, .Trim = PayloadTrim::kUnicode});
    upstream::Response r = replyOf(c.pieces, c.failAtEnd);
    EXPECT_EQ(Pump(r, d), c.want) << c.name;
    (void)r.Close();
  }
}

// ---- request bodies ----

TEST(RequestedMaxTokens, AnIntegerAboveZeroOnly) {
  for (const char* body : {R"({})", R"({"max_tokens":0})", R"({"max_tokens":-3})", R"({"max_tokens":1.5})",
                           R"({"max_tokens":"9"})", "[1]", "null"}) {
    Value v = J(body);
    EXPECT_FALSE(RequestedMaxTokens(v).has_value()) << body;
  }
  Value v = J(R"({"max_tokens":900,"x":1})");
  // Member points into v, so v has to outlive m. The assignment through it below changes the body
  // itself, as the marshalled text then shows: 900 becomes 300 and "x" is untouched.
  std::optional<MaxTokens> m = RequestedMaxTokens(v);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Requested, 900);
  *m->Member = Value(int64_t{300});
  EXPECT_EQ(jsonx::Marshal(v), R"({"max_tokens":300,"x":1})");
}

// ---- the search loop's chat side ----

TEST(WebSearchFunction, OfferedFreshEachTime) {
  // The whole text is compared, so any change to the description or the schema has to be made here
  // too. Members appear in alphabetical order, as Marshal writes them.
  const std::string want =
      R"({"function":{"description":"Search the web for current information. Returns the top results with )"
      R"(title, URL and a snippet. Use it for anything that may have changed or that you do not know; you can )"
      R"(search again with a better query.","name":"web_search","parameters":{"properties":{"query":)"
      R"({"description":"The search query","type":"string"}},"required":["query"],"type":"object"}},)"
      R"("type":"function"})";
  Value a = WebSearchFunction();
  EXPECT_EQ(jsonx::Marshal(a), want);
  // Damages the first value on purpose: if calls shared one object, the next one would come back
  // without its "function" member.
  a.mutableObject()->erase("function");
  EXPECT_EQ(jsonx::Marshal(WebSearchFunction()), want);
}

TEST(Continuation, ArgumentsRepeatedAsJSON) {
  struct TestCase {
    std::string args;
    std::string want;  // the arguments text of the repeated call
  };
  // Valid JSON is rewritten without its white space, but the number keeps its spelling, 1.50 and
  // not 1.5. A JSON null becomes {} just like unreadable text, while an array passes through, so
  // the result is not always an object.
  const std::vector<TestCase> cases = {
      {"", "{}"},
      {"not json", "{}"},
      {"null", "{}"},
      {R"({"query":"a b"})", R"({"query":"a b"})"},
      {R"( {"query" : 1.50} )", R"({"query":1.50})"},
      {"[1]", "[1]"},
  };
  for (const TestCase& c : cases) {
    // With no outcomes there are no tool messages, so the assistant message is the only element.
    jsonx::Array got = Continuation("", "", {{"call_1", c.args}}, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Str(Get(got[0], {"tool_calls", int64_t{0}, "function", "arguments"})), c.want) << c.args;
    EXPECT_EQ(Str(Get(got[0], {"tool_calls", int64_t{0}, "id"})), "call_1");
  }
  EXPECT_EQ(jsonx::Marshal(FunctionCall("call_2", "web_search", nullptr)),
            R"({"function":{"arguments":"{}","name":"web_search"},"id":"call_2","type":"function"})");
}

TEST(Continuation, AssistantMessageThenToolMessages) {
  std::vector<hooks::SearchCall> calls = {{"call_a", R"({"query":"one"})"}, {"call_b", ""}};
  std::vector<hooks::SearchOutcome> outcomes(2);
  outcomes[0] = {"call_a", "one", {{"Title 1 one", "https://example.com/1", "Snippet 1", ""}}, ""};
  // A failed search: no results, and the error in the last field. Its call has empty arguments,
  // which the assistant message below repeats as {}.
  outcomes[1] = {"call_b", "", {}, std::string(hooks::kSearchInvalidInput)};
  Array got = Continuation("", "pondering", calls, outcomes);
  ASSERT_EQ(got.size(), 3u);
  // Empty text becomes a null content rather than "", and the reasoning is written under both
  // field names, the same two that DecodeReply reads.
  EXPECT_EQ(jsonx::Marshal(got[0]),
            R"({"content":null,"reasoning":"pondering","reasoning_content":"pondering","role":"assistant",)"
            R"("tool_calls":[{"function":{"arguments":"{\"query\":\"one\"}","name":"web_search"},"id":"call_a",)"
            R"("type":"function"},{"function":{"arguments":"{}","name":"web_search"},"id":"call_b",)"
            R"("type":"function"}]})");
  EXPECT_EQ(Str(Get(got[1], {"role"})), "tool");
  EXPECT_EQ(Str(Get(got[1], {"tool_call_id"})), "call_a");
  // Compared with ModelText() instead of a literal, so the wording of results and errors can
  // change without touching this test.
  EXPECT_EQ(Str(Get(got[1], {"content"})), outcomes[0].ModelText());
  EXPECT_EQ(Str(Get(got[2], {"content"})), outcomes[1].ModelText());

  // The opposite mix, text without reasoning: both reasoning members must be absent, which Get
  // reports as a null pointer, and not present with an empty string.
  Array plain = Continuation("Let me look.", "", {calls[0]}, {outcomes[0]});
  EXPECT_EQ(Str(Get(plain[0], {"content"})), "Let me look.");
  EXPECT_EQ(Get(plain[0], {"reasoning"}), nullptr);
  EXPECT_EQ(Get(plain[0], {"reasoning_content"}), nullptr);
}

}  // namespace
}  // namespace mirefold::completions
