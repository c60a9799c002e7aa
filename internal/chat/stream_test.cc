/*
 * Feeds event lines, whole backend bodies and finished completions to the chunk writers and
 * compares what a client would read. Each test collects the raw bytes in a string and gives it to
 * parse(), which checks the framing and reduces every data line to a short text; the expected
 * lists are built in that same form by delta(), content() and final(). The table cases call line()
 * and finish() directly, the split tests put upstream::LineReader in front, and the replay tests
 * start from completion JSON. Comparison is textual, so expected JSON must have its keys in
 * alphabetical order, as the marshaller writes them.
 */
#include "internal/chat/stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/upstream/client.h"
#include "tests/fakes/pieces_body.h"

namespace mirefold::chat {
namespace {

using jsonx::Value;

// What a client would read, one entry per data line: "[DONE]"; "error:<message>" for the
// in-stream error; "usage:<usage JSON>" for the usage chunk; else the JSON of the single choice
// (delta, finish_reason, index). It also checks every chunk's frame: one id and creation time
// for the whole stream, "chat.completion.chunk" and the model.
struct Parsed {
  // In the order written, so comparing this list also checks the sequence.
  std::vector<std::string> lines;
  // Sets fold repeats together: one element after a whole stream means that all its chunks agreed
  // on the value.
  std::set<std::string> ids;
  // Kept as marshalled JSON text, so a creation time of 1 would appear as "1".
  std::set<std::string> created;
  std::set<std::string> models;
};

Parsed parse(std::string_view out) {
  Parsed p;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find("\n\n", pos);
    // Expectations here are the non-fatal kind because GoogleTest's fatal assertions need a
    // function returning void. Code after each one must therefore cope with the failed case
    // itself.
    EXPECT_NE(end, std::string_view::npos) << "unterminated data line in: " << out.substr(pos);
    // Without this break the loop would not end: npos + 2 wraps around to 1, and the same
    // unterminated tail would be searched again and again.
    if (end == std::string_view::npos) break;
    std::string_view line = out.substr(pos, end - pos);
    pos = end + 2;
    EXPECT_TRUE(line.starts_with("data: ")) << line;
    std::string_view payload = line.substr(6);
    // Handled before parsing, since this payload is not JSON.
    if (payload == "[DONE]") {
      p.lines.emplace_back("[DONE]");
      continue;
    }
    Value v = jsonx::ParseObject(payload);
    EXPECT_FALSE(v.IsNull()) << payload;
    // Error lines carry no id, model or choices, so they are finished here, before the frame
    // checks. A stream made only of an error therefore leaves the three sets empty.
    if (const Value* err = jsonx::Member(v, "error")) {
      // The message is copied from the actual error into the expected one, so this comparison
      // covers the other three fields and the absence of extra ones. The text itself is compared
      // by the caller through lines.
      EXPECT_EQ(jsonx::Marshal(*err),
                jsonx::Marshal(Value(jsonx::Object{{"message", *jsonx::Member(*err, "message")},
                                                   {"type", Value("server_error")},
                                                   {"param", Value()},
                                                   {"code", Value("upstream_error")}})));
      p.lines.push_back("error:" + std::string(jsonx::Str(jsonx::Member(*err, "message"))));
      continue;
    }
    EXPECT_EQ(jsonx::Str(jsonx::Member(v, "object")), "chat.completion.chunk");
    p.ids.insert(std::string(jsonx::Str(jsonx::Member(v, "id"))));
    p.created.insert(jsonx::Marshal(*jsonx::Member(v, "created")));
    p.models.insert(std::string(jsonx::Str(jsonx::Member(v, "model"))));
    const jsonx::Array* choices = jsonx::Arr(jsonx::Member(v, "choices"));
    EXPECT_NE(choices, nullptr);
    if (const Value* u = jsonx::Member(v, "usage")) {
      // Usage travels in a chunk of its own, with an empty choices array instead of a missing one.
      EXPECT_TRUE(choices != nullptr && choices->empty());
      p.lines.push_back("usage:" + jsonx::Marshal(*u));
      continue;
    }
    EXPECT_TRUE(choices != nullptr && choices->size() == 1);
    // The size check above does not stop the function, so the array is tested again before its
    // first element is read.
    if (choices != nullptr && !choices->empty()) p.lines.push_back(jsonx::Marshal((*choices)[0]));
  }
  return p;
}

// Choice texts as the parser writes them.
std::string delta(std::string_view deltaJSON, std::string_view finish = "null") {
  // The finish text is pasted in as raw JSON: the default gives a bare null, while a real reason
  // must bring its own quotes, which final() adds.
  return R"({"delta":)" + std::string(deltaJSON) + R"(,"finish_reason":)" + std::string(finish) + R"(,"index":0})";
}
const std::string kRole = delta(R"({"role":"assistant"})");
// The text goes into the JSON unescaped, so callers pass only characters that are valid inside a
// JSON string.
std::string content(std::string_view t) { return delta(R"({"content":")" + std::string(t) + R"("})"); }
std::string final(std::string_view reason) { return delta("{}", "\"" + std::string(reason) + "\""); }

// Has no line end, because line() takes its input already split.
std::string dataLine(std::string_view json) { return "data: " + std::string(json); }

// One line: the split tests write it into a data line as it stands.
const char* kStart =
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
    R"("usage":{"input_tokens":100,"cache_read_input_tokens":50,"output_tokens":1}}})";
// An empty text block produces no chunk of its own, but can trigger the role chunk when nothing
// before it did.
const char* kTextStart = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
std::string textDelta(std::string_view t, int index = 0) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":"text_delta","text":")" + std::string(t) + R"("}})";
}
// No branch of line() handles this type; it is there to show that block ends pass without output.
const char* kBlockStop = R"({"type":"content_block_stop","index":0})";
std::string messageDelta(std::string_view stop, std::string_view usage = "") {
  // An empty stop gives an empty delta object, the case in which an earlier finish reason, or the
  // default, must survive. An empty usage leaves the member out entirely.
  std::string d = stop.empty() ? "{}" : R"({"stop_reason":")" + std::string(stop) + R"("})";
  return R"({"type":"message_delta","delta":)" + d + (usage.empty() ? "" : R"(,"usage":)" + std::string(usage)) +
         "}";
}
const char* kStop = R"({"type":"message_stop"})";

