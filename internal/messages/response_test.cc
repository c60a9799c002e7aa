/*
 * Checks the translation of replies, the rules for usage, stop reasons and errors, and the event
 * replay, mostly through tables of JSON input and expected output. Replies are parsed with J, and
 * results are compared as marshalled text, so the expected strings must have their keys in the
 * order Marshal writes them, which is alphabetical. CaptureSink collects events as bytes for
 * comparison with strings built by event(). Two tests compare string addresses instead of
 * contents, to prove that long texts are shared. Generated ids differ from run to run, so they are
 * matched by pattern, removed or replaced before comparing.
 */
#include "internal/messages/response.h"
#include "tests/fakes/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace mirefold::messages {
namespace {

using jsonx::Value;

using fakes::J;

// Renders events exactly as the client stream does: the event name, then the object with "type".
class CaptureSink final : public EventSink {
 public:
  // The type member is added here, not by the code under test, so emitMessageAsSSE need not put it
  // in its payloads. A null payload, as message_stop has, becomes an object holding nothing but
  // the type.
  void Event(std::string_view name, const Value& object) override {
    jsonx::Object o = object.object() ? *object.object() : jsonx::Object{};
    o["type"] = name;
    bytes += "event: " + std::string(name) + "\ndata: " + jsonx::Marshal(Value(std::move(o))) + "\n\n";
  }
  // Sends the ping through Event, so that its place among the other events shows up in the
  // captured bytes.
  void Ping() override { Event("ping", Value()); }
  // Grows over the sink's whole life; a test that wants a fresh stream needs a fresh sink.
  std::string bytes;
};

// Builds one expected event in the same framing as CaptureSink. Nothing is added to the data, so
// the caller must write the type member in it and keep the keys sorted.
std::string event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// The first three numbers of each usage are prompt, completion and cached tokens; the fourth does
// not show in the result. The first row splits 100 prompt tokens into 30 cache reads and 70 input
// tokens. The next two go past both ends of the range: 150 cached is cut to 100, and -5 is raised
// to 0.
TEST(ChatUsage, CachedPromptTokensAreCacheReads) {
  const struct {
    completions::Usage u;
    const char* want;
  } cases[] = {
      {{100, 20, 30, 5},
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20})"},
      {{100, 0, 150, 0},
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":100,"input_tokens":0,"output_tokens":0})"},
      {{100, 0, -5, 0},
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":100,"output_tokens":0})"},
      {{}, R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonx::Marshal(anthropicUsage(c.u)), c.want);

  // Four different values per operand, so that a field added to the wrong neighbour would change
  // the result.
  completions::Usage sum{1, 2, 3, 4};
  sum.Add({10, 20, 30, 40});
  EXPECT_EQ(sum, (completions::Usage{11, 22, 33, 44}));
  // Counts come from the backend: sums across search rounds stay at the 64-bit limit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Prompt would pass the limit by 1 and completion by 4, so both must stop at the maximum and not
  // wrap to a negative count. Cached stays 0, which leaves the whole prompt as input.
  completions::Usage huge{kMax, kMax - 1, 0, kMax};
  huge.Add({1, 5, 0, 2});
  EXPECT_EQ(jsonx::Marshal(anthropicUsage(huge)),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":9223372036854775807,"output_tokens":9223372036854775807})");
}

// Rows with tools set come first: there "stop", "tool_calls" and an empty finish reason give
// tool_use even when "END" matched, while "length" and "content_filter" keep their own result.
// Without tools, "end" and "OTHER" show that the stop text must equal a requested sequence
// exactly, including its case.
TEST(ResolveStopReason, FirstFittingRowDecides) {
  // Shared by all rows of the table; only "END" is ever matched by one.
  const std::vector<std::string> stops = {"END", "###"};
  const struct {
    const char* finish;
    const char* stopText;
    bool tools;
    const char* reason;
    // Empty unless the reason is stop_sequence, so a matched text that lost to another rule must
    // not leak out, as in the row with "length" and "END".
    std::optional<std::string> sequence;
  } cases[] = {
      {"stop", "", true, "tool_use", {}},
      {"tool_calls", "", true, "tool_use", {}},
      {"", "", true, "tool_use", {}},
      {"stop", "END", true, "tool_use", {}},
      {"length", "", true, "max_tokens", {}},
      {"content_filter", "", true, "end_turn", {}},
      {"stop", "END", false, "stop_sequence", "END"},
      {"stop", "end", false, "end_turn", {}},
      {"stop", "OTHER", false, "end_turn", {}},
      {"length", "END", false, "max_tokens", {}},
      {"stop", "", false, "end_turn", {}},
      {"length", "", false, "max_tokens", {}},
      {"tool_calls", "", false, "tool_use", {}},
      {"function_call", "", false, "tool_use", {}},
      {"content_filter", "", false, "end_turn", {}},
      {"", "", false, "end_turn", {}},
      {"whatever", "", false, "end_turn", {}},
  };
  for (const auto& c : cases) {
    StopResult r = resolveStopReason(c.finish, c.stopText, c.tools, stops);
    // The inputs are printed on failure because the rows have no names.
    EXPECT_EQ(r.reason, c.reason) << c.finish << "/" << c.stopText << "/" << c.tools;
    EXPECT_EQ(r.sequence, c.sequence) << c.finish << "/" << c.stopText << "/" << c.tools;
  }
  // Both the stop text and the requested sequence are empty here. They are equal, yet the result
  // must be a plain end of turn.
  EXPECT_EQ(resolveStopReason("stop", "", false, {""}).reason, "end_turn");
}

// Codes 399 and 500 lie on either side of the 4xx range and give 529. Within it, 401 and 403 come
// out as 502, and 422 as 400, so the client's status is not always the backend's code. The 422 row
// also carries a rate limit type of its own, which must not show. In the plain text overflow, the
// prompt size reported is the 9000 tokens of the messages, not the 11000 requested in total.
TEST(InBandError, MapsCodeAndWording) {
  const struct {
    const char* name;
    // JSON text of the error value itself, without a reply around it. It may be a string, an
    // object or, as in one row, a bare number.
    const char* error;
    int status;
    const char* type;
    // The full text the client sees, after any rewriting, scrubbing or fallback to the default
    // wording.
    const char* message;
  } cases[] = {
      {"plain text without code", R"("the model crashed")", 529, "overloaded_error", "the model crashed"},
      {"object without code", R"({"message":"busy","type":"server_error"})", 529, "overloaded_error", "busy"},
      {"code 429", R"({"message":"slow down","code":429})", 429, "rate_limit_error", "slow down"},
      {"status 403 and empty message", R"({"message":"","status":403})", 502, "api_error",
       "the backend reported an error"},
      {"code 401", R"({"message":"no","code":401})", 502, "api_error", "no"},
      {"code 404", R"({"message":"gone","code":404})", 404, "not_found_error", "gone"},
      {"code 413", R"({"message":"big","code":413})", 413, "request_too_large", "big"},
      {"code 422", R"({"message":"bad field","code":422,"type":"rate_limit_error"})", 400, "invalid_request_error",
       "bad field"},
      {"code 400", R"({"message":"bad","code":400})", 400, "invalid_request_error", "bad"},
      {"code 500", R"({"message":"oops","code":500})", 529, "overloaded_error", "oops"},
      {"code 399", R"({"message":"odd","code":399})", 529, "overloaded_error", "odd"},
      {"code wins over status", R"({"message":"x","code":429,"status":404})", 429, "rate_limit_error", "x"},
      {"textual code falls back to status", R"({"message":"x","code":"invalid","status":404})", 404,
       "not_found_error", "x"},
      {"non-integral code falls back to status", R"({"message":"x","code":404.5,"status":413})", 413,
       "request_too_large", "x"},
      {"neither kind", R"(42)", 529, "overloaded_error", "the backend reported an error"},
      {"context overflow whatever the code",
       R"({"message":"Input validation error: input length (9000) exceeds the maximum allowed length (8192).",
           "code":500})",
       400, "invalid_request_error", "prompt is too long: 9000 tokens > 8192 maximum"},
      {"context overflow as plain text",
       R"("This model's maximum context length is 8192 tokens. However, you requested 11000 tokens (9000 in the messages, 2000 in the completion).")",
       400, "invalid_request_error", "prompt is too long: 9000 tokens > 8192 maximum"},
      {"message is scrubbed", R"({"message":"failed at http://10.0.0.5:8000/v1 with key sk-abcdef123456","code":429})",
       429, "rate_limit_error", "failed at [url] with key [redacted]"},
  };
  for (const auto& c : cases) {
    apierr::Anthropic e = inBandError(J(c.error));
    EXPECT_EQ(e.Status, c.status) << c.name;
    EXPECT_EQ(e.Type, c.type) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    // An error that arrives inside a reply must not bring any headers along, not even for the 429
    // rows.
    EXPECT_TRUE(e.Header.empty()) << c.name;
  }
}

