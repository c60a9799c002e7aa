/*
 * Drives a Translator with hand-written backend streams and checks the events a client would get.
 * CaptureSink keeps each event as bytes, name and value, and Harness ties a sink, a registry and a
 * fixed clock to one translator; its round method plays a whole request of one round. normalized
 * makes outputs with fresh identifiers comparable, assemble rebuilds the output list from the
 * events, and expectWellFormed checks the numbering and where the final event stands. Tests of
 * several rounds call pump, finishRound, webSearch and nextRound themselves, because round
 * finalizes the translator.
 */
#include "internal/responses/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "tests/fakes/pieces_body.h"
#include "tests/fakes/json.h"

namespace mirefold::responses {
namespace {

using jsonx::Object;
using jsonx::Value;

// Renders events exactly as the client stream does and keeps them for decoding.
class CaptureSink final : public EventSink {
 public:
  void Event(std::string_view name, const Value& object) override {
    // The event is copied because "type" has to be added to a const object. A value that is no
    // object is replaced by an empty one, so the event is still recorded.
    Object o = object.object() ? *object.object() : Object{};
    o["type"] = name;
    Value v(std::move(o));
    bytes += "event: " + std::string(name) + "\ndata: " + jsonx::Marshal(v) + "\n\n";
    // names and events grow together and only here, so one index serves both; all() and
    // expectWellFormed depend on that.
    names.emplace_back(name);
    events.push_back(std::move(v));
  }
  void Ping() override {
    // A ping adds bytes but no name or event, so it can't shift the sequence numbers the tests
    // compare with positions.
    bytes += ": keepalive\n\n";
    ++pings;
  }

