/*
 * Feeds small JSON replies to the reply functions and compares the marshalled results with JSON
 * written out in the tests. Canon sends the expected text through the same parser and marshaller,
 * so line breaks and spacing in it do not matter. Generated ids differ from call to call, so
 * NormaliseID checks their form and replaces them with a fixed one before the comparison, and
 * Items does this for a whole round. The larger tests walk a table of named cases, and the clock
 * is faked where a time is written. No test depends on another.
 */
#include "internal/responses/response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "internal/ids/ids.h"
#include "tests/fakes/json.h"

namespace mirefold::responses {
namespace {

using jsonx::Array;
using jsonx::Value;

using fakes::J;

// Lets expectations be wrapped over several lines and list their members in a readable order: the
// cut reasoning items below put "status" before "summary", although reasoningItem adds it last.
std::string Canon(std::string_view text) { return jsonx::Marshal(J(text)); }

// Checks that a generated identifier is the prefix and 24 characters of the alphabet, and
// replaces it by the prefix and "*" so that expectations can be written out.
void NormaliseID(Value& v, std::string_view key, std::string_view prefix) {
  // Expects a JSON object, because the pointer is used at once. A missing key is no failure here;
  // it shows up later, when the whole JSON is compared.
  jsonx::Object* o = v.mutableObject();
  auto it = o->find(key);
  if (it == o->end()) return;
  std::string_view id = jsonx::Str(it->second);
  // An id with another prefix is left as it is. That lets Items try several prefixes on one item,
  // and lets a call id given by the reply, such as "c1", stay visible in the expectation.
  if (!id.starts_with(prefix)) return;
  // These checks do not stop the test, so a malformed id is reported together with the comparison
  // that follows.
  EXPECT_EQ(id.size(), prefix.size() + ids::kRandomLength) << id;
  EXPECT_EQ(id.substr(prefix.size()).find_first_not_of(ids::kAlphabet), std::string_view::npos) << id;
  // Must come after the checks, since id is a view of the string being replaced here.
  it->second = Value(std::string(prefix) + "*");
}

std::string Items(const Array& items) {
  Array out;
  for (const Value& item : items) {
    // NormaliseID writes in place, so it gets a clone and the round's own items stay as roundOf
    // made them.
    Value copy = jsonx::Clone(item);
    // At most one prefix takes effect: once an id has become "rs_*", it no longer starts with
    // "msg_" or "fc_". The prefix found stays in the result, so an item with the wrong kind of id
    // still fails the comparison.
    for (std::string_view prefix : {"rs_", "msg_", "fc_"}) NormaliseID(copy, "id", prefix);
    NormaliseID(copy, "call_id", "call_");
    out.push_back(std::move(copy));
  }
  return jsonx::Marshal(Value(std::move(out)));
}

// Each row gives a reply, the two switches of roundOf and the three results to compare: items,
// text and held searches. A row whose reply has no finish reason expects completed items, because
// only "length" marks anything as cut.
TEST(RoundOf, Replies) {
  // The registry knows a plain function "run" and a custom tool "patch" inside the namespace "ns".
  // The backend calls the latter "ns__patch", and the item must give back name and namespace
  // separately. A name that is not declared, such as "unknown", comes out as a plain function
  // call.
  TranslatedTools t = translateTools(*J(R"([{"type":"function","name":"run"},
      {"type":"namespace","name":"ns","tools":[{"type":"custom","name":"patch"}]}])")
                                         .array());
  struct Case {
    std::string name;
    std::string reply;
    bool structured, search;
    std::string items;
    std::string text;
    std::vector<hooks::SearchCall> searches;
  };
  // The first three rows end in this same message item, so they differ only in where the reasoning
  // comes from. The text has no leading line breaks, although in the first reply two of them
  // follow the closing think tag.
  const std::string answer = R"({"id":"msg_*","type":"message","role":"assistant","status":"completed",
      "content":[{"type":"output_text","text":"The answer.","annotations":[]}]})";
  // Some rows come in pairs that pin a contrast. A call without arguments becomes "{}" in an item
  // but stays "" in a held search. A whole custom call has its input unwrapped, so
  // {"input":"diff"} gives diff, while arguments cut in the middle are passed on raw as the input.
  // A reasoning field of two spaces still makes a reasoning item, with the bare heading as its
  // summary, because the field is tested for emptiness before any trimming.
  const std::vector<Case> cases = {
      {"think tags without reasoning fields",
       R"({"choices":[{"message":{"content":"<think>\n  step one \n</think>\n\nThe answer."},"finish_reason":"stop"}]})",
       false, false,
       R"([{"id":"rs_*","type":"reasoning","summary":[{"type":"summary_text","text":"**Thinking**\n\nstep one"}],
            "content":[{"type":"reasoning_text","text":"\n  step one \n"}]},)" +
           answer + "]",
       "The answer.", {}},
      {"a reasoning field wins over think tags",
       R"({"choices":[{"message":{"reasoning_content":"real","reasoning":"other","content":"<think>dropped</think>The answer."}}]})",
       false, false,
       R"([{"id":"rs_*","type":"reasoning","summary":[{"type":"summary_text","text":"**Thinking**\n\nreal"}],
            "content":[{"type":"reasoning_text","text":"real"}]},)" +
           answer + "]",
       "The answer.", {}},
      {"the reasoning field when reasoning_content is empty",
       R"({"choices":[{"message":{"reasoning_content":"","reasoning":"  ","content":"The answer."}}]})", false, false,
       R"([{"id":"rs_*","type":"reasoning","summary":[{"type":"summary_text","text":"**Thinking**"}],
            "content":[{"type":"reasoning_text","text":"  "}]},)" +
           answer + "]",
       "The answer.", {}},
      {"only tool calls",
       R"({"choices":[{"message":{"content":"","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"run","arguments":"{\"a\":1}"}},
            {"type":"function","function":{"name":"ns__patch","arguments":"{\"input\":\"diff\"}"}},
            {"id":"c3","function":{"name":"unknown"}}]},"finish_reason":"tool_calls"}]})",
       false, false,
       R"([{"id":"fc_*","type":"function_call","call_id":"c1","name":"run","arguments":"{\"a\":1}","status":"completed"},
           {"id":"fc_*","type":"custom_tool_call","call_id":"call_*","name":"patch","namespace":"ns","input":"diff","status":"completed"},
           {"id":"fc_*","type":"function_call","call_id":"c3","name":"unknown","arguments":"{}","status":"completed"}])",
       "", {}},
      {"search mode holds web_search calls",
       R"({"choices":[{"message":{"content":"Looking.","tool_calls":[
            {"id":"w1","function":{"name":"web_search","arguments":"{\"query\":\"x\"}"}},
            {"id":"w2","function":{"name":"web_search"}},
            {"id":"c1","function":{"name":"run","arguments":"{}"}}]}}]})",
       false, true,
       R"([{"id":"msg_*","type":"message","role":"assistant","status":"completed",
            "content":[{"type":"output_text","text":"Looking.","annotations":[]}]},
           {"id":"fc_*","type":"function_call","call_id":"c1","name":"run","arguments":"{}","status":"completed"}])",
       "Looking.", {{"w1", R"({"query":"x"})"}, {"w2", ""}}},
      {"without search mode web_search is a function call",
       R"({"choices":[{"message":{"tool_calls":[{"id":"w1","function":{"name":"web_search","arguments":"{}"}}]}}]})",
       false, false,
       R"([{"id":"fc_*","type":"function_call","call_id":"w1","name":"web_search","arguments":"{}","status":"completed"}])",
       "", {}},
      {"structured output is cleaned",
       "{\"choices\":[{\"message\":{\"content\":\"```json\\n{\\\"a\\\": 1}\\n```\"}}]}", true, false,
       R"([{"id":"msg_*","type":"message","role":"assistant","status":"completed",
            "content":[{"type":"output_text","text":"{\"a\": 1}","annotations":[]}]}])",
       R"({"a": 1})", {}},
      {"structured output beside tool calls is left alone",
       R"({"choices":[{"message":{"content":"Sure: {\"a\":1}","tool_calls":[{"id":"c1","function":{"name":"run","arguments":"{}"}}]}}]})",
       true, false,
       R"([{"id":"msg_*","type":"message","role":"assistant","status":"completed",
            "content":[{"type":"output_text","text":"Sure: {\"a\":1}","annotations":[]}]},
           {"id":"fc_*","type":"function_call","call_id":"c1","name":"run","arguments":"{}","status":"completed"}])",
       R"(Sure: {"a":1})", {}},
      // The output limit cuts what the model wrote last: the calls come after the answer, the
      // answer after the reasoning; what came before stays completed.
      {"length cuts the answer",
       R"({"choices":[{"message":{"reasoning_content":"plan","content":"The ans"},"finish_reason":"length"}]})",
       false, false,
       R"([{"id":"rs_*","type":"reasoning","summary":[{"type":"summary_text","text":"**Thinking**\n\nplan"}],
            "content":[{"type":"reasoning_text","text":"plan"}]},
           {"id":"msg_*","type":"message","role":"assistant","status":"incomplete",
            "content":[{"type":"output_text","text":"The ans","annotations":[]}]}])",
       "The ans", {}},
      {"length cuts the reasoning",
       R"({"choices":[{"message":{"reasoning_content":"still thin","content":""},"finish_reason":"length"}]})",
       false, false,
       R"([{"id":"rs_*","type":"reasoning","status":"incomplete","summary":[{"type":"summary_text","text":"**Thinking**\n\nstill thin"}],
            "content":[{"type":"reasoning_text","text":"still thin"}]}])",
       "", {}},
      {"length cuts an unclosed think block",
       R"({"choices":[{"message":{"content":"<think>still thin"},"finish_reason":"length"}]})", false, false,
       R"([{"id":"rs_*","type":"reasoning","status":"incomplete","summary":[{"type":"summary_text","text":"**Thinking**\n\nstill thin"}],
            "content":[{"type":"reasoning_text","text":"still thin"}]}])",
       "", {}},
      {"length cuts the last call only",
       R"({"choices":[{"message":{"content":"Running.","tool_calls":[
            {"id":"c1","function":{"name":"run","arguments":"{\"a\":1}"}},
            {"id":"c2","function":{"name":"run","arguments":"{\"cmd\":\"ls -"}}]},"finish_reason":"length"}]})",
       false, false,
       R"([{"id":"msg_*","type":"message","role":"assistant","status":"completed",
            "content":[{"type":"output_text","text":"Running.","annotations":[]}]},
           {"id":"fc_*","type":"function_call","call_id":"c1","name":"run","arguments":"{\"a\":1}","status":"completed"},
           {"id":"fc_*","type":"function_call","call_id":"c2","name":"run","arguments":"{\"cmd\":\"ls -","status":"incomplete"}])",
       "Running.", {}},
      {"length cuts a custom call's input",
       R"({"choices":[{"message":{"tool_calls":[{"id":"c1","function":{"name":"ns__patch","arguments":"{\"input\":\"*** Be"}}]},
            "finish_reason":"length"}]})",
       false, false,
       R"([{"id":"fc_*","type":"custom_tool_call","call_id":"c1","name":"patch","namespace":"ns","input":"{\"input\":\"*** Be","status":"incomplete"}])",
       "", {}},
      {"length in a held search call cuts no item",
       R"({"choices":[{"message":{"content":"Looking.","tool_calls":[
            {"id":"c1","function":{"name":"run","arguments":"{}"}},
            {"id":"w1","function":{"name":"web_search","arguments":"{\"query\":\"x"}}]},"finish_reason":"length"}]})",
       false, true,
       R"([{"id":"msg_*","type":"message","role":"assistant","status":"completed",
            "content":[{"type":"output_text","text":"Looking.","annotations":[]}]},
           {"id":"fc_*","type":"function_call","call_id":"c1","name":"run","arguments":"{}","status":"completed"}])",
       "Looking.", {{"w1", R"({"query":"x)"}}},
      {"length after a held search call cuts the client's call",
       R"({"choices":[{"message":{"tool_calls":[
            {"id":"w1","function":{"name":"web_search","arguments":"{\"query\":\"x\"}"}},
            {"id":"c1","function":{"name":"run","arguments":"{\"a\""}}]},"finish_reason":"length"}]})",
       false, true,
       R"([{"id":"fc_*","type":"function_call","call_id":"c1","name":"run","arguments":"{\"a\"","status":"incomplete"}])",
       "", {{"w1", R"({"query":"x"})"}}},
      {"content of another kind gives no text", R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",
       false, false, "[]", "", {}},
      {"a choice without a message", R"({"choices":[{"finish_reason":"length"}]})", false, false, "[]", "", {}},
  };
  // The name in the trace tells which row failed, as all rows share the checks below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundResult r = roundOf(J(c.reply), t.reg, c.structured,
                            c.search ? completions::Held::kWebSearch : completions::Held::kNone);
    // Holds for the last row too: a choice without a message counts as found and gives no items,
    // so even its "length" has nothing to mark as incomplete.
    EXPECT_TRUE(r.found);
    EXPECT_EQ(Items(r.items), Canon(c.items));
    EXPECT_EQ(r.text, c.text);
    // The order counts as well: the held calls must appear as they stood in the reply, w1 before
    // w2.
    EXPECT_EQ(r.searches, c.searches);
  }
}