// Ids made here have a fixed prefix and 24 letters or digits. regex_match tests the whole string,
// so a longer id fails too.
const std::regex kToolID("toolu_[0-9A-Za-z]{24}");
// Also serves as a search pattern in the last test, where it finds the id within the captured
// stream.
const std::regex kMessageID("msg_[0-9A-Za-z]{24}");

// Each row changes only the message of the choice and looks only at the content blocks. The rows
// cover which reasoning source wins, the trimming of text, and odd tool calls. In the first row
// the reply has "R" in a field and "X" between tags: "X" is dropped, but its tags are still cut
// from the text, leaving "Y".
TEST(TranslateMessage, ContentBlocks) {
  const struct {
    const char* name;
    // Pasted into the reply as raw JSON, so "null" stands for a message that is null.
    const char* message;  // the first choice's "message"
    // Block order matters in this string, since the content is an array: thinking, then text, then
    // tool calls.
    const char* content;  // the expected "content"
  } cases[] = {
      {"field reasoning wins over tag reasoning",
       R"({"reasoning_content":"R","content":"<think>X</think>Y"})",
       R"([{"signature":"mirefold","thinking":"R","type":"thinking"},{"text":"Y","type":"text"}])"},
      {"tag reasoning without fields", R"({"content":"<think>X</think>Y"})",
       R"([{"signature":"mirefold","thinking":"X","type":"thinking"},{"text":"Y","type":"text"}])"},
      {"reasoning read when reasoning_content is empty", R"({"reasoning_content":"","reasoning":"Q","content":"A"})",
       R"([{"signature":"mirefold","thinking":"Q","type":"thinking"},{"text":"A","type":"text"}])"},
      {"reasoning read when reasoning_content is not text", R"({"reasoning_content":5,"reasoning":"Q"})",
       R"([{"signature":"mirefold","thinking":"Q","type":"thinking"}])"},
      {"white space only gives no block", R"({"content":"  \n\t "})", "[]"},
      {"think block with nothing after it", R"({"content":"<think>plan</think>   "})",
       R"([{"signature":"mirefold","thinking":"plan","type":"thinking"}])"},
      {"text is trimmed", R"({"content":"\n Hello \n"})", R"([{"text":"Hello","type":"text"}])"},
      {"list-shaped content gives nothing", R"({"content":[{"type":"text","text":"hi"}]})", "[]"},
      {"no message at all", "null", "[]"},
      {"tool call with object arguments",
       R"({"content":"Let me look.","tool_calls":[{"id":"call_1","type":"function",
           "function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]})",
       R"([{"text":"Let me look.","type":"text"},{"id":"call_1","input":{"path":"a.txt"},"name":"read","type":"tool_use"}])"},
      {"arguments that are an array, broken or absent give an empty input",
       R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"[1,2]"}},
                          {"id":"b","function":{"name":"g","arguments":"{\"x\":"}},
                          {"id":"c","function":{"name":"h","arguments":{"x":1}}},
                          {"id":"d","function":{"name":"i"}}]})",
       R"([{"id":"a","input":{},"name":"f","type":"tool_use"},{"id":"b","input":{},"name":"g","type":"tool_use"},)"
       R"({"id":"c","input":{},"name":"h","type":"tool_use"},{"id":"d","input":{},"name":"i","type":"tool_use"}])"},
      {"a name that is no text is passed on unchanged, a missing one is empty",
       R"({"tool_calls":[{"id":"a","function":{"name":7}},{"id":"b"}]})",
       R"([{"id":"a","input":{},"name":7,"type":"tool_use"},{"id":"b","input":{},"name":"","type":"tool_use"}])"},
  };
  for (const auto& c : cases) {
    // The message comes last in the choice, so the closing text only has to end the choice, the
    // list and the reply.
    Value reply = J(std::string(R"({"choices":[{"finish_reason":"stop","message":)") + c.message + "}]}");
    std::optional<Value> m = translateMessage(reply, "claude-x", {});
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(jsonx::Marshal(*jsonx::Member(*m, "content")), c.content) << c.name;
  }
}