  std::string bytes;
  std::vector<std::string> names;
  std::vector<Value> events;
  int pings = 0;
};

using fakes::PiecesBody;

// The pieces are the reads the translator will see, in order, so a test decides where the stream
// is split. failAtEnd makes the body report a read failure after the last piece instead of a
// normal end.
upstream::Response replyOf(std::vector<std::string> pieces, bool failAtEnd = false) {
  upstream::Response r;
  r.Status = 200;
  r.Header.Set("Content-Type", "text/event-stream");
  r.Body = std::make_shared<PiecesBody>(std::move(pieces), failAtEnd);
  return r;
}

std::string sse(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
// The delta is pasted in as it stands and must be valid JSON itself. An empty finish becomes a
// bare null and any other is quoted, so finish("stop") gives an empty delta with
// "finish_reason":"stop".
std::string deltaChunk(std::string_view delta, std::string_view finish = "") {
  std::string finishJSON = finish.empty() ? "null" : "\"" + std::string(finish) + "\"";
  return sse(R"({"choices":[{"index":0,"delta":)" + std::string(delta) + R"(,"finish_reason":)" + finishJSON + "}]}");
}
// Goes through Marshal so that quotes and line breaks in the text are escaped; the JSON-mode tests
// pass both.
std::string text(std::string_view t) { return deltaChunk(jsonx::Marshal(Value(Object{{"content", t}}))); }
std::string finish(std::string_view reason) { return deltaChunk("{}", reason); }
const std::string kDone = "data: [DONE]\n\n";
// The one line of an event as line() takes it.
std::string lineOf(std::string event) { return event.substr(0, event.find('\n')); }

using fakes::J;

// A client with a plain function, a custom tool and a namespaced function.
Registry testRegistry() {
  // Gives one tool of each kind the stream treats differently. "web_search" and "mystery" are left
  // out on purpose for the tests that need names the registry does not know.
  Value tools = J(R"([
    {"type":"function","name":"exec","parameters":{"type":"object"}},
    {"type":"custom","name":"apply_patch"},
    {"type":"namespace","name":"ns","tools":[{"type":"function","name":"run"}]}
  ])");
  // Only the registry is kept, so each Harness owns its own copy and the parsed list can go away
  // here.
  return translateTools(*tools.array()).reg;
}

// Fresh identifiers replaced by their prefix and their order of first appearance, so whole
// outputs can be compared.
std::string normalized(const std::string& s) {
  // The word that must stand right before the underscore. "call" also ends "function_call", which
  // is why the length of what follows and the character in front are checked as well.
  static const std::vector<std::string_view> prefixes = {"resp", "rs", "msg", "fc", "call", "ws"};
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::map<std::string, int, std::less<>> seen;
  std::string out;
  // Everything before this position is already in out. Text is copied only when an identifier is
  // found, so skipped underscores need no handling of their own.
  size_t copied = 0;
  for (size_t u = s.find('_'); u != std::string::npos; u = s.find('_', u + 1)) {
    // An identifier has 24 letters or digits after its underscore, so this is the position just
    // past it.
    const size_t end = u + 1 + 24;
    // Skips an underscore whose tail is too short, runs on with a further letter or digit, or
    // holds another character. That leaves ids written by the tests, such as "call_a", as they
    // are, and the bounds check comes first so that s[end] is read only inside the string.
    if (end > s.size() || (end < s.size() && alnum(s[end])) ||
        !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(u + 1), s.begin() + static_cast<std::ptrdiff_t>(end), alnum)) {
      continue;
    }
    for (std::string_view p : prefixes) {
      // The size check keeps the subtraction from wrapping when the underscore stands closer to
      // the start than the prefix is long.
      if (u < p.size() || s.compare(u - p.size(), p.size(), p) != 0) continue;
      const size_t from = u - p.size();
      // A letter or digit in front means the prefix is only the end of a longer word.
      if (from > 0 && alnum(s[from - 1])) continue;
      // emplace leaves a known identifier with its first number, so repeats map to the same label.
      // The counter is shared by all prefixes: a stream that shows a response id and then a
      // reasoning id gives "resp#1" and "rs#2".
      auto [where, fresh] = seen.emplace(s.substr(from, end - from), static_cast<int>(seen.size()) + 1);
      out.append(s, copied, from - copied);
      out += std::string(p) + "#" + std::to_string(where->second);
      copied = end;
      // The loop searches from u + 1, which is now the first character after the identifier.
      u = end - 1;
      break;
    }
  }
  out.append(s, copied);
  return out;
}

const Value* get(const Value& v, std::initializer_list<jsonx::PathElem> path) { return jsonx::Get(v, path); }
std::string str(const Value& v, std::initializer_list<jsonx::PathElem> path) {
  return std::string(jsonx::Str(jsonx::Get(v, path)));
}
// A missing member or one that is no integer reads as -1, which is no valid index or sequence
// number, so the comparisons and lookups fail instead of taking it for 0.
int64_t num(const Value& v, std::initializer_list<jsonx::PathElem> path) {
  return jsonx::Int(jsonx::Get(v, path)).value_or(-1);
}

// Replays the events the way a client SDK assembles a response from them (the order of
// items by "output_index", parts appended by the "part" events, deltas appended to the part
// they name) and fails the test wherever an event names an item or part that is not there, or a
// done event disagrees with what its deltas built. Gives the assembled output list.
Value assemble(const std::vector<Value>& events) {
  jsonx::Array output;
  // The pointer goes into output and holds only until the next item is added, so each event looks
  // its item up again.
  auto itemAt = [&](const Value& e) -> Value* {
    const int64_t i = num(e, {"output_index"});
    if (i < 0 || i >= static_cast<int64_t>(output.size())) {
      ADD_FAILURE() << "no output at index " << i << ": " << jsonx::Marshal(e);
      return nullptr;
    }
    // Events without an "item_id", such as the item done event, pass this check. A wrong id is
    // reported, but the item is still returned so that the replay goes on.
    if (const Value* id = get(e, {"item_id"}); id != nullptr && str(output[i], {"id"}) != jsonx::Str(id)) {
      ADD_FAILURE() << "item_id does not match the item at its index: " << jsonx::Marshal(e);
    }
    return &output[i];
  };
  auto partAt = [&](Value* item, std::string_view list, std::string_view indexKey, const Value& e) -> Value* {
    // A missing item was already reported by itemAt; passing the null along keeps one mistake from
    // being reported twice.
    if (item == nullptr) return nullptr;
    jsonx::Array* parts = item->mutableObject()->at(std::string(list)).mutableArray();
    const int64_t i = num(e, {indexKey});
    if (parts == nullptr || i < 0 || i >= static_cast<int64_t>(parts->size()) || (*parts)[i].object() == nullptr) {
      ADD_FAILURE() << "no " << list << " part at " << i << ": " << jsonx::Marshal(e);
      return nullptr;
    }
    return &(*parts)[i];
  };
  auto append = [](Value* target, std::string_view key, std::string_view piece) {
    if (target == nullptr) return;
    Object& o = *target->mutableObject();
    o[std::string(key)] = std::string(jsonx::Str(o[std::string(key)])) + std::string(piece);
  };
  // Compares the text built so far with the full text a done event states, so a lost, repeated or
  // reordered delta shows up at the event that disagrees.
  auto expectSame = [](Value* target, std::string_view key, std::string_view want, const Value& e) {
    if (target == nullptr) return;
    EXPECT_EQ(str(*target, {key}), want) << "deltas disagree with " << jsonx::Marshal(e);
  };

  for (const Value& e : events) {
    const std::string type = str(e, {"type"});
    if (type == "response.output_item.added") {
      // Each new item must take the next free index. This holds even when items finish out of
      // order, because the index is given at opening and calls kept from the client take none.
      EXPECT_EQ(num(e, {"output_index"}), static_cast<int64_t>(output.size())) << jsonx::Marshal(e);
      output.push_back(jsonx::Clone(*get(e, {"item"})));
    } else if (type == "response.output_item.done") {
      // The finished item replaces the one built from deltas. Those deltas have been compared with
      // the text, arguments or input done event by then, so nothing is lost by the exchange.
      if (Value* item = itemAt(e)) *item = jsonx::Clone(*get(e, {"item"}));
    } else if (type == "response.content_part.added") {
      Value* item = itemAt(e);
      if (item == nullptr) continue;
      const std::string partType = str(e, {"part", "type"});
      const std::string itemType = str(*item, {"type"});
      // The part type has to suit the item: answer text belongs to a message and reasoning text to
      // a reasoning item.
      const bool fits = (itemType == "message" && partType == "output_text") ||
                        (itemType == "reasoning" && partType == "reasoning_text");
      EXPECT_TRUE(fits) << jsonx::Marshal(e);
      jsonx::Array* content = item->mutableObject()->at("content").mutableArray();
      if (content == nullptr) {
        ADD_FAILURE() << "no content list: " << jsonx::Marshal(e);
        continue;
      }
      // As with items, a part must come at the end of its list. The translator writes one part per
      // item, so the expected value is 0 each time.
      EXPECT_EQ(num(e, {"content_index"}), static_cast<int64_t>(content->size()));
      content->push_back(jsonx::Clone(*get(e, {"part"})));
    } else if (type == "response.content_part.done") {
      Value* part = partAt(itemAt(e), "content", "content_index", e);
      if (part != nullptr) {
        // The whole part is compared, not only its text, so the type and the empty "annotations"
        // list must match the part that was announced too.
        EXPECT_EQ(jsonx::Marshal(*part), jsonx::Marshal(*get(e, {"part"})));
      }
    } else if (type == "response.reasoning_summary_part.added") {
      Value* item = itemAt(e);
      if (item == nullptr) continue;
      EXPECT_EQ(str(e, {"part", "type"}), "summary_text") << jsonx::Marshal(e);
      jsonx::Array* summary = item->mutableObject()->at("summary").mutableArray();
      if (summary == nullptr) {
        ADD_FAILURE() << "no summary list: " << jsonx::Marshal(e);
        continue;
      }
      EXPECT_EQ(num(e, {"summary_index"}), static_cast<int64_t>(summary->size()));
      summary->push_back(get(e, {"part"}) ? jsonx::Clone(*get(e, {"part"})) : Value());
    } else if (type == "response.reasoning_summary_part.done") {
      Value* part = partAt(itemAt(e), "summary", "summary_index", e);
      if (part != nullptr) {
        EXPECT_EQ(jsonx::Marshal(*part), jsonx::Marshal(*get(e, {"part"})));
      }
    } else if (type == "response.reasoning_summary_text.delta") {
      append(partAt(itemAt(e), "summary", "summary_index", e), "text", str(e, {"delta"}));
    } else if (type == "response.reasoning_summary_text.done") {
      expectSame(partAt(itemAt(e), "summary", "summary_index", e), "text", str(e, {"text"}), e);
    } else if (type == "response.reasoning_text.delta" || type == "response.output_text.delta") {
      Value* part = partAt(itemAt(e), "content", "content_index", e);
      const std::string want = type == "response.reasoning_text.delta" ? "reasoning_text" : "output_text";
      if (part != nullptr) {
        EXPECT_EQ(str(*part, {"type"}), want) << jsonx::Marshal(e);
      }
      append(part, "text", str(e, {"delta"}));
    } else if (type == "response.reasoning_text.done" || type == "response.output_text.done") {
      expectSame(partAt(itemAt(e), "content", "content_index", e), "text", str(e, {"text"}), e);
    } else if (type == "response.function_call_arguments.delta") {
      // The type check catches argument deltas sent for a custom call, whose text has to arrive as
      // "input".
      Value* item = itemAt(e);
      if (item != nullptr) {
        EXPECT_EQ(str(*item, {"type"}), "function_call");
      }
      append(item, "arguments", str(e, {"delta"}));
    } else if (type == "response.function_call_arguments.done") {
      // A call without argument pieces is finished with "{}".
      Value* item = itemAt(e);
      if (item != nullptr && str(*item, {"arguments"}).empty()) append(item, "arguments", "{}");
      expectSame(item, "arguments", str(e, {"arguments"}), e);
    } else if (type == "response.custom_tool_call_input.delta") {
      append(itemAt(e), "input", str(e, {"delta"}));
    } else if (type == "response.custom_tool_call_input.done") {
      expectSame(itemAt(e), "input", str(e, {"input"}), e);
    } else if (type.starts_with("response.web_search_call.")) {
      // The progress events change nothing in the rebuilt item; they only have to name a search
      // item that was already added.
      if (Value* item = itemAt(e)) {
        EXPECT_EQ(str(*item, {"type"}), "web_search_call");
      }
    }
  }
  return Value(std::move(output));
}

// Every event carries its name as "type" and the next sequence number; exactly one final event
// closes the stream, and no event follows it.
void expectWellFormed(const CaptureSink& sink) {
  // Two events are needed before names[0] and names[1] may be read. The assertion leaves only this
  // helper, so the calling test goes on after a failure.
  ASSERT_GE(sink.events.size(), 2u);
  EXPECT_EQ(sink.names[0], "response.created");
  EXPECT_EQ(sink.names[1], "response.in_progress");
  int finals = 0;
  for (size_t i = 0; i < sink.events.size(); ++i) {
    // The sequence number must equal the position in the capture, which rules out gaps, repeats
    // and a restart between rounds.
    EXPECT_EQ(num(sink.events[i], {"sequence_number"}), static_cast<int64_t>(i)) << sink.names[i];
    EXPECT_EQ(str(sink.events[i], {"type"}), sink.names[i]);
    const bool final = sink.names[i] == "response.completed" || sink.names[i] == "response.incomplete" ||
                       sink.names[i] == "response.failed";
    if (final) {
      ++finals;
      // A final event at position i must be the last of i + 1 events, so anything sent after it
      // fails here.
      EXPECT_EQ(i + 1, sink.events.size()) << "events after the final one";
    }
  }
  EXPECT_LE(finals, 1);
}

struct HarnessOptions {
  bool jsonMode = false;    // the client asked for a JSON text format
  bool searchMode = false;  // web_search calls are held for the search loop
};

// One translator over a capture sink, with the streams a test feeds it.
struct Harness {
  explicit Harness(HarnessOptions o = {})
      : reg(testRegistry()),
        clock(base::TimePoint(std::chrono::seconds(1700000000))),
        t(sink, "gpt-client", reg, o.jsonMode, o.searchMode ? completions::Held::kWebSearch : completions::Held::kNone,
          clock) {}

