/*
 * Turns a request that carries an item list into a chat-style request body. translateMessages
 * feeds the input items in order to one Walker, which holds back system texts, tool attachments
 * and reasoning until their place in the chat is known, and its finish must come last. chatRequest
 * takes the finished messages and the tools, which the caller passes in, adds the settings, and as
 * its last step lowers the output limit to fit the context window. That step estimates tokens by
 * walking the value tree and counting the bytes its JSON text would have, without building that
 * text.
 */
#include "internal/responses/request.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "internal/completions/completions.h"
#include "internal/media/media.h"

namespace mirefold::responses {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

namespace {

// Takes the place of a tool result's text when that text is blank and its attachments move to a
// user message, so the tool message still says something.
constexpr std::string_view kAttachmentsFollow = "[the tool returned attachments; they follow in the next message]";

// ---- small builders ----

// The member's value when it is a string (shared), else the empty string.
Value textOf(const Value* v) { return v != nullptr && v->string() != nullptr ? *v : Value(""); }

Value textPart(Value text) {
  Object part;
  part.emplace("type", Value("text"));
  part.emplace("text", std::move(text));
  return Value(std::move(part));
}

Value chatMessage(std::string_view role, Value content) {
  Object m;
  m.emplace("role", Value(role));
  m.emplace("content", std::move(content));
  return Value(std::move(m));
}

// The texts joined by sep; a single text is shared rather than copied.
Value joinTexts(const std::vector<const std::string*>& texts, std::string_view sep, const Value* single) {
  if (texts.empty()) return Value("");
  // single must be the value that owns texts[0]; the caller keeps the two in step.
  if (texts.size() == 1 && single != nullptr) return *single;
  // The empty list has returned already, so size() - 1 cannot wrap. Three texts joined by a
  // two-byte separator reserve 4 bytes beyond the texts themselves.
  size_t n = sep.size() * (texts.size() - 1);
  for (const std::string* t : texts) n += t->size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(*texts[i]);
  }
  return Value(std::move(out));
}

// The non-empty "text" strings of the list's parts whose type passes keep, joined by sep.
template <class Keep>
Value partTexts(const Array& parts, std::string_view sep, Keep keep) {
  // These point into parts, which stays unchanged until the join is done.
  std::vector<const std::string*> texts;
  const Value* single = nullptr;
  for (const Value& p : parts) {
    if (!keep(jsonx::Type(p))) continue;
    const Value* t = jsonx::Member(p, "text");
    const std::string* s = t != nullptr ? t->string() : nullptr;
    if (s == nullptr || s->empty()) continue;
    texts.push_back(s);
    // After the loop this is the last text kept. joinTexts reads it only when exactly one was
    // kept, and then it is that one.
    single = t;
  }
  return joinTexts(texts, sep, single);
}

std::string_view role(const Value& message) { return jsonx::Str(jsonx::Member(message, "role")); }

// ---- the walk over the input items ----

class Walker {
 public:
  // Only a reference is kept, so the registry must outlive the walker.
  explicit Walker(const Registry& reg) : reg_(reg) {}

  // A non-empty string value, or nullptr.
  void instructions(const Value* text) {
    if (text != nullptr) system_.push_back(*text);
  }

  // Items must arrive in input order, since each one is placed according to what came before. A
  // type not listed here, or none, goes to message, which ignores the item unless its role is
  // system, developer, user or assistant.
  void item(const Value& item) {
    std::string_view type = jsonx::Type(item);
    if (type == "function_call" || type == "local_shell_call" || type == "custom_tool_call") {
      toolCall(item, type);
    } else if (type == "function_call_output" || type == "local_shell_call_output" ||
               type == "custom_tool_call_output" || type == "mcp_tool_call_output") {
      toolMessage(item);
    } else if (type == "reasoning") {
      // Reasoning makes no message of its own. It waits in reasoning_ for the next assistant
      // message or tool call; a user message, a tool output or a developer text inside the chat
      // drops it instead.
      std::string text = reasoningText(item);
      if (text.empty()) return;
      if (!reasoning_.empty()) reasoning_ += "\n\n";
      reasoning_ += text;
    } else if (type == "additional_tools" || type == "compaction" || type == "tool_search_call" ||
               type == "tool_search_output" || type == "web_search_call" || type == "image_generation_call" ||
               type == "mcp_list_tools") {
      // Tools of additional-tools items reach the request through additionalTools; earlier
      // web searches are not replayed.
    } else {
      message(item);
    }
  }

