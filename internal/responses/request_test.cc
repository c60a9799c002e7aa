/*
 * Table-driven tests that push small Responses requests through the translation to
 * chat-completions and compare the JSON text of the outcome with hand-written JSON. Input items go
 * through translateMessages, request settings through chatRequest, and the pieces they rest on
 * (tool outputs, deep merging, the token estimate, the max_tokens clamp) are also driven directly.
 * Some tests chain steps in working order: tools are translated first because their registry
 * supplies the names used for calls and tool choices, and attachments are rewritten before
 * messages are built. Expected JSON is parsed and marshaled again before comparison, so its layout
 * in the source does not matter. No test shares mutable state with another.
 */
#include "internal/responses/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "internal/completions/completions.h"
#include "internal/media/media.h"
#include "tests/fakes/json.h"

namespace mirefold::responses {
namespace {

using jsonx::Array;
using jsonx::Value;

using fakes::J;

// Parses and marshals the expected text, so both sides of a comparison come from the same writer.
// Line breaks, indentation and member order in the hand-written JSON then have no influence, while
// a wrong value, a missing member or an extra one still shows.
std::string Canon(std::string_view text) { return jsonx::Marshal(J(text)); }

// The same picture in its two forms: kImage is the Responses part fed in, kImagePart the chat part
// expected back. The URL is a plain string in the first and sits in an object in the second. Both
// must carry the same URL, or each case that uses them fails.
const std::string kImage = R"({"type":"input_image","image_url":"data:image/png;base64,iVBORw0K"})";
const std::string kImagePart = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}})";