// Compares a complete message rather than single members, so an extra or missing member fails too.
// The backend's id and its model "qwen" must not appear: the model is the one passed in, and the
// id is made anew.
TEST(TranslateMessage, WholeMessage) {
  // Here stop_reason is the backend's matched stop text, "###", while finish_reason says why the
  // model stopped. Of the 100 prompt tokens 30 are cached, so 70 are expected as input.
  Value reply = J(R"({"id":"chatcmpl-backend","model":"qwen",
      "choices":[{"index":0,"finish_reason":"stop","stop_reason":"###","message":{"role":"assistant","content":"Done"}}],
      "usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}}})");
  // The stop text counts only because "###" is also among the requested sequences.
  std::optional<Value> m = translateMessage(reply, "claude-sonnet", {"###"});
  ASSERT_TRUE(m.has_value());
  const std::string id(jsonx::Str(jsonx::Member(*m, "id")));
  EXPECT_TRUE(std::regex_match(id, kMessageID)) << id;
  // A copy, so that erasing the id leaves the message itself whole.
  jsonx::Object rest = *m->object();
  rest.erase("id");
  EXPECT_EQ(jsonx::Marshal(Value(rest)),
            R"({"content":[{"text":"Done","type":"text"}],"model":"claude-sonnet","role":"assistant",)"
            R"("stop_reason":"stop_sequence","stop_sequence":"###","type":"message",)"
            R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20}})");

  // Every message gets an id of its own.
  std::optional<Value> again = translateMessage(reply, "claude-sonnet", {"###"});
  // Translating the same reply twice must not give the same id, so the id cannot be derived from
  // the reply.
  EXPECT_NE(jsonx::Str(jsonx::Member(*again, "id")), id);
}