// Covers what the table above leaves out: the finish reason and counts that are passed through,
// and replies that have no usable first choice.
TEST(RoundOf, FinishReasonUsageAndMissingChoices) {
  RoundResult r = roundOf(J(R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}],
      "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":99,
               "prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":2}}})"),
                          Registry{}, false, completions::Held::kNone);
  EXPECT_EQ(r.finishReason, "length");
  // The members are prompt, completion, cached and reasoning, in this order. The reported total of
  // 99 has no place among them, and it does not agree with 10 + 5.
  EXPECT_EQ(r.counts, (completions::Usage{10, 5, 3, 2}));

  // A missing list, an empty one, a null entry, a list of the wrong kind and a backend error all
  // end the same way. Callers can tell them from an empty answer by found alone.
  for (std::string_view reply : {R"({})", R"({"choices":[]})", R"({"choices":[null]})", R"({"choices":"x"})",
                                 R"({"error":{"message":"bad"}})"}) {
    RoundResult none = roundOf(J(reply), Registry{}, false, completions::Held::kNone);
    EXPECT_FALSE(none.found) << reply;
    EXPECT_TRUE(none.items.empty()) << reply;
  }
}

// Follows the counts through their three stages: parsing the backend's record, adding up rounds
// and writing the Responses record.
TEST(Usage, ParseAddAndResponses) {
  EXPECT_FALSE(completions::ParseUsage(nullptr).has_value());
  Value notObject = J("[1]");
  EXPECT_FALSE(completions::ParseUsage(&notObject).has_value());
  Value empty = J("{}");
  // Comparing the optional with a Usage also requires it to hold a value, so an empty object is a
  // record of zeros, unlike a null pointer or an array, which give no record at all.
  EXPECT_EQ(completions::ParseUsage(&empty), completions::Usage{});
  // Each member is judged by itself: the string "10" counts as 0, the whole number 2.0 as 2, and
  // null details as 0, without spoiling the rest of the record.
  Value odd = J(R"({"prompt_tokens":"10","completion_tokens":2.0,"prompt_tokens_details":null})");
  EXPECT_EQ(completions::ParseUsage(&odd), (completions::Usage{0, 2, 0, 0}));

  completions::Usage sum{10, 5, 1, 2};
  // The four sums 11, 7, 4 and 6 all differ, so adding a count to the wrong member cannot go
  // unnoticed.
  sum.Add(completions::Usage{1, 2, 3, 4});
  EXPECT_EQ(sum, (completions::Usage{11, 7, 4, 6}));
  EXPECT_EQ(jsonx::Marshal(responsesUsage(completions::Usage{10, 5, 3, 2})),
            Canon(R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":3},"output_tokens":5,
                      "output_tokens_details":{"reasoning_tokens":2},"total_tokens":15})"));

  // Counts come from the backend: sums across rounds and the total stay at the 64-bit limit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Three members would pass the limit: the first by 4, since kMax - 1 + 5 is kMax + 4, and the
  // second and fourth by 1. The zero in between shows that a member stays untouched when the
  // others stop at the limit.
  completions::Usage huge{kMax - 1, kMax, 0, kMax};
  huge.Add(completions::Usage{5, 1, 0, 1});
  EXPECT_EQ(huge, (completions::Usage{kMax, kMax, 0, kMax}));
  // The usage value is a temporary that lives until the end of the full expression, so the pointer
  // from Get is still valid when Int reads it.
  EXPECT_EQ(jsonx::Int(*jsonx::Get(responsesUsage(completions::Usage{kMax, 7, 0, 0}), {"total_tokens"})), kMax);
}