// The rows mostly pin down what is held back and when it is released. Early developer texts wait
// for the leading system message. Reasoning waits for the next assistant message or call, and is
// lost if a user message or a tool output comes first. Tool-output attachments wait until the run
// of tool messages ends: at the next call, user message or wrapped developer message, or at the
// end of the input. A change to one of these moments usually breaks several rows.
TEST(TranslateMessages, Conversations) {
  struct Case {
    std::string name;
    // JSON text of the input, either a string or a list. A plain string therefore needs its own
    // quotes inside the raw literal.
    std::string input;
    std::string instructions;  // empty: none
    // Empty stands for nullopt, which differs from an empty array: the caller must be able to tell
    // that nothing was translated. Input of the wrong kind gives nullopt even when instructions
    // are present, while an empty list with instructions still yields the system message.
    std::string want;          // empty: no messages at all
  };
  // Joining differs by role: developer texts get a blank line between them, but assistant parts
  // are joined directly, so "Reading " and "both." become "Reading both.". A call joins the
  // assistant message just before it, and anything in between, such as a wrapped developer
  // message, starts a new one. An assistant message with calls but no text has null content, and a
  // call without arguments gets "{}". A tool output wrapped in "content" objects is unwrapped
  // repeatedly, so two levels around "wrapped" leave just that word.
  const std::vector<Case> cases = {
      {"string input with instructions", R"("hi")", "Be brief.",
       R"([{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}])"},
      {"string input alone", R"("hi")", "", R"([{"role":"user","content":"hi"}])"},
      {"empty string input is still a user message", R"("")", "", R"([{"role":"user","content":""}])"},
      {"empty list", "[]", "", ""},
      {"empty list with instructions", "[]", "Be brief.", R"([{"role":"system","content":"Be brief."}])"},
      {"input of another kind", "42", "Be brief.", ""},
      {"only skipped items", R"([{"type":"web_search_call","id":"ws_1"},{"type":"item_reference","id":"x"},"text",
          {"type":"message","role":"critic","content":"x"},{"role":"developer","content":""}])",
       "", ""},

      // Developer and system messages.
      {"developer message before the first chat message joins the instructions",
       R"([{"type":"message","role":"developer","content":[{"type":"input_text","text":"Use tabs."},
           {"type":"input_text","text":"No emoji."}]},
          {"role":"system","content":"Be exact."},
          {"type":"message","role":"user","content":"hi"}])",
       "Be brief.",
       R"([{"role":"system","content":"Be brief.\n\nUse tabs.\n\nNo emoji.\n\nBe exact."},{"role":"user","content":"hi"}])"},
      {"developer and system messages after the first chat message are wrapped user messages",
       R"([{"role":"user","content":"hi"},{"role":"developer","content":"Use tabs."},
           {"role":"system","content":[{"type":"text","text":"Be exact."}]}])",
       "",
       R"([{"role":"user","content":"hi"},{"role":"user","content":"<developer>\nUse tabs.\n</developer>"},
           {"role":"user","content":"<developer>\nBe exact.\n</developer>"}])"},

      // Reasoning placement.
      {"reasoning rides on the next tool call",
       R"([{"role":"user","content":"go"},
           {"type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]},
           {"type":"function_call","call_id":"c1","name":"run","arguments":"{\"a\":1}"}])",
       "",
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":null,"reasoning_content":"plan","reasoning":"plan",
            "tool_calls":[{"id":"c1","type":"function","function":{"name":"run","arguments":"{\"a\":1}"}}]}])"},
      {"reasoning rides on the next assistant message; content wins over summary",
       R"([{"role":"user","content":"go"},
           {"type":"reasoning","content":[{"type":"reasoning_text","text":"one"},{"type":"reasoning_text","text":""},
            {"type":"reasoning_text","text":"two"}],"summary":[{"type":"summary_text","text":"ignored"}]},
           {"type":"reasoning","summary":[{"text":"three"}]},
           {"role":"assistant","content":[{"type":"output_text","text":"done"}]}])",
       "",
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":"done","reasoning_content":"one\n\ntwo\n\nthree","reasoning":"one\n\ntwo\n\nthree"}])"},
      {"reasoning before a tool output is dropped",
       R"([{"type":"function_call","call_id":"c1","name":"run","arguments":"{}"},
           {"type":"reasoning","summary":[{"text":"lost"}]},
           {"type":"function_call_output","call_id":"c1","output":"ok"},
           {"role":"assistant","content":"done"}])",
       "",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"run","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c1","content":"ok"},
           {"role":"assistant","content":"done"}])"},
      {"reasoning before a user message is dropped",
       R"([{"type":"reasoning","summary":[{"text":"lost"}]},{"role":"user","content":"hi"},
           {"role":"assistant","content":"yes"}])",
       "", R"([{"role":"user","content":"hi"},{"role":"assistant","content":"yes"}])"},
      {"reasoning survives an early developer message",
       R"([{"type":"reasoning","summary":[{"text":"kept"}]},{"role":"developer","content":"Rules."},
           {"role":"assistant","content":"yes"}])",
       "",
       R"([{"role":"system","content":"Rules."},{"role":"assistant","content":"yes","reasoning_content":"kept","reasoning":"kept"}])"},
      {"reasoning between an assistant message and its call is added to the message's",
       R"([{"type":"reasoning","summary":[{"text":"first"}]},{"role":"assistant","content":"Let me look."},
           {"type":"reasoning","summary":[{"text":"second"}]},
           {"type":"function_call","call_id":"c1","name":"run","arguments":"{}"}])",
       "",
       R"([{"role":"assistant","content":"Let me look.","reasoning_content":"first\n\nsecond","reasoning":"first\n\nsecond",
            "tool_calls":[{"id":"c1","type":"function","function":{"name":"run","arguments":"{}"}}]}])"},

      // Tool calls.
      {"assistant text and two calls make one assistant message",
       R"([{"role":"assistant","content":[{"type":"output_text","text":"Reading "},{"type":"output_text","text":"both."},
            {"type":"refusal","refusal":"x"}]},
           {"type":"function_call","call_id":"c1","name":"read","arguments":"{\"p\":1}"},
           {"type":"function_call","call_id":"c2","name":"read","arguments":"{\"p\":2}"}])",
       "",
       R"([{"role":"assistant","content":"Reading both.","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},
            {"id":"c2","type":"function","function":{"name":"read","arguments":"{\"p\":2}"}}]}])"},
      {"an empty assistant text before a call becomes null",
       R"([{"role":"assistant","content":""},{"type":"function_call","call_id":"c1","name":"run"}])", "",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"run","arguments":"{}"}}]}])"},
      {"local shell call with only an action",
       R"([{"type":"local_shell_call","call_id":"s1","action":{"type":"exec","command":["ls"]}}])", "",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"s1","type":"function",
            "function":{"name":"shell","arguments":"{\"command\":[\"ls\"],\"type\":\"exec\"}"}}]}])"},
      {"call arguments fall back to input",
       R"([{"type":"function_call","call_id":"c1","name":"run","arguments":"","input":"{\"x\":1}"}])", "",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"run","arguments":"{\"x\":1}"}}]}])"},
      {"custom tool call input becomes an input object",
       R"([{"type":"custom_tool_call","call_id":"p1","name":"apply_patch","input":"*** Begin Patch\n\"x\""}])", "",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"p1","type":"function",
            "function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\\n\\\"x\\\"\"}"}}]}])"},
      {"a call after a wrapped developer message starts a new assistant message",
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":"ok"},{"role":"developer","content":"Note."},
           {"type":"function_call","call_id":"c1","name":"run","arguments":"{}"}])",
       "",
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":"ok"},
           {"role":"user","content":"<developer>\nNote.\n</developer>"},
           {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"run","arguments":"{}"}}]}])"},

      // Tool outputs.
      {"tool outputs of every kind",
       R"([{"type":"function_call_output","call_id":"a","output":{"content":{"content":"wrapped"}}},
           {"type":"custom_tool_call_output","call_id":"b","output":{"exit":0}},
           {"type":"local_shell_call_output","call_id":"c","output":5},
           {"type":"mcp_tool_call_output","call_id":"d","output":[{"type":"input_text","text":"l1"},{"type":"output_text","text":""},
            {"type":"other","text":"l2"}]},
           {"type":"function_call_output","call_id":"e"}])",
       "",
       R"([{"role":"tool","tool_call_id":"a","content":"wrapped"},
           {"role":"tool","tool_call_id":"b","content":"{\"exit\":0}"},
           {"role":"tool","tool_call_id":"c","content":"5"},
           {"role":"tool","tool_call_id":"d","content":"l1\nl2"},
           {"role":"tool","tool_call_id":"e","content":""}])"},
      {"attachments of consecutive outputs follow all their tool messages",
       R"([{"type":"function_call","call_id":"c1","name":"shot","arguments":"{}"},
           {"type":"function_call","call_id":"c2","name":"shot","arguments":"{}"},
           {"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"first"},)" +
           kImage + R"(]},
           {"type":"function_call_output","call_id":"c2","output":[)" +
           kImage + R"(,{"type":"mirefold_attachment_text","text":"[document: a.pdf]\nbody"},
            {"type":"input_file","filename":"b.bin"}]},
           {"role":"user","content":"and?"}])",
       "",
       R"([{"role":"assistant","content":null,"tool_calls":[
             {"id":"c1","type":"function","function":{"name":"shot","arguments":"{}"}},
             {"id":"c2","type":"function","function":{"name":"shot","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c1","content":"first"},
           {"role":"tool","tool_call_id":"c2","content":"[the tool returned attachments; they follow in the next message]"},
           {"role":"user","content":[
             {"type":"text","text":"[attachments from tool result c1]"},)" +
           kImagePart + R"(,
             {"type":"text","text":"[attachments from tool result c2]"},)" +
           kImagePart + R"(,
             {"type":"text","text":"[document: a.pdf]\nbody"},
             {"type":"text","text":"[attached file \"b.bin\" could not be read: only inline file_data is supported]"}]},
           {"role":"user","content":"and?"}])"},
      {"pending attachments go out before the next call and at the end",
       R"([{"type":"function_call_output","call_id":"c1","output":[)" + kImage + R"(]},
           {"type":"function_call","call_id":"c2","name":"run","arguments":"{}"},
           {"type":"function_call_output","call_id":"c2","output":[)" +
           kImage + R"(]}])",
       "",
       R"([{"role":"tool","tool_call_id":"c1","content":"[the tool returned attachments; they follow in the next message]"},
           {"role":"user","content":[{"type":"text","text":"[attachments from tool result c1]"},)" +
           kImagePart + R"(]},
           {"role":"assistant","content":null,"tool_calls":[{"id":"c2","type":"function","function":{"name":"run","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c2","content":"[the tool returned attachments; they follow in the next message]"},
           {"role":"user","content":[{"type":"text","text":"[attachments from tool result c2]"},)" +
           kImagePart + R"(]}])"},
      {"pending attachments go out before a wrapped developer message",
       R"([{"type":"function_call_output","call_id":"c1","output":[)" + kImage + R"(]},
           {"role":"developer","content":"Note."}])",
       "",
       R"([{"role":"tool","tool_call_id":"c1","content":"[the tool returned attachments; they follow in the next message]"},
           {"role":"user","content":[{"type":"text","text":"[attachments from tool result c1]"},)" +
           kImagePart + R"(]},
           {"role":"user","content":"<developer>\nNote.\n</developer>"}])"},

      // User and assistant content.
      {"user content forms",
       R"([{"role":"user","content":[{"type":"input_text","text":"one part"}]},
           {"role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":{"url":"https://x/y.png"},"detail":"low"}]},
           {"role":"user","content":[{"type":"input_file","file_id":"f1"},{"type":"mystery","x":1}]},
           {"role":"user","content":[]},
           {"role":"user"},
           {"role":"user","content":{"odd":true}}])",
       "",
       R"([{"role":"user","content":"one part"},
           {"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"https://x/y.png","detail":"low"}}]},
           {"role":"user","content":[{"type":"text","text":"[attached file \"unnamed file\" could not be read: only inline file_data is supported]"},
            {"type":"mystery","x":1}]},
           {"role":"user","content":""},
           {"role":"user","content":""},
           {"role":"user","content":"{\"odd\":true}"}])"},
  };
  // An empty registry: with no tools registered, plain names such as "run" and "apply_patch" must
  // come through unchanged. It is passed as const, so one instance serves every row.
  Registry reg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without instructions passes a pointer to a null value, which exercises the "non-string
    // means none" rule. The nullptr form is used by other tests below.
    Value instructions = c.instructions.empty() ? Value() : Value(c.instructions);
    std::optional<Array> got = translateMessages(J(c.input), &instructions, reg);
    if (c.want.empty()) {
      // value_or only feeds the failure message, so that an unexpected result is printed instead
      // of merely reported as present.
      EXPECT_FALSE(got.has_value()) << jsonx::Marshal(Value(got.value_or(Array{})));
      // There is no array to compare in these rows, and going on would reach the assertion that
      // requires one.
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the optional. A failure here
    // ends the whole test, so later rows do not run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(jsonx::Marshal(Value(*got)), Canon(c.want));
  }
}