// Runs the stop reason rules through a whole reply, which also tests how the finish reason, stop
// text and tool calls are read from the choice. An empty tool call list counts as no call, so that
// row ends with end_turn and not tool_use.
TEST(TranslateMessage, StopReasonAndUsageOfTheReply) {
  const struct {
    const char* name;
    // The whole first choice as JSON; rows may leave out finish_reason or the content.
    const char* choice;
    std::vector<std::string> stops;
    const char* reason;
    // The quotes belong to the expected text: a matched sequence is "END" with quotes, and none at
    // all is the bare word null.
    const char* sequence;  // Marshal of "stop_sequence"
  } cases[] = {
      {"stop with tool calls", R"({"finish_reason":"stop","message":{"tool_calls":[{"id":"a"}]}})", {}, "tool_use",
       "null"},
      {"length with tool calls", R"({"finish_reason":"length","message":{"tool_calls":[{"id":"a"}]}})", {},
       "max_tokens", "null"},
      {"an empty tool-call list is no tool call", R"({"finish_reason":"stop","message":{"tool_calls":[]}})", {},
       "end_turn", "null"},
      {"content_filter", R"({"finish_reason":"content_filter","message":{"content":"x"}})", {}, "end_turn", "null"},
      {"no finish reason", R"({"message":{"content":"x"}})", {}, "end_turn", "null"},
      {"matched requested stop sequence", R"({"finish_reason":"stop","stop_reason":"END","message":{}})",
       {"END"}, "stop_sequence", R"("END")"},
      {"stop text not requested", R"({"finish_reason":"stop","stop_reason":"END","message":{}})", {"STOP"},
       "end_turn", "null"},
  };
  for (const auto& c : cases) {
    Value reply = J(std::string(R"({"choices":[)") + c.choice + "]}");
    std::optional<Value> m = translateMessage(reply, "m", c.stops);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(jsonx::Str(jsonx::Member(*m, "stop_reason")), c.reason) << c.name;
    // Read with at() because jsonx::Member gives no pointer for a null member, and null is what
    // most rows expect. It also proves that the key is present.
    EXPECT_EQ(jsonx::Marshal(m->object()->at("stop_sequence")), c.sequence) << c.name;
    // None of these replies has a usage member, so the counts must be there as zeros instead of
    // being left out.
    EXPECT_EQ(jsonx::Marshal(*jsonx::Member(*m, "usage")),
              R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})")
        << c.name;
  }
}