  // Call once, after the last item: it moves the messages out. The flush comes first because
  // attachments of a closing tool output have no later item to push them out.
  std::optional<Array> finish() {
    flushAttachments();
    if (chat_.empty() && system_.empty()) return std::nullopt;
    Array out;
    out.reserve(chat_.size() + 1);
    if (!system_.empty()) {
      std::vector<const std::string*> texts;
      // string() is not checked for null here: system_ may hold string values only.
      // translateMessages filters the instructions for that, and messageText returns a string in
      // every case.
      for (const Value& t : system_) texts.push_back(t.string());
      out.push_back(chatMessage("system", joinTexts(texts, "\n\n", &system_.front())));
    }
    for (Value& m : chat_) out.push_back(std::move(m));
    return out;
  }

 private:
  void flushAttachments() {
    if (attachments_.empty()) return;
    chat_.push_back(chatMessage("user", Value(std::move(attachments_))));
    // A moved-from array has unspecified contents, so it is replaced before new parts are
    // gathered.
    attachments_ = Array();
  }

  void toolCall(const Value& item, std::string_view type) {
    // Arguments must end up as a string. An empty "arguments" string falls through to "input",
    // then to "action" written as JSON, then to "{}", so the function never gets an empty string.
    Value args;
    if (type == "custom_tool_call") {
      // The input of a custom call is free text, so it is wrapped to make a JSON object: the input
      // ls becomes the string {"input":"ls"}.
      Object input;
      input.emplace("input", textOf(jsonx::Member(item, "input")));
      args = Value(jsonx::Marshal(Value(std::move(input))));
    } else if (const Value* a = jsonx::Member(item, "arguments"); !jsonx::Str(a).empty()) {
      args = *a;
    } else if (const Value* in = jsonx::Member(item, "input"); !jsonx::Str(in).empty()) {
      args = *in;
    } else if (const Value* action = jsonx::Member(item, "action")) {
      args = Value(jsonx::Marshal(*action));
    } else {
      args = Value("{}");
    }
    std::string_view name = jsonx::Str(jsonx::Member(item, "name"));
    if (name.empty() && type == "local_shell_call") name = "shell";

    Object fn;
    // A chat function has a single name field, so namespace and name go through the registry to
    // become one.
    fn.emplace("name", Value(reg_.flatName(jsonx::Str(jsonx::Member(item, "namespace")), name)));
    fn.emplace("arguments", std::move(args));
    Object call;
    call.emplace("id", textOf(jsonx::Member(item, "call_id")));
    call.emplace("type", Value("function"));
    call.emplace("function", Value(std::move(fn)));

    // This must precede the look at chat_.back(). Attachments of earlier outputs then stand before
    // the new calls; flushed later, their user message would come between these calls and their
    // outputs.
    flushAttachments();
    // Consecutive calls, and the assistant text before them, make one assistant message.
    if (chat_.empty() || role(chat_.back()) != "assistant") {
      Object m;
      m.emplace("role", Value("assistant"));
      m.emplace("content", Value());
      m.emplace("tool_calls", Value(Array{}));
      chat_.emplace_back(std::move(m));
    }
    // Every entry of chat_ is built from an Object in this class, so the pointer is not checked.
    // The reference holds only until chat_ grows, another reason to flush beforehand.
    Object& assistant = *chat_.back().mutableObject();
    // An assistant message made from plain text has no "tool_calls" yet; operator[] adds a null,
    // which the next line turns into an array.
    Value& calls = assistant["tool_calls"];
    if (calls.array() == nullptr) calls = Value(Array{});
    calls.mutableArray()->emplace_back(std::move(call));
    // An assistant message that carries calls but has empty text gets null content, the same as
    // one started by a call. Real text stays.
    if (const std::string* content = assistant["content"].string(); content != nullptr && content->empty()) {
      assistant["content"] = Value();
    }

    if (!reasoning_.empty()) {
      // The message may already hold reasoning from its text or an earlier call. With "A" there
      // and "B" waiting, both members become "A", a blank line, "B". insert_or_assign is needed
      // because emplace would keep the old value.
      std::string_view earlier = jsonx::Str(jsonx::Member(chat_.back(), "reasoning_content"));
      Value text = earlier.empty() ? Value(std::move(reasoning_))
                                   : Value(std::string(earlier).append("\n\n").append(reasoning_));
      assistant.insert_or_assign("reasoning_content", text);
      assistant.insert_or_assign("reasoning", text);
      reasoning_.clear();
    }
  }