// Calls in the resent history must carry the names under which the tools are offered to the model
// now, otherwise the conversation would mention functions the model does not know.
TEST(TranslateMessages, HistoryCallsUseRegisteredNames) {
  // Registers "run" twice, once inside the namespace "ns" and once at top level, so that the
  // lookup has to use the namespace to tell them apart. The parsed list is a temporary that lives
  // until the end of this statement, long enough for the call that reads it.
  TranslatedTools t = translateTools(*J(R"([
      {"type":"namespace","name":"ns","tools":[{"type":"function","name":"run"},{"type":"custom","name":"patch"}]},
      {"type":"function","name":"run"}])")
                                         .array());
  // Each call takes a different route to its name: c1 names its namespace, c2 means the top-level
  // tool, c3 gives no namespace although "patch" exists only in "ns", and c4 refers to a tool that
  // is not registered at all.
  Value input = J(R"([
      {"type":"function_call","call_id":"c1","namespace":"ns","name":"run","arguments":"{}"},
      {"type":"function_call","call_id":"c2","name":"run","arguments":"{}"},
      {"type":"custom_tool_call","call_id":"c3","name":"patch","input":"x"},
      {"type":"function_call","call_id":"c4","namespace":"gone","name":"old tool","arguments":"{}"}])");
  std::optional<Array> got = translateMessages(input, nullptr, t.reg);
  ASSERT_TRUE(got.has_value());
  // Four calls in a row with nothing between them fold into a single assistant message, which is
  // why the names are all read from the first element.
  ASSERT_EQ(got->size(), 1u);
  std::vector<std::string> names;
  for (const Value& call : *jsonx::Arr(jsonx::Get((*got)[0], {"tool_calls"}))) {
    names.emplace_back(jsonx::Str(jsonx::Get(call, {"function", "name"})));
  }
  // c3 is found in its namespace without naming it. For c4 the name is built from the call itself:
  // namespace and name are joined by two underscores, and the space in "old tool" becomes an
  // underscore. The order also shows that calls keep their input order.
  EXPECT_EQ(names, (std::vector<std::string>{"ns__run", "run", "ns__patch", "gone__old_tool"}));
}

