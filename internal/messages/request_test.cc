/*
 * Checks the exact chat-completions JSON that Messages conversations and requests turn into,
 * mostly through tables of JSON texts. Conversation rows run through translateMessages and body
 * rows through chatRequest; both compare marshalled text with a canonical form of the expected
 * text and then check that the input still reads the same. The smaller operations, such as tool
 * selection, effort and response format, are also called directly, so a failing body row can be
 * traced to its piece. Further tests cover sharing of long texts, isolation of the model's
 * settings during the merge, and the token budget. The tests share helpers and constants but no
 * mutable state, so their order does not matter.
 */
#include "internal/messages/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "internal/completions/completions.h"
#include "internal/hooks/websearch.h"
#include "internal/messages/estimate.h"
#include "tests/fakes/json.h"

namespace mirefold::messages {
namespace {

using jsonx::Array;
using jsonx::Value;

using fakes::J;

// Canonical text of a JSON text, for comparisons that ignore spacing and member order.
std::string C(std::string_view text) { return jsonx::Marshal(J(text)); }

// Search hits carry their snippet as Base64 in "encrypted_content", so rows build it from readable
// bytes. The padding matters: B64("snip") is "c25pcA==", and the same text without "==" is one of
// the rows that must give no snippet.
std::string B64(std::string_view bytes) { return base::Base64Encode(bytes); }

// ---- System prompt ----

TEST(SystemText, Forms) {
  // Rows differ in the kind of value given. In a list it is the string "text" member that counts,
  // not the block's type: an item of type "other" still adds its text, while a numeric text or a
  // bare string item is skipped without leaving an empty line.
  struct Case {
    const char* name;
    const char* in;  // nullptr: absent
    const char* want;
  } cases[] = {
      {"string kept", R"("be brief")", "be brief"},
      {"empty string", R"("")", ""},
      {"list joined, empty texts skipped, any type",
       R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"other","text":"b"}])", "a\nb"},
      {"list elements without string text", R"([{"text":5},"x",{"type":"text"},{"text":"c"}])", "c"},
      {"number", "5", ""},
      {"object", R"({"text":"a"})", ""},
      {"absent", nullptr, ""},
  };
  for (const Case& c : cases) {
    // The test for null keeps a null c.in from being handed to J. The default Value is a filler,
    // as the call below passes nullptr instead of its address in that case.
    Value in = c.in ? J(c.in) : Value();
    EXPECT_EQ(jsonx::Str(systemText(c.in ? &in : nullptr)), c.want) << c.name;
  }
}

// With a single non-empty text there is nothing to join, so a long system prompt should pass
// through without being copied.
TEST(SystemText, SharesASingleText) {
  Value in = J(R"([{"type":"text","text":"only"}])");
  Value out = systemText(&in);
  // Compares the two string() results themselves rather than marshalled text, because the point is
  // shared storage and not merely equal characters.
  EXPECT_EQ(out.string(), jsonx::Get(in, {0, "text"})->string());
}

// ---- Message list ----

struct ConversationCase {
  // Added to the failure message, since the rows of a table share the same assertion lines.
  const char* name;
  // JSON text of a message list. It has to be an array, because RunConversation dereferences
  // array() without checking it.
  const char* messages;
  // JSON text of the whole expected output list, "[]" when the messages give nothing. It passes
  // through C(), so spacing, line breaks between tokens and member order are free, but the order
  // of messages and parts is not.
  const char* want;
};

// Translates one row's list and makes two checks: the output against the expected JSON, and the
// input against a second value built from the same text. EXPECT rather than ASSERT lets the second
// check and the later rows still run after a mismatch.
void RunConversation(const ConversationCase& c) {
  Value in = J(c.messages);
  // Built from the text again instead of copied from `in`: copies share subtrees, so a change made
  // in place could show up in both and go unnoticed.
  Value snapshot = J(c.messages);
  Array out = translateMessages(*in.array());
  EXPECT_EQ(jsonx::Marshal(Value(out)), C(c.want)) << c.name;
  EXPECT_EQ(jsonx::Marshal(in), jsonx::Marshal(snapshot)) << c.name << ": the request was changed";
}

// Rules for whole messages. Roles match exactly, so "User" is dropped, and a system message inside
// the list turns into a user message wrapped in reminder tags. An empty string still gives a user
// message, while null, absent content or an empty list give none. A number or an object is passed
// on as its JSON text: 5 becomes "5".
TEST(TranslateMessages, RolesAndPlainContent) {
  const ConversationCase cases[] = {
      {"system role becomes a reminder", R"([{"role":"system","content":"be brief"}])",
       R"([{"role":"user","content":"<system-reminder>\nbe brief\n</system-reminder>"}])"},
      {"system role with list content", R"([{"role":"system","content":[{"type":"text","text":"a"},{"text":"b"}]}])",
       R"([{"role":"user","content":"<system-reminder>\na\nb\n</system-reminder>"}])"},
      {"empty system role disappears", R"([{"role":"system","content":[{"type":"text","text":""}]}])", "[]"},
      {"unknown role, no role, non-object message",
       R"([{"role":"tool","content":"x"},{"content":"y"},5,{"role":"User","content":"z"}])", "[]"},
      {"neighbours are not merged", R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])",
       R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])"},
      {"user empty string", R"([{"role":"user","content":""}])", R"([{"role":"user","content":""}])"},
      {"user content null or absent", R"([{"role":"user","content":null},{"role":"user"}])", "[]"},
      {"user content number", R"([{"role":"user","content":5}])", R"([{"role":"user","content":"5"}])"},
      {"user content object", R"([{"role":"user","content":{"a":"<b>"}}])",
       R"([{"role":"user","content":"{\"a\":\"<b>\"}"}])"},
      {"user empty list", R"([{"role":"user","content":[]}])", "[]"},
      {"assistant string", R"([{"role":"assistant","content":"hi"}])", R"([{"role":"assistant","content":"hi"}])"},
      {"assistant number", R"([{"role":"assistant","content":5}])", R"([{"role":"assistant","content":"5"}])"},
      {"assistant null", R"([{"role":"assistant","content":null}])", "[]"},
  };
  for (const auto& c : cases) RunConversation(c);
}