TEST(ResponseObject, StatusByFinishReason) {
  // The extra 900 milliseconds show that created_at is cut to whole seconds and not rounded:
  // 1700000000 is expected, not 1700000001.
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(900)));
  struct Case {
    std::string finish;
    std::string status, error, incomplete;
  };
  // The error and incomplete columns hold raw JSON that is pasted into the expected object, so
  // "null" there means a JSON null. The status column is a bare word and gets its quotes from the
  // surrounding text. The last rows show that an ordinary, a tool-call and an empty finish reason
  // are treated alike.
  const std::vector<Case> cases = {
      {"length", "incomplete", "null", R"({"reason":"max_output_tokens"})"},
      {"content_filter", "failed",
       R"({"code":"content_filter","message":"the response was blocked by the backend's content filter"})", "null"},
      {"stop", "completed", "null", "null"},
      {"tool_calls", "completed", "null", "null"},
      {"", "completed", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finish);
    Array output{J(R"({"type":"message"})")};
    Value got = responseObject("gpt-5-codex", output, "hello", c.finish, completions::Usage{10, 5, 0, 1}, clock);
    // Stops the test on a value that is not an object, since the next lines use the pointer.
    ASSERT_NE(got.object(), nullptr);
    // The ten include error and incomplete_details, which stay in the object as null when they do
    // not apply.
    EXPECT_EQ(got.object()->size(), 10u);
    // Must precede the marshalling below, because responseObject makes a new id on each call.
    NormaliseID(got, "id", "resp_");
    EXPECT_EQ(jsonx::Marshal(got), Canon(R"({"id":"resp_*","object":"response","created_at":1700000000,
        "model":"gpt-5-codex","status":")" + c.status + R"(","error":)" + c.error +
                                         R"(,"incomplete_details":)" + c.incomplete + R"(,
        "output":[{"type":"message"}],"output_text":"hello",
        "usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens":5,
                 "output_tokens_details":{"reasoning_tokens":1},"total_tokens":15}})"));
  }
  // A response without items must still carry an empty list, not null and not a missing member.
  Value empty = responseObject("m", Array{}, "", "stop", completions::Usage{}, clock);
  EXPECT_EQ(jsonx::Marshal(*jsonx::Get(empty, {"output"})), "[]");
}