// Prompts and tool results can be very large, so the translation must refer to the request's
// strings instead of duplicating them.
TEST(TranslateMessages, SharesLargeTextsWithTheRequest) {
  Value input = J(R"([{"role":"user","content":"a long prompt"},
                      {"type":"function_call_output","call_id":"c","output":"a long tool result"}])");
  Value instructions("the instructions");
  std::optional<Array> got = translateMessages(input, &instructions, Registry{});
  ASSERT_TRUE(got.has_value());
  // System, user and tool message. The instructions take the first place, so input item 0 is found
  // at index 1 and item 1 at index 2.
  ASSERT_EQ(got->size(), 3u);
  // These checks go through string() and not Str(), which other tests use to compare text: what
  // counts here is that both values refer to the same string. A translation that rebuilt an equal
  // text would miss the point of the test.
  EXPECT_EQ(jsonx::Get((*got)[0], {"content"})->string(), instructions.string());
  EXPECT_EQ(jsonx::Get((*got)[1], {"content"})->string(), jsonx::Get(input, {0, "content"})->string());
  EXPECT_EQ(jsonx::Get((*got)[2], {"content"})->string(), jsonx::Get(input, {1, "output"})->string());
}

// Describes every image the same way.
class FixedDescriber final : public hooks::ImageDescriber {
 public:
  // Ignores all its arguments, so the description to look for is known in advance and no model has
  // to be called.
  std::string Describe(const base::Context&, std::string_view, std::string_view) override { return "a red square"; }
};

