/*
 * Turns an Anthropic-style Messages request into the body of a chat-completions request.
 * chatRequest drives the work: it builds the message list from the system text and the history,
 * then the tools, then the remaining settings, and clamps the token limit last. One incoming turn
 * can become several outgoing messages, because tool results and past web searches need "tool"
 * messages of their own, placed after the assistant message that holds the calls. The history is
 * also scanned for tools that were loaded on demand, which decides what translateTools offers.
 * Input of an unexpected shape is mostly turned into text, a short note or nothing, rather than
 * reported as an error.
 */
#include "internal/messages/request.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "internal/apierr/scrub.h"
#include "internal/completions/completions.h"
#include "internal/media/media.h"
#include "internal/messages/estimate.h"

namespace mirefold::messages {
namespace {

using jsonx::Array;
using jsonx::Member;
using jsonx::Object;
using jsonx::Str;
using jsonx::Type;
using jsonx::Value;

// Texts written into every translated request, shared instead of allocated each time.
const Value kUser("user");
const Value kAssistant("assistant");
const Value kSystem("system");
const Value kTool("tool");
const Value kText("text");
const Value kFunction("function");
const Value kEmpty("");

constexpr std::string_view kUnsupportedSource = "unsupported document source";

Value textPart(Value text) { return Value(Object{{"type", kText}, {"text", std::move(text)}}); }

// The member as a string value (sharing its text), or "" when it is not a string.
Value stringMember(const Value& v, std::string_view key) {
  // A missing member and one of the wrong type look the same to callers, which therefore only test
  // for empty text.
  const Value* m = Member(v, key);
  return m != nullptr && m->string() != nullptr ? *m : kEmpty;
}

// The pieces joined with sep; a single piece is returned as it is.
Value join(const std::vector<Value>& pieces, std::string_view sep) {
  if (pieces.empty()) return kEmpty;
  if (pieces.size() == 1) return pieces.front();
  // The exact final length, so the text is allocated once: pieces of 3 and 4 bytes with a one-byte
  // separator give 1 + 3 + 4 = 8.
  size_t n = sep.size() * (pieces.size() - 1);
  for (const Value& p : pieces) n += Str(p).size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(Str(pieces[i]));
  }
  return Value(std::move(out));
}

// Only a real JSON true counts; a missing member, the string "true" or the number 1 does not.
bool isTrue(const Value* v) { return v != nullptr && v->kind() == jsonx::Kind::kBool && v->boolean(); }

// The decoded bytes as text, each run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string validText(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    // The width tells a bad byte from a genuine U+FFFD in the input, which is three bytes long and
    // is copied like any other character.
    if (r.Rune == base::kRuneError && r.Width == 1) {
      // Only the first bad byte of a run writes the mark: "a", FF, FE, "b" becomes "a", one
      // U+FFFD, "b".
      if (!inBad) base::AppendRune(out, base::kRuneError);
      inBad = true;
    } else {
      out.append(s.substr(0, r.Width));
      inBad = false;
    }
    s.remove_prefix(r.Width);
  }
  return out;
}

// The content of a chat message made of parts: a lone text part stands as plain text.
Value partsContent(Array parts) {
  // A lone image part still goes out as an array, since only text has a plain string form.
  if (parts.size() == 1 && Type(parts.front()) == "text") return stringMember(parts.front(), "text");
  return Value(std::move(parts));
}

// Writes the tool message straight to out but collects attachments in lead, which userMessage
// sends later in a user message. The heading names the call id, so the model can still tell which
// result the attachments came from.
void toolResult(const Value& block, Array& out, Array& lead) {
  Value id = stringMember(block, "tool_use_id");
  ToolResultParts split = splitToolResult(Member(block, "content"));
  Value text = std::move(split.text);
  if (!split.moved.empty()) {
    lead.push_back(textPart(Value("[attachments from tool result " + std::string(Str(id)) + "]")));
    for (Value& part : split.moved) lead.push_back(std::move(part));
    // Without this, a result made only of images would answer its call with blank text and give no
    // hint of where the content went.
    if (base::TrimSpace(Str(text)).empty()) text = Value("[the tool returned attachments; they follow in the next message]");
  }
  // Done after the attachment note is chosen, so a failed result that holds only an image carries
  // both the error mark and the note.
  if (isTrue(Member(block, "is_error"))) text = Value("[tool error] " + std::string(Str(text)));
  out.push_back(Value(Object{{"role", kTool}, {"tool_call_id", std::move(id)}, {"content", std::move(text)}}));
}