  // Does not flush, so that consecutive outputs stay adjacent. If calls c1 and c2 both return
  // images, the chat reads assistant, tool c1, tool c2, then one user message with both images,
  // each behind a header naming its call.
  void toolMessage(const Value& item) {
    std::string_view callID = jsonx::Str(jsonx::Member(item, "call_id"));
    ToolOutputParts out = toolOutput(jsonx::Member(item, "output"));
    if (!out.attachments.empty()) {
      // Tool messages must stay right behind the assistant message that made the calls, so the
      // attachments of consecutive outputs are gathered for one user message after them all.
      std::string header = "[attachments from tool result ";
      header.append(callID).append("]");
      attachments_.push_back(textPart(Value(std::move(header))));
      for (Value& p : out.attachments) attachments_.push_back(std::move(p));
      if (base::TrimSpace(jsonx::Str(out.text)).empty()) out.text = Value(kAttachmentsFollow);
    }
    Object m;
    m.emplace("role", Value("tool"));
    m.emplace("tool_call_id", Value(callID));
    m.emplace("content", std::move(out.text));
    chat_.emplace_back(std::move(m));
    // Reasoning still waiting here came before the output, so it must not attach to the assistant
    // turn that follows.
    reasoning_.clear();
  }

  void message(const Value& item) {
    std::string_view r = role(item);
    const Value* content = jsonx::Member(item, "content");
    if (r == "system" || r == "developer") {
      Value text = messageText(content);
      if (text.string()->empty()) return;
      // Until the first chat message exists, system and developer texts join the one system
      // message at the top. Later ones keep their place in the conversation as a user message
      // wrapped in developer tags.
      if (chat_.empty()) {
        system_.push_back(std::move(text));
        return;
      }
      flushAttachments();
      std::string wrapped = "<developer>\n";
      wrapped.append(*text.string()).append("\n</developer>");
      chat_.push_back(chatMessage("user", Value(std::move(wrapped))));
      reasoning_.clear();
    } else if (r == "user" || r == "assistant") {
      flushAttachments();
      Value m = chatMessage(r, messageContent(content, r));
      if (r == "assistant" && !reasoning_.empty()) {
        Value text(std::move(reasoning_));
        // emplace is enough here: chatMessage has just made this object with role and content
        // alone.
        m.mutableObject()->emplace("reasoning_content", text);
        m.mutableObject()->emplace("reasoning", text);
      }
      chat_.push_back(std::move(m));
      reasoning_.clear();
    }
  }

  const Registry& reg_;
  std::vector<Value> system_;  // string values: instructions, then early system and developer texts
  // Finished messages in order, each an object with a "role"; toolCall may still extend the last
  // one.
  Array chat_;
  Array attachments_;       // parts taken out of tool outputs, for one user message
  std::string reasoning_;   // reasoning waiting for the next assistant message or tool call
};

// ---- the token estimate ----

constexpr std::array<bool, 256> runBytes() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("+/=_-")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
// Bytes that continue a run: letters, digits and the signs of the common base64 alphabets. Quotes,
// spaces and backslashes end it, so encoded data shows up as one long run while prose breaks up
// quickly.
constexpr std::array<bool, 256> kRunByte = runBytes();

// A run of at least this many bytes is priced as a whole; 2047 bytes still count as ordinary text.
constexpr int64_t kLongRun = 2048;
constexpr std::string_view kPDFMagic = "JVBERi";

// Counts the estimate over text fed in pieces, exactly as over their concatenation.
class TokenCounter {
 public:
  // The open run carries over to the next call, so the places where the caller cuts the text do
  // not change the count.
  void feed(std::string_view s) {
    bytes_ += static_cast<int64_t>(s.size());
    for (unsigned char c : s) {
      if (kRunByte[c]) {
        // Only the first bytes of a run are kept, enough to compare with kPDFMagic later.
        if (run_ < static_cast<int64_t>(kPDFMagic.size())) head_[run_] = static_cast<char>(c);
        ++run_;
      } else if (run_ > 0) {
        endRun();
      }
    }
  }
  // Closes a run that reaches the end of the text, so call it after the last feed. Bytes outside
  // long runs cost a quarter token each, rounded down: 4003 bytes of prose give 1000.
  int64_t result() {
    endRun();
    return (bytes_ - priced_) / 4 + cost_;
  }