struct BridgeCase {
  std::string name;
  std::vector<std::string> lines;  // backend lines, as given to line()
  bool includeUsage;
  // In the form that parse() produces, including the closing "[DONE]".
  std::vector<std::string> want;
  bool failed;
  size_t linesRead;  // how many lines were read before line() said stop
};

class BridgeTest : public testing::TestWithParam<BridgeCase> {};

TEST_P(BridgeTest, Sequence) {
  const BridgeCase& c = GetParam();
  std::string out;
  AnthropicStream s([&out](std::string_view b) { out.append(b); }, "asked-model",
                    c.includeUsage ? UsageChunk::kInclude : UsageChunk::kOmit);
  size_t read = 0;
  for (const std::string& l : c.lines) {
    // Counted before the call, so the line that was refused is included. In "text_reply" the tenth
    // line is "message_stop", which is still accepted; the late text after it is the eleventh,
    // refused and not written.
    ++read;
    if (!s.line(l)) break;
  }
  // Called however the loop ended, as the class requires: lines used up or reading stopped.
  s.finish();
  Parsed p = parse(out);
  EXPECT_EQ(p.lines, c.want);
  EXPECT_EQ(s.failed(), c.failed);
  EXPECT_EQ(read, c.linesRead);
  // At most one instead of exactly one, because a stream that fails before its first chunk, as in
  // "empty_stream", has no id at all.
  EXPECT_LE(p.ids.size(), 1u);
  EXPECT_LE(p.created.size(), 1u);
  if (!p.ids.empty()) {
    EXPECT_TRUE(p.ids.begin()->starts_with("chatcmpl-"));
    // Nine characters for the "chatcmpl-" prefix plus 24 generated ones.
    EXPECT_EQ(p.ids.begin()->size(), 9u + 24u);
    EXPECT_EQ(p.models, std::set<std::string>{"asked-model"});
  }
}