// The earlier hits of a web search as "[Web search results:" lines; empty when none names
// anything.
std::string webSearchLines(const Value& block) {
  std::string lines;
  if (const Array* items = jsonx::Arr(Member(block, "content"))) {
    for (const Value& item : *items) {
      std::string_view title = Str(Member(item, "title"));
      std::string_view url = Str(Member(item, "url"));
      // An item with either a title or a URL is kept; with title T and no URL the line reads "- T
      // ()".
      if (title.empty() && url.empty()) continue;
      lines.append("\n- ").append(title).append(" (").append(url).append(")");
    }
  }
  if (lines.empty()) return lines;
  return "[Web search results:" + lines + "]";
}

// One assistant turn being translated.
class AssistantTurn {
 public:
  // Collects the ids of answered searches before translating, because block() meets a search
  // before its result and must already know whether one follows.
  explicit AssistantTurn(const Array& blocks) : blocks_(blocks) {
    for (const Value& b : blocks_) {
      if (Type(b) == "web_search_tool_result") answered_.insert(Str(Member(b, "tool_use_id")));
    }
  }

  // Blocks gather into a pending assistant message, which a search result may close early. Text A,
  // search s1, its result, text B gives: assistant with A and call s1, tool message for s1,
  // assistant with B.
  void translate(Array& out) {
    for (const Value& b : blocks_) block(b);
    // Whatever is still pending becomes the last assistant message. The output_.empty() test makes
    // a turn without usable blocks still yield one message with empty content, while a turn that
    // ends on a flushed search gets no empty message after it.
    if (!text_.empty() || !reasoning_.empty() || !calls_.empty() || output_.empty()) output_.push_back(flush());
    for (Value& m : output_) out.push_back(std::move(m));
    for (Value& m : deferred_) out.push_back(std::move(m));
  }

 private:
  void block(const Value& b) {
    std::string_view type = Type(b);
    if (type == "text") {
      text_.push_back(stringMember(b, "text"));
    } else if (type == "thinking") {
      // Empty thinking is dropped here, so flush() can take a non-empty reasoning_ to mean there
      // is text to send.
      Value t = stringMember(b, "thinking");
      if (!Str(t).empty()) reasoning_.push_back(std::move(t));
    } else if (type == "tool_use") {
      // Counted apart from searches because the answers to these calls arrive in a later user
      // turn, which decides where a search's answer may go.
      calls_.push_back(completions::FunctionCall(Str(Member(b, "id")), Str(Member(b, "name")), Member(b, "input")));
      ++ordinaryCalls_;
    } else if (type == "server_tool_use") {
      std::string_view query = Str(jsonx::Get(b, {"input", "query"}));
      // The search leaves no call behind, so a result bearing its id finds nothing pending below
      // and is dropped too.
      if (query.empty()) return;
      std::string_view id = Str(Member(b, "id"));
      // Only an answered search may stand as a call, since a call in the history needs a tool
      // message to answer it. An unanswered one is kept as a line of text instead.
      if (answered_.contains(id)) {
        calls_.push_back(completions::FunctionCall(id, "web_search", Member(b, "input")));
      } else {
        text_.push_back(Value("[Searched the web: " + std::string(query) + "]"));
      }
    } else if (type == "web_search_tool_result") {
      std::string_view id = Str(Member(b, "tool_use_id"));
      bool pending = std::any_of(calls_.begin(), calls_.end(), [id](const Value& c) {
        const Value* callID = Member(c, "id");
        return callID != nullptr && Str(callID) == id;
      });
      if (!pending) return;
      Value tool(Object{{"role", kTool},
                        {"tool_call_id", Value(id)},
                        {"content", Value(historicSearchText(Member(b, "content")))}});
      // Tool messages answering ordinary calls come from the next user turn, so they must
      // still follow the message that holds those calls: the search's answer then waits.
      if (ordinaryCalls_ == 0) {
        // The message holding the call must go out before its answer; later blocks then start a
        // new assistant message.
        output_.push_back(flush());
        output_.push_back(std::move(tool));
      } else {
        // With tool_use t1, search s1, its result and text B, one assistant message holds B and
        // both calls. The answer to s1 follows it, and the next user turn adds the answer to t1.
        deferred_.push_back(std::move(tool));
      }
    }
  }