 private:
  // A long run that starts with kPDFMagic grows with its length: 200000 bytes give 200000 * 3 / 4
  // / 150 = 1000 tokens, capped at 60000. Any other long run costs a flat 1600.
  void endRun() {
    if (run_ >= kLongRun) {
      priced_ += run_;
      cost_ += std::string_view(head_.data(), head_.size()) == kPDFMagic ? std::min<int64_t>(run_ * 3 / 4 / 150, 60000)
                                                                         : 1600;
    }
    run_ = 0;
  }

  int64_t bytes_ = 0;
  // Bytes already paid for through cost_; result subtracts them so they are not counted twice.
  int64_t priced_ = 0;
  int64_t cost_ = 0;
  int64_t run_ = 0;
  // Not cleared between runs: a run long enough to be priced has overwritten all six bytes. The
  // size must match kPDFMagic.
  std::array<char, 6> head_{};
};

// Feeds a text exactly as the JSON writer writes it: quoted, with "\"", "\\" and control
// characters escaped, bytes that are no UTF-8 as "\ufffd", and the JavaScript line separators
// U+2028 and U+2029 escaped; everything else as it is. Nothing is copied.
void countString(TokenCounter& c, std::string_view s) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  c.feed("\"");
  size_t plain = 0;  // start of the span not yet fed
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Plain ASCII only moves i forward; it is fed later as part of one span.
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    size_t width = 1;
    // escape may point into this buffer, so it has to be fed before the iteration ends.
    char buf[6];
    std::string_view escape;
    if (b < 0x80) {
      switch (b) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default:
          buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = kHex[b >> 4], buf[5] = kHex[b & 0xF];
          escape = std::string_view(buf, 6);
      }
    } else {
      base::DecodedRune r = base::DecodeRune(s.substr(i));
      width = r.Width;
      // The width tells a broken byte from a real U+FFFD in the text, which takes three bytes and
      // is written as it is.
      if (r.Rune == base::kRuneError && r.Width == 1) {
        escape = "\\ufffd";
      } else if (r.Rune == 0x2028) {
        escape = "\\u2028";
      } else if (r.Rune == 0x2029) {
        escape = "\\u2029";
      } else {
        i += width;  // written as it is
        continue;
      }
    }
    // The pending span goes in before the escape to keep the output order. For a"b the feeds are
    // a, then the escaped quote, then b from the last feed after the loop.
    c.feed(s.substr(plain, i - plain));
    c.feed(escape);
    i += width;
    plain = i;
  }
  c.feed(s.substr(plain));
  c.feed("\"");
}

}  // namespace

// ---- public ----

std::optional<Array> translateMessages(const Value& input, const Value* instructions, const Registry& reg) {
  // Instructions that are empty or no string count as absent, which also keeps the walker's system
  // texts strings.
  if (instructions != nullptr && jsonx::Str(instructions).empty()) instructions = nullptr;
  // A plain string is one user message, even when empty. Input that is neither string nor array
  // gives nullopt, as does a list that yields no message.
  if (input.string() != nullptr) {
    Array out;
    if (instructions != nullptr) out.push_back(chatMessage("system", *instructions));
    out.push_back(chatMessage("user", input));
    return out;
  }
  const Array* items = input.array();
  if (items == nullptr) return std::nullopt;
  Walker w(reg);
  w.instructions(instructions);
  for (const Value& item : *items) w.item(item);
  return w.finish();
}