// This block and the next have backend indexes 1 and 3, leaving a gap on purpose: the client must
// see calls 0 and 1.
const std::string kToolStart1 =
    R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_a","name":"read","input":{}}})";
const std::string kToolStart3 =
    R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_b","name":"list","input":{}}})";
std::string jsonDelta(int index, std::string_view partial) {
  // The fragment lands inside a JSON string, so its quotes must already be escaped for JSON, on
  // top of the C++ escaping: the argument reading {\"p\": decodes to {"p":.
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":"input_json_delta","partial_json":")" + std::string(partial) + R"("}})";
}

// Some numbers to follow. kStart reports 100 input and 50 cached tokens, so the prompt is 150;
// with 20 output tokens the total is 170. When the delta brings 7 input and 0 output tokens, the
// prompt becomes 7, the output count stays at 1 and the total is 8. In "tool_calls" the fragment
// for block 2 belongs to no announced tool and vanishes. Streams without "message_stop" end in an
// error before "[DONE]", and a stream without "message_start" still gets its role chunk, while its
// usage has no prompt count.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeTest,
    testing::Values(
        BridgeCase{"text_reply",
                   {"event: message_start", dataLine(kStart), "", "event: content_block_start", dataLine(kTextStart),
                    dataLine(textDelta("Hel")), dataLine(textDelta("lo")), dataLine(kBlockStop),
                    dataLine(messageDelta("end_turn")), dataLine(kStop), dataLine(textDelta("late"))},
                   false,
                   {kRole, content("Hel"), content("lo"), final("stop"), "[DONE]"},
                   false,
                   11},
        BridgeCase{"tool_calls",
                   {dataLine(kStart), dataLine(kTextStart), dataLine(textDelta("t")), dataLine(kToolStart1),
                    dataLine(jsonDelta(1, "{\\\"p\\\":")), dataLine(jsonDelta(1, "1}")), dataLine(kToolStart3),
                    dataLine(jsonDelta(3, "{}")), dataLine(jsonDelta(2, "orphan")),
                    dataLine(messageDelta("tool_use")), dataLine(kStop)},
                   false,
                   {kRole, content("t"),
                    delta(R"({"tool_calls":[{"function":{"arguments":"","name":"read"},"id":"toolu_a","index":0,"type":"function"}]})"),
                    delta(R"({"tool_calls":[{"function":{"arguments":"{\"p\":"},"index":0}]})"),
                    delta(R"({"tool_calls":[{"function":{"arguments":"1}"},"index":0}]})"),
                    delta(R"({"tool_calls":[{"function":{"arguments":"","name":"list"},"id":"toolu_b","index":1,"type":"function"}]})"),
                    delta(R"({"tool_calls":[{"function":{"arguments":"{}"},"index":1}]})"), final("tool_calls"),
                    "[DONE]"},
                   false,
                   11},
        BridgeCase{"refusal",
                   {dataLine(kStart), dataLine(messageDelta("refusal")), dataLine(kStop)},
                   false,
                   {kRole, final("content_filter"), "[DONE]"},
                   false,
                   3},
        BridgeCase{"max_tokens",
                   {dataLine(kStart), dataLine(messageDelta("max_tokens")), dataLine(kStop)},
                   false,
                   {kRole, final("length"), "[DONE]"},
                   false,
                   3},
        BridgeCase{"context_window",
                   {dataLine(kStart), dataLine(messageDelta("model_context_window_exceeded")), dataLine(kStop)},
                   false,
                   {kRole, final("length"), "[DONE]"},
                   false,
                   3},
        BridgeCase{"delta_without_stop_reason_keeps_earlier",
                   {dataLine(kStart), dataLine(messageDelta("tool_use")), dataLine(messageDelta("")), dataLine(kStop)},
                   false,
                   {kRole, final("tool_calls"), "[DONE]"},
                   false,
                   4},
        BridgeCase{"delta_without_stop_reason_is_stop",
                   {dataLine(kStart), dataLine(messageDelta("")), dataLine(kStop)},
                   false,
                   {kRole, final("stop"), "[DONE]"},
                   false,
                   3},
        BridgeCase{"usage_from_start_and_delta",
                   {dataLine(kStart), dataLine(messageDelta("end_turn", R"({"output_tokens":20})")), dataLine(kStop)},
                   true,
                   {kRole, final("stop"),
                    R"(usage:{"completion_tokens":20,"prompt_tokens":150,"prompt_tokens_details":{"cached_tokens":50},"total_tokens":170})",
                    "[DONE]"},
                   false,
                   3},
        BridgeCase{"usage_input_replaced_by_delta",
                   {dataLine(kStart),
                    dataLine(messageDelta("end_turn", R"({"input_tokens":7,"output_tokens":0})")), dataLine(kStop)},
                   true,
                   {kRole, final("stop"), R"(usage:{"completion_tokens":1,"prompt_tokens":7,"total_tokens":8})",
                    "[DONE]"},
                   false,
                   3},
        BridgeCase{"usage_sum_beyond_64_bits",
                   {dataLine(R"({"type":"message_start","message":{"usage":{"input_tokens":9223372036854775807}}})"),
                    dataLine(messageDelta("end_turn", R"({"output_tokens":5})")), dataLine(kStop)},
                   true,
                   {kRole, final("stop"),
                    R"(usage:{"completion_tokens":5,"prompt_tokens":9223372036854775807,"total_tokens":9223372036854775807})",
                    "[DONE]"},
                   false,
                   3},
        BridgeCase{"usage_without_message_start",
                   {dataLine(kTextStart), dataLine(textDelta("x")),
                    dataLine(messageDelta("end_turn", R"({"output_tokens":4})")), dataLine(kStop)},
                   true,
                   {kRole, content("x"), final("stop"), R"(usage:{"completion_tokens":4,"total_tokens":4})", "[DONE]"},
                   false,
                   4},
        BridgeCase{"role_at_message_stop",
                   {dataLine(kStop)},
                   false,
                   {kRole, final("stop"), "[DONE]"},
                   false,
                   1},
        BridgeCase{"thinking_and_ignored_deltas",
                   {dataLine(kStart),
                    dataLine(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"mull"}})"),
                    dataLine(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})"),
                    dataLine(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":""}})"),
                    dataLine(textDelta("")), dataLine(R"({"type":"ping"})"), dataLine(R"({"no_type":1})"),
                    dataLine(R"({"type":"mystery"})"), dataLine(kStop)},
                   false,
                   {kRole, delta(R"({"reasoning_content":"mull"})"), final("stop"), "[DONE]"},
                   false,
                   9},
        BridgeCase{"noise_lines_skipped",
                   {": comment", "", "data", "data:", "data:   ", "data: not json", "data: [1,2]", "id: 4",
                    "data:" + std::string(kStart), "data:\t" + std::string(kStop)},
                   false,
                   {kRole, final("stop"), "[DONE]"},
                   false,
                   10},
        BridgeCase{"error_event_without_message",
                   {dataLine(kStart), dataLine(R"({"type":"error","error":{"type":"overloaded_error","message":""}})"),
                    dataLine(kStop)},
                   true,
                   {kRole, "error:upstream stream error", "[DONE]"},
                   true,
                   2},
        BridgeCase{"error_event_message_scrubbed",
                   {dataLine(kStart), dataLine(textDelta("a")),
                    dataLine(R"({"type":"error","error":{"type":"api_error","message":" failed at https://internal.example/x "}})")},
                   false,
                   {kRole, content("a"), "error:failed at [url]", "[DONE]"},
                   true,
                   3},
        BridgeCase{"stream_cut_short",
                   {dataLine(kStart), dataLine(kTextStart), dataLine(textDelta("a")), dataLine(textDelta("b"))},
                   true,
                   {kRole, content("a"), content("b"), "error:the backend's stream ended before it was complete",
                    "[DONE]"},
                   true,
                   4},
        BridgeCase{"backend_done_before_stop",
                   {dataLine(kStart), dataLine(textDelta("a")), "data: [DONE]", dataLine(kStop)},
                   false,
                   {kRole, content("a"), "error:the backend's stream ended before it was complete", "[DONE]"},
                   true,
                   3},
        BridgeCase{"empty_stream",
                   {},
                   false,
                   {"error:the backend's stream ended before it was complete", "[DONE]"},
                   true,
                   0}));