// A user turn whose parts come down to one text becomes a plain string content; otherwise the
// parts stay a list. The image notice shows both shapes: a string when it stands alone, a text
// part when another text follows. A lone image stays in a list, and a turn without parts gives no
// message.
TEST(TranslateMessages, UserBlocks) {
  // Some rows turn on small details. A missing media type means image/png, and a url source
  // without a url still gives an image part. In the search result, "T", "a", the item without text
  // and "b\r\n" join to "T\na\n\nb": the textless item leaves an empty line, and the trailing line
  // break is cut. A web hit is skipped when both title and url are empty; with a url alone it
  // reads "-  (u2)", the two spaces standing around the empty title.
  const ConversationCase cases[] = {
      {"one text block becomes plain content", R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])",
       R"([{"role":"user","content":"hi"}])"},
      {"text without text, attachment text, unknown dropped",
       R"([{"role":"user","content":[{"type":"text"},{"type":"mirefold_attachment_text","text":"att"},{"type":"thinking","thinking":"t"},7]}])",
       R"([{"role":"user","content":[{"type":"text","text":""},{"type":"text","text":"att"}]}])"},
      {"base64 image without media type, then text",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"QUJD"}},{"type":"text","text":"what?"}]}])",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"text","text":"what?"}]}])"},
      {"base64 image with media type",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}}]}])",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}]}])"},
      {"url image keeps the value; missing url is empty",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://x/i.png"}},{"type":"image","source":{"type":"url"}}]}])",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/i.png"}},{"type":"image_url","image_url":{"url":""}}]}])"},
      {"image of another source type is a notice",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}}]}])",
       R"([{"role":"user","content":"[unsupported image format]"}])"},
      {"image without source is a notice", R"([{"role":"user","content":[{"type":"image"},{"type":"text","text":"x"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"[unsupported image format]"},{"type":"text","text":"x"}]}])"},
      {"document that reached the translation",
       R"([{"role":"user","content":[{"type":"document","title":" Spec\t","source":{"type":"file"}}]}])",
       R"([{"role":"user","content":"[document: Spec could not be read (unsupported document source)]"}])"},
      {"search result block",
       R"([{"role":"user","content":[{"type":"search_result","title":"T","content":[{"text":"a"},{"type":"text"},{"text":"b\r\n"}]}]}])",
       R"([{"role":"user","content":"T\na\n\nb"}])"},
      {"empty search result block gives no part",
       R"([{"role":"user","content":[{"type":"search_result","content":[{"text":"\n"}]}]}])", "[]"},
      {"web search results read as lines",
       R"([{"role":"user","content":[{"type":"web_search_tool_result","content":[{"title":"A","url":"u1"},{"title":"","url":""},{"url":"u2"},"x"]}]}])",
       R"([{"role":"user","content":"[Web search results:\n- A (u1)\n-  (u2)]"}])"},
      {"web search results without named items give nothing",
       R"([{"role":"user","content":[{"type":"web_search_tool_result","content":[{"title":""}]},{"type":"web_search_tool_result","content":{"type":"web_search_tool_result_error"}}]}])",
       "[]"},
  };
  for (const auto& c : cases) RunConversation(c);
}

// One user turn can split into several messages. Tool messages have to come first because chat
// completions expects the answers directly after the assistant message that made the calls; user
// text placed between them would break that sequence.
TEST(TranslateMessages, ToolResults) {
  // In the row with every kind of item, "l1", the loaded-tool sentence and "T\nc1" stay in the
  // tool message, while the attachment text and the document notice move. The empty text, the
  // reference without a name and the unknown type add no line. Blank text such as " \n" gives way
  // to the placeholder when attachments move, but " ok " keeps its spaces. The error prefix goes
  // in front of whichever text results, the placeholder included, and needs the boolean true.
  const ConversationCase cases[] = {
      {"string result and a text block",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out"},{"type":"text","text":"next"}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"out"},{"role":"user","content":"next"}])"},
      {"tool messages come first whatever the block order",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t1","content":"1"},{"type":"tool_result","tool_use_id":"t2","content":"2"}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"1"},{"role":"tool","tool_call_id":"t2","content":"2"},{"role":"user","content":"a"}])"},
      {"only attachments: placeholder, then heading and image before the user's text",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{"type":"url","url":"https://x/i.png"}}]},{"type":"text","text":"hi"}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"[the tool returned attachments; they follow in the next message]"},
           {"role":"user","content":[{"type":"text","text":"[attachments from tool result t1]"},{"type":"image_url","image_url":{"url":"https://x/i.png"}},{"type":"text","text":"hi"}]}])"},
      {"blank text with attachments is replaced; attachment text moves even when empty",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":" \n"},{"type":"mirefold_attachment_text"}]}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"[the tool returned attachments; they follow in the next message]"},
           {"role":"user","content":[{"type":"text","text":"[attachments from tool result t1]"},{"type":"text","text":""}]}])"},
      {"text lines of every kind; moved parts in order; unknown items dropped",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[
            {"type":"text","text":"l1"},{"type":"text","text":""},{"type":"tool_reference","tool_name":"Read"},
            {"type":"tool_reference"},{"type":"search_result","title":"T","content":[{"text":"c1"}]},
            {"type":"mirefold_attachment_text","text":"att"},{"type":"document","name":"n.pdf"},{"type":"weird","text":"w"}]}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"l1\nTool Read is now loaded and can be called.\nT\nc1"},
           {"role":"user","content":[{"type":"text","text":"[attachments from tool result t1]"},{"type":"text","text":"att"},
             {"type":"text","text":"[document: n.pdf could not be read (unsupported document source)]"}]}])"},
      {"text with attachments is kept untrimmed",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":" ok "},{"type":"image"}]}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":" ok "},
           {"role":"user","content":[{"type":"text","text":"[attachments from tool result t1]"},{"type":"text","text":"[unsupported image format]"}]}])"},
      {"each result's attachments under their own heading",
       R"([{"role":"user","content":[
            {"type":"tool_result","tool_use_id":"a","content":[{"type":"mirefold_attachment_text","text":"A"}]},
            {"type":"text","text":"mine"},
            {"type":"tool_result","tool_use_id":"b","content":[{"type":"mirefold_attachment_text","text":"B"}]}]}])",
       R"([{"role":"tool","tool_call_id":"a","content":"[the tool returned attachments; they follow in the next message]"},
           {"role":"tool","tool_call_id":"b","content":"[the tool returned attachments; they follow in the next message]"},
           {"role":"user","content":[{"type":"text","text":"[attachments from tool result a]"},{"type":"text","text":"A"},
             {"type":"text","text":"[attachments from tool result b]"},{"type":"text","text":"B"},{"type":"text","text":"mine"}]}])"},
      {"error result with string content",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"boom","is_error":true}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"[tool error] boom"}])"},
      {"error result with only attachments",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"mirefold_attachment_text","text":"A"}]}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"[tool error] [the tool returned attachments; they follow in the next message]"},
           {"role":"user","content":[{"type":"text","text":"[attachments from tool result t1]"},{"type":"text","text":"A"}]}])"},
      {"is_error that is not the boolean true",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"x","is_error":"true"}]}])",
       R"([{"role":"tool","tool_call_id":"t1","content":"x"}])"},
      {"content absent, object, number; id missing",
       R"([{"role":"user","content":[{"type":"tool_result"},{"type":"tool_result","tool_use_id":"t2","content":{"k":1}},{"type":"tool_result","tool_use_id":"t3","content":2}]}])",
       R"([{"role":"tool","tool_call_id":"","content":""},{"role":"tool","tool_call_id":"t2","content":"{\"k\":1}"},{"role":"tool","tool_call_id":"t3","content":"2"}])"},
  };
  for (const auto& c : cases) RunConversation(c);
}

