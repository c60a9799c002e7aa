#include "internal/chat/translate.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.h"
#include "tests/fakes/json.h"

namespace mirefold::chat {
namespace {

using jsonx::Value;

using fakes::J;

// The JSON text of a member of the result, of the whole result (member ""), or "none".
std::string pick(const std::optional<Value>& v, std::string_view member) {
  if (!v) return "none";
  if (member.empty()) return jsonx::Marshal(*v);
  const Value* m = jsonx::Member(*v, member);
  return m == nullptr ? "absent" : jsonx::Marshal(*m);
}

struct ToAnthropicCase {
  std::string name;
  std::string request;
  std::string member;  // "" compares the whole request
  std::string want;    // JSON text, "none" or "absent"
};

class ToAnthropicTest : public testing::TestWithParam<ToAnthropicCase> {};

TEST_P(ToAnthropicTest, Translates) {
  const ToAnthropicCase& c = GetParam();
  Value request = J(c.request);
  std::string before = jsonx::Marshal(request);
  std::optional<Value> got = toAnthropic(request, "up-model");
  std::string want = c.want == "none" || c.want == "absent" ? c.want : jsonx::Marshal(J(c.want));
  EXPECT_EQ(pick(got, c.member), want);
  EXPECT_EQ(jsonx::Marshal(request), before) << "the input was changed";
}

const char* kUserHi = R"({"role":"user","content":"hi"})";

std::string withUser(std::string_view extra) {
  return std::string(R"({"messages":[)") + kUserHi + "]" + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToAnthropicTest,
    testing::Values(
        ToAnthropicCase{"system_only_gives_none",
                        R"({"messages":[{"role":"system","content":"a"},{"role":"developer","content":"b"}]})", "",
                        "none"},
        ToAnthropicCase{"messages_not_array_gives_none", R"({"messages":{"role":"user","content":"hi"}})", "",
                        "none"},
        ToAnthropicCase{
            "minimal_request_defaults",
            withUser(R"("foo":1,"n":2,"stream":true)"), "",
            R"({"model":"up-model","max_tokens":4096,"stream":true,
                "messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
        ToAnthropicCase{"stream_as_text_is_false", withUser(R"("stream":"true")"), "stream", "false"},
        ToAnthropicCase{
            "system_texts_joined_around_user",
            R"({"messages":[{"role":"system","content":"first"},{"role":"user","content":"hi"},
                            {"role":"developer","content":[{"type":"text","text":"sec"},{"type":"input_text","text":"ond"}]},
                            {"role":"system","content":""}]})",
            "", R"({"model":"up-model","max_tokens":4096,"stream":false,"system":"first\nsecond",
                    "messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
        ToAnthropicCase{
            "tool_round_trip_gives_three_messages",
            R"({"messages":[
                {"role":"assistant","content":null,"tool_calls":[
                  {"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},
                  {"id":"c2","type":"function","function":{"name":"list","arguments":""}}]},
                {"role":"tool","tool_call_id":"c1","content":"one"},
                {"role":"tool","tool_call_id":"c2","content":"two"},
                {"role":"user","content":"next"}]})",
            "messages",
            R"([{"role":"assistant","content":[
                  {"type":"tool_use","id":"c1","name":"read","input":{"p":1}},
                  {"type":"tool_use","id":"c2","name":"list","input":{}}]},
                {"role":"user","content":[
                  {"type":"tool_result","tool_use_id":"c1","content":"one"},
                  {"type":"tool_result","tool_use_id":"c2","content":"two"}]},
                {"role":"user","content":[{"type":"text","text":"next"}]}])"},
        ToAnthropicCase{
            "tool_results_stay_pending_over_unknown_roles",
            R"({"messages":[{"role":"tool","tool_call_id":"a","content":"x"},{"role":"critic","content":"?"},
                            "not an object",{"role":"tool","content":"no id"},
                            {"role":"tool","tool_call_id":"b","content":"y"}]})",
            "messages",
            R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"},
                                          {"type":"tool_result","tool_use_id":"b","content":"y"}]}])"},
        ToAnthropicCase{
            "tool_content_forms",
            R"({"messages":[
                {"role":"tool","tool_call_id":"a","content":[{"type":"text","text":"p1"},{"type":"text","text":"p2"}]},
                {"role":"tool","tool_call_id":"b","content":{"k":"v"}},
                {"role":"tool","tool_call_id":"c","content":[]},
                {"role":"tool","tool_call_id":"d","content":null},
                {"role":"tool","tool_call_id":"e","content":[{"type":"image_url","image_url":"x"}]},
                {"role":"tool","tool_call_id":"f","content":""}]})",
            "messages",
            R"([{"role":"user","content":[
                {"type":"tool_result","tool_use_id":"a","content":"p1p2"},
                {"type":"tool_result","tool_use_id":"b","content":"{\"k\":\"v\"}"},
                {"type":"tool_result","tool_use_id":"c","content":"[]"},
                {"type":"tool_result","tool_use_id":"d","content":""},
                {"type":"tool_result","tool_use_id":"e","content":"[{\"image_url\":\"x\",\"type\":\"image_url\"}]"},
                {"type":"tool_result","tool_use_id":"f","content":""}]}])"},
        ToAnthropicCase{
            "empty_user_text_part_gives_no_message",
            R"({"messages":[{"role":"user","content":[{"type":"text","text":""}]},{"role":"user","content":""},
                            {"role":"user","content":5},{"role":"assistant","content":"ok"}]})",
            "messages", R"([{"role":"assistant","content":[{"type":"text","text":"ok"}]}])"},
        ToAnthropicCase{
            "user_parts_images_and_cache_control",
            R"({"messages":[{"role":"user","content":[
                {"type":"text","text":"look","cache_control":{"type":"ephemeral"}},
                {"type":"image_url","image_url":{"url":"https://x.test/a.png"},"cache_control":{"type":"ephemeral"}},
                {"type":"input_image","image_url":"https://x.test/b.png"},
                {"type":"input_image","url":"https://x.test/c.png","cache_control":null},
                {"type":"image_url","image_url":null,"url":"https://x.test/ignored.png"},
                {"type":"image_url","image_url":{"url":""}},
                {"type":"image_url","image_url":"data:image/png;base64,iVBORw0K"},
                {"type":"image_url","image_url":"data:image/png,notbase64"},
                {"type":"file","file":{"file_data":"x"}},
                {"type":"input_text","text":"end"}]}]})",
            "messages",
            R"([{"role":"user","content":[
                {"type":"text","text":"look","cache_control":{"type":"ephemeral"}},
                {"type":"image","source":{"type":"url","url":"https://x.test/a.png"},"cache_control":{"type":"ephemeral"}},
                {"type":"image","source":{"type":"url","url":"https://x.test/b.png"}},
                {"type":"image","source":{"type":"url","url":"https://x.test/c.png"}},
                {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}},
                {"type":"text","text":"end"}]}])"},
        ToAnthropicCase{
            "assistant_text_then_calls_and_bad_arguments",
            R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"t"}],"reasoning_content":"r",
                "name":"n","tool_calls":[
                  {"id":"a","function":{"name":"f","arguments":"not json"}},
                  {"id":"b","function":{"name":"g","arguments":"[1,2]"}},
                  {"id":"c","function":{"name":"h","arguments":{"x":1}}},
                  {"id":7,"function":{"name":"i","arguments":"3"}},
                  {"function":{"name":"j"}},
                  {"id":"skip","function":{"name":"","arguments":"{}"}},
                  {"id":"skip2"}]}]})",
            "messages",
            R"([{"role":"assistant","content":[
                {"type":"text","text":"t"},
                {"type":"tool_use","id":"a","name":"f","input":{}},
                {"type":"tool_use","id":"b","name":"g","input":[1,2]},
                {"type":"tool_use","id":"c","name":"h","input":{}},
                {"type":"tool_use","id":7,"name":"i","input":3},
                {"type":"tool_use","id":"","name":"j","input":{}}]}])"},
        ToAnthropicCase{"max_completion_zero_falls_to_max_tokens",
                        withUser(R"("max_completion_tokens":0,"max_tokens":1000)"), "max_tokens", "1000"},
        ToAnthropicCase{"max_completion_tokens_first", withUser(R"("max_completion_tokens":300,"max_tokens":1000)"),
                        "max_tokens", "300"},
        ToAnthropicCase{"fractional_max_tokens_ignored", withUser(R"("max_tokens":1.5)"), "max_tokens", "4096"},
        ToAnthropicCase{"exponent_max_tokens", withUser(R"("max_tokens":2e3)"), "max_tokens", "2000"},
        ToAnthropicCase{"negative_and_text_max_tokens_ignored",
                        withUser(R"("max_completion_tokens":-5,"max_tokens":"100")"), "max_tokens", "4096"},
        ToAnthropicCase{"stop_text", withUser(R"("stop":"END")"), "stop_sequences", R"(["END"])"},
        ToAnthropicCase{"stop_empty_text", withUser(R"("stop":"")"), "stop_sequences", R"([""])"},
        ToAnthropicCase{"stop_array_keeps_texts", withUser(R"("stop":["a",3,"b",null])"), "stop_sequences",
                        R"(["a","b"])"},
        ToAnthropicCase{"stop_empty_array", withUser(R"("stop":[])"), "stop_sequences", "absent"},
        ToAnthropicCase{"sampling_values_unchanged",
                        withUser(R"("temperature":0.70,"top_p":1,"top_k":null,"user":"u1")"), "",
                        R"({"model":"up-model","max_tokens":4096,"stream":false,"temperature":0.70,"top_p":1,
                            "metadata":{"user_id":"u1"},
                            "messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
        ToAnthropicCase{"empty_user_gives_no_metadata", withUser(R"("user":"")"), "metadata", "absent"},
        ToAnthropicCase{
            "tools_translated",
            withUser(R"("tools":[
                {"type":"function","function":{"name":"a","description":"does a","parameters":{"type":"object","required":["x"]}}},
                {"function":{"name":"b","description":"","parameters":null}},
                {"type":"custom","custom":{"name":"c"}},
                {"type":"function","function":{"description":"no name"}},
                {"type":"function","function":"bad"}])"),
            "tools",
            R"([{"name":"a","description":"does a","input_schema":{"type":"object","required":["x"]}},
                {"name":"b","input_schema":{"type":"object","properties":{}}}])"},
        ToAnthropicCase{"no_usable_tools_gives_no_tools", withUser(R"("tools":[{"type":"custom"}],"tool_choice":"auto")"),
                        "tools", "absent"},
        ToAnthropicCase{"tool_choice_without_tools_dropped", withUser(R"("tool_choice":"required")"), "tool_choice",
                        "absent"},
        ToAnthropicCase{"tool_choice_required_not_parallel",
                        withUser(R"("tools":[{"function":{"name":"a"}}],"tool_choice":"required","parallel_tool_calls":false)"),
                        "tool_choice", R"({"type":"any","disable_parallel_tool_use":true})"},
        ToAnthropicCase{"tool_choice_missing_not_parallel",
                        withUser(R"("tools":[{"function":{"name":"a"}}],"parallel_tool_calls":false)"), "tool_choice",
                        R"({"type":"auto","disable_parallel_tool_use":true})"}));