using fakes::PiecesBody;

// The client-visible lines of a bridged backend body, read through the backend line reader the
// way the front end reads it.
std::vector<std::string> bridgeBody(std::vector<std::string> pieces, UsageChunk withUsage) {
  std::string out;
  AnthropicStream s([&out](std::string_view b) { out.append(b); }, "m", withUsage);
  // The body hands out the given pieces, so their boundaries stand for network reads and need not
  // match line ends.
  upstream::LineReader lines(std::make_shared<PiecesBody>(std::move(pieces)));
  for (;;) {
    upstream::Line l = lines.Next();
    // More is tested first, so once the reader is exhausted its Text is not passed on. After
    // "message_stop" it is the following blank line that makes line() return false.
    if (!l.More || !s.line(l.Text)) break;
  }
  s.finish();
  return parse(out).lines;
}

std::string sse(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& e : events) {
    Value v = jsonx::ParseObject(e);
    // The event name is taken from the JSON's own type, so the two agree. line() ignores the
    // "event:" line and relies on the JSON alone.
    out += "event: " + std::string(jsonx::Type(v)) + "\ndata: " + e + "\n\n";
  }
  return out;
}

std::string crlf(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Every line feed gets a carriage return before it; the input must not contain CRLF already,
    // or it would be doubled.
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

TEST(BridgeSplitTest, EveryBytePosition) {
  // The accented letter takes two bytes in UTF-8, so one of the splits falls inside a character.
  // The rest covers text, a tool call with arguments and usage, so that the cuts reach each kind
  // of output.
  const std::string body = sse({kStart, kTextStart, textDelta("h\u00e9llo"), kBlockStop, kToolStart1,
                                jsonDelta(1, "{}"), messageDelta("tool_use", R"({"output_tokens":9})"), kStop});
  // With CRLF line ends, some splits also separate the carriage return from its line feed, which
  // must not produce an extra line or leave a stray character.
  for (const std::string& wire : {body, crlf(body)}) {
    // The uncut body sets the expectation, so this test shows that splitting changes nothing, not
    // that each text is right.
    const std::vector<std::string> want = bridgeBody({wire}, UsageChunk::kInclude);
    // Guards the baseline: if the uncut run itself lost output, every split could agree with it
    // and the test would still pass.
    ASSERT_EQ(want.size(), 7u);  // role, content, tool start, tool args, final, usage, [DONE]
    // Runs from 1 to size - 1, so both pieces always hold at least one byte.
    for (size_t i = 1; i < wire.size(); ++i) {
      ASSERT_EQ(bridgeBody({wire.substr(0, i), wire.substr(i)}, UsageChunk::kInclude), want) << "split at " << i;
    }
    std::vector<std::string> bytes;
    // The arguments mean one copy of ch, giving a string of a single byte; this is the extreme
    // case, with every read ending after one byte.
    for (char ch : wire) bytes.emplace_back(1, ch);
    EXPECT_EQ(bridgeBody(bytes, UsageChunk::kInclude), want);
  }
}

TEST(BridgeSplitTest, CutMidLineIsIncomplete) {
  const std::string body = sse({kStart, kTextStart, textDelta("ab"), messageDelta("end_turn"), kStop});
  // The last line arrives without its line end, as when the connection drops inside it; the
  // line reader still hands it over, so a cut after "message_stop"'s JSON is complete and a cut
  // anywhere before it is not.
  size_t stopAt = body.rfind("data: ");
  // i is the number of bytes that arrive. The full body is left out, since the test is about cut
  // ones.
  for (size_t i = 1; i < body.size(); ++i) {
    std::vector<std::string> got = bridgeBody({body.substr(0, i)}, UsageChunk::kOmit);
    // Fatal, because back() on an empty vector would be undefined behaviour.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "[DONE]");
    // Six bytes for "data: " and 23 for the stop event's JSON, so the stream counts as complete
    // from stopAt + 29. Two line feeds follow, which leaves exactly two of the tried cuts
    // complete: right after the JSON and after the first line feed.
    bool complete = i >= stopAt + 6 + std::string_view(kStop).size();
    // Compares two booleans, so it fails both when a complete stream lacks its final chunk and
    // when a cut one claims to have finished. The entry before "[DONE]" exists in either case, as
    // a final chunk or an error.
    EXPECT_EQ(got[got.size() - 2] == final("stop"), complete) << "cut at " << i;
    if (!complete) {
      EXPECT_EQ(got[got.size() - 2], "error:the backend's stream ended before it was complete");
    }
  }
}

TEST(ReplayTest, WholeCompletion) {
  // Values are picked to show what is replaced and what is kept: the id and creation time must not
  // reappear, the model must, and the second tool call carries index 9 although it has to go out
  // as 1.
  const std::string completion = R"({"id":"chatcmpl-orig","created":1,"model":"asked","object":"chat.completion",
      "choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"answer",
        "reasoning_content":"why","tool_calls":[
          {"id":"t1","type":"function","function":{"name":"a","arguments":"{}"}},
          {"id":"t2","type":"function","function":{"name":"b","arguments":"{\"x\":1}"},"index":9}]}}],
      "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";
  // The two runs differ only in the usage line just before "[DONE]".
  for (UsageChunk withUsage : {UsageChunk::kOmit, UsageChunk::kInclude}) {
    std::string out;
    replay(jsonx::ParseObject(completion), [&out](std::string_view b) { out.append(b); }, withUsage);
    Parsed p = parse(out);
    std::vector<std::string> want = {
        kRole, content("answer"), delta(R"({"reasoning_content":"why"})"),
        delta(R"({"tool_calls":[{"function":{"arguments":"{}","name":"a"},"id":"t1","index":0,"type":"function"}]})"),
        delta(R"({"tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"b"},"id":"t2","index":1,"type":"function"}]})"),
        final("tool_calls")};
    if (withUsage == UsageChunk::kInclude) {
      want.push_back(R"(usage:{"completion_tokens":4,"prompt_tokens":3,"total_tokens":7})");
    }
    want.push_back("[DONE]");
    EXPECT_EQ(p.lines, want);
    // Fatal, since the lines below dereference begin(), which needs an element.
    ASSERT_EQ(p.ids.size(), 1u);
    EXPECT_NE(*p.ids.begin(), "chatcmpl-orig");
    EXPECT_TRUE(p.ids.begin()->starts_with("chatcmpl-"));
    // The new time comes from the system clock in seconds, so it cannot be the 1 stored in the
    // completion.
    EXPECT_NE(*p.created.begin(), "1");
    EXPECT_EQ(p.models, std::set<std::string>{"asked"});
  }
}