// A search the engine ran is stored as two blocks in the assistant's turn, but chat completions
// needs a call and a separate tool message. The expected output therefore ends the assistant
// message at the search, adds the answer, and continues with a new assistant message. When an
// ordinary call came earlier in the turn, the text stays in one message, because that call's own
// answer arrives only with the next user turn.
TEST(TranslateMessages, AssistantBlocks) {
  // Shared by two rows, so both expect the same rendered hit. The snippet differs from the title,
  // which keeps it in the text.
  const std::string hits = R"([{"type":"web_search_result","title":"T","url":"https://e/x","encrypted_content":")" +
                           B64("snippet") + R"("}])";
  // A raw string, so each \n here is a backslash and an n. That is the JSON escape needed when the
  // text is spliced into an expected string below; a real line break there would not be valid
  // JSON.
  const std::string hitsText = R"(1. T\n   https://e/x\n   snippet)";
  // Text, search, answer, text. Since no ordinary call is open, "x" and "y" end up in two
  // assistant messages with the tool message between them.
  const std::string withSearch =
      R"([{"role":"assistant","content":[{"type":"text","text":"x"},
           {"type":"server_tool_use","id":"S","name":"web_search","input":{"query":"q"}},
           {"type":"web_search_tool_result","tool_use_id":"S","content":)" +
      hits + R"(},{"type":"text","text":"y"}]}])";
  // The same search after an ordinary call T, this time without a "name" on the search block; the
  // expected call is named web_search all the same.
  const std::string callBeforeSearch =
      R"([{"role":"assistant","content":[{"type":"tool_use","id":"T","name":"Read","input":{}},{"type":"text","text":"x"},
           {"type":"server_tool_use","id":"S","input":{"query":"q"}},
           {"type":"web_search_tool_result","tool_use_id":"S","content":)" +
      hits + R"(},{"type":"text","text":"y"}]}])";
  // Arguments are a JSON text inside a JSON string, hence the escaped quotes. Both the search with
  // a name and those without one must give exactly this call.
  const std::string callS = R"({"id":"S","type":"function","function":{"name":"web_search","arguments":"{\"query\":\"q\"}"}})";
  const std::string wantWithSearch = R"([{"role":"assistant","content":"x","tool_calls":[)" + callS +
                                     R"(]},{"role":"tool","tool_call_id":"S","content":")" + hitsText +
                                     R"("},{"role":"assistant","content":"y"}])";
  // "x" and "y" are joined, and both calls sit in one message in block order. The search's answer
  // follows that message; a second assistant message with "y" would separate call T from its
  // answer.
  const std::string wantCallBeforeSearch =
      R"([{"role":"assistant","content":"xy","tool_calls":[{"id":"T","type":"function","function":{"name":"Read","arguments":"{}"}},)" +
      callS + R"(]},{"role":"tool","tool_call_id":"S","content":")" + hitsText + R"("}])";
  // The answer is an empty list, which still counts as an answer: the search becomes a call with
  // "No results found." and not the note given to a search without a result block.
  const std::string searchLast =
      R"([{"role":"assistant","content":[{"type":"server_tool_use","id":"S","input":{"query":"q"}},{"type":"web_search_tool_result","tool_use_id":"S","content":[]}]}])";
  // Content is null rather than "" because the message has a call and no text; nothing follows the
  // tool message, as no empty assistant message is opened after the last search.
  const std::string wantSearchLast = R"([{"role":"assistant","content":null,"tool_calls":[)" + callS +
                                     R"(]},{"role":"tool","tool_call_id":"S","content":"No results found."}])";

  // The rows keep c_str() pointers into the strings above, so those must stay named locals that
  // outlive the loop; the pointer of a temporary would dangle. As for the rules, texts join
  // without a separator ("a" and "b" give "ab") but thinking joins with a line break. A turn with
  // no usable block still gives content "", unlike an empty user list, and a search without a
  // query disappears together with its result.
  const ConversationCase cases[] = {
      {"text, call, text make one message",
       R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"c1","name":"Read","input":{"path":"<x>"}},{"type":"text","text":"b"}]}])",
       R"([{"role":"assistant","content":"ab","tool_calls":[{"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"path\":\"<x>\"}"}}]}])"},
      {"only a call: content null, arguments {}",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"Bash"}]}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"Bash","arguments":"{}"}}]}])"},
      {"thinking joined into both reasoning members, empty thinking adds nothing",
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":""},{"type":"thinking","thinking":"t1","signature":"s"},{"type":"thinking","thinking":"t2"},{"type":"text","text":"x"}]}])",
       R"([{"role":"assistant","content":"x","reasoning_content":"t1\nt2","reasoning":"t1\nt2"}])"},
      {"empty list still gives a message", R"([{"role":"assistant","content":[]}])",
       R"([{"role":"assistant","content":""}])"},
      {"only unknown blocks", R"([{"role":"assistant","content":[{"type":"redacted_thinking","data":"x"},3]}])",
       R"([{"role":"assistant","content":""}])"},
      {"engine-run search reads back as a call and its answer", withSearch.c_str(), wantWithSearch.c_str()},
      {"search after an ordinary call: its answer waits for the last message", callBeforeSearch.c_str(),
       wantCallBeforeSearch.c_str()},
      {"search at the end of the turn", searchLast.c_str(), wantSearchLast.c_str()},
      {"search without a result block is a note",
       R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"server_tool_use","id":"S","input":{"query":"q"}}]}])",
       R"([{"role":"assistant","content":"a[Searched the web: q]"}])"},
      {"search without a query is dropped, and so is its result",
       R"([{"role":"assistant","content":[{"type":"server_tool_use","id":"S","input":{}},{"type":"web_search_tool_result","tool_use_id":"S","content":[]},{"type":"text","text":"z"}]}])",
       R"([{"role":"assistant","content":"z"}])"},
      {"result for no pending call is dropped",
       R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"web_search_tool_result","tool_use_id":"X","content":[]}]}])",
       R"([{"role":"assistant","content":"a"}])"},
  };
  for (const auto& c : cases) RunConversation(c);
}