struct ToolChoiceCase {
  std::string choice;    // JSON, "" for missing
  std::string parallel;  // JSON, "" for missing
  std::string want;      // JSON or "none"
};

TEST(ToolChoiceTest, Table) {
  const ToolChoiceCase cases[] = {
      {R"("auto")", "", R"({"type":"auto"})"},
      {R"("none")", "", R"({"type":"none"})"},
      {R"("required")", "", R"({"type":"any"})"},
      {R"("sometimes")", "", "none"},
      {R"({"type":"function","function":{"name":"f"}})", "", R"({"type":"tool","name":"f"})"},
      {R"({"type":"function","function":{"name":""}})", "", "none"},
      {R"({"type":"other","function":{"name":"f"}})", "", "none"},
      {"", "", "none"},
      {"", "true", "none"},
      {R"("auto")", "true", R"({"type":"auto"})"},
      {R"("none")", "false", R"({"type":"none","disable_parallel_tool_use":true})"},
      {R"({"type":"function","function":{"name":"f"}})", "false",
       R"({"type":"tool","name":"f","disable_parallel_tool_use":true})"},
      {R"("sometimes")", "false", R"({"type":"auto","disable_parallel_tool_use":true})"},
      {"", R"("false")", "none"},
  };
  for (const ToolChoiceCase& c : cases) {
    Value choice = c.choice.empty() ? Value() : J(c.choice);
    Value parallel = c.parallel.empty() ? Value() : J(c.parallel);
    std::optional<Value> got = toolChoice(c.choice.empty() ? nullptr : &choice,
                                          c.parallel.empty() ? nullptr : &parallel);
    EXPECT_EQ(pick(got, ""), c.want == "none" ? "none" : jsonx::Marshal(J(c.want)))
        << "choice " << c.choice << " parallel " << c.parallel;
  }
}