  // Builds one assistant message from the pending pieces and resets them for the next. Text pieces
  // are joined without a separator, so "Hel" and "lo" give "Hello", while reasoning pieces go on
  // separate lines.
  Value flush() {
    Object m{{"role", kAssistant}};
    Value content = join(text_, "");
    // A message that only makes calls carries null content; without calls the empty string stays.
    if (Str(content).empty() && !calls_.empty()) content = Value();
    m.emplace("content", std::move(content));
    if (!reasoning_.empty()) {
      Value reasoning = join(reasoning_, "\n");
      // The same reasoning is sent under two member names, so a change to one must be made to the
      // other as well.
      m.emplace("reasoning_content", reasoning);
      m.emplace("reasoning", std::move(reasoning));
    }
    if (!calls_.empty()) m.emplace("tool_calls", Value(std::move(calls_)));
    text_.clear();
    reasoning_.clear();
    // calls_ may have been moved from above, so it is given a fresh array before it is used again.
    calls_ = Array();
    ordinaryCalls_ = 0;
    return Value(std::move(m));
  }

  // Held by reference, and answered_ holds views into its texts, so the array must outlive this
  // object and stay unchanged during the translation.
  const Array& blocks_;
  std::set<std::string_view, std::less<>> answered_;
  std::vector<Value> text_;
  std::vector<Value> reasoning_;
  Array calls_;
  int ordinaryCalls_ = 0;
  Array output_;
  // Search answers held back until after the final assistant message, in the order they were met.
  Array deferred_;
};

}  // namespace

// Accepts a plain string or a list of text blocks, whose non-empty texts are joined by newlines;
// anything else gives "". It serves both the request's system member and system messages inside
// the history.
Value systemText(const Value* v) {
  if (v == nullptr) return kEmpty;
  if (v->string() != nullptr) return *v;
  const Array* list = v->array();
  if (list == nullptr) return kEmpty;
  std::vector<Value> texts;
  for (const Value& el : *list) {
    Value t = stringMember(el, "text");
    if (!Str(t).empty()) texts.push_back(std::move(t));
  }
  return join(texts, "\n");
}

// Keeps the order of the history. A system message in mid-conversation becomes a user message
// wrapped in reminder tags, and a message with another role is dropped.
Array translateMessages(const Array& messages) {
  Array out;
  out.reserve(messages.size());
  for (const Value& m : messages) {
    std::string_view role = Str(Member(m, "role"));
    const Value* content = Member(m, "content");
    if (role == "user") {
      userMessage(content, out);
    } else if (role == "assistant") {
      assistantMessage(content, out);
    } else if (role == "system") {
      Value text = systemText(content);
      if (Str(text).empty()) continue;
      std::string wrapped = "<system-reminder>\n";
      wrapped.append(Str(text)).append("\n</system-reminder>");
      out.push_back(Value(Object{{"role", kUser}, {"content", Value(std::move(wrapped))}}));
    }
  }
  return out;
}

// Tool results are written to out during the loop and the user message only after it. The tool
// messages thus directly follow the assistant message whose calls they answer, even when the
// user's text came first in the turn.
void userMessage(const Value* content, Array& out) {
  if (content == nullptr) return;
  if (content->string() != nullptr) {
    out.push_back(Value(Object{{"role", kUser}, {"content", *content}}));
    return;
  }
  const Array* blocks = content->array();
  if (blocks == nullptr) {
    out.push_back(Value(Object{{"role", kUser}, {"content", Value(jsonx::String(*content))}}));
    return;
  }
  Array lead;      // attachments taken out of tool results, under their headings
  Array ordinary;  // what the user wrote in this turn
  for (const Value& b : *blocks) {
    std::string_view type = Type(b);
    if (type == "text" || type == media::kAttachmentTextType) {
      ordinary.push_back(textPart(stringMember(b, "text")));
    } else if (type == "image") {
      ordinary.push_back(imagePart(b));
    } else if (type == "document") {
      ordinary.push_back(textPart(Value(documentNote(b, kUnsupportedSource))));
    } else if (type == "search_result") {
      std::string text = searchResultText(b);
      if (!text.empty()) ordinary.push_back(textPart(Value(std::move(text))));
    } else if (type == "web_search_tool_result") {
      std::string text = webSearchLines(b);
      if (!text.empty()) ordinary.push_back(textPart(Value(std::move(text))));
    } else if (type == "tool_result") {
      toolResult(b, out, lead);
    }
  }
  // A turn made only of plain tool results ends here, with its tool messages already in out and no
  // empty user message behind them.
  if (lead.empty() && ordinary.empty()) return;
  // Attachments come first, next to the tool messages they belong to. Text "hi" plus a result t1
  // with an image gives the tool message, then a user message with heading, image and "hi".
  for (Value& part : ordinary) lead.push_back(std::move(part));
  out.push_back(Value(Object{{"role", kUser}, {"content", partsContent(std::move(lead))}}));
}