// Reads the same input as the walk but independently of it. Tools come out in input order, and
// repeated ones are kept.
Array additionalTools(const Value& input) {
  Array out;
  const Array* items = input.array();
  if (items == nullptr) return out;
  for (const Value& item : *items) {
    if (jsonx::Type(item) != "additional_tools") continue;
    if (const Array* tools = jsonx::Arr(jsonx::Member(item, "tools"))) {
      out.insert(out.end(), tools->begin(), tools->end());
    }
  }
  return out;
}

Value chatRequest(const Value& body, Array messages, Array tools, const Registry& reg, int64_t contextWindow,
                  const config::Model& model) {
  Object out;
  out.emplace("messages", Value(std::move(messages)));
  bool stream = jsonx::Bool(jsonx::Member(body, "stream"));
  out.emplace("stream", Value(stream));
  if (stream) {
    Object options;
    options.emplace("include_usage", Value(true));
    out.emplace("stream_options", Value(std::move(options)));
  }
  // The choice and the parallel flag refer to tools, so without any tools they are left out too.
  if (!tools.empty()) {
    if (const Value* choice = jsonx::Member(body, "tool_choice")) out.emplace("tool_choice", reg.toolChoice(choice));
    if (const Value* p = jsonx::Member(body, "parallel_tool_calls"); p != nullptr && p->kind() == jsonx::Kind::kBool) {
      out.emplace("parallel_tool_calls", *p);
    }
    out.emplace("tools", Value(std::move(tools)));
  }
  // A limit that is zero, negative or no integer is dropped rather than passed on.
  if (std::optional<int64_t> max = jsonx::Int(jsonx::Member(body, "max_output_tokens")); max && *max > 0) {
    out.emplace("max_tokens", Value(*max));
  }
  for (std::string_view key : {"temperature", "top_p"}) {
    if (const Value* v = jsonx::Member(body, key)) out.emplace(key, *v);
  }
  std::string_view effort = base::TrimSpace(jsonx::Str(jsonx::Get(body, {"reasoning", "effort"})));
  // With "none" and configured settings, those settings replace the effort member. Without them
  // "none" is sent like any other effort.
  bool thinkingOff = effort == "none" && !model.ThinkingOff.empty();
  if (!effort.empty() && !thinkingOff) out.emplace("reasoning_effort", Value(effort));
  if (Value format = responseFormat(jsonx::Member(body, "text")); !format.IsNull()) {
    out.emplace("response_format", std::move(format));
  }
  if (const Value* user = jsonx::Member(body, "user"); !jsonx::Str(user).empty()) out.emplace("user", *user);

  if (thinkingOff) {
    // The settings are shared by every request: merge a copy.
    Value off = jsonx::Clone(Value(model.ThinkingOff));
    completions::DeepMerge(out, *off.object());
  }
  Value result(std::move(out));
  // Must stay last: the estimate measures the whole body, including messages, tools and the
  // members merged just above.
  if (contextWindow > 0) clampMaxTokens(result, contextWindow);
  return result;
}

// A null result means that no format member is needed. The flat name, schema and strict members of
// the input move into a nested "json_schema" object.
Value responseFormat(const Value* text) {
  if (text == nullptr) return Value();
  const Value* format = jsonx::Member(*text, "format");
  std::string_view type = jsonx::Type(format);
  if (type == "json_object") {
    Object out;
    out.emplace("type", Value("json_object"));
    return Value(std::move(out));
  }
  if (type != "json_schema") return Value();
  Object schema;
  // format is not null here, since its type has just matched.
  const Value* name = jsonx::Member(*format, "name");
  // The name is always sent, with "response" standing in for a missing or empty one.
  schema.emplace("name", jsonx::Str(name).empty() ? Value("response") : *name);
  if (const Value* s = jsonx::Member(*format, "schema")) schema.emplace("schema", *s);
  if (const Value* s = jsonx::Member(*format, "strict"); s != nullptr && s->kind() == jsonx::Kind::kBool) {
    schema.emplace("strict", *s);
  }
  Object out;
  out.emplace("type", Value("json_schema"));
  out.emplace("json_schema", Value(std::move(schema)));
  return Value(std::move(out));
}