  // One round as the handler runs it: start, pump, then finalize or the truncation failure.
  bool round(std::vector<std::string> pieces, bool failAtEnd = false) {
    t.start();
    upstream::Response r = replyOf(std::move(pieces), failAtEnd);
    const bool ok = t.pump(r);
    if (ok) {
      t.finalize();
    } else if (!t.done()) {
      // Reached only when nothing has ended the stream yet. An error chunk makes the translator
      // fail during pump, and that first failure must stand.
      t.fail(kErrStreamTruncated);
    }
    return ok;
  }

  const Value& last() const { return sink.events.back(); }
  // Most callers pass 2 to leave out the two opening events, which expectWellFormed has checked
  // already.
  std::vector<std::string> namesFrom(size_t first) const {
    return {sink.names.begin() + static_cast<std::ptrdiff_t>(first), sink.names.end()};
  }
  // The events of one name, in order.
  std::vector<Value> all(std::string_view name) const {
    // Gives copies in stream order, so an index into the result counts events of that name only
    // and is no sequence number.
    std::vector<Value> out;
    for (size_t i = 0; i < sink.names.size(); ++i) {
      if (sink.names[i] == name) out.push_back(sink.events[i]);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. The translator keeps pointers to the
  // registry and the sink, so t has to stay last for both to outlive it.
  Registry reg;
  base::FakeClock clock;
  CaptureSink sink;
  Translator t;
};

// A stream holding every kind of item: reasoning fields, think tags, text, a function call whose
// name comes late, a custom tool call and usage.
std::string mixedStream() {
  // The pieces are cut where state must carry over: the think tag is split as "<thi" and "nk>",
  // the first call gets its arguments before its name, the custom call's input is broken inside a
  // string, and the usage comes in a chunk of its own after the finish reason.
  return deltaChunk(R"({"role":"assistant","reasoning_content":"Let me "})") +
         deltaChunk(R"({"reasoning_content":"think."})") + text("Hello ") + text("<thi") +
         text("nk>inner</think> world") +
         deltaChunk(R"({"tool_calls":[{"index":0,"id":"call_a","function":{"arguments":"{\"cmd\":"}}]})") +
         deltaChunk(R"({"tool_calls":[{"index":0,"function":{"name":"exec","arguments":"\"ls\"}"}}]})") +
         deltaChunk(R"({"tool_calls":[{"index":1,"id":"call_b","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin"}}]})") +
         deltaChunk(R"({"tool_calls":[{"index":1,"function":{"arguments":" Patch\"}"}}]})") +
         finish("tool_calls") + sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})") + kDone;
}