TEST(UsageTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":20,"output_tokens":7})",
       R"({"prompt_tokens":35,"completion_tokens":7,"total_tokens":42,"prompt_tokens_details":{"cached_tokens":20}})"},
      {R"({"input_tokens":10,"output_tokens":7})", R"({"prompt_tokens":10,"completion_tokens":7,"total_tokens":17})"},
      {R"({"input_tokens":"10","output_tokens":2.5,"cache_read_input_tokens":0})",
       R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"},
      {"null", R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"},
      // Counts come from the backend; sums beyond the 64-bit range stay at its ends.
      {R"({"input_tokens":9223372036854775807,"cache_read_input_tokens":1,"output_tokens":1})",
       R"({"prompt_tokens":9223372036854775807,"completion_tokens":1,"total_tokens":9223372036854775807,)"
       R"("prompt_tokens_details":{"cached_tokens":1}})"},
      {R"({"input_tokens":-9223372036854775807,"cache_creation_input_tokens":-9,"output_tokens":-1})",
       R"({"prompt_tokens":-9223372036854775808,"completion_tokens":-1,"total_tokens":-9223372036854775808})"},
  };
  for (const auto& [in, want] : cases) {
    Value u = J(in);
    EXPECT_EQ(jsonx::Marshal(usage(u.IsNull() ? nullptr : &u)), jsonx::Marshal(J(want))) << in;
  }
}