// Runs the two steps in the order a request takes them: the media rewrite changes the input list,
// then translateMessages reads the rewritten list. It guards the agreement between them on the
// attachment-text part type, which a test of either step alone would not notice breaking.
TEST(TranslateMessages, AttachmentTextFromTheMediaRewrite) {
  // Images in a tool output that a model without vision cannot take come back from the media
  // rewrite as attachment-text parts; they must reach the model in the user message after the
  // tool messages, never inside a tool message.
  media::Context mc;
  mc.Describer = std::make_shared<FixedDescriber>();
  // Without vision the image cannot be passed on, which sends the rewrite to the describer. With
  // vision set there would be no described text to follow through the translation.
  mc.ModelHasVision = false;
  mc.ModelID = "m";
  Value input = J(R"([
      {"type":"function_call","call_id":"c1","name":"screenshot","arguments":"{}"},
      {"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"captured"},)" + kImage +
                  R"(]}])");
  // The rewrite returns a new list with the items at their old positions: index 1 is still the
  // tool output, and the image's replacement is still the second part of its "output".
  Array rewritten = media::ProcessResponsesInput(base::Context(), *input.array(), mc);
  const Value* part = jsonx::Get(rewritten[1], {"output", 1});
  // Must stop the test on failure, since the part is dereferenced below.
  ASSERT_NE(part, nullptr);
  ASSERT_EQ(jsonx::Type(part), media::kAttachmentTextType);
  // Kept as an own string because the expected message further down is built from it.
  std::string described(jsonx::Str(jsonx::Member(*part, "text")));
  // Only the description itself is required. The exact wording around it belongs to the media
  // rewrite, and this test takes it over as it comes.
  EXPECT_THAT(described, testing::HasSubstr("a red square"));

  std::optional<Array> got = translateMessages(Value(rewritten), nullptr, Registry{});
  ASSERT_TRUE(got.has_value());
  // Built from values because the described text is known only at run time. The label naming the
  // call id comes first, so the model can tell which tool result the attachment belongs to.
  Value user = Value(Array{Value(jsonx::Object{{"type", Value("text")}, {"text", Value("[attachments from tool result c1]")}}),
                           Value(jsonx::Object{{"type", Value("text")}, {"text", Value(described)}})});
  // The assistant message with the call, the tool message and the user message with the
  // attachment. The tool message directly answers the call, and the attachment comes after it.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(jsonx::Marshal((*got)[1]), Canon(R"({"role":"tool","tool_call_id":"c1","content":"captured"})"));
  EXPECT_EQ(jsonx::Str(jsonx::Member((*got)[2], "role")), "user");
  EXPECT_EQ(jsonx::Marshal(*jsonx::Member((*got)[2], "content")), jsonx::Marshal(user));
}

// Checks how an output is split before translateMessages adds labels or moves anything: text on
// one side, attachment parts on the other.
TEST(ToolOutput, AttachmentsAndTexts) {
  struct Case {
    // JSON text of the output. Empty makes the test pass nullptr, as for an item that has no
    // "output" member.
    std::string output;  // empty: absent
    std::string text;
    std::string attachments;
  };
  // An object is unwrapped only if its "content" is usable: with null there, the whole object is
  // written out as JSON. In the list, the bare string "stray" is skipped, a part without a type
  // still gives its text, and texts are joined by a single line break, giving "a\nb". An empty
  // "detail" is left out of the image part. An empty file name is quoted as it is, whereas a
  // missing one becomes "unnamed file" in the conversation rows above.
  const std::vector<Case> cases = {
      {"", "", "[]"},
      {R"("plain")", "plain", "[]"},
      {R"({"content":"inner"})", "inner", "[]"},
      {R"({"content":null,"x":1})", R"({"content":null,"x":1})", "[]"},
      {"true", "true", "[]"},
      {R"([{"type":"input_text","text":"a"},"stray",{"text":"b"},{"type":"input_image","image_url":"u","detail":""},
          {"type":"input_file","filename":""},{"type":"mirefold_attachment_text","text":"t"}])",
       "a\nb",
       R"([{"type":"image_url","image_url":{"url":"u"}},
           {"type":"text","text":"[attached file \"\" could not be read: only inline file_data is supported]"},
           {"type":"text","text":"t"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // A named variable because toolOutput takes a pointer, which must stay valid during the call.
    Value v = c.output.empty() ? Value() : J(c.output);
    ToolOutputParts got = toolOutput(c.output.empty() ? nullptr : &v);
    EXPECT_EQ(jsonx::Str(got.text), c.text);
    EXPECT_EQ(jsonx::Marshal(Value(got.attachments)), Canon(c.attachments));
  }
}

// Tools from several items are appended to one list. Other items and a "tools" member that is not
// a list add nothing and do not stop the gathering, so "c" is still found after the bad item.
TEST(AdditionalTools, GathersToolsInOrder) {
  Value input = J(R"([{"type":"additional_tools","tools":[{"name":"a"},{"name":"b"}]},{"role":"user","content":"x"},
                      {"type":"additional_tools","tools":"bad"},{"type":"additional_tools","tools":[{"name":"c"}]}])");
  EXPECT_EQ(jsonx::Marshal(Value(additionalTools(input))), Canon(R"([{"name":"a"},{"name":"b"},{"name":"c"}])"));
  // Input may be a plain string as well as a list, and a string carries no tools.
  EXPECT_TRUE(additionalTools(Value("text")).empty());
}

// ---- chatRequest ----

config::Model ModelWith(std::string_view thinkingOff) {
  config::Model m;
  m.ID = "m";
  // The text must be a JSON object, as the pointer from object() is dereferenced unchecked. Empty
  // text leaves ThinkingOff empty, meaning the model has no such settings.
  if (!thinkingOff.empty()) m.ThinkingOff = *J(thinkingOff).object();
  return m;
}