TEST(TranslatorTest, EveryReadSplitGivesTheSameEvents) {
  const std::string body = mixedStream();
  Harness whole;
  ASSERT_TRUE(whole.round({body}));
  // The reference run is checked first, so the comparisons below are made against a well-formed
  // stream.
  expectWellFormed(whole.sink);
  const std::string want = normalized(whole.sink.bytes);

  // The cut runs from 1 to size - 1, so neither half is empty. It falls inside tags, escapes,
  // "data:" prefixes and line ends in turn, and the failing position is named in the message.
  for (size_t cut = 1; cut < body.size(); ++cut) {
    Harness split;
    ASSERT_TRUE(split.round({body.substr(0, cut), body.substr(cut)})) << "cut at " << cut;
    ASSERT_EQ(normalized(split.sink.bytes), want) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  // One byte per read is the extreme case: no line arrives whole, so all of them must be put
  // together from parts.
  for (char c : body) bytes.emplace_back(1, c);
  Harness dribble;
  ASSERT_TRUE(dribble.round(bytes));
  EXPECT_EQ(normalized(dribble.sink.bytes), want);
}

TEST(TranslatorTest, MixedStreamEventsAndFinalResponse) {
  Harness h;
  ASSERT_TRUE(h.round({mixedStream()}));
  expectWellFormed(h.sink);
  const std::vector<std::string> want = {
      "response.created", "response.in_progress",
      // reasoning_content
      "response.output_item.added", "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
      "response.content_part.added", "response.reasoning_text.delta", "response.reasoning_text.delta",
      // "Hello " closes the reasoning and opens a message
      "response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
      "response.reasoning_summary_part.done", "response.reasoning_text.done", "response.content_part.done",
      "response.output_item.done", "response.output_item.added", "response.content_part.added",
      "response.output_text.delta",
      // "<think>inner</think>": a second reasoning item
      "response.output_text.done", "response.content_part.done", "response.output_item.done",
      "response.output_item.added", "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
      "response.content_part.added", "response.reasoning_text.delta",
      // " world": a second message
      "response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
      "response.reasoning_summary_part.done", "response.reasoning_text.done", "response.content_part.done",
      "response.output_item.done", "response.output_item.added", "response.content_part.added",
      "response.output_text.delta",
      // the function call closes the message
      "response.output_text.done", "response.content_part.done", "response.output_item.done",
      "response.output_item.added", "response.function_call_arguments.delta", "response.function_call_arguments.delta",
      // the custom call: no argument deltas
      "response.output_item.added",
      // the round's end
      "response.function_call_arguments.done", "response.output_item.done", "response.custom_tool_call_input.delta",
      "response.custom_tool_call_input.done", "response.output_item.done", "response.completed"};
  // The custom call contributes only its opening until the round ends. Both calls close there, in
  // opening order, after any open reasoning or message.
  EXPECT_EQ(h.sink.names, want);

  const Value& done = h.last();
  const Value& resp = *get(done, {"response"});
  EXPECT_EQ(str(resp, {"status"}), "completed");
  EXPECT_EQ(str(resp, {"model"}), "gpt-client");
  EXPECT_EQ(num(resp, {"created_at"}), 1700000000);
  // The final response has to carry the id announced in the first event, since a client matches
  // the two by it.
  EXPECT_EQ(str(resp, {"id"}), str(h.sink.events[0], {"response", "id"}));
  // A null member and a missing one both read as nullptr, so contains() is needed to show that
  // "error" is present and null.
  EXPECT_TRUE(get(resp, {"error"}) == nullptr && resp.object()->contains("error"));
  EXPECT_TRUE(resp.object()->contains("incomplete_details"));
  // The two spaces come from "Hello " and " world" on either side of the think block; reasoning is
  // not part of the output text.
  EXPECT_EQ(str(resp, {"output_text"}), "Hello  world");
  // The backend sent 7 and 3 without a total or details, so the total is worked out as 10 and the
  // detail counts are 0.
  EXPECT_EQ(jsonx::Marshal(*get(resp, {"usage"})),
            R"({"input_tokens":7,"input_tokens_details":{"cached_tokens":0},"output_tokens":3,)"
            R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":10})");

  const jsonx::Array& output = *jsonx::Arr(get(resp, {"output"}));
  ASSERT_EQ(output.size(), 6u);
  EXPECT_EQ(str(output[0], {"type"}), "reasoning");
  EXPECT_EQ(str(output[0], {"summary", 0, "text"}), "**Thinking**\n\nLet me think.");
  EXPECT_EQ(str(output[0], {"content", 0, "text"}), "Let me think.");
  EXPECT_EQ(str(output[1], {"content", 0, "text"}), "Hello ");
  EXPECT_EQ(str(output[2], {"content", 0, "text"}), "inner");
  EXPECT_EQ(str(output[3], {"content", 0, "text"}), " world");
  // Reasoning between two texts ends the first message, so the second is a new item and not a
  // continuation.
  EXPECT_NE(str(output[1], {"id"}), str(output[3], {"id"}));
  EXPECT_EQ(str(output[4], {"type"}), "function_call");
  EXPECT_EQ(str(output[4], {"name"}), "exec");
  EXPECT_EQ(str(output[4], {"call_id"}), "call_a");
  // The argument pieces arrived around the late name, and joining them must give the complete
  // JSON.
  EXPECT_EQ(str(output[4], {"arguments"}), R"({"cmd":"ls"})");
  EXPECT_EQ(str(output[4], {"status"}), "completed");
  EXPECT_EQ(str(output[5], {"type"}), "custom_tool_call");
  EXPECT_EQ(str(output[5], {"name"}), "apply_patch");
  // The backend's arguments were {"input":"*** Begin Patch"} over two chunks; the client gets only
  // the string inside.
  EXPECT_EQ(str(output[5], {"input"}), "*** Begin Patch");
  // What a client assembles from the events is the final output list.
  EXPECT_EQ(jsonx::Marshal(assemble(h.sink.events)), jsonx::Marshal(*get(resp, {"output"})));

  // The late name: the call opened with an empty name and finished with the client's.
  EXPECT_EQ(str(h.all("response.output_item.added")[4], {"item", "name"}), "");
  EXPECT_EQ(str(h.all("response.output_item.added")[4], {"item", "status"}), "in_progress");
  EXPECT_EQ(str(h.all("response.custom_tool_call_input.delta")[0], {"delta"}), "*** Begin Patch");
  EXPECT_EQ(str(h.all("response.custom_tool_call_input.done")[0], {"input"}), "*** Begin Patch");
}

// The reasoning events carry what a client needs to assemble the item: a summary part added with
// its "part" before the summary deltas, and a reasoning_text content part around the reasoning
// deltas.
TEST(TranslatorTest, ReasoningItemEvents) {
  Harness h;
  ASSERT_TRUE(h.round({deltaChunk(R"({"reasoning":" step one "})"), finish("stop"), kDone}));
  expectWellFormed(h.sink);
  std::string joined;
  // All events are joined before normalizing, so identifiers are numbered across the whole stream
  // and "rs#2" means the same item on each line. Marshal writes no raw line break, which lets the
  // text be split into events again.
  for (const Value& e : h.sink.events) joined += jsonx::Marshal(e) + "\n";
  std::vector<std::string> got;
  std::istringstream lines(normalized(joined));
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  const std::vector<std::string> want = {
      R"({"response":{"created_at":1700000000,"id":"resp#1","model":"gpt-client","object":"response","output":[],"status":"in_progress"},"sequence_number":0,"type":"response.created"})",
      R"({"response":{"created_at":1700000000,"id":"resp#1","model":"gpt-client","object":"response","output":[],"status":"in_progress"},"sequence_number":1,"type":"response.in_progress"})",
      R"({"item":{"content":[],"id":"rs#2","summary":[],"type":"reasoning"},"output_index":0,"sequence_number":2,"type":"response.output_item.added"})",
      R"({"item_id":"rs#2","output_index":0,"part":{"text":"","type":"summary_text"},"sequence_number":3,"summary_index":0,"type":"response.reasoning_summary_part.added"})",
      R"({"delta":"**Thinking**","item_id":"rs#2","output_index":0,"sequence_number":4,"summary_index":0,"type":"response.reasoning_summary_text.delta"})",
      R"({"content_index":0,"item_id":"rs#2","output_index":0,"part":{"text":"","type":"reasoning_text"},"sequence_number":5,"type":"response.content_part.added"})",
      R"({"content_index":0,"delta":" step one ","item_id":"rs#2","output_index":0,"sequence_number":6,"type":"response.reasoning_text.delta"})",
      R"({"delta":"\n\nstep one","item_id":"rs#2","output_index":0,"sequence_number":7,"summary_index":0,"type":"response.reasoning_summary_text.delta"})",
      R"({"item_id":"rs#2","output_index":0,"sequence_number":8,"summary_index":0,"text":"**Thinking**\n\nstep one","type":"response.reasoning_summary_text.done"})",
      R"({"item_id":"rs#2","output_index":0,"part":{"text":"**Thinking**\n\nstep one","type":"summary_text"},"sequence_number":9,"summary_index":0,"type":"response.reasoning_summary_part.done"})",
      R"({"content_index":0,"item_id":"rs#2","output_index":0,"sequence_number":10,"text":" step one ","type":"response.reasoning_text.done"})",
      R"({"content_index":0,"item_id":"rs#2","output_index":0,"part":{"text":" step one ","type":"reasoning_text"},"sequence_number":11,"type":"response.content_part.done"})",
      R"({"item":{"content":[{"text":" step one ","type":"reasoning_text"}],"id":"rs#2","summary":[{"text":"**Thinking**\n\nstep one","type":"summary_text"}],"type":"reasoning"},"output_index":0,"sequence_number":12,"type":"response.output_item.done"})",
  };
  // The list covers the 13 events up to the end of the reasoning item, and at least the final
  // event must follow. The check also keeps got[i] inside its bounds.
  ASSERT_GE(got.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "event " << i;
  EXPECT_EQ(h.sink.names.back(), "response.completed");
  // A reply made only of reasoning has an empty output text, not a missing one.
  EXPECT_EQ(str(h.last(), {"response", "output_text"}), "");
  assemble(h.sink.events);
}

TEST(TranslatorTest, WhiteSpaceReasoningHasTheBareSummary) {
  Harness h;
  // The reasoning is a space, a line break and a space. Trimmed it is empty, so closing the item
  // adds no second summary delta, while the content must keep the three characters.
  ASSERT_TRUE(h.round({deltaChunk(R"({"reasoning_content":" \n "})"), text("ok"), finish("stop"), kDone}));
  expectWellFormed(h.sink);
  EXPECT_EQ(h.all("response.reasoning_summary_text.delta").size(), 1u);  // "**Thinking**" only
  EXPECT_EQ(str(h.all("response.reasoning_summary_text.done")[0], {"text"}), "**Thinking**");
  EXPECT_EQ(str(h.all("response.reasoning_text.done")[0], {"text"}), " \n ");
  // The reasoning opened first and so stands at the front of the list, before the message "ok".
  const Value& first = jsonx::Arr(get(h.last(), {"response", "output"}))->front();
  EXPECT_EQ(str(first, {"summary", 0, "text"}), "**Thinking**");
  assemble(h.sink.events);
}

TEST(TranslatorTest, TextReasoningTextGivesThreeItemsInOrder) {
  Harness h;
  // Neither kind of item is resumed: "two" can't go back to the message holding "one", because
  // that message was closed when the reasoning began.
  ASSERT_TRUE(h.round({text("one"), deltaChunk(R"({"reasoning_content":"hmm"})"), text("two"), finish("stop"), kDone}));
  expectWellFormed(h.sink);
  const jsonx::Array& output = *jsonx::Arr(get(h.last(), {"response", "output"}));
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(str(output[0], {"type"}), "message");
  EXPECT_EQ(str(output[1], {"type"}), "reasoning");
  EXPECT_EQ(str(output[2], {"type"}), "message");
  EXPECT_NE(str(output[0], {"id"}), str(output[2], {"id"}));
  std::vector<int64_t> indexes;
  for (const Value& e : h.all("response.output_item.added")) indexes.push_back(num(e, {"output_index"}));
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1, 2}));
  // The output text runs over both messages and leaves "hmm" out, with nothing put between the
  // parts.
  EXPECT_EQ(str(h.last(), {"response", "output_text"}), "onetwo");
  assemble(h.sink.events);
}

TEST(TranslatorTest, OneChunkIsReadReasoningThenTextThenCalls) {
  // All three kinds of content sit in one delta, so their order comes from the decoder's reading
  // and not from the stream. Reasoning must come first, then text, then calls, each closing the
  // item before it.
  Harness h;
  ASSERT_TRUE(h.round({deltaChunk(R"({"reasoning_content":"r","content":"t","tool_calls":[{"index":0,"id":"c1","function":{"name":"exec","arguments":"{}"}}]})",
                                  "tool_calls"),
                       kDone}));
  expectWellFormed(h.sink);
  const std::vector<std::string> want = {
      "response.output_item.added", "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
      "response.content_part.added", "response.reasoning_text.delta",
      // the text finishes the reasoning
      "response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
      "response.reasoning_summary_part.done", "response.reasoning_text.done", "response.content_part.done",
      "response.output_item.done", "response.output_item.added", "response.content_part.added",
      "response.output_text.delta",
      // the call finishes the message
      "response.output_text.done", "response.content_part.done", "response.output_item.done",
      "response.output_item.added", "response.function_call_arguments.delta", "response.function_call_arguments.done",
      "response.output_item.done", "response.completed"};
  EXPECT_EQ(h.namesFrom(2), want);
}