// One call has no id at all and the other has an empty one; both count as missing.
TEST(TranslateMessage, ToolCallWithoutIDGetsAFreshOne) {
  Value reply = J(R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[
      {"function":{"name":"a","arguments":"{}"}},{"id":"","function":{"name":"b","arguments":"{}"}}]}}]})");
  std::optional<Value> m = translateMessage(reply, "m", {});
  ASSERT_TRUE(m.has_value());
  const jsonx::Array& blocks = *jsonx::Arr(jsonx::Member(*m, "content"));
  // Must hold before the blocks are indexed below.
  ASSERT_EQ(blocks.size(), 2u);
  const std::string first(jsonx::Str(jsonx::Member(blocks[0], "id")));
  const std::string second(jsonx::Str(jsonx::Member(blocks[1], "id")));
  EXPECT_TRUE(std::regex_match(first, kToolID)) << first;
  EXPECT_TRUE(std::regex_match(second, kToolID)) << second;
  // Two calls in one message sharing an id could not be told apart when their results come back.
  EXPECT_NE(first, second);
}

// Covers a missing list, an empty one, and one whose first entry is no object. The list starting
// with null has a usable second choice, which must not be taken instead. An object with the key
// "0" is no list either, and a reply that is itself an array has no choices.
TEST(TranslateMessage, NoFirstChoiceGivesNoMessage) {
  for (const char* reply : {R"({})", R"({"choices":[]})", R"({"choices":[5]})", R"({"choices":{"0":{}}})",
                            R"({"choices":[null,{"message":{}}]})", R"({"error":{"message":"x"}})", R"([1])"}) {
    EXPECT_FALSE(translateMessage(J(reply), "m", {}).has_value()) << reply;
  }
}