TEST(FinishReasonTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"refusal", "content_filter"}, {"tool_use", "tool_calls"},   {"max_tokens", "length"},
      {"model_context_window_exceeded", "length"},                 {"end_turn", "stop"},
      {"stop_sequence", "stop"},     {"pause_turn", "stop"},       {"", "stop"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(finishReason(in), want) << in;
}

struct FromAnthropicCase {
  std::string name;
  std::string reply;
  std::string want;  // the completion without "id" and "created", or "none"
};

class FromAnthropicTest : public testing::TestWithParam<FromAnthropicCase> {};

TEST_P(FromAnthropicTest, Translates) {
  const FromAnthropicCase& c = GetParam();
  std::optional<Value> got = fromAnthropic(J(c.reply), "asked");
  if (c.want == "none") {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value());
  jsonx::Object o = *got->object();
  EXPECT_TRUE(jsonx::Int(jsonx::Member(*got, "created")).value_or(0) > 1600000000);
  EXPECT_TRUE(jsonx::Str(jsonx::Member(*got, "id")).starts_with("chatcmpl-"));
  o.erase("id");
  o.erase("created");
  EXPECT_EQ(jsonx::Marshal(Value(std::move(o))), jsonx::Marshal(J(c.want)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromAnthropicTest,
    testing::Values(
        FromAnthropicCase{
            "texts_and_tool_use",
            R"({"id":"msg_1","type":"message","content":[
                {"type":"text","text":"Hello, "},{"type":"server_tool_use","id":"s","name":"web_search","input":{}},
                {"type":"text","text":"world"},
                {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a b","n":1.50}}],
                "stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})",
            R"({"object":"chat.completion","model":"asked",
                "choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"Hello, world",
                  "tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"read","arguments":"{\"n\":1.50,\"path\":\"a b\"}"}}]}}],
                "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"},
        FromAnthropicCase{
            "thinking_only",
            R"({"type":"message","content":[{"type":"thinking","thinking":"hmm","signature":"s"},
                {"type":"thinking","thinking":""},{"type":"thinking","thinking":" more"}],"stop_reason":"max_tokens"})",
            R"({"object":"chat.completion","model":"asked",
                "choices":[{"index":0,"finish_reason":"length","message":{"role":"assistant","content":null,
                  "reasoning_content":"hmm more"}}],
                "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
        FromAnthropicCase{
            "empty_text_block_and_tool_without_input",
            R"({"content":[{"type":"text","text":""},{"type":"text","text":7},
                {"type":"tool_use","id":null,"name":"x","input":null}],"stop_reason":null})",
            R"({"object":"chat.completion","model":"asked",
                "choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"",
                  "tool_calls":[{"id":"","type":"function","function":{"name":"x","arguments":"{}"}}]}}],
                "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
        FromAnthropicCase{
            "message_without_content",
            R"({"type":"message","stop_reason":"refusal"})",
            R"({"object":"chat.completion","model":"asked",
                "choices":[{"index":0,"finish_reason":"content_filter","message":{"role":"assistant","content":null}}],
                "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
        FromAnthropicCase{"error_object_is_none", R"({"type":"error","error":{"type":"api_error","message":"x"}})",
                          "none"},
        FromAnthropicCase{"content_not_array_is_none", R"({"type":"other","content":"text"})", "none"},
        FromAnthropicCase{"not_an_object_is_none", R"([1,2])", "none"}));

TEST(FromAnthropicIdTest, KeepsChatIdAndReplacesOthers) {
  std::optional<Value> kept = fromAnthropic(J(R"({"id":"chatcmpl-abc","content":[]})"), "m");
  ASSERT_TRUE(kept);
  EXPECT_EQ(jsonx::Str(jsonx::Member(*kept, "id")), "chatcmpl-abc");

  std::optional<Value> a = fromAnthropic(J(R"({"id":"msg_abc","content":[]})"), "m");
  std::optional<Value> b = fromAnthropic(J(R"({"id":"msg_abc","content":[]})"), "m");
  ASSERT_TRUE(a && b);
  std::string_view id = jsonx::Str(jsonx::Member(*a, "id"));
  EXPECT_TRUE(id.starts_with("chatcmpl-"));
  EXPECT_EQ(id.size(), std::string_view("chatcmpl-").size() + 24);
  EXPECT_NE(id, jsonx::Str(jsonx::Member(*b, "id")));
}

}  // namespace
}  // namespace mirefold::chat