// Covers how tool deltas are matched to calls. The id, the index and whether a call is already
// open under that index decide if a delta opens a call, continues one or is dropped.
TEST(TranslatorTest, ToolCallDeltas) {
  Harness h;
  ASSERT_TRUE(h.round({
      // no call yet and nothing to open one: ignored
      deltaChunk(R"({"tool_calls":[{"index":0}]})"),
      deltaChunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"ns__run","arguments":""}}]})"),
      // a new id under the same index opens a second call
      deltaChunk(R"({"tool_calls":[{"index":0,"id":"c2","function":{"name":"exec","arguments":"{\"a\":1}"}}]})"),
      // a delta without id continues the call last opened under its index
      deltaChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"x"}}]})"),
      // no id and an index that is not a whole number: index 0
      deltaChunk(R"({"tool_calls":[{"index":0.5,"function":{"arguments":"y"}}]})"),
      // the model sent no id: one is made
      deltaChunk(R"({"tool_calls":[{"index":3,"function":{"name":"mystery"}}]})"),
      finish("tool_calls"), kDone}));
  expectWellFormed(h.sink);
  const jsonx::Array& output = *jsonx::Arr(get(h.last(), {"response", "output"}));
  // Six deltas give three calls: the first opens nothing, and the two without an id continue "c2".
  ASSERT_EQ(output.size(), 3u);
  // The namespaced tool turns back into its own name and namespace; empty arguments are "{}".
  EXPECT_EQ(str(output[0], {"name"}), "run");
  EXPECT_EQ(str(output[0], {"namespace"}), "ns");
  EXPECT_EQ(str(output[0], {"call_id"}), "c1");
  EXPECT_EQ(str(output[0], {"arguments"}), "{}");
  EXPECT_EQ(str(output[1], {"call_id"}), "c2");
  // The pieces are joined as they came, {"a":1} then x then y, with no check that the result is
  // valid JSON.
  EXPECT_EQ(str(output[1], {"arguments"}), R"({"a":1}xy)");
  // An unregistered name is kept as the model wrote it.
  EXPECT_EQ(str(output[2], {"name"}), "mystery");
  // Both identifiers are made on this side: a call id because the model sent none, and an item id,
  // which each call gets.
  EXPECT_TRUE(std::regex_match(str(output[2], {"call_id"}), std::regex("call_[0-9A-Za-z]{24}")));
  EXPECT_TRUE(std::regex_match(str(output[2], {"id"}), std::regex("fc_[0-9A-Za-z]{24}")));
  EXPECT_EQ(str(h.all("response.function_call_arguments.done")[0], {"arguments"}), "{}");
  std::vector<std::string> deltas;
  for (const Value& e : h.all("response.function_call_arguments.delta")) deltas.push_back(str(e, {"delta"}));
  // The empty arguments of "c1" and the missing ones of "mystery" give no delta event, so only the
  // three pieces of the second call appear.
  EXPECT_EQ(deltas, (std::vector<std::string>{R"({"a":1})", "x", "y"}));
  assemble(h.sink.events);
}

// A round the backend did not finish ends with "response.failed": items that were finished are
// listed, open ones are not, and nothing is closed after the failure.
TEST(TranslatorTest, CutStreamFails) {
  struct TestCase {
    std::string name;
    std::vector<std::string> pieces;
    bool failAtEnd;
    bool complete;
  };
  // A round is complete only with a finish reason and an end without read failure. The last row
  // shows that "[DONE]" itself is not required, and the second that "[DONE]" alone is not enough.
  const std::vector<TestCase> cases = {
      {"body ends without finish reason", {text("partial")}, false, false},
      {"[DONE] without finish reason", {text("partial"), kDone}, false, false},
      {"read failure after the finish reason", {text("partial"), finish("stop")}, true, false},
      {"cut inside a line", {text("partial"), finish("stop").substr(0, 20)}, true, false},
      {"finish reason, then the body ends without [DONE]", {text("partial"), finish("stop")}, false, true},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // round returns what pump reported, so this checks the verdict itself, and the code below
    // checks the event that follows from it.
    EXPECT_EQ(h.round(c.pieces, c.failAtEnd), c.complete);
    expectWellFormed(h.sink);
    if (c.complete) {
      EXPECT_EQ(h.sink.names.back(), "response.completed");
      EXPECT_EQ(h.t.status(), 200);
      continue;
    }
    EXPECT_EQ(h.sink.names.back(), "response.failed");
    EXPECT_EQ(h.t.status(), 502);
    const Value& resp = *get(h.last(), {"response"});
    EXPECT_EQ(str(resp, {"status"}), "failed");
    EXPECT_EQ(jsonx::Marshal(*get(resp, {"error"})),
              R"({"code":"stream_truncated","message":"upstream stream ended before the response was complete","type":"server_error"})");
    EXPECT_EQ(jsonx::Arr(get(resp, {"output"}))->size(), 0u);  // the message was still open
    // fail adds only "error" to the common members, so usage and output text belong to responses
    // that reached finalize.
    EXPECT_FALSE(resp.object()->contains("usage"));
    EXPECT_FALSE(resp.object()->contains("output_text"));
    EXPECT_TRUE(h.all("response.output_text.done").empty());
  }
}

TEST(TranslatorTest, FailureListsFinishedItemsOnly) {
  Harness h;
  h.t.start();
  // line() takes a line without its end, so lineOf cuts the chunk at its first line break.
  h.t.line(lineOf(text("a")));
  h.t.line(lineOf(deltaChunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"exec"}}]})")));
  // From here on the stream is over. The second failure, finalize and finishRound must each leave
  // the events untouched, which the checks on the last event and its error code confirm.
  h.t.fail(kErrStreamTruncated);
  h.t.fail(apierr::OAIServer(500, "other", "later failures are dropped"));
  h.t.finalize();
  h.t.finishRound();
  expectWellFormed(h.sink);
  const jsonx::Array& output = *jsonx::Arr(get(h.last(), {"response", "output"}));
  ASSERT_EQ(output.size(), 1u);  // the message, finished by the call; the call itself stays open
  EXPECT_EQ(str(output[0], {"type"}), "message");
  EXPECT_EQ(str(h.last(), {"response", "error", "code"}), "stream_truncated");
  // Once the translator is done, any line is answered with a stop, which tells the reader to leave
  // the rest of the body alone.
  EXPECT_EQ(h.t.line(text("more")), completions::LineResult::kStop);
  EXPECT_EQ(h.sink.names.back(), "response.failed");
}

TEST(TranslatorTest, InBandErrorChunk) {
  Harness h;
  h.t.start();
  // The error chunk goes through the Error callback to fail, which sets done_. The line therefore
  // reports a stop at once, with no truncation failure added afterwards.
  EXPECT_EQ(h.t.line(R"(data: {"error":{"message":"overloaded","type":"server_error","code":"busy"}})"),
            completions::LineResult::kStop);
  EXPECT_EQ(h.t.line(text("ignored")), completions::LineResult::kStop);
  EXPECT_EQ(h.sink.names,
            (std::vector<std::string>{"response.created", "response.in_progress", "response.failed"}));
  expectWellFormed(h.sink);
  EXPECT_EQ(jsonx::Marshal(*get(h.last(), {"response", "error"})),
            jsonx::Marshal(apierr::OAIInBand(J(R"({"message":"overloaded","type":"server_error","code":"busy"})")).Object()));
  // The HTTP status comes from the converted error too, so the test compares it with the same
  // conversion and not with a fixed number.
  EXPECT_EQ(h.t.status(), apierr::OAIInBand(J(R"({"message":"overloaded","type":"server_error","code":"busy"})")).Status);

  // pump stops at the error and reports the round unfinished.
  Harness p;
  EXPECT_FALSE(p.round({sse(R"({"error":{"message":"x"}})"), finish("stop"), kDone}));
  // Two opening events and the failure: the finish reason and "[DONE]" that follow the error are
  // never turned into events.
  EXPECT_EQ(p.sink.names.size(), 3u);
  EXPECT_EQ(p.sink.names.back(), "response.failed");

  // An error member next to "choices" is an ordinary chunk; a null error is none.
  Harness q;
  EXPECT_TRUE(q.round({sse(R"({"error":{"message":"x"},"choices":[{"delta":{"content":"a"}}]})"),
                       sse(R"({"error":null})"), finish("stop"), kDone}));
  EXPECT_EQ(q.sink.names.back(), "response.completed");
  // The text beside the error member must arrive, which shows that the chunk was read as content.
  EXPECT_EQ(str(q.last(), {"response", "output_text"}), "a");
}