// Two neighbouring thinking blocks differ only in their signature: the missing one is filled with
// the constant, the empty one stays empty. The server_tool_use block streams its input like a
// tool_use block, and the search result after it has a start and a stop but no delta. The tool
// without input and the text block without text still get one delta, with "{}" and an empty text.
TEST(EmitMessageAsSSE, EveryBlockKindInOneDelta) {
  Value message = J(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",
      "stop_reason":"tool_use","stop_sequence":null,
      "usage":{"input_tokens":70,"output_tokens":20,"cache_creation_input_tokens":0,"cache_read_input_tokens":30},
      "content":[
        {"type":"thinking","thinking":"hmm"},
        {"type":"thinking","thinking":"again","signature":""},
        {"type":"text","text":"Hi"},
        {"type":"server_tool_use","id":"srv_1","name":"web_search","input":{"query":"q"}},
        {"type":"web_search_tool_result","tool_use_id":"srv_1","content":[]},
        {"type":"tool_use","id":"toolu_1","name":"read","input":{"a":1}},
        {"type":"tool_use","id":"toolu_2","name":"noinput"},
        {"type":"text"}
      ]})");
  CaptureSink sink;
  emitMessageAsSSE(message, sink);
  // The start event reports 0 output tokens and a null stop reason, although the message holds 20
  // and tool_use; both appear at the end, in message_delta. The indexes run from 0 to 7, one per
  // block, including the block that has no delta.
  const std::string want =
      event("message_start",
            R"({"message":{"content":[],"id":"msg_1","model":"claude-x","role":"assistant","stop_reason":null,)"
            R"("stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":0,)"
            R"("cache_read_input_tokens":30,"input_tokens":70,"output_tokens":0}},"type":"message_start"})") +
      event("ping", R"({"type":"ping"})") +
      event("content_block_start",
            R"({"content_block":{"signature":"","thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"thinking":"hmm","type":"thinking_delta"},"index":0,"type":"content_block_delta"})") +
      event("content_block_delta",
            R"({"delta":{"signature":"mirefold","type":"signature_delta"},"index":0,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":0,"type":"content_block_stop"})") +
      event("content_block_start",
            R"({"content_block":{"signature":"","thinking":"","type":"thinking"},"index":1,"type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"thinking":"again","type":"thinking_delta"},"index":1,"type":"content_block_delta"})") +
      event("content_block_delta",
            R"({"delta":{"signature":"","type":"signature_delta"},"index":1,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":1,"type":"content_block_stop"})") +
      event("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":2,"type":"content_block_start"})") +
      event("content_block_delta", R"({"delta":{"text":"Hi","type":"text_delta"},"index":2,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":2,"type":"content_block_stop"})") +
      event("content_block_start",
            R"({"content_block":{"id":"srv_1","input":{},"name":"web_search","type":"server_tool_use"},"index":3,)"
            R"("type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"partial_json":"{\"query\":\"q\"}","type":"input_json_delta"},"index":3,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":3,"type":"content_block_stop"})") +
      event("content_block_start",
            R"({"content_block":{"content":[],"tool_use_id":"srv_1","type":"web_search_tool_result"},"index":4,)"
            R"("type":"content_block_start"})") +
      event("content_block_stop", R"({"index":4,"type":"content_block_stop"})") +
      event("content_block_start",
            R"({"content_block":{"id":"toolu_1","input":{},"name":"read","type":"tool_use"},"index":5,"type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"partial_json":"{\"a\":1}","type":"input_json_delta"},"index":5,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":5,"type":"content_block_stop"})") +
      event("content_block_start",
            R"({"content_block":{"id":"toolu_2","input":{},"name":"noinput","type":"tool_use"},"index":6,"type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":6,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":6,"type":"content_block_stop"})") +
      event("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":7,"type":"content_block_start"})") +
      event("content_block_delta", R"({"delta":{"text":"","type":"text_delta"},"index":7,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":7,"type":"content_block_stop"})") +
      event("message_delta",
            R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
            R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20}})") +
      event("message_stop", R"({"type":"message_stop"})");
  // One comparison of the whole stream, so a change in order, framing or any payload shows up.
  EXPECT_EQ(sink.bytes, want);

  // The replay leaves the message it was given as it was.
  EXPECT_EQ(jsonx::Int(jsonx::Get(message, {"content", int64_t{5}, "input", "a"})), 1);
  // The count was set to 0 for message_start, which must have happened on a copy.
  EXPECT_EQ(jsonx::Int(jsonx::Get(message, {"usage", "output_tokens"})), 20);
  // The start event's empty content list must not have replaced the message's own list of eight
  // blocks.
  EXPECT_EQ(jsonx::Arr(jsonx::Member(message, "content"))->size(), 8u);
}