// Conversations are resent in full with each request, so long texts should be passed on and not
// copied. The three checks cover a plain string message, a string tool result and a lone text
// block that collapses to plain content.
TEST(TranslateMessages, SharesLargeTextsWithTheRequest) {
  std::string big(1 << 20, 'a');
  // The first message is put together from values to avoid writing a megabyte of JSON. The second
  // is one turn that splits in two.
  Value in(Array{Value(jsonx::Object{{"role", Value("user")}, {"content", Value(big)}}),
                 J(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"},{"type":"text","text":"t"}]})")});
  Array out = translateMessages(*in.array());
  // Two messages in, three out: the second turn gives a tool message and a user message. ASSERT
  // stops here on a mismatch, because the next lines index up to out[2].
  ASSERT_EQ(out.size(), 3u);
  // Compared with the value inside `in`, not with `big`, since the translation can share only what
  // the request itself holds.
  EXPECT_EQ(jsonx::Get(out[0], {"content"})->string(), jsonx::Get(in, {0, "content"})->string());
  EXPECT_EQ(jsonx::Get(out[1], {"content"})->string(), jsonx::Get(in, {1, "content", 0, "content"})->string());
  EXPECT_EQ(jsonx::Get(out[2], {"content"})->string(), jsonx::Get(in, {1, "content", 1, "text"})->string());
}

// ---- Single operations ----

TEST(DocumentNote, Name) {
  // The title wins over the name, but an empty or non-string title falls through to the name, and
  // a name of blanks alone to the word "document". What is used is trimmed first, so " Spec\t"
  // reads "Spec".
  struct Case {
    const char* block;
    const char* want;
  } cases[] = {
      {R"({"title":" Spec\t","name":"n"})", "[document: Spec could not be read (why)]"},
      {R"({"title":"","name":" n.pdf "})", "[document: n.pdf could not be read (why)]"},
      {R"({"title":5,"name":"n.pdf"})", "[document: n.pdf could not be read (why)]"},
      {R"({})", "[document: document could not be read (why)]"},
      {R"({"name":" \t "})", "[document: document could not be read (why)]"},
  };
  for (const Case& c : cases) EXPECT_EQ(documentNote(J(c.block), "why"), c.want) << c.block;
}

// Covers the entry used for "tool_calls", in the same shape that the assistant rows above expect.
// A null value and an absent input both have to give "{}", because the arguments must themselves
// be a JSON text that the reader can parse.
TEST(FunctionCall, Arguments) {
  // The input tests three things at once: members come out sorted (a before b), 2.50 keeps its
  // final zero, and < & > are not escaped.
  Value input = J(R"({"b":"<&>","a":[1,2.50]})");
  Value null;
  struct Case {
    const Value* input;
    const char* want;
  } cases[] = {
      {&input, R"({"a":[1,2.50],"b":"<&>"})"},
      {&null, "{}"},
      {nullptr, "{}"},
  };
  for (const Case& c : cases) {
    // Built from values so that the arguments text needs no second level of escaping. Being a
    // string, it is compared character by character: the canonical form does not reorder members
    // inside it.
    Value want(jsonx::Object{
        {"id", Value("id1")},
        {"type", Value("function")},
        {"function", Value(jsonx::Object{{"name", Value("Read")}, {"arguments", Value(c.want)}})}});
    EXPECT_EQ(jsonx::Marshal(completions::FunctionCall("id1", "Read", c.input)), jsonx::Marshal(want)) << c.want;
  }
}

TEST(ReferencedTools, OnlyToolReferencesInsideToolResults) {
  // Near misses surround the two real references: an empty name, a text that merely says "Grep", a
  // reference standing directly in a message ("Top") and a result with string content. "Glob" sits
  // in an assistant message, so the role is not a condition.
  Value messages = J(R"([
    {"role":"user","content":[{"type":"tool_result","content":[{"type":"tool_reference","tool_name":"Read"},{"type":"tool_reference","tool_name":""},{"type":"text","text":"Grep"}]}]},
    {"role":"assistant","content":[{"type":"tool_result","content":[{"type":"tool_reference","tool_name":"Glob"}]}]},
    {"role":"user","content":[{"type":"tool_reference","tool_name":"Top"},{"type":"tool_result","content":"Str"}]},
    {"role":"user","content":"plain"}])");
  // The result is a sorted set, so the order of the messages does not matter and a tool loaded
  // twice counts once.
  EXPECT_EQ(referencedTools(*messages.array()), (ToolNames{"Glob", "Read"}));
}

// ---- Search texts ----