// The substr(6) calls drop the six characters of "data: ", so those two lines start with "data:"
// directly followed by the JSON.
TEST(TranslatorTest, LinesThatCarryNothingAreSkipped) {
  Harness h;
  // Comments, event names, blank lines, payloads that are no JSON object and a CRLF line end;
  // "data:" without a space still counts, and nothing after "[DONE]" is read.
  ASSERT_TRUE(h.round({": comment\n", "event: chunk\n", "\n", "data: not json\n", "data: [1,2]\n", "data:\n",
                       "id: 7\r\n", "data:" + text("x").substr(6), "data:" + finish("stop").substr(6),
                       "data: \t[DONE] \r\n", text("after")}));
  expectWellFormed(h.sink);
  // Only "x" may remain: the lines before it carry no usable payload, and "after" comes behind the
  // end marker, which is recognized with white space around it.
  EXPECT_EQ(str(h.last(), {"response", "output_text"}), "x");
  EXPECT_EQ(h.t.line("data: [DONE]"), completions::LineResult::kStop);  // done
}

TEST(TranslatorTest, FinalEventFollowsTheFinishReason) {
  struct TestCase {
    std::string reason;
    std::string event;
    std::string status;
    std::string incomplete;  // Marshal of "incomplete_details"
  };
  // "length" is the only reason that gives an incomplete response and "content_filter" the only
  // one that fails it; the others listed end as completed. The empty last field is not compared,
  // because the failed row leaves the loop earlier.
  const std::vector<TestCase> cases = {
      {"stop", "response.completed", "completed", "null"},
      {"tool_calls", "response.completed", "completed", "null"},
      {"function_call", "response.completed", "completed", "null"},
      {"length", "response.incomplete", "incomplete", R"({"reason":"max_output_tokens"})"},
      {"content_filter", "response.failed", "failed", ""},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.reason);
    Harness h;
    ASSERT_TRUE(h.round({text("some text"), finish(c.reason), kDone}));
    expectWellFormed(h.sink);
    EXPECT_EQ(h.sink.names.back(), c.event);
    const Value& resp = *get(h.last(), {"response"});
    EXPECT_EQ(str(resp, {"status"}), c.status);
    // The round's items are finished first in every case.
    ASSERT_EQ(jsonx::Arr(get(resp, {"output"}))->size(), 1u);
    EXPECT_EQ(h.all("response.output_item.done").size(), 1u);
    if (c.event == "response.failed") {
      // The filter is reported as the backend's failure, so the status is 502 although the round
      // itself was read to its end.
      EXPECT_EQ(h.t.status(), 502);
      EXPECT_EQ(jsonx::Marshal(*get(resp, {"error"})),
                R"({"code":"content_filter","message":"the response was blocked by the backend's content filter","type":"server_error"})");
      continue;
    }
    EXPECT_EQ(h.t.status(), 200);
    ASSERT_TRUE(resp.object()->contains("incomplete_details"));
    const Value* details = get(resp, {"incomplete_details"});
    // A null member reads as nullptr, so it is turned into the word the table uses.
    EXPECT_EQ(details ? jsonx::Marshal(*details) : "null", c.incomplete);
  }
}

// The output limit cuts the item that got the round's last piece of content; the items finished
// before it, and every item of a round that ends otherwise, stay completed. The done events, what
// a client assembles from them and the final output all agree.
TEST(TranslatorTest, OutputLimitCutsTheItemBeingWritten) {
  const std::string reasoning = deltaChunk(R"({"reasoning_content":"plan"})");
  // The first call's arguments are complete JSON and the second's stop inside a string, as they
  // would when the output limit strikes in the middle of a call.
  const std::string call1 = deltaChunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"exec","arguments":"{\"cmd\":\"ls\"}"}}]})");
  const std::string call2 = deltaChunk(R"({"tool_calls":[{"index":1,"id":"c2","function":{"name":"exec","arguments":"{\"cmd\":\"rm -"}}]})");
  struct TestCase {
    std::string name;
    std::vector<std::string> pieces;
    HarnessOptions options;
    std::vector<std::string> want;  // "type:status" of each final output item ("-": no status)
  };
  // What counts is the last piece received, not the last item opened. When a late piece goes to
  // the first of two calls, that call is incomplete and the second completed. In JSON mode the
  // held text counts from when it arrived, so reasoning after it is the cut item even though the
  // message is sent last.
  const std::vector<TestCase> cases = {
      {"text", {text("The ans"), finish("length"), kDone}, {}, {"message:incomplete"}},
      {"text after reasoning", {reasoning, text("The ans"), finish("length"), kDone}, {},
       {"reasoning:-", "message:incomplete"}},
      {"reasoning", {reasoning, finish("length"), kDone}, {}, {"reasoning:incomplete"}},
      {"think-tag bytes held back until the end", {text("<think>plan</thi"), finish("length"), kDone}, {},
       {"reasoning:incomplete"}},
      {"the last call's arguments", {text("Running."), call1, call2, finish("length"), kDone}, {},
       {"message:completed", "function_call:completed", "function_call:incomplete"}},
      {"a custom call's input",
       {deltaChunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Be"}}]})"),
        finish("length"), kDone},
       {},
       {"custom_tool_call:incomplete"}},
      {"arguments of an earlier call arrive last",
       {call1, call2, deltaChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":" "}}]})"), finish("length"), kDone},
       {},
       {"function_call:incomplete", "function_call:completed"}},
      {"text after a call", {text("a"), call1, text("b"), finish("length"), kDone}, {},
       {"message:completed", "function_call:completed", "message:incomplete"}},
      {"held JSON text", {reasoning, text("{\"a\":"), finish("length"), kDone}, {.jsonMode = true},
       {"reasoning:-", "message:incomplete"}},
      {"reasoning after held JSON text", {text("{\"a\":1}"), reasoning, finish("length"), kDone}, {.jsonMode = true},
       {"reasoning:incomplete", "message:completed"}},
      {"a held search call cuts no item",
       {text("Looking."), deltaChunk(R"({"tool_calls":[{"index":0,"id":"s1","function":{"name":"web_search","arguments":"{\"query\":"}}]})"),
        finish("length"), kDone},
       {.searchMode = true},
       {"message:completed"}},
      {"stop", {reasoning, text("Running."), call1, call2, finish("stop"), kDone}, {},
       {"reasoning:-", "message:completed", "function_call:completed", "function_call:completed"}},
      {"tool_calls", {text("Running."), call1, finish("tool_calls"), kDone}, {},
       {"message:completed", "function_call:completed"}},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.options);
    ASSERT_TRUE(h.round(c.pieces));
    expectWellFormed(h.sink);
    // In each row the finish chunk stands just before "[DONE]", so the second last piece tells
    // whether the round was cut.
    const bool cut = c.pieces[c.pieces.size() - 2] == finish("length");
    EXPECT_EQ(h.sink.names.back(), cut ? "response.incomplete" : "response.completed");
    const Value& output = *get(h.last(), {"response", "output"});
    std::vector<std::string> got;
    for (const Value& item : *jsonx::Arr(&output)) {
      const Value* status = get(item, {"status"});
      // A finished reasoning item carries no status, only a cut one does; "-" keeps that apart
      // from an empty string.
      got.push_back(str(item, {"type"}) + ":" + (status ? std::string(jsonx::Str(status)) : "-"));
    }
    EXPECT_EQ(got, c.want);
    // The status has to be the same in the item done event and in the final list, since assemble
    // takes its items from the done events.
    EXPECT_EQ(jsonx::Marshal(assemble(h.sink.events)), jsonx::Marshal(output));
  }

  // A cut call keeps the arguments it got, in its done events and its item.
  Harness h;
  ASSERT_TRUE(h.round({call2, finish("length"), kDone}));
  // The cut arguments stay invalid JSON. They are passed on unrepaired, and "{}" is used only when
  // none came at all.
  EXPECT_EQ(str(h.all("response.function_call_arguments.done")[0], {"arguments"}), R"({"cmd":"rm -)");
  EXPECT_EQ(str(h.all("response.output_item.done")[0], {"item", "arguments"}), R"({"cmd":"rm -)");
  EXPECT_EQ(str(h.all("response.output_item.done")[0], {"item", "status"}), "incomplete");
}