// The summary is meant for display and is trimmed, while the content keeps the model's exact text.
// Whitespace alone therefore shortens the summary to its heading but stays in the content.
TEST(ReasoningItem, SummaryTrimsContentDoesNot) {
  EXPECT_EQ(reasoningSummary(""), "**Thinking**");
  EXPECT_EQ(reasoningSummary(" \n\t "), "**Thinking**");
  EXPECT_EQ(reasoningSummary("\n plan \n"), "**Thinking**\n\nplan");
  // The id is handed in, so it needs no normalising. With the default status the item has no
  // "status" member, and the expected JSON shows none.
  EXPECT_EQ(jsonx::Marshal(reasoningItem("rs_1", "  \n")),
            Canon(R"({"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"**Thinking**"}],
                      "content":[{"type":"reasoning_text","text":"  \n"}]})"));
}

TEST(WebSearchItem, StatusAndSources) {
  // The third and fourth fields are filled in on one hit each and must not turn up in the sources.
  std::vector<hooks::SearchHit> hits = {{"One", "https://a.example/1", "s", ""}, {"Two", "https://b.example/2", "", "1d"}};
  EXPECT_EQ(jsonx::Marshal(webSearchItem("ws_1", "q", hits, "")),
            Canon(R"({"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"search","query":"q"},
                      "sources":[{"type":"url_citation","url":"https://a.example/1","title":"One"},
                                 {"type":"url_citation","url":"https://b.example/2","title":"Two"}]})"));
  // An error code changes the status to failed, but the code itself is not written into the item.
  // Without hits there is no "sources" member, while the empty query is still written.
  EXPECT_EQ(jsonx::Marshal(webSearchItem("ws_2", "", {}, "max_uses_exceeded")),
            Canon(R"({"id":"ws_2","type":"web_search_call","status":"failed","action":{"type":"search","query":""}})"));
}