TEST(HistoricSearchText, Results) {
  // 1499 bytes of a, the two bytes of é, then 99 of b. A cut at 1500 bytes would fall between the
  // two bytes of é and leave invalid UTF-8, so the expected text ends before é and adds an
  // ellipsis.
  std::string longSnippet = std::string(1499, 'a') + "\xC3\xA9" + std::string(99, 'b');  // 1600 bytes
  // Hits are numbered from 1 and separated by an empty line, with the url, date and snippet
  // indented by three spaces. A snippet that cannot be decoded, or that repeats the title, is left
  // out while the hit stays. An error object gives a sentence telling the model how to go on;
  // other content that is not a list reads like an empty one.
  struct Case {
    const char* name;
    // A std::string because rows are put together with B64 while the test runs. Literals such as
    // "\xFE" "b" are split on purpose: a hex escape takes in all hex digits that follow, and b is
    // one. In that row the run FF FE becomes one replacement character and the lone C3 at the end
    // another.
    std::string content;
    std::string want;
  } cases[] = {
      {"error max uses", R"({"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"})",
       "Web search was not run: the search limit for this request was reached. Answer from what you already have."},
      {"error without code", R"({"type":"web_search_tool_result_error","error_code":""})",
       "Web search is unavailable. Answer without it and say that you could not search."},
      {"error too many", R"({"type":"web_search_tool_result_error","error_code":"too_many_requests"})",
       "Web search failed: too many searches right now. Answer without it and say that you could not search."},
      {"no hits", "[]", "No results found."},
      {"not a list", R"("x")", "No results found."},
      {"full hit", R"([{"title":"T","url":"U","page_age":"2 days","encrypted_content":")" + B64("snip") + R"("}])",
       "1. T\n   U\n   Published: 2 days\n   snip"},
      {"snippet equal to the title is no snippet",
       R"([{"title":"Same","url":"U","encrypted_content":")" + B64("Same") + R"("},{"title":"B","url":"V"}])",
       "1. Same\n   U\n\n2. B\n   V"},
      {"not standard padded Base64 gives no snippet",
       R"([{"title":"T","url":"U","encrypted_content":"c25pcA"},{"title":"T2","url":"U2","encrypted_content":"***"}])",
       "1. T\n   U\n\n2. T2\n   U2"},
      {"invalid UTF-8 runs become one replacement character",
       R"([{"title":"T","url":"U","encrypted_content":")" + B64("a\xFF\xFE" "b\xC3") + R"("}])",
       "1. T\n   U\n   a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"long snippet cut on a character boundary",
       R"([{"title":"T","url":"U","encrypted_content":")" + B64(longSnippet) + R"("}])",
       "1. T\n   U\n   " + std::string(1499, 'a') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    Value content = J(c.content);
    EXPECT_EQ(historicSearchText(&content), c.want) << c.name;
  }
  // An absent content reads the same as an empty list of hits.
  EXPECT_EQ(historicSearchText(nullptr), "No results found.");
}

// ---- Request assembly ----

const char kWebSearchFunction[] =
    R"({"type":"function","function":{"name":"web_search","description":"Search the web for current information. Returns the top results with title, URL and a snippet. Use it for anything that may have changed or that you do not know; you can search again with a better query.","parameters":{"type":"object","properties":{"query":{"type":"string","description":"The search query"}},"required":["query"]}}})";

// A model with the given "thinking off" settings, for use by body tests. The text must be empty,
// which leaves the settings unset, or a JSON object, as object() is dereferenced without a check.
config::Model ModelWithThinkingOff(std::string_view thinkingOff) {
  config::Model m;
  m.ID = "m";
  if (!thinkingOff.empty()) m.ThinkingOff = *J(thinkingOff).object();
  return m;
}

// One row for RunBody. The last two members have defaults, so that a row lists them only when it
// needs web search or model settings; a row with settings has to spell out `search` first, because
// the order is positional.
struct BodyCase {
  const char* name;
  const char* request;
  // Expected body as JSON text; a std::string because most rows build it with Body().
  std::string want;
  // Decides whether chatRequest receives search limits or nullptr. A hosted web-search entry in
  // the request's own tools does not switch the search function on by itself.
  bool search = false;
  // JSON object text merged into the body when the request disables thinking; empty for a model
  // without such settings.
  const char* thinkingOff = "";
};

// Builds the body for one row and compares it whole, so a member that should have been dropped
// fails the row just as a missing one does.
void RunBody(const BodyCase& c) {
  Value req = J(c.request);
  // Kept as text taken before the call, so it cannot change along with values that the body shares
  // with the request.
  std::string before = jsonx::Marshal(req);
  // Left at its defaults, since the rows depend on whether the pointer is null. The "max_uses":3
  // in one request is not copied here.
  hooks::SearchLimits tool;
  // Window 0 switches the budget clamp off, so "max_tokens" in the rows comes out as asked.
  Value body = chatRequest(req, ModelWithThinkingOff(c.thinkingOff), 0, c.search ? &tool : nullptr);
  EXPECT_EQ(jsonx::Marshal(body), C(c.want)) << c.name;
  EXPECT_EQ(jsonx::Marshal(req), before) << c.name << ": the request was changed";
}

// A bare member without outer braces, so that it can be spliced into a larger object.
const char kHi[] = R"("messages":[{"role":"user","content":"hi"}])";
// The expected body for a request whose one message is "hi", with `members` added. Body("") gives
// the smallest one, the message list and "stream":false; the stream flag is expected even when the
// request does not mention it.
std::string Body(std::string_view members) {
  std::string s = "{" + std::string(kHi) + ",\"stream\":false";
  // The comma goes in only with members after it, because a trailing comma is not valid JSON.
  if (!members.empty()) s += "," + std::string(members);
  return s + "}";
}

// Rules for members that pass from the request to the body. "max_tokens" must be a positive whole
// number: 4096.0 is accepted and written 4096, while 0, -1, 1.5 and "100" are left out. "stream"
// needs the boolean true, which also brings in "stream_options" so that usage is reported.
// Sampling values are an exception to dropping wrong kinds: other than null, they go through as
// written, even "hot".
TEST(ChatRequest, CarriedFields) {
  const BodyCase cases[] = {
      {"unknown members dropped, no model",
       R"({"model":"opus","service_tier":"auto","metadata":{"other":1},"messages":[{"role":"user","content":"hi"}]})",
       Body("")},
      {"system list of three with one empty",
       R"({"system":[{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}],"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"system","content":"a\nb"},{"role":"user","content":"hi"}],"stream":false})"},
      {"messages not a list", R"({"system":"s","messages":{"role":"user"}})",
       R"({"messages":[{"role":"system","content":"s"}],"stream":false})"},
      {"no messages at all", R"({})", R"({"messages":[],"stream":false})"},
      {"stream true", R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"stream not a boolean", R"({"stream":"true","messages":[{"role":"user","content":"hi"}]})", Body("")},
      {"max_tokens integral float", R"({"max_tokens":4096.0,"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("max_tokens":4096)")},
      {"max_tokens 0", R"({"max_tokens":0,"messages":[{"role":"user","content":"hi"}]})", Body("")},
      {"max_tokens -1", R"({"max_tokens":-1,"messages":[{"role":"user","content":"hi"}]})", Body("")},
      {"max_tokens 1.5", R"({"max_tokens":1.5,"messages":[{"role":"user","content":"hi"}]})", Body("")},
      {"max_tokens text", R"({"max_tokens":"100","messages":[{"role":"user","content":"hi"}]})", Body("")},
      {"empty stop sequences", R"({"stop_sequences":[],"messages":[{"role":"user","content":"hi"}]})", Body("")},
      {"stop sequences unchanged", R"({"stop_sequences":["END",7],"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("stop":["END",7])")},
      {"stop sequences not a list", R"({"stop_sequences":"END","messages":[{"role":"user","content":"hi"}]})", Body("")},
      {"sampling: null dropped, numbers as written",
       R"({"temperature":null,"top_p":0.90,"top_k":40,"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("top_k":40,"top_p":0.90)")},
      {"sampling values of any kind are passed on", R"({"temperature":"hot","messages":[{"role":"user","content":"hi"}]})",
       Body(R"("temperature":"hot")")},
      {"user id", R"({"metadata":{"user_id":"u-1"},"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("user":"u-1")")},
      {"empty user id", R"({"metadata":{"user_id":""},"messages":[{"role":"user","content":"hi"}]})", Body("")},
  };
  for (const auto& c : cases) RunBody(c);
}

TEST(ChatRequest, Tools) {
  // The whole function definition is part of the expectation, so a change to its description or
  // parameters shows up here.
  const std::string ws = kWebSearchFunction;
  // "tool_choice" and "parallel_tool_calls" depend on at least one tool being left after
  // selection, not on the request having listed some. "disable_parallel_tool_use": true becomes
  // its inverse, "parallel_tool_calls": false, even when the choice has no known type. The hosted
  // web-search entry drops out of the client's tools, and the function that replaces it is
  // appended last.
  const BodyCase cases[] = {
      {"tool choice without any tool gives neither",
       R"({"tool_choice":{"type":"any"},"messages":[{"role":"user","content":"hi"}]})", Body("")},
      {"tool choice whose tools all drop gives neither",
       R"({"tools":[{"type":"web_search_20250305","name":"web_search"}],"tool_choice":{"type":"any","disable_parallel_tool_use":true},"messages":[{"role":"user","content":"hi"}]})",
       Body("")},
      {"auto with parallel use disabled",
       R"({"tools":[{"name":"Read","input_schema":{"type":"object"}}],"tool_choice":{"type":"auto","disable_parallel_tool_use":true},"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("tools":[{"type":"function","function":{"name":"Read","parameters":{"type":"object"}}}],"tool_choice":"auto","parallel_tool_calls":false)")},
      {"parallel use disabled without a known choice type",
       R"({"tools":[{"name":"Read"}],"tool_choice":{"disable_parallel_tool_use":true},"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("tools":[{"type":"function","function":{"name":"Read"}}],"parallel_tool_calls":false)")},
      {"only the hosted web-search tool",
       R"({"tools":[{"type":"web_search_20250305","name":"web_search","max_uses":3}],"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("tools":[)" + ws + "]"), true},
      {"web search follows the client's tools",
       R"({"tools":[{"name":"Read"},{"type":"web_search_20250305","name":"web_search"}],"tool_choice":{"type":"tool","name":"Read"},"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("tools":[{"type":"function","function":{"name":"Read"}},)" + ws +
            R"(],"tool_choice":{"type":"function","function":{"name":"Read"}})"),
       true},
  };
  for (const auto& c : cases) RunBody(c);
}

TEST(TranslateTools, Selection) {
  // A type other than "custom" drops the tool, but a type that is not a string, like 7, counts as
  // no type. An empty description and a null schema are left out of the function. "defer_loading"
  // must be the boolean true to hold a tool back, so "yes" does not; "Lazy" is held back because
  // nothing references it, while "Loaded" gets through.
  Value tools = J(R"([
    {"name":"Read","description":"reads","input_schema":{"type":"object","properties":{}}},
    {"name":"NoSchema","description":"","input_schema":null},
    {"type":"custom","name":"Custom","description":5},
    {"type":"bash_20250124","name":"bash"},
    {"type":"web_search_20250305","name":"web_search"},
    {"type":7,"name":"OddType"},
    {"name":""},
    {"description":"nameless"},
    {"name":"DeferredToolPlaceholder"},
    {"name":"Lazy","defer_loading":true},
    {"name":"Loaded","defer_loading":true,"input_schema":{"type":"object"}},
    {"name":"NotDeferred","defer_loading":"yes"},
    "Read"])");
  // DeferredToolPlaceholder is in the set as well, so its absence from the result shows that it is
  // dropped by name and not for want of a reference.
  Array got = translateTools(*tools.array(), ToolNames{"Loaded", "DeferredToolPlaceholder"});
  EXPECT_EQ(jsonx::Marshal(Value(got)), C(R"([
    {"type":"function","function":{"name":"Read","description":"reads","parameters":{"type":"object","properties":{}}}},
    {"type":"function","function":{"name":"NoSchema"}},
    {"type":"function","function":{"name":"Custom"}},
    {"type":"function","function":{"name":"OddType"}},
    {"type":"function","function":{"name":"Loaded","parameters":{"type":"object"}}},
    {"type":"function","function":{"name":"NotDeferred"}}])"));
}

// Follows the link between messages and tools through a whole request: a reference inside a tool
// result is what makes a deferred tool appear in the body.
TEST(ChatRequest, DeferredToolOfferedOnceReferenced) {
  const char* tools = R"("tools":[{"name":"Lazy","defer_loading":true}])";
  const char* reference =
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_reference","tool_name":"Lazy"}]}]})";
  for (bool referenced : {false, true}) {
    // The unreferenced round has an empty message list, so the reference is the one thing that
    // differs between the two.
    std::string req = "{" + std::string(tools) + R"(,"messages":[)" + (referenced ? reference : "") + "]}";
    Value body = chatRequest(J(req), config::Model{}, 0, nullptr);
    // Get gives nullptr when a step of the path is missing; without the reference that is already
    // "tools", as no tool is left to list.
    EXPECT_EQ(jsonx::Get(body, {"tools", 0, "function", "name"}) != nullptr, referenced) << req;
  }
}

TEST(ToolChoice, Types) {
  // "any" is the Messages word for "required". Chat-completions words are not taken as input:
  // "required" gives none, nor does a bare string or "Auto" with a capital. The name of a chosen
  // tool is passed on unchecked, so 5 stays a number, and a missing name becomes "".
  struct Case {
    const char* in;
    const char* want;  // nullptr: none
  } cases[] = {
      {R"({"type":"any"})", R"("required")"},
      {R"({"type":"auto"})", R"("auto")"},
      {R"({"type":"none"})", R"("none")"},
      {R"({"type":"tool","name":"Read"})", R"({"type":"function","function":{"name":"Read"}})"},
      {R"({"type":"tool","name":5})", R"({"type":"function","function":{"name":5}})"},
      {R"({"type":"tool"})", R"({"type":"function","function":{"name":""}})"},
      {R"({"type":"required"})", nullptr},
      {R"("auto")", nullptr},
      {R"({"type":"Auto"})", nullptr},
  };
  for (const Case& c : cases) {
    Value in = J(c.in);
    Value got = toolChoice(&in);
    // No choice is reported as a null value, which has to be told apart from expected JSON text
    // before C() sees a null pointer.
    if (c.want == nullptr) {
      EXPECT_TRUE(got.IsNull()) << c.in;
    } else {
      EXPECT_EQ(jsonx::Marshal(got), C(c.want)) << c.in;
    }
  }
  EXPECT_TRUE(toolChoice(nullptr).IsNull());
}

TEST(OutputEffort, Normalised) {
  // Trimming and lower-casing come before the comparison with "max", so " Max " becomes "xhigh".
  // The comparison is with the whole word, which leaves "maximum" alone, and unknown words such as
  // "turbo" are passed on for the backend to judge.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"effort":" Max "})", "xhigh"},   {R"({"effort":"\tHIGH"})", "high"}, {R"({"effort":"low"})", "low"},
      {R"({"effort":"Turbo"})", "turbo"},   {R"({"effort":"maximum"})", "maximum"}, {R"({"effort":"  "})", ""},
      {R"({"effort":3})", ""},              {R"({})", ""},                        {R"("high")", ""},
  };
  for (const Case& c : cases) {
    Value in = J(c.in);
    EXPECT_EQ(outputEffort(&in), c.want) << c.in;
  }
  EXPECT_EQ(outputEffort(nullptr), "");
}

TEST(ResponseFormat, OnlyJsonSchemaWithASchema) {
  // The type and a non-null schema are both needed. The schema then moves one level down, under
  // "json_schema", next to the fixed name "output" and "strict": true, which the client's format
  // does not supply.
  struct Case {
    const char* in;
    const char* want;  // nullptr: none
  } cases[] = {
      {R"({"type":"json_schema","schema":{"type":"object"}})",
       R"({"type":"json_schema","json_schema":{"name":"output","schema":{"type":"object"},"strict":true}})"},
      {R"({"type":"json_schema","schema":null})", nullptr},
      {R"({"type":"json_schema"})", nullptr},
      {R"({"type":"json_object","schema":{}})", nullptr},
      {R"("json_schema")", nullptr},
  };
  for (const Case& c : cases) {
    Value in = J(c.in);
    Value got = responseFormat(&in);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.IsNull()) << c.in;
    } else {
      EXPECT_EQ(jsonx::Marshal(got), C(c.want)) << c.in;
    }
  }
}

TEST(ChatRequest, ReasoningAndFormat) {
  // The settings carry a reasoning effort of their own, so the first row can tell the model's
  // "none" from the client's "high".
  const char* off = R"({"chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"none"})";
  // With thinking disabled the client's effort is dropped, not merely overwritten: the second row
  // has no settings and ends up with no effort at all. For the format, "output_config" decides as
  // soon as its format is not null. A format of type "text" gives no response format even though
  // "output_format" holds a usable schema; null is what lets the older place count.
  const BodyCase cases[] = {
      {"thinking disabled drops the effort and merges the model's settings",
       R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high"},"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"none")"), false, off},
      {"thinking disabled without model settings",
       R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high"},"messages":[{"role":"user","content":"hi"}]})",
       Body("")},
      {"thinking enabled: effort kept, budget ignored, nothing merged",
       R"({"thinking":{"type":"enabled","budget_tokens":8000},"output_config":{"effort":" Max "},"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("reasoning_effort":"xhigh")"), false, off},
      {"structured output from output_config",
       R"({"output_config":{"format":{"type":"json_schema","schema":{"type":"object"}}},"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("response_format":{"type":"json_schema","json_schema":{"name":"output","schema":{"type":"object"},"strict":true}})")},
      {"format of another type gives none",
       R"({"output_config":{"format":{"type":"text"}},"output_format":{"type":"json_schema","schema":{}},"messages":[{"role":"user","content":"hi"}]})",
       Body("")},
      {"null format falls back to output_format",
       R"({"output_config":{"format":null},"output_format":{"type":"json_schema","schema":{"b":1}},"messages":[{"role":"user","content":"hi"}]})",
       Body(R"("response_format":{"type":"json_schema","json_schema":{"name":"output","schema":{"b":1},"strict":true}})")},
  };
  for (const auto& c : cases) RunBody(c);
}

// Objects on both sides merge member by member: "a" keeps x, gains z, and its "y" ends with both p
// and q. In other pairings the source replaces the target, so lists are not joined and "d" turns
// from an object into "n". A null is stored as a value and does not delete the member, as it would
// in a JSON merge patch.
TEST(DeepMerge, ObjectsMergeEverythingElseReplaced) {
  Value target = J(R"({"a":{"x":1,"y":{"p":1}},"b":[1],"c":1,"d":{"k":1}})");
  Value source = J(R"({"a":{"y":{"q":2},"z":4},"b":[2],"c":{"k":1},"d":"n","e":null})");
  // Copies the top level only; nested objects such as "a" are still shared with `target`. The last
  // check depends on this, because a merge that wrote into the shared "a" would show up there.
  jsonx::Object t = *target.object();
  completions::DeepMerge(t, *source.object());
  EXPECT_EQ(jsonx::Marshal(Value(t)), C(R"({"a":{"x":1,"y":{"p":1,"q":2},"z":4},"b":[2],"c":{"k":1},"d":"n","e":null})"));
  EXPECT_EQ(jsonx::Marshal(target), C(R"({"a":{"x":1,"y":{"p":1}},"b":[1],"c":1,"d":{"k":1}})"))
      << "a nested object shared with the original was changed";
}

// The merge writes into a body partly made of the client's and the model's own objects. Both
// directions are checked: the settings must not reach back into the request, and later changes to
// the body must not reach the settings.
TEST(ChatRequest, NeitherRequestNorSettingsAreShared) {
  // The model's settings reach into response_format, whose schema is the client's own object.
  config::Model model = ModelWithThinkingOff(R"({"response_format":{"json_schema":{"schema":{"extra":true}}},"kw":{"a":1}})");
  std::string settingsBefore = jsonx::Marshal(Value(model.ThinkingOff));
  // Disabled thinking makes the merge happen, and the schema from "output_format" lies on the path
  // that the settings write to.
  Value req = J(R"({"thinking":{"type":"disabled"},"output_format":{"type":"json_schema","schema":{"type":"object"}},"messages":[]})");
  std::string reqBefore = jsonx::Marshal(req);

  Value body = chatRequest(req, model, 0, nullptr);
  // "extra" has to arrive three levels down, beside the client's "type". Without this check the
  // next one could pass simply because nothing was merged.
  EXPECT_EQ(jsonx::Marshal(*jsonx::Get(body, {"response_format", "json_schema", "schema"})),
            C(R"({"extra":true,"type":"object"})"));
  EXPECT_EQ(jsonx::Marshal(req), reqBefore);

  // Changing the body must not reach the settings.
  jsonx::Get(body, {"kw"})->mutableObject()->insert_or_assign("a", Value(2));
  // "kw" came into the body from the settings as a whole, so a shared object would now read "a":2
  // here.
  EXPECT_EQ(jsonx::Marshal(Value(model.ThinkingOff)), settingsBefore);
}

// The same sharing for a whole body: neither the system prompt nor a text inside a list of parts
// should be copied on the way.
TEST(ChatRequest, SharesLargeTexts) {
  std::string image(1 << 20, 'A');
  std::string doc(1 << 20, 'd');
  // The first block, a text without text, is there to keep the content a list; alone, the long
  // text would collapse to plain content and not be found at index 1. The two Value(doc) are
  // separate values, so each is compared with its own place in the request.
  Value req(jsonx::Object{
      {"system", Value(doc)},
      {"messages", Value(Array{Value(jsonx::Object{{"role", Value("user")},
                                                   {"content", Value(Array{J(R"({"type":"text"})"),
                                                                           Value(jsonx::Object{{"type", Value("text")},
                                                                                               {"text", Value(doc)}})})}})})}});
  Value body = chatRequest(req, config::Model{}, 0, nullptr);
  // Message 0 is the system message that chatRequest puts in front, which moves the request's
  // first message to index 1 below.
  EXPECT_EQ(jsonx::Get(body, {"messages", 0, "content"})->string(), jsonx::Get(req, {"system"})->string());
  EXPECT_EQ(jsonx::Get(body, {"messages", 1, "content", 1, "text"})->string(),
            jsonx::Get(req, {"messages", 0, "content", 1, "text"})->string());
}

// Checks the clamp at exact numbers, which needs a body of known size: an unpadded body is
// measured first, then the message is filled up to the wanted length.
TEST(ChatRequest, BudgetClampedToTheWindow) {
  // A body whose estimate is exactly 7000 tokens: plain bytes (no long runs) at four a token.
  auto request = [](size_t padding) {
    std::string text;
    // Neither character needs escaping in JSON, so each step adds exactly one byte to the body.
    // Alternating them avoids the long runs that are estimated differently.
    for (size_t i = 0; i < padding; ++i) text.push_back(i % 2 ? ' ' : 'a');
    return Value(jsonx::Object{{"max_tokens", Value(8192)},
                               {"messages", Value(Array{Value(jsonx::Object{{"role", Value("user")},
                                                                            {"content", Value(text)}})})}});
  };
  // Measured with an empty message, which is kept as content "", so the framing is the same as in
  // the padded body. "max_tokens" is included as well.
  size_t base = jsonx::Marshal(chatRequest(request(0), config::Model{}, 0, nullptr)).size();
  // 7000 tokens at four bytes make 28000 bytes; what the frame does not take is padding. The
  // subtraction is unsigned, so the frame must stay below 28000.
  Value req = request(7000 * 4 - base);
  // Guards the table below: with any other estimate, the expected 364 would no longer follow from
  // the window.
  ASSERT_EQ(estimateTokens(jsonx::Marshal(chatRequest(req, config::Model{}, 0, nullptr))), 7000);

  // The room is the window less 7828 (7000 + 700 + 128). A window of 8192 leaves 364, which
  // replaces the 8192 asked for. A window of 8000 leaves 172, too little to be useful, so the
  // request goes out unclamped. At 100000 the room is 92172, more than was asked.
  struct Case {
    int64_t window;
    int64_t want;
  } cases[] = {
      {8192, 364},    // 8192 - 7000 - 700 - 128
      {0, 8192},      // window unknown
      {8000, 8192},   // room 172: below 256, sent as asked
      {100000, 8192}, // room above the request
  };
  for (const Case& c : cases) {
    Value body = chatRequest(req, config::Model{}, c.window, nullptr);
    EXPECT_EQ(jsonx::Int(jsonx::Get(body, {"max_tokens"})), c.want) << c.window;
  }
}

// The model's settings add bytes to the body, so the estimate has to be taken after they are
// merged; one taken earlier would leave too much room for output.
TEST(ChatRequest, BudgetEstimateCoversMergedSettings) {
  config::Model model = ModelWithThinkingOff(R"({"chat_template_kwargs":{"enable_thinking":false}})");
  std::string pad(20000, ' ');
  Value req = J(R"({"max_tokens":32000,"thinking":{"type":"disabled"},"messages":[{"role":"user","content":")" + pad + R"("}]})");
  Value body = chatRequest(req, model, 16384, nullptr);
  // Without the merged settings the comparison below would say nothing about when the estimate is
  // taken.
  ASSERT_NE(jsonx::Get(body, {"chat_template_kwargs"}), nullptr);
  // The same body with an unknown window, so it holds the settings and the 32000 asked for. Its
  // text is the one that the estimate should be based on.
  Value unclamped = chatRequest(req, model, 0, nullptr);
  // Computed with the same helpers instead of a fixed number, so the test stays valid if the
  // wording or size of the body changes.
  int64_t want = clampedMaxTokens(32000, 16384, estimateTokens(jsonx::Marshal(unclamped)));
  // Makes sure that the clamp really applies; otherwise both sides could be 32000 and the last
  // check would pass without any clamping.
  EXPECT_LT(want, 32000);
  EXPECT_EQ(jsonx::Int(jsonx::Get(body, {"max_tokens"})), want);
}

}  // namespace
}  // namespace mirefold::messages