// Replays messages that lack most members. Without a stop reason the stream ends with end_turn,
// and without usage the start event still has an output count of 0, while message_delta has an
// empty object. The second row has no content at all, which gives the same events as an empty
// list, and it shows that usage members unknown to the replay pass through both events.
TEST(EmitMessageAsSSE, BareMessage) {
  const struct {
    const char* name;
    const char* message;
    // A std::string, unlike the other members, because event() builds the expected stream at run
    // time.
    std::string want;
  } cases[] = {
      {"no blocks, no stop reason, no usage", R"({"id":"msg_2","type":"message","content":[]})",
       event("message_start",
             R"({"message":{"content":[],"id":"msg_2","stop_reason":null,"stop_sequence":null,"type":"message",)"
             R"("usage":{"output_tokens":0}},"type":"message_start"})") +
           event("ping", R"({"type":"ping"})") +
           event("message_delta",
                 R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{}})") +
           event("message_stop", R"({"type":"message_stop"})")},
      {"stop sequence and usage with server tool use passed on",
       R"({"stop_reason":"stop_sequence","stop_sequence":"END",
           "usage":{"input_tokens":1,"output_tokens":2,"server_tool_use":{"web_search_requests":1}}})",
       event("message_start",
             R"({"message":{"content":[],"stop_reason":null,"stop_sequence":null,)"
             R"("usage":{"input_tokens":1,"output_tokens":0,"server_tool_use":{"web_search_requests":1}}},"type":"message_start"})") +
           event("ping", R"({"type":"ping"})") +
           event("message_delta",
                 R"({"delta":{"stop_reason":"stop_sequence","stop_sequence":"END"},"type":"message_delta",)"
                 R"("usage":{"input_tokens":1,"output_tokens":2,"server_tool_use":{"web_search_requests":1}}})") +
           event("message_stop", R"({"type":"message_stop"})")},
  };
  for (const auto& c : cases) {
    // Made inside the loop, so that one row's bytes do not run into the next.
    CaptureSink sink;
    emitMessageAsSSE(J(c.message), sink);
    EXPECT_EQ(sink.bytes, c.want) << c.name;
  }
}

// Long texts of a reply travel as the reply's own strings, not as copies.
TEST(TranslateMessage, SharesLargeTexts) {
  // A text of 1 MiB, well beyond what a string could hold inline.
  const std::string big(1 << 20, 'r');
  // Built by hand so the test controls the values directly. There is no finish reason or usage,
  // and translation must cope with that.
  Value reply(jsonx::Object{
      {"choices", jsonx::Array{Value(jsonx::Object{
                      {"message", Value(jsonx::Object{{"reasoning_content", Value(big)}, {"content", Value("ok")}})}})}}});
  std::optional<Value> m = translateMessage(reply, "claude-x", {});
  ASSERT_TRUE(m.has_value());
  // string() returns a pointer, so this compares addresses and not characters: equal text in a
  // second buffer would fail. The thinking block is at index 0 because reasoning goes before text.
  EXPECT_EQ(jsonx::Get(*m, {"content", 0, "thinking"})->string(),
            jsonx::Get(reply, {"choices", 0, "message", "reasoning_content"})->string());
}