TEST(ReplayTest, SparseCompletions) {
  // Empty strings and null count as missing: no content or reasoning chunk is written, and the
  // finish reason falls back to "stop". An empty choices array still gives a role chunk and a
  // final one. A tool call that is only a string keeps its place in the list as an object holding
  // nothing but its index.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"model":"m","choices":[{"message":{"content":"","reasoning_content":null},"finish_reason":""}]})",
       {kRole, final("stop"), "[DONE]"}},
      {R"({"model":"m","choices":[{"message":{"content":"x"}}]})", {kRole, content("x"), final("stop"), "[DONE]"}},
      {R"({"model":"m","choices":[],"usage":null})", {kRole, final("stop"), "[DONE]"}},
      {R"({"model":"m","choices":[{"message":{"tool_calls":["odd"]},"finish_reason":"length"}]})",
       {kRole, delta(R"({"tool_calls":[{"index":0}]})"), final("length"), "[DONE]"}},
  };
  for (const auto& [completion, want] : cases) {
    std::string out;
    // Usage is requested for every case although none has a usable one, so the expected lists also
    // prove that no empty usage chunk is made up.
    replay(jsonx::ParseObject(completion), [&out](std::string_view b) { out.append(b); }, UsageChunk::kInclude);
    EXPECT_EQ(parse(out).lines, want) << completion;
  }
}

}  // namespace
}  // namespace mirefold::chat