void assistantMessage(const Value* content, Array& out) {
  if (content == nullptr) return;
  const Array* blocks = content->array();
  if (blocks == nullptr) {
    Value text = content->string() != nullptr ? *content : Value(jsonx::String(*content));
    out.push_back(Value(Object{{"role", kAssistant}, {"content", std::move(text)}}));
    return;
  }
  AssistantTurn(*blocks).translate(out);
}

// URL and Base64 sources both become an image_url part; another source leaves a text note, so the
// model learns that an image was there.
Value imagePart(const Value& block) {
  const Value* source = Member(block, "source");
  std::string_view type = Type(source);
  if (type == "url") {
    const Value* url = Member(*source, "url");
    return Value(Object{{"type", Value("image_url")}, {"image_url", Value(Object{{"url", url ? *url : kEmpty}})}});
  }
  if (type == "base64") {
    std::string_view mediaType = Str(Member(*source, "media_type"));
    if (mediaType.empty()) mediaType = "image/png";
    std::string_view data = Str(Member(*source, "data"));
    // The one copy of the image data that cannot be avoided: the data URL is a new text.
    std::string url;
    // 5 and 8 are the lengths of "data:" and ";base64,". With "image/png" and 4 characters of data
    // the URL takes 5 + 9 + 8 + 4 = 26 bytes.
    url.reserve(5 + mediaType.size() + 8 + data.size());
    url.append("data:").append(mediaType).append(";base64,").append(data);
    return Value(Object{{"type", Value("image_url")}, {"image_url", Value(Object{{"url", Value(std::move(url))}})}});
  }
  return textPart(Value("[unsupported image format]"));
}

// Takes the title, then the name, then the word "document". The choice is made before trimming, so
// a title of spaces ends as "document" even when a name is present.
std::string documentNote(const Value& block, std::string_view reason) {
  std::string_view name = Str(Member(block, "title"));
  if (name.empty()) name = Str(Member(block, "name"));
  name = base::TrimSpaceTab(name);
  if (name.empty()) name = "document";
  std::string note = "[document: ";
  note.append(name).append(" could not be read (").append(reason).append(")]");
  return note;
}

// Empty texts between others remain as blank lines; only line breaks at the two ends are cut.
// Title T with the texts a, "", b, "" gives T, a, a blank line and b.
std::string searchResultText(const Value& block) {
  std::string text;
  bool first = true;
  auto line = [&](std::string_view s) {
    if (!first) text.push_back('\n');
    text.append(s);
    first = false;
  };
  if (std::string_view title = Str(Member(block, "title")); !title.empty()) line(title);
  if (const Array* items = jsonx::Arr(Member(block, "content"))) {
    for (const Value& item : *items) line(Str(Member(item, "text")));
  }
  size_t b = text.find_first_not_of("\r\n");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of("\r\n");
  return text.substr(b, e - b + 1);
}

// Separates what a tool message can carry as text from the parts that must move to a user message.
// Text pieces keep their order among themselves, and so do the moved parts, but their order
// relative to each other is lost.
ToolResultParts splitToolResult(const Value* content) {
  ToolResultParts r;
  if (content == nullptr) {
    r.text = kEmpty;
    return r;
  }
  if (content->string() != nullptr) {
    r.text = *content;
    return r;
  }
  const Array* items = content->array();
  if (items == nullptr) {
    r.text = Value(jsonx::String(*content));
    return r;
  }
  std::vector<Value> lines;
  for (const Value& item : *items) {
    std::string_view type = Type(item);
    if (type == "text") {
      Value t = stringMember(item, "text");
      if (!Str(t).empty()) lines.push_back(std::move(t));
    } else if (type == "search_result") {
      std::string t = searchResultText(item);
      if (!t.empty()) lines.push_back(Value(std::move(t)));
    } else if (type == "tool_reference") {
      std::string_view name = Str(Member(item, "tool_name"));
      // The model reads this line in the same request in which referencedTools makes
      // translateTools offer the tool.
      if (!name.empty()) lines.push_back(Value("Tool " + std::string(name) + " is now loaded and can be called."));
    } else if (type == "image") {
      r.moved.push_back(imagePart(item));
    } else if (type == "document") {
      r.moved.push_back(textPart(Value(documentNote(item, kUnsupportedSource))));
    } else if (type == media::kAttachmentTextType) {
      r.moved.push_back(textPart(stringMember(item, "text")));
    }
  }
  r.text = join(lines, "\n");
  return r;
}