// Leaves room for the prompt, a tenth more for estimate error and 128 spare tokens. With a window
// of 8192 and an estimate of 5000, room is 8192 - 5000 - 500 - 128 = 2564: a request for 4096
// becomes 2564, one for 2000 stays.
void clampMaxTokens(Value& body, int64_t window) {
  if (window <= 0) return;
  const std::optional<completions::MaxTokens> max = completions::RequestedMaxTokens(body);
  if (!max) return;
  int64_t e = estimateMarshaledTokens(body);
  int64_t room = window - e - e / 10 - 128;
  // With less than 256 tokens of room the requested limit is left alone. Member points into body,
  // so the assignment changes the request itself.
  if (room >= 256 && room < max->Requested) *max->Member = Value(room);
}

// Takes text that is already JSON and adds no quotes or escapes.
int64_t estimateTokens(std::string_view json) {
  TokenCounter c;
  c.feed(json);
  return c.result();
}

int64_t estimateMarshaledTokens(const Value& root) {
  // The walk follows the writer's own order; a work list keeps deep client schemas off the stack.
  struct Frame {
    const Object* object;  // nullptr for an array
    Object::const_iterator member;
    const Value* element;
    const Value* end;
  };
  // Holds the open containers, innermost last; v is the current child of the top one. The frames
  // point into root, which must not change during the walk.
  std::vector<Frame> stack;
  TokenCounter c;
  const Value* v = &root;
  // Each round writes v. A filled container is opened and its first child becomes v; anything else
  // is complete, and the inner loop looks for what follows. {"a":1} feeds 7 bytes and gives 1
  // token.
  for (;;) {
    if (const Object* o = v->object()) {
      if (o->empty()) {
        c.feed("{}");
      } else {
        c.feed("{");
        // The frame starts at the first member, whose key is fed right here; the inner loop
        // therefore steps forward before it reads.
        stack.push_back({o, o->begin(), nullptr, nullptr});
        countString(c, o->begin()->first);
        c.feed(":");
        v = &o->begin()->second;
        continue;
      }
    } else if (const Array* a = v->array()) {
      if (a->empty()) {
        c.feed("[]");
      } else {
        c.feed("[");
        stack.push_back({nullptr, {}, a->data(), a->data() + a->size()});
        v = a->data();
        continue;
      }
    } else if (const std::string* s = v->string()) {
      countString(c, *s);
    } else {
      std::string scalar = jsonx::Marshal(*v);
      // A value the writer cannot write makes the whole text "null".
      if (scalar == "null" && !v->IsNull()) return estimateTokens("null");
      c.feed(scalar);
    }
    // Moves to the next sibling, or closes every container that has just run out of children. An
    // empty stack means the root itself is complete.
    for (;;) {
      if (stack.empty()) return c.result();
      Frame& f = stack.back();
      if (f.object != nullptr) {
        if (++f.member != f.object->end()) {
          c.feed(",");
          countString(c, f.member->first);
          c.feed(":");
          v = &f.member->second;
          break;
        }
        c.feed("}");
      } else {
        if (++f.element != f.end) {
          c.feed(",");
          v = f.element;
          break;
        }
        c.feed("]");
      }
      stack.pop_back();
    }
  }
}

// Returns a string value whatever the content is, empty when there is no text; message
// dereferences it unchecked.
Value messageText(const Value* content) {
  if (content == nullptr) return Value("");
  if (content->string() != nullptr) return *content;
  if (const Array* parts = content->array()) {
    return partTexts(*parts, "\n\n", [](std::string_view t) {
      return t == "text" || t == "input_text" || t == "output_text";
    });
  }
  return Value("");
}