// Only the round that ends with "length" cuts an item: a search round cut in its held call, then
// a finished round.
TEST(TranslatorTest, OutputLimitInAnEarlierSearchRound) {
  Harness h({.searchMode = true});
  h.t.start();
  // The limit strikes inside the held search call, so the last piece written belongs to a call
  // that has no item of its own.
  upstream::Response r0 = replyOf({text("Looking."),
                                   deltaChunk(R"({"tool_calls":[{"index":0,"id":"s1","function":{"name":"web_search","arguments":"{\"q"}}]})"),
                                   finish("length"), kDone});
  ASSERT_TRUE(h.t.pump(r0));
  // The cut is recorded for the held call, which leaves the message "Looking." completed.
  // nextRound then clears the record; without that, a client call at the same position in a later
  // round could take it over.
  h.t.finishRound();
  h.t.webSearch("q", {}, "");
  h.t.nextRound();
  upstream::Response r1 = replyOf({text("Done."), finish("stop"), kDone});
  ASSERT_TRUE(h.t.pump(r1));
  h.t.finalize();
  expectWellFormed(h.sink);
  // finalize looks at the finish reason of the last round only, so the earlier "length" does not
  // make the response incomplete.
  EXPECT_EQ(h.sink.names.back(), "response.completed");
  for (const Value& item : *jsonx::Arr(get(h.last(), {"response", "output"}))) {
    // Both messages and the search item carry a status, so the check can run over all items.
    EXPECT_EQ(str(item, {"status"}), "completed") << jsonx::Marshal(item);
  }
}

TEST(TranslatorTest, UsageLastReadingPerRoundSummedOverRounds) {
  Harness h({.searchMode = true});
  h.t.start();
  // The first round sends three usage members. The second replaces the first rather than adding to
  // it, and the last is no object and changes nothing, so the round counts 10 and 4.
  upstream::Response r0 = replyOf({sse(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})"),
                                   sse(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":6},"completion_tokens_details":{"reasoning_tokens":2},"total_tokens":99}})"),
                                   sse(R"({"usage":"not an object"})"), kDone});
  ASSERT_TRUE(h.t.pump(r0));
  h.t.finishRound();
  h.t.nextRound();
  // This reading arrives after the finish reason and must still be counted, so reading goes on
  // until "[DONE]".
  upstream::Response r1 = replyOf({finish("stop"), sse(R"({"usage":{"prompt_tokens":20,"completion_tokens":5}})"), kDone});
  ASSERT_TRUE(h.t.pump(r1));
  h.t.finalize();
  expectWellFormed(h.sink);
  // The rounds add up to 10 + 20 = 30 input and 4 + 5 = 9 output tokens. The total is their sum,
  // 39; the backend's own total of 99 is not used.
  EXPECT_EQ(jsonx::Marshal(*get(h.last(), {"response", "usage"})),
            R"({"input_tokens":30,"input_tokens_details":{"cached_tokens":6},"output_tokens":9,)"
            R"("output_tokens_details":{"reasoning_tokens":2},"total_tokens":39})");
}

TEST(TranslatorTest, JSONModeHoldsTextUntilTheRoundEnds) {
  Harness h({.jsonMode = true});
  h.t.start();
  // The JSON comes in a code fence split over two chunks, so it can be cleaned only once it is
  // whole.
  upstream::Response r = replyOf({text("```json\n{\"a\":"), text("1}\n```"), deltaChunk(R"({"reasoning_content":"why"})"),
                                  finish("stop"), kDone});
  ASSERT_TRUE(h.t.pump(r));
  // Reasoning is never held back; the text has not been sent yet.
  EXPECT_TRUE(h.all("response.output_text.delta").empty());
  EXPECT_EQ(h.all("response.reasoning_text.delta").size(), 1u);
  h.t.finalize();
  expectWellFormed(h.sink);
  const std::vector<Value> deltas = h.all("response.output_text.delta");
  // However many pieces came in, held text leaves as one delta, here with the fence and its line
  // breaks removed.
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(str(deltas[0], {"delta"}), R"({"a":1})");
  EXPECT_EQ(str(h.last(), {"response", "output_text"}), R"({"a":1})");
  assemble(h.sink.events);

  // A tool call in the middle of the round sends the text gathered so far, uncleaned, before
  // the call's item; the rest of the round's text is not cleaned either.
  Harness c({.jsonMode = true});
  ASSERT_TRUE(c.round({text("```json\n{}"), deltaChunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"exec"}}]})"),
                       text(" tail "), finish("tool_calls"), kDone}));
  expectWellFormed(c.sink);
  std::vector<std::string> flow;
  // Starts at 2 to pass over the opening events, then notes just text deltas and new items, which
  // is enough to show their order.
  for (size_t i = 2; i < c.sink.names.size(); ++i) {
    const std::string& n = c.sink.names[i];
    if (n == "response.output_text.delta") flow.push_back("text:" + str(c.sink.events[i], {"delta"}));
    if (n == "response.output_item.added") flow.push_back("added:" + str(c.sink.events[i], {"item", "type"}));
  }
  // The fence is still in the first text because a call followed it. " tail " is held until the
  // round ends and gets a message of its own after the call, with its spaces kept.
  EXPECT_EQ(flow, (std::vector<std::string>{"added:message", "text:```json\n{}", "added:function_call",
                                            "added:message", "text: tail "}));
  assemble(c.sink.events);
}

TEST(TranslatorTest, ThinkTagsAcrossChunks) {
  Harness h;
  // The closing tag is split as "</th" and "ink>", and the text ends with "<thin", which could
  // still become an opening tag. Bytes like these are held back until the next piece or the
  // round's end settles what they are.
  ASSERT_TRUE(h.round({text("<think>a"), text("b</th"), text("ink>answer <"), text("thin"), finish("stop"), kDone}));
  expectWellFormed(h.sink);
  const jsonx::Array& output = *jsonx::Arr(get(h.last(), {"response", "output"}));
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(str(output[0], {"content", 0, "text"}), "ab");
  // The held-back "<thin" is answer text once the round ends.
  EXPECT_EQ(str(output[1], {"content", 0, "text"}), "answer <thin");

  // A think block still open at the round's end: its held-back bytes are reasoning.
  Harness open;
  // The same ending inside an open block goes the other way: "</thi" belongs to the reasoning, so
  // no message is opened and the output text stays empty.
  ASSERT_TRUE(open.round({text("<think>never closed </thi"), finish("stop"), kDone}));
  const jsonx::Array& o = *jsonx::Arr(get(open.last(), {"response", "output"}));
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(str(o[0], {"content", 0, "text"}), "never closed </thi");
  EXPECT_EQ(str(open.last(), {"response", "output_text"}), "");
}