// Reads the raw history rather than the translated messages, where a tool reference is already
// only a sentence. Strings and other non-list contents are skipped.
ToolNames referencedTools(const Array& messages) {
  ToolNames names;
  for (const Value& m : messages) {
    const Array* blocks = jsonx::Arr(Member(m, "content"));
    if (blocks == nullptr) continue;
    for (const Value& b : *blocks) {
      if (Type(b) != "tool_result") continue;
      const Array* items = jsonx::Arr(Member(b, "content"));
      if (items == nullptr) continue;
      for (const Value& item : *items) {
        if (Type(item) != "tool_reference") continue;
        std::string_view name = Str(Member(item, "tool_name"));
        if (!name.empty()) names.emplace(name);
      }
    }
  }
  return names;
}

// The content is either a single error object or a list of hits, so the error type is tested on
// the content itself.
std::string historicSearchText(const Value* content) {
  if (Type(content) == "web_search_tool_result_error") {
    std::string_view code = Str(Member(*content, "error_code"));
    return std::string(hooks::SearchFailedText(code.empty() ? "unavailable" : code));
  }
  std::vector<hooks::SearchHit> hits;
  if (const Array* items = jsonx::Arr(content)) {
    hits.reserve(items->size());
    for (const Value& item : *items) {
      hooks::SearchHit hit;
      hit.Title = Str(Member(item, "title"));
      hit.URL = Str(Member(item, "url"));
      hit.PageAge = Str(Member(item, "page_age"));
      // The engine stored the snippet (or the title, when there was none) as plain Base64.
      if (std::optional<std::string_view> enc = jsonx::StrOK(Member(item, "encrypted_content"))) {
        std::optional<std::string> decoded = base::Base64Decode(*enc, base::Base64::kStd);
        if (decoded && *decoded != hit.Title) hit.Snippet = validText(*decoded);
      }
      hits.push_back(std::move(hit));
    }
  }
  return hooks::SearchHitsText("", hits);
}

// Drops nameless tools, the placeholder, tools not yet loaded and typed tools other than "custom",
// keeping the rest in order.
Array translateTools(const Array& tools, const ToolNames& referenced) {
  Array out;
  for (const Value& t : tools) {
    Value name = stringMember(t, "name");
    std::string_view n = Str(name);
    if (n.empty() || n == "DeferredToolPlaceholder") continue;
    // A tool loaded on demand is offered once a tool result in the history has loaded it.
    if (isTrue(Member(t, "defer_loading")) && !referenced.contains(n)) continue;
    // Server tools and other typed tools have no chat-completions form.
    if (std::optional<std::string_view> type = jsonx::StrOK(Member(t, "type")); type && *type != "custom") continue;
    // n is a view into name, so it must not be used after this move.
    Object fn{{"name", std::move(name)}};
    if (Value d = stringMember(t, "description"); !Str(d).empty()) fn.emplace("description", std::move(d));
    if (const Value* schema = Member(t, "input_schema")) fn.emplace("parameters", *schema);
    out.push_back(Value(Object{{"type", kFunction}, {"function", Value(std::move(fn))}}));
  }
  return out;
}

// "any" becomes "required", and a named tool becomes a function object. A missing or unknown
// choice gives null, which makes the caller leave the member out.
Value toolChoice(const Value* choice) {
  std::string_view type = Type(choice);
  if (type == "any") return Value("required");
  if (type == "auto") return Value("auto");
  if (type == "none") return Value("none");
  if (type == "tool") {
    const Value* name = Member(*choice, "name");
    return Value(Object{{"type", kFunction}, {"function", Value(Object{{"name", name ? *name : kEmpty}})}});
  }
  return Value();
}

// Trimmed and lower-cased, so " High " gives "high". Only "max" is renamed; other values pass
// through unchecked, and empty means no effort was asked for.
std::string outputEffort(const Value* outputConfig) {
  std::string effort = base::ToLower(base::TrimSpaceTab(Str(jsonx::Get(outputConfig, {"effort"}))));
  if (effort == "max") return "xhigh";
  return effort;
}