Value messageContent(const Value* content, std::string_view role) {
  if (content == nullptr) return Value("");
  if (content->string() != nullptr) return *content;
  const Array* parts = content->array();
  // Content that is neither string nor list is kept as its JSON text.
  if (parts == nullptr) return Value(jsonx::Marshal(*content));
  if (role == "assistant") {
    // Assistant parts are pieces of one text and join without a separator: "Hel" and "lo" give
    // "Hello". Parts of other types are dropped.
    return partTexts(*parts, "", [](std::string_view t) { return t == "output_text" || t == "text"; });
  }
  Array out;
  out.reserve(parts->size());
  for (const Value& p : *parts) {
    std::string_view type = jsonx::Type(p);
    if (type == "text" || type == "input_text") {
      out.push_back(textPart(textOf(jsonx::Member(p, "text"))));
    } else if (type == "input_file") {
      out.push_back(textPart(Value(unreadableFile(p))));
    } else if (type == "input_image") {
      out.push_back(imagePart(p));
    } else {
      // Part types not handled above pass through unchanged.
      out.push_back(p);
    }
  }
  if (out.empty()) return Value("");
  // A lone text is sent as a plain string. The member exists because a part of type "text" can
  // only come from textPart.
  if (out.size() == 1 && jsonx::Type(out[0]) == "text") return *jsonx::Member(out[0], "text");
  return Value(std::move(out));
}

// Uses "content" first and turns to "summary" only when that holds no text, so the two are never
// mixed. Parts of any type count.
std::string reasoningText(const Value& item) {
  for (std::string_view key : {"content", "summary"}) {
    const Array* parts = jsonx::Arr(jsonx::Member(item, key));
    if (parts == nullptr) continue;
    Value text = partTexts(*parts, "\n\n", [](std::string_view) { return true; });
    if (!text.string()->empty()) return *text.string();
  }
  return std::string();
}

ToolOutputParts toolOutput(const Value* output) {
  // An object that wraps its content stands for that content, however deeply it is wrapped.
  while (output != nullptr && output->object() != nullptr) {
    const Value* inner = jsonx::Member(*output, "content");
    // An object without "content" stays as it is and becomes JSON text below, while
    // {"content":{"content":"ok"}} unwraps to ok.
    if (inner == nullptr) break;
    output = inner;
  }
  ToolOutputParts out{Value(""), {}};
  if (output == nullptr) return out;
  if (output->string() != nullptr) {
    out.text = *output;
    return out;
  }
  const Array* parts = output->array();
  if (parts == nullptr) {
    out.text = Value(jsonx::Marshal(*output));
    return out;
  }
  // Text stays in the tool message, while files, images and attachment texts go to attachments for
  // toolMessage to place. A part of another type without non-empty text adds nothing.
  std::vector<const std::string*> texts;
  const Value* single = nullptr;
  for (const Value& p : *parts) {
    std::string_view type = jsonx::Type(p);
    if (type == "input_file") {
      out.attachments.push_back(textPart(Value(unreadableFile(p))));
    } else if (type == "input_image") {
      out.attachments.push_back(imagePart(p));
    } else if (type == media::kAttachmentTextType) {
      out.attachments.push_back(textPart(textOf(jsonx::Member(p, "text"))));
    } else if (const Value* t = jsonx::Member(p, "text"); t != nullptr && !jsonx::Str(t).empty()) {
      texts.push_back(t->string());
      single = t;
    }
  }
  out.text = joinTexts(texts, "\n", single);
  return out;
}

Value imagePart(const Value& part) {
  const Value* image = jsonx::Member(part, "image_url");
  // Accepts the address as a string or as an object with "url". If neither gives one, the part
  // still has a url, an empty string.
  Value url = !jsonx::Str(image).empty() ? *image : textOf(jsonx::Get(image, {"url"}));
  Object inner;
  inner.emplace("url", std::move(url));
  if (const Value* detail = jsonx::Member(part, "detail"); !jsonx::Str(detail).empty()) {
    inner.emplace("detail", *detail);
  }
  Object out;
  out.emplace("type", Value("image_url"));
  out.emplace("image_url", Value(std::move(inner)));
  return Value(std::move(out));
}

// The returned sentence goes into the chat in place of the file, so the reader of the message
// learns that something was attached.
std::string unreadableFile(const Value& part) {
  std::optional<std::string_view> name = jsonx::StrOK(jsonx::Member(part, "filename"));
  std::string out = "[attached file \"";
  out.append(name.value_or("unnamed file"));
  out.append("\" could not be read: only inline file_data is supported]");
  return out;
}

}  // namespace mirefold::responses