// The replay should pass a long text on without copying it. A sink that keeps the delta values is
// needed here, since CaptureSink turns everything into new bytes.
TEST(EmitMessageAsSSE, DeltasShareTheBlockTexts) {
  class KeepSink final : public EventSink {
   public:
    void Event(std::string_view name, const Value& object) override {
      // Start and stop events are dropped, so positions in the list count deltas alone.
      if (name == "content_block_delta") deltas.push_back(object);
    }
    void Ping() override {}
    std::vector<Value> deltas;
  };
  const std::string big(1 << 20, 't');
  // The thinking block has no signature, so its signature delta comes from the constant.
  Value message(jsonx::Object{{"content", jsonx::Array{Value(jsonx::Object{{"type", Value("text")}, {"text", Value(big)}}),
                                                       Value(jsonx::Object{{"type", Value("thinking")},
                                                                           {"thinking", Value(big)}})}}});
  KeepSink sink;
  emitMessageAsSSE(message, sink);
  // A fatal check, since the lines below index into the list.
  ASSERT_EQ(sink.deltas.size(), 3u);  // text, thinking, signature
  // Again a comparison of addresses: the delta must point at the very string the message holds.
  EXPECT_EQ(jsonx::Get(sink.deltas[0], {"delta", "text"})->string(), jsonx::Get(message, {"content", 0, "text"})->string());
  EXPECT_EQ(jsonx::Get(sink.deltas[1], {"delta", "thinking"})->string(),
            jsonx::Get(message, {"content", 1, "thinking"})->string());
}

// Joins the two halves: a message made by translateMessage goes straight into the replay. It
// guards against the two disagreeing on member names or block shapes, which tests with handwritten
// messages would miss.
TEST(EmitMessageAsSSE, ReplaysWhatTranslateMessageMade) {
  // One reply with reasoning, text and a tool call, so that three kinds of block are produced. The
  // call's arguments are JSON text here, are parsed into an object on the way, and must come out
  // as the same text in the delta.
  Value reply = J(R"({"choices":[{"finish_reason":"tool_calls","message":{"reasoning_content":"think",
      "content":"ok","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"k\":[1,2]}"}}]}}],
      "usage":{"prompt_tokens":5,"completion_tokens":3}})");
  std::optional<Value> m = translateMessage(reply, "claude-x", {});
  ASSERT_TRUE(m.has_value());
  CaptureSink sink;
  emitMessageAsSSE(*m, sink);
  // The message id is random, so it is swapped for a fixed word to let the rest be compared
  // exactly. The tool call keeps its own id, "c1", and needs no such step.
  const std::string out = std::regex_replace(sink.bytes, kMessageID, "msg_ID");
  // With no cached tokens reported, all 5 prompt tokens count as input. The 3 output tokens show
  // up only in message_delta.
  const std::string want =
      event("message_start",
            R"({"message":{"content":[],"id":"msg_ID","model":"claude-x","role":"assistant","stop_reason":null,)"
            R"("stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":0,)"
            R"("cache_read_input_tokens":0,"input_tokens":5,"output_tokens":0}},"type":"message_start"})") +
      event("ping", R"({"type":"ping"})") +
      event("content_block_start",
            R"({"content_block":{"signature":"","thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"thinking":"think","type":"thinking_delta"},"index":0,"type":"content_block_delta"})") +
      event("content_block_delta",
            R"({"delta":{"signature":"mirefold","type":"signature_delta"},"index":0,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":0,"type":"content_block_stop"})") +
      event("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})") +
      event("content_block_delta", R"({"delta":{"text":"ok","type":"text_delta"},"index":1,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":1,"type":"content_block_stop"})") +
      event("content_block_start",
            R"({"content_block":{"id":"c1","input":{},"name":"f","type":"tool_use"},"index":2,"type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"partial_json":"{\"k\":[1,2]}","type":"input_json_delta"},"index":2,"type":"content_block_delta"})") +
      event("content_block_stop", R"({"index":2,"type":"content_block_stop"})") +
      event("message_delta",
            R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
            R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":5,"output_tokens":3}})") +
      event("message_stop", R"({"type":"message_stop"})");
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace mirefold::messages