TEST(TranslatorTest, SearchModeHoldsWebSearchCalls) {
  Harness h({.searchMode = true});
  h.t.start();
  upstream::Response r0 = replyOf({
      text("Looking."),
      deltaChunk(R"({"tool_calls":[{"index":0,"id":"s1","function":{"name":"web_search","arguments":"{\"query\":"}}]})"),
      deltaChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"news\"}"}}]})"),
      deltaChunk(R"({"tool_calls":[{"index":1,"function":{"name":"web_search","arguments":"{}"}}]})"),
      finish("tool_calls"), kDone});
  ASSERT_TRUE(h.t.pump(r0));
  h.t.finishRound();
  // Only calls the client sees count here, so a search loop can tell a round made purely of
  // searches from one the client has to answer.
  EXPECT_FALSE(h.t.openedClientCalls());
  // The two argument pieces of the first search must not leak out as deltas.
  EXPECT_TRUE(h.all("response.function_call_arguments.delta").empty());
  const std::vector<hooks::SearchCall> calls = h.t.heldCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ID, "s1");
  EXPECT_EQ(calls[0].Args, R"({"query":"news"})");
  // The second search came without an id, so one was made; the loop needs it to pair a result with
  // its call.
  EXPECT_TRUE(std::regex_match(calls[1].ID, std::regex("call_[0-9A-Za-z]{24}")));
  EXPECT_EQ(calls[1].Args, "{}");
  EXPECT_EQ(h.t.roundText(), "Looking.");

  // The two outcomes are reported between finishRound and nextRound, so their items stand after
  // the first round's message and before the second round's reasoning. The non-empty error code
  // marks the second one as failed.
  h.t.webSearch("news", {{"T", "https://a.example/", "snippet", ""}}, "");
  h.t.webSearch("", {}, "invalid_tool_input");

  h.t.nextRound();
  // The calls and the round's text belong to one round and are gone after nextRound, whereas the
  // output text checked at the end covers both rounds.
  EXPECT_TRUE(h.t.heldCalls().empty());
  EXPECT_EQ(h.t.roundText(), "");
  upstream::Response r1 = replyOf({deltaChunk(R"({"reasoning_content":"so"})"), text("Done."), finish("stop"), kDone});
  ASSERT_TRUE(h.t.pump(r1));
  EXPECT_EQ(h.t.roundReason(), "so");
  h.t.finishRound();
  // finalize meets a round that is already finished and must only add the final event.
  h.t.finalize();
  expectWellFormed(h.sink);

  const jsonx::Array& output = *jsonx::Arr(get(h.last(), {"response", "output"}));
  std::vector<std::string> types;
  for (const Value& item : output) types.push_back(str(item, {"type"}));
  EXPECT_EQ(types, (std::vector<std::string>{"message", "web_search_call", "web_search_call", "reasoning", "message"}));
  std::vector<int64_t> indexes;
  for (const Value& e : h.all("response.output_item.added")) indexes.push_back(num(e, {"output_index"}));
  // The held calls took no index, so the numbers run on without a gap: message 0, searches 1 and
  // 2, reasoning 3, message 4.
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(str(h.last(), {"response", "output_text"}), "Looking.Done.");

  // The hit's title and address appear as a source, but its snippet does not: the client is told
  // where the result came from and not what was read.
  EXPECT_EQ(normalized(jsonx::Marshal(output[1])),
            R"({"action":{"query":"news","type":"search"},"id":"ws#1","sources":[{"title":"T","type":"url_citation","url":"https://a.example/"}],"status":"completed","type":"web_search_call"})");
  // A failed search still runs through all its events; only the finished item says so.
  EXPECT_EQ(str(output[2], {"status"}), "failed");
  // Both searches send the event, the failed one included, so a client can't take it as a sign of
  // success.
  EXPECT_EQ(h.all("response.web_search_call.completed").size(), 2u);
  // Index 2 is the failed search, after the first message and the first search. The value is
  // copied because all() returns a temporary list.
  const Value added = h.all("response.output_item.added")[2];
  // The expected text is built with the real id, and normalizing both sides turns it into the same
  // label. The item as first announced carries no sources yet.
  EXPECT_EQ(normalized(jsonx::Marshal(*get(added, {"item"}))),
            normalized(R"({"action":{"query":"","type":"search"},"id":")" + str(output[2], {"id"}) +
                       R"(","status":"in_progress","type":"web_search_call"})"));
  assemble(h.sink.events);
}

TEST(TranslatorTest, SearchModeCallsThatAreNotHeld) {
  Harness h({.searchMode = true});
  ASSERT_TRUE(h.round({
      // The name comes only with the second delta: the call was opened for the client.
      deltaChunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"{\"query\":"}}]})"),
      deltaChunk(R"({"tool_calls":[{"index":0,"function":{"name":"web_search","arguments":"\"x\"}"}}]})"),
      deltaChunk(R"({"tool_calls":[{"index":1,"id":"c2","function":{"name":"web_search","arguments":"{}"}}]})"),
      finish("tool_calls"), kDone}));
  expectWellFormed(h.sink);
  EXPECT_TRUE(h.t.openedClientCalls());
  // Whether a call is held is decided when it opens. "c1" had no name then and was already shown
  // to the client, so its late name can't take it back; "c2" opened with the name and is held.
  ASSERT_EQ(h.t.heldCalls().size(), 1u);
  EXPECT_EQ(h.t.heldCalls()[0].ID, "c2");
  const jsonx::Array& output = *jsonx::Arr(get(h.last(), {"response", "output"}));
  // Only the visible call is listed. The held one leaves no trace in the output until a search
  // outcome is reported for it, which doesn't happen here.
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(str(output[0], {"type"}), "function_call");
  EXPECT_EQ(str(output[0], {"name"}), "web_search");
  EXPECT_EQ(str(output[0], {"arguments"}), R"({"query":"x"})");

  // Without search mode "web_search" is an ordinary call.
  Harness plain;
  // The same delta as for "c2" above, now without search mode, so the name alone does not cause a
  // call to be held.
  ASSERT_TRUE(plain.round({deltaChunk(R"({"tool_calls":[{"index":0,"id":"c2","function":{"name":"web_search","arguments":"{}"}}]})"),
                           finish("tool_calls"), kDone}));
  EXPECT_TRUE(plain.t.heldCalls().empty());
  EXPECT_EQ(jsonx::Arr(get(plain.last(), {"response", "output"}))->size(), 1u);
}

TEST(TranslatorTest, OutputListFollowsOpeningOrder) {
  Harness h;
  // The call opens before the second message but finishes after it.
  ASSERT_TRUE(h.round({text("a"), deltaChunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"exec"}}]})"),
                       text("b"), finish("tool_calls"), kDone}));
  std::vector<std::string> finishedOrder;
  for (const Value& e : h.all("response.output_item.done")) finishedOrder.push_back(str(e, {"item", "type"}));
  // "a" is finished when the call opens, while "b" and the call both wait for the round's end,
  // where an open message is closed before the calls.
  EXPECT_EQ(finishedOrder, (std::vector<std::string>{"message", "message", "function_call"}));
  std::vector<std::string> listed;
  for (const Value& item : *jsonx::Arr(get(h.last(), {"response", "output"}))) listed.push_back(str(item, {"type"}));
  // The final list goes by output index, 0 for "a", 1 for the call and 2 for "b", and so differs
  // from the order of the done events.
  EXPECT_EQ(listed, (std::vector<std::string>{"message", "function_call", "message"}));
  assemble(h.sink.events);
}

TEST(TranslatorTest, FinishedRoundIsNotClosedTwice) {
  Harness h;
  h.t.start();
  // The second start must add nothing; a repeated opening pair would fail the check that each
  // sequence number and name stands where it should, or the total of events seen by the client
  // would grow.
  h.t.start();
  upstream::Response r = replyOf({text("a"), finish("stop"), kDone});
  ASSERT_TRUE(h.t.pump(r));
  h.t.finishRound();
  const size_t after = h.sink.events.size();
  // A repeated finishRound must send nothing, which the unchanged event count shows.
  h.t.finishRound();
  EXPECT_EQ(h.sink.events.size(), after);
  h.t.finalize();
  h.t.finalize();
  // A search reported after the final event is dropped before it takes an index, so the final
  // event stays the last one.
  h.t.webSearch("late", {}, "");
  expectWellFormed(h.sink);
  EXPECT_EQ(h.sink.names.back(), "response.completed");
  EXPECT_EQ(h.all("response.output_item.done").size(), 1u);
}

TEST(TranslatorTest, FinalizeWithoutAnyLineStillOpens) {
  Harness h;
  // With no line read the finish reason is empty, which counts as neither cut nor filtered, so the
  // response is completed with an empty list. The opening pair comes from finishRound calling
  // start.
  h.t.finalize();
  expectWellFormed(h.sink);
  EXPECT_EQ(h.sink.names,
            (std::vector<std::string>{"response.created", "response.in_progress", "response.completed"}));
  EXPECT_EQ(jsonx::Marshal(*get(h.last(), {"response", "output"})), "[]");

  Harness f;
  // fail opens the stream as well, so a client gets the two opening events even when the backend
  // gave nothing at all.
  f.t.fail(kErrStreamTruncated);
  EXPECT_EQ(f.sink.names, (std::vector<std::string>{"response.created", "response.in_progress", "response.failed"}));
}

}  // namespace
}  // namespace mirefold::responses