// Compares the complete chunk, so a member that is carried over by mistake fails the test just as
// a missing one does.
TEST(ChunkLine, WholeReplyAsOneChunk) {
  struct Case {
    std::string name;
    std::string reply;
    std::string chunk;
  };
  // The rows also show what is left out: the reply's id and model, a refusal, and null members
  // such as "reasoning" or "content". In the tool-call row, index 7 is replaced by position 0, and
  // the entry "odd", which is not an object, becomes {"index":1}.
  const std::vector<Case> cases = {
      {"no finish reason gives stop", R"({"id":"x","model":"m","choices":[{"message":{"content":"hi"}}]})",
       R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})"},
      {"finish reason and usage carried",
       R"({"choices":[{"message":{"content":"hi","reasoning_content":"r","reasoning":null,"refusal":"x"},
           "finish_reason":"length"}],"usage":{"prompt_tokens":1}})",
       R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"hi","reasoning_content":"r"},
           "finish_reason":"length"}],"usage":{"prompt_tokens":1}})"},
      {"tool calls get their positions",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","index":7,"function":{"name":"run"}},"odd"]},
           "finish_reason":"tool_calls"}]})",
       R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[
           {"id":"c1","index":0,"function":{"name":"run"}},{"index":1}]},"finish_reason":"tool_calls"}]})"},
      {"a choice without a message", R"({"choices":[{}]})",
       R"({"choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":"stop"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> line = chunkLine(J(c.reply));
    // Both assertions guard what follows: the first the access to the optional, the second the cut
    // of the prefix.
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->starts_with("data: ")) << *line;
    // Skips the six characters of "data: ". The rest is compared whole, so nothing may follow the
    // JSON.
    EXPECT_EQ(line->substr(6), Canon(c.chunk));
  }
  // An error reply and an empty list of choices give no line at all, in contrast to the choice
  // without a message above, which still makes a chunk with role and finish reason.
  EXPECT_FALSE(chunkLine(J(R"({"error":{"message":"x"}})")).has_value());
  EXPECT_FALSE(chunkLine(J(R"({"choices":[]})")).has_value());
}