// Each row sets few members and compares the complete body, so a member that should have been
// dropped fails the row just like a wrong value.
TEST(ChatRequest, Members) {
  // The chat form of the tool that the loop below hands to translateTools. The two must describe
  // the same function, or the rows with tools cannot match.
  const std::string tool = R"({"type":"function","function":{"name":"run"}})";
  struct Case {
    std::string name;
    std::string body;
    // Decides whether chatRequest receives any tools. "tool_choice" and "parallel_tool_calls" are
    // passed on only when it does.
    bool withTools;
    std::string thinkingOff;
    std::string want;  // without "messages"
  };
  // The effort is trimmed before it is compared, so " none " selects ThinkingOff, and then no
  // "reasoning_effort" is sent. The settings are merged last: with "stream" true the body first
  // gets "stream_options" with "include_usage", then the merge adds "extra" beside it and turns
  // "stream" to false. Limits are taken by value, so 1e3 becomes 1000, while 0 and 10.5 are
  // dropped. A "stream" that is not a boolean counts as false.
  const std::vector<Case> cases = {
      {"minimal body; unknown members dropped",
       R"({"model":"x","input":"hi","store":false,"include":["a"],"metadata":{"k":"v"},"stream":"yes"})", false, "",
       R"({"stream":false})"},
      {"streaming asks for usage", R"({"stream":true})", false, "",
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {"tool settings need tools", R"({"tool_choice":"required","parallel_tool_calls":false})", false, "",
       R"({"stream":false})"},
      {"tool settings with tools", R"({"tool_choice":"required","parallel_tool_calls":false})", true, "",
       R"({"stream":false,"tools":[)" + tool + R"(],"tool_choice":"required","parallel_tool_calls":false})"},
      {"odd tool settings", R"({"tool_choice":null,"parallel_tool_calls":"yes"})", true, "",
       R"({"stream":false,"tools":[)" + tool + R"(]})"},
      {"sampling copied as given", R"({"temperature":0.70,"top_p":null,"user":"u1"})", false, "",
       R"({"stream":false,"temperature":0.70,"user":"u1"})"},
      {"empty user dropped", R"({"user":""})", false, "", R"({"stream":false})"},
      {"max output tokens", R"({"max_output_tokens":1e3})", false, "", R"({"stream":false,"max_tokens":1000})"},
      {"max output tokens zero", R"({"max_output_tokens":0})", false, "", R"({"stream":false})"},
      {"max output tokens fractional", R"({"max_output_tokens":10.5})", false, "", R"({"stream":false})"},
      {"effort trimmed", R"({"reasoning":{"effort":" high\t","summary":"auto"}})", false, "",
       R"({"stream":false,"reasoning_effort":"high"})"},
      {"blank effort", R"({"reasoning":{"effort":"  "}})", false, "", R"({"stream":false})"},
      {"effort none without thinkingOff", R"({"reasoning":{"effort":"none"}})", false, "",
       R"({"stream":false,"reasoning_effort":"none"})"},
      {"effort none with thinkingOff", R"({"reasoning":{"effort":" none "}})", false,
       R"({"chat_template_kwargs":{"enable_thinking":false},"stream_options":{"extra":1}})",
       R"({"stream":false,"chat_template_kwargs":{"enable_thinking":false},"stream_options":{"extra":1}})"},
      {"thinkingOff merges into members already set", R"({"reasoning":{"effort":"none"},"stream":true})", false,
       R"({"stream_options":{"extra":1},"stream":false})",
       R"({"stream":false,"stream_options":{"include_usage":true,"extra":1}})"},
      {"thinkingOff unused for other efforts", R"({"reasoning":{"effort":"low"}})", false,
       R"({"chat_template_kwargs":{"enable_thinking":false}})", R"({"stream":false,"reasoning_effort":"low"})"},
      {"json schema without a name", R"({"text":{"format":{"type":"json_schema","schema":{"type":"object"},"strict":true}}})",
       false, "",
       R"({"stream":false,"response_format":{"type":"json_schema","json_schema":{"name":"response","schema":{"type":"object"},"strict":true}}})"},
      {"json schema with a name", R"({"text":{"format":{"type":"json_schema","name":"out","strict":"no"}}})", false, "",
       R"({"stream":false,"response_format":{"type":"json_schema","json_schema":{"name":"out"}}})"},
      {"json object", R"({"text":{"format":{"type":"json_object"}}})", false, "",
       R"({"stream":false,"response_format":{"type":"json_object"}})"},
      {"plain text format", R"({"text":{"format":{"type":"text"},"verbosity":"low"}})", false, "",
       R"({"stream":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Translated in every row, even those without tools, because chatRequest needs a registry in
    // either case.
    TranslatedTools t = translateTools(*J(R"([{"type":"function","name":"run"}])").array());
    Array tools = c.withTools ? t.tools : Array{};
    // Window 0 switches the clamp off, so "max_tokens" appears exactly as mapped from the request.
    Value got = chatRequest(J(c.body), Array{}, tools, t.reg, 0, ModelWith(c.thinkingOff));
    Value want = J(c.want);
    // Every body contains the messages array, here an empty one. Adding it at this point keeps it
    // out of all the expected texts.
    want.mutableObject()->emplace("messages", Value(Array{}));
    EXPECT_EQ(jsonx::Marshal(got), jsonx::Marshal(want));
  }
}

// The client chooses "run", but the model is offered the tool as "ns__run", so the choice must be
// renamed through the registry. Its shape changes too: the name moves from the top level into a
// nested "function" object.
TEST(ChatRequest, ToolChoiceUsesFlatNames) {
  TranslatedTools t =
      translateTools(*J(R"([{"type":"namespace","name":"ns","tools":[{"type":"function","name":"run"}]}])").array());
  Value got = chatRequest(J(R"({"tool_choice":{"type":"function","name":"run"}})"), Array{}, t.tools, t.reg, 0,
                          ModelWith(""));
  EXPECT_EQ(jsonx::Marshal(*jsonx::Member(got, "tool_choice")), Canon(R"({"type":"function","function":{"name":"ns__run"}})"));
}

// The body shares subtrees with both the request and the model's settings, which outlive it and
// may serve other requests. A merge or edit that wrote through such a shared subtree would leak
// into them.
TEST(ChatRequest, NeverChangesSharedSettingsOrRequest) {
  // "response_format" overlaps with what the request's "text" produces, so the merge has to
  // descend two levels into an object that already exists. "extra" has no counterpart and is taken
  // over from the settings, the case where sharing would be easiest to overlook.
  config::Model model = ModelWith(R"({"response_format":{"json_schema":{"strict":false}},"extra":{"a":[1]}})");
  // A snapshot as text, since a copied value would share its data with the original and could not
  // prove that nothing changed.
  const std::string modelBefore = jsonx::Marshal(Value(model.ThinkingOff));
  Value body = J(R"({"reasoning":{"effort":"none"},"text":{"format":{"type":"json_schema","name":"n","schema":{"type":"object"}}}})");
  const std::string bodyBefore = jsonx::Marshal(body);

  Value got = chatRequest(body, Array{}, Array{}, Registry{}, 0, model);
  EXPECT_EQ(jsonx::Marshal(*jsonx::Member(got, "response_format")),
            Canon(R"({"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"},"strict":false}})"));
  // Changing the result in place reaches neither the settings nor the request.
  jsonx::Get(got, {"extra", "a"})->mutableArray()->push_back(Value(2));
  // Checked after both the merge and the edit of the result, so either one writing into the
  // settings would be caught.
  EXPECT_EQ(jsonx::Marshal(Value(model.ThinkingOff)), modelBefore);
  EXPECT_EQ(jsonx::Marshal(body), bodyBefore);
}

// The window alone does not create a limit: without "max_output_tokens" the body must stay without
// "max_tokens".
TEST(ChatRequest, ClampsOnlyWithAWindowAndAMaximum) {
  Value noMax = chatRequest(J(R"({})"), Array{}, Array{}, Registry{}, 1000, ModelWith(""));
  EXPECT_EQ(jsonx::Member(noMax, "max_tokens"), nullptr);
  Value clamped = chatRequest(J(R"({"max_output_tokens":100000})"), Array{}, Array{}, Registry{}, 1000, ModelWith(""));
  // {"max_tokens":100000,"messages":[],"stream":false} is 50 bytes: an estimate of 12.
  EXPECT_EQ(jsonx::Int(jsonx::Member(clamped, "max_tokens")), 1000 - 12 - 1 - 128);
}

// Objects on both sides merge member by member: "y" keeps "z" and gains "w". Anything else is
// replaced whole, so the list [1,2] becomes [3] and is not extended. A null is stored as a value
// and does not remove the member.
TEST(DeepMerge, NestedObjectsMergeEverythingElseReplaces) {
  Value shared = J(R"({"keep":1})");
  jsonx::Object target = *J(R"({"a":{"x":1,"y":{"z":1}},"b":[1,2],"c":"s"})").object();
  // Added as a value instead of being part of the parsed text, so that the target and the local
  // variable share one object. Only then can the last check notice a merge that writes into it.
  target.insert_or_assign("shared", shared);
  completions::DeepMerge(target, *J(R"({"a":{"y":{"w":2},"v":3},"b":[3],"c":{"now":"object"},"shared":{"added":true},"d":null})")
                         .object());
  EXPECT_EQ(jsonx::Marshal(Value(target)),
            Canon(R"({"a":{"x":1,"y":{"z":1,"w":2},"v":3},"b":[3],"c":{"now":"object"},
                      "shared":{"keep":1,"added":true},"d":null})"));
  EXPECT_EQ(jsonx::Marshal(shared), Canon(R"({"keep":1})")) << "a shared nested object is copied, not changed";
}

// ---- the token estimate and the budget ----

TEST(EstimateTokens, PricesLongRunsApart) {
  // The mark and the filler add up to exactly 4000 characters, which is 3000 bytes once decoded.
  // The expected price of 20 below belongs to this length.
  const std::string pdf4000 = "JVBERi" + std::string(3994, 'A');
  struct Case {
    std::string name;
    std::string text;
    int64_t want;
  };
  // Plain bytes are added up over the whole text and divided once at the end, rounding down: 2047
  // characters and two quotes make 2049 / 4 = 512. One more character turns the run into a long
  // one, leaving only the quotes, 2 / 4 = 0, plus 1600. The alphabet row adds up to exactly 2048,
  // so leaving out any one kind of character would drop it below the limit. In the last row the
  // "x" opens the run, so the PDF price does not apply.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"plain bytes", "{\"a\": \"bc\"}", 11 / 4},
      {"a run just too short counts per byte", "\"" + std::string(2047, 'x') + "\"", 2049 / 4},
      {"a long run", "\"" + std::string(2048, 'x') + "\"", 2 / 4 + 1600},
      {"a long PDF run", "\"" + pdf4000 + "\"", 2 / 4 + 20},
      {"a PDF run costs at most 60000", std::string(16'000'000, 'A').insert(0, "JVBERi"), 60000},
      {"runs end at other bytes", std::string(2048, 'x') + "." + std::string(2048, '+') + "\n", 2 / 4 + 3200},
      {"every Base64 alphabet character runs", std::string(512, 'a') + std::string(512, '/') + std::string(512, '=') +
                                                 std::string(256, '_') + std::string(256, '-'),
       1600},
      {"the PDF mark must open the run", "xJVBERi" + std::string(4000, 'A'), 1600},
  };
  for (const Case& c : cases) EXPECT_EQ(estimateTokens(c.text), c.want) << c.name;
}

// The tree walk exists to avoid writing the body twice, which is only valid while it agrees with
// the writer. A change to the writer's escaping or number format therefore needs the same change
// in the walk.
TEST(EstimateTokens, TreeCountMatchesTheWrittenText) {
  // The tree walk must see exactly the bytes the writer produces, escapes included: an escaped
  // line break puts an "n" in front of the Base64 that follows it.
  const std::string b64(3000, 'Q');
  // Member names count like any other text: one needs an escape, and the other is 2100 characters
  // long and so forms a long run by itself.
  jsonx::Object withKeys;
  withKeys.emplace("k\"ey", Value(1));
  withKeys.emplace(std::string(2100, 'K'), Value("v"));
  // Several rows put an escape next to Base64. After "line\n" the run starts with the escape's
  // "n", and in the tab row the escape likewise puts a character before the PDF mark, so the mark
  // no longer opens the run. An escaped quote splits one string into two runs. The invalid UTF-8
  // rows matter because the count has to follow what is written in place of the bad bytes. The
  // explicit length 8 keeps the text from ending at its zero byte.
  const std::vector<Value> cases = {
      Value(),
      Value(true),
      Value::NewObject(),
      Value::NewArray(),
      J(R"({"a":[1,2.50,-3e2,{"b":null,"c":false}],"d":"x<y&z"})"),
      Value("line\n" + b64),
      Value("\tJVBERi" + b64),
      Value("JVBERi" + b64 + "\"" + b64),
      Value(std::string("nul\0byte", 8)),
      Value("caf\xC3\xA9 \xE2\x80\xA8 \xE2\x80\xA9 sep \xFF bad \xEF\xBF\xBD kept"),
      Value("surrogate \xED\xA0\x80 overlong \xC0\xAF cut \xE2\x82"),
      Value("ctl \x01\x1f\x7f\b\f\r\t\\ \"q\" </tag> & done"),
      Value(withKeys),
      Value(Array{Value(int64_t{-42}), Value(0.1), Value::NumberText("1.000000000000000000001"), Value("s")}),
      Value(Array{Value(1), Value(std::numeric_limits<double>::infinity())}),  // unwritable: "null"
      Value(Array{Value::NumberText("")}),
  };
  for (const Value& v : cases) {
    std::string text = jsonx::Marshal(v);
    // The message shows only the first 80 bytes, as some of these texts are thousands of
    // characters long.
    EXPECT_EQ(estimateMarshaledTokens(v), estimateTokens(text)) << text.substr(0, 80);
  }
}

// Every window below is given relative to the measured overhead, so the rows keep their meaning if
// the estimate's pricing changes.
TEST(ClampMaxTokens, Boundaries) {
  // The estimate of the body depends on its own max_tokens text, so it is measured with the
  // requested value in place, as the clamp does.
  Value probe = J(R"({"max_tokens":1000,"messages":[{"role":"user","content":"hello there"}]})");
  const int64_t e = estimateMarshaledTokens(probe);
  // The same sum the clamp subtracts from the window, with the tenth rounded down. The probe is 72
  // bytes long, so e is 18 and the overhead is 18 + 1 + 128 = 147.
  const int64_t overhead = e + e / 10 + 128;
  struct Case {
    std::string name;
    int64_t window;
    // JSON text spliced into the body, so that 1000.5 can be given just as a client would write
    // it.
    std::string maxTokens;
    std::string want;
  };
  // Room is the window minus the overhead. With an overhead of 147, a window of 403 leaves 256 and
  // the limit drops to that; a window of 402 leaves 255, and the requested 1000 stays untouched
  // instead of being raised or cut to 256. With 999 left, the limit becomes 999, and with 1000 or
  // more nothing has to change.
  const std::vector<Case> cases = {
      {"room of exactly 256 lowers to 256", overhead + 256, "1000", "256"},
      {"room of 255 leaves the request", overhead + 255, "1000", "1000"},
      {"room equal to the request leaves it", overhead + 1000, "1000", "1000"},
      {"room above the request leaves it", overhead + 5000, "1000", "1000"},
      {"room below the request lowers it", overhead + 999, "1000", "999"},
      {"no window", 0, "1000", "1000"},
      {"a maximum that is no integer", overhead + 256, "1000.5", "1000.5"},
      {"a maximum of zero", 10, "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row because the clamp changes it in place. The message must be the same
    // as in the probe, since the overhead was measured with it.
    Value body = J(R"({"max_tokens":)" + c.maxTokens + R"(,"messages":[{"role":"user","content":"hello there"}]})");
    clampMaxTokens(body, c.window);
    // Comparing the written text also shows that a value the clamp leaves alone keeps its form, as
    // with 1000.5.
    EXPECT_EQ(jsonx::Marshal(*jsonx::Member(body, "max_tokens")), c.want);
  }
}

}  // namespace
}  // namespace mirefold::responses