// Null, meaning no response_format is sent, unless the type is json_schema and a schema is
// present.
Value responseFormat(const Value* format) {
  if (Type(format) != "json_schema") return Value();
  const Value* schema = Member(*format, "schema");
  if (schema == nullptr) return Value();
  Object spec{{"name", Value("output")}, {"schema", *schema}, {"strict", Value(true)}};
  return Value(Object{{"type", Value("json_schema")}, {"json_schema", Value(std::move(spec))}});
}

// Builds the whole body except the model name. The given request is only read, and a member that
// is missing or unusable is left out of the result instead of being sent as null.
Value chatRequest(const Value& request, const config::Model& model, int64_t contextWindow,
                  const hooks::SearchLimits* search) {
  static const Array kNone;
  Object body;

  const Array* history = jsonx::Arr(Member(request, "messages"));
  if (history == nullptr) history = &kNone;
  Array messages;
  if (Value system = systemText(Member(request, "system")); !Str(system).empty()) {
    messages.push_back(Value(Object{{"role", kSystem}, {"content", std::move(system)}}));
  }
  Array turns = translateMessages(*history);
  if (messages.empty()) {
    messages = std::move(turns);
  } else {
    messages.reserve(1 + turns.size());
    for (Value& m : turns) messages.push_back(std::move(m));
  }
  body.emplace("messages", Value(std::move(messages)));

  bool stream = isTrue(Member(request, "stream"));
  body.emplace("stream", Value(stream));
  if (stream) body.emplace("stream_options", Value(Object{{"include_usage", Value(true)}}));

  const Array* clientTools = jsonx::Arr(Member(request, "tools"));
  Array tools = translateTools(clientTools ? *clientTools : kNone, referencedTools(*history));
  // Only the presence of search matters here; its limits are not read.
  if (search != nullptr) tools.push_back(completions::WebSearchFunction());
  // The choice and the parallel setting mean something only next to a tool list, so they are
  // skipped when filtering has left no tools.
  if (!tools.empty()) {
    body.emplace("tools", Value(std::move(tools)));
    const Value* choice = Member(request, "tool_choice");
    if (Value tc = toolChoice(choice); !tc.IsNull()) body.emplace("tool_choice", std::move(tc));
    if (isTrue(jsonx::Get(choice, {"disable_parallel_tool_use"}))) body.emplace("parallel_tool_calls", Value(false));
  }

  // Zero, a negative number or a value that is not an integer leaves the limit out.
  if (std::optional<int64_t> max = jsonx::Int(Member(request, "max_tokens")); max && *max > 0) {
    body.emplace("max_tokens", Value(*max));
  }
  if (const Value* stop = Member(request, "stop_sequences"); stop && stop->array() && !stop->array()->empty()) {
    body.emplace("stop", *stop);
  }
  for (std::string_view key : {"temperature", "top_p", "top_k"}) {
    if (const Value* v = Member(request, key)) body.emplace(std::string(key), *v);
  }

  // Disabled thinking wins over a requested effort, which is then not sent; it also enables the
  // model's own switch-off settings below.
  bool thinkingOff = Str(jsonx::Get(request, {"thinking", "type"})) == "disabled";
  const Value* outputConfig = Member(request, "output_config");
  if (!thinkingOff) {
    if (std::string effort = outputEffort(outputConfig); !effort.empty()) {
      body.emplace("reasoning_effort", Value(std::move(effort)));
    }
  }
  const Value* format = jsonx::Get(outputConfig, {"format"});
  // output_config.format takes precedence, and output_format is read only when the former is
  // absent.
  if (format == nullptr) format = Member(request, "output_format");
  if (Value rf = responseFormat(format); !rf.IsNull()) body.emplace("response_format", std::move(rf));

  if (const Value* metadata = Member(request, "metadata")) {
    if (Value user = stringMember(*metadata, "user_id"); !Str(user).empty()) body.emplace("user", std::move(user));
  }

  if (thinkingOff && !model.ThinkingOff.empty()) {
    // A deep copy: the settings' object is shared by every request and must never be
    // reachable from one.
    Value off = jsonx::Clone(Value(model.ThinkingOff));
    completions::DeepMerge(body, *off.object());
  }

  Value out(std::move(body));
  // Last, so that the estimate covers every member the backend will see but "model".
  if (contextWindow > 0) clampMaxTokens(out, contextWindow);
  return out;
}

}  // namespace mirefold::messages