// The rows follow the order in which the function tries its readings: the trimmed text, the inside
// of a fence, the span between the outer braces, and at last the unchanged input.
TEST(CleanStructuredOutput, Unwraps) {
  struct Case {
    std::string name, in, want;
  };
  // The broken fence passes through every step: its inside, {"a":1} trailing, does not parse, so
  // the span from the first to the last brace is tried and gives {"a":1}. The rows that stay whole
  // keep their outer spaces, which shows that the original text is returned and not the trimmed
  // one.
  const std::vector<Case> cases = {
      {"plain JSON is trimmed", "  {\"a\":1}\n", "{\"a\":1}"},
      {"a JSON scalar is JSON too", " 42 ", "42"},
      {"fence with a language word", "```json\n{\"a\": [1, 2]}\n```", "{\"a\": [1, 2]}"},
      {"fence without a line break", "```{\"a\":1}```", "{\"a\":1}"},
      {"fence without its closing", "```\n{\"a\":1}", "{\"a\":1}"},
      {"prose around one object", "Here it is: {\"a\":{\"b\":2}} Hope it helps.", "{\"a\":{\"b\":2}}"},
      {"a broken fence falls back to the braces", "```json\n{\"a\":1} trailing\n```", "{\"a\":1}"},
      {"no object at all stays whole", "  no json here \n", "  no json here \n"},
      {"braces that do not parse stay whole", " {not json} ", " {not json} "},
      {"a closing brace before the opening one", "} {", "} {"},
      {"empty", "", ""},
  };
  // With a single check per row, the name goes straight into the failure message.
  for (const Case& c : cases) EXPECT_EQ(cleanStructuredOutput(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace mirefold::responses
