/*
 * Tests the stream translator from backend bytes to client events, comparing exact bytes, a
 * compact digest of the blocks, or single fields. The translate helper joins a capturing sink, a
 * body made of given pieces and the pump, then picks finalize or the stream-ended error from the
 * pump's result. Tests that need several rounds, or calls after the end, drive a translator
 * directly. Generated ids differ from run to run, so they are replaced by fixed words before a
 * comparison that could show them. The digest also checks block order and open state, so a table
 * row that states just a digest covers the index rules as well.
 */
#include "internal/messages/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "tests/fakes/pieces_body.h"

namespace mirefold::messages {
namespace {

using jsonx::Value;

// Renders events exactly as the client stream does and keeps them for decoding.
class CaptureSink final : public EventSink {
 public:
  void Event(std::string_view name, const Value& object) override {
    // Events without data, such as ping and message_stop, arrive as a plain Value that holds no
    // object. They start from an empty object here and end up with "type" as their single member.
    jsonx::Object o = object.object() ? *object.object() : jsonx::Object{};
    o["type"] = name;
    Value v(std::move(o));
    // Marshalled before the value is moved into events on the next line; the other order would
    // write out a moved-from value.
    bytes += "event: " + std::string(name) + "\ndata: " + jsonx::Marshal(v) + "\n\n";
    events.emplace_back(std::string(name), std::move(v));
  }
  // Recorded like a named event, so the ping's place right after message_start shows in both the
  // bytes and the event list.
  void Ping() override { Event("ping", Value()); }

  std::string bytes;
  std::vector<std::pair<std::string, Value>> events;
};

using fakes::PiecesBody;

// Used with regex_match, which must match the whole string, so a longer or shorter id fails.
const std::regex kMessageID("msg_[0-9A-Za-z]{24}");
// The prefix is the one the translator hands its decoder as CallIDPrefix, for calls that arrive
// without an id.
const std::regex kToolID("toolu_[0-9A-Za-z]{24}");

// Fresh ids replaced by fixed words, so outputs can be compared.
std::string normalized(std::string s) {
  // The cast matters: std::isalnum is undefined for a negative char, which a byte outside ASCII
  // can be.
  auto isAlnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (const auto& [prefix, word] : {std::pair{std::string_view("msg_"), std::string_view("msg_ID")},
                                     std::pair{std::string_view("toolu_"), std::string_view("toolu_ID")}}) {
    // The search resumes one past the last hit. The replacement "msg_ID" itself begins with the
    // prefix, so resuming at the same place would find it again without end.
    for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at + 1)) {
      const size_t from = at + prefix.size();
      // The length test comes first because it keeps the iterators inside the string. Exactly 24
      // alphanumeric characters must follow the prefix: with 25 the text is left as it is, and so
      // is an id sent by the backend such as "call_9".
      if (from + 24 <= s.size() && std::all_of(s.begin() + from, s.begin() + from + 24, isAlnum) &&
          (from + 24 == s.size() || !isAlnum(s[from + 24]))) {
        s.replace(at, prefix.size() + 24, word);
      }
    }
  }
  return s;
}

struct Outcome {
  // The pump's verdict. It is false both for an error chunk and for a stream that broke off.
  bool complete = false;
  std::string bytes;  // ids normalised
  // These keep the generated ids, unlike bytes, so a digest that may contain one has to go through
  // normalized first.
  std::vector<std::pair<std::string, Value>> events;
  int status = 0;
  // How many times the body was closed. The pump owes one close whether the stream succeeded or
  // failed.
  int closes = 0;
};

// The plain translated call: start, pump, then finalize or the stream-ended error.
Outcome translate(std::vector<std::string> pieces, std::vector<std::string> stops = {}, bool failAtEnd = false) {
  // Declared before the translator, which keeps a pointer to it, so it is also destroyed after it.
  CaptureSink sink;
  StreamTranslator t(sink, "claude-x", std::move(stops), completions::Held::kNone);
  t.start();
  auto closes = std::make_shared<int>(0);
  upstream::Response r;
  r.Status = 200;
  // The counter is shared with the body so that the closes can still be read after the pump has
  // returned. With failAtEnd the body reports a read failure instead of a normal end once its
  // pieces are used up.
  r.Body = std::make_shared<PiecesBody>(std::move(pieces), failAtEnd, closes);
  Outcome out;
  out.complete = pump(r, t);
  out.closes = *closes;
  if (out.complete) {
    // A false result has two causes. After an error chunk the translator has already failed itself
    // and is done, so a second failure would add nothing; after a truncated stream nobody has told
    // the client yet.
    t.finalize();
  } else if (!t.done()) {
    t.fail(kErrStreamEnded);
  }
  out.bytes = normalized(sink.bytes);
  out.events = std::move(sink.events);
  out.status = t.status();
  return out;
}

// Backend data lines, each followed by a line feed.
std::string lines(std::initializer_list<std::string_view> payloads) {
  std::string s;
  for (std::string_view p : payloads) {
    s += "data: ";
    s += p;
    // Two line feeds leave an empty line after each payload, as server-sent events do, so the
    // decoder also has to pass over empty lines throughout these tests.
    s += "\n\n";
  }
  return s;
}

// A readable digest of the content blocks, checking on the way that every delta and stop goes to
// an open block and that indexes are handed out in order without repeats.
std::string digest(const std::vector<std::pair<std::string, Value>>& events) {
  // One block prints as type, index and collected body. A thinking block at 0 with the piece
  // "plan" gives thinking#0(plan|sig=mirefold), and a tool block adds its id and name, as in
  // tool_use[a,f]#1({}). The ending follows after " => ".
  struct Block {
    std::string head;
    std::string body;
    bool open = true;
  };
  // Ordered by index, so interleaved deltas of two tool blocks still print block by block.
  std::map<int64_t, Block> blocks;
  int64_t expectIndex = 0;
  std::string end;
  for (const auto& [name, v] : events) {
    // Events of the message itself carry no index and get -1, which the branches for them do not
    // read.
    const int64_t i = jsonx::Int(jsonx::Member(v, "index")).value_or(-1);
    if (name == "content_block_start") {
      // A non-fatal check, since gtest's fatal assertions need a function returning void and this
      // one returns a string.
      EXPECT_EQ(i, expectIndex) << "block index out of order";
      // Continues from the index seen rather than the one expected, so a single gap is reported
      // once and not again for each later block.
      expectIndex = i + 1;
      const Value& b = *jsonx::Member(v, "content_block");
      std::string head(jsonx::Type(b));
      if (head == "tool_use") {
        head += "[" + std::string(jsonx::Str(jsonx::Member(b, "id"))) + "," +
                std::string(jsonx::Str(jsonx::Member(b, "name"))) + "]";
      }
      blocks[i] = Block{head, ""};
    } else if (name == "content_block_delta") {
      // Skipping the event also keeps operator[] from creating an empty block that would then show
      // up in the digest.
      if (!blocks.contains(i) || !blocks[i].open) {
        ADD_FAILURE() << "delta to a block that is not open: " << i;
        continue;
      }
      const Value& d = *jsonx::Member(v, "delta");
      const std::string_view type = jsonx::Type(d);
      // Marked with its own label so that the digest shows that the signature came, and that it
      // came after the thinking text.
      if (type == "signature_delta") {
        blocks[i].body += "|sig=" + std::string(jsonx::Str(jsonx::Member(d, "signature")));
      } else {
        // A delta has one of these three members; the two that are missing add empty text.
        for (const char* key : {"text", "thinking", "partial_json"}) {
          blocks[i].body += jsonx::Str(jsonx::Member(d, key));
        }
      }
    } else if (name == "content_block_stop") {
      if (!blocks.contains(i) || !blocks[i].open) {
        ADD_FAILURE() << "stop of a block that is not open: " << i;
        continue;
      }
      blocks[i].open = false;
    } else if (name == "message_delta") {
      end = " => " + std::string(jsonx::Str(jsonx::Get(v, {"delta", "stop_reason"})));
      // The part after the slash shows up for a matched sequence, as in " => stop_sequence/END". A
      // null one leaves the plain reason.
      if (const Value* seq = jsonx::Get(v, {"delta", "stop_sequence"})) end += "/" + std::string(jsonx::Str(seq));
    } else if (name == "error") {
      // Takes the place of a stop reason. Text set here by an error would be overwritten by a
      // later message_delta, so the tests also check which event came last.
      end = " => error " + std::string(jsonx::Str(jsonx::Get(v, {"error", "type"}))) + ": " +
            std::string(jsonx::Str(jsonx::Get(v, {"error", "message"})));
    }
  }
  std::string out;
  for (const auto& [i, b] : blocks) {
    if (!out.empty()) out += " ";
    // The suffix "open" marks a block that got no stop, which is expected when an error ends the
    // stream while a tool call is under way.
    out += b.head + "#" + std::to_string(i) + "(" + b.body + ")" + (b.open ? "open" : "");
  }
  return out + end;
}

// Builds an event in the same form as CaptureSink writes it, so the expected text can be joined
// event by event.
std::string ev(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// Object members stand in alphabetical order in the expected bytes, not in the order in which the
// translator lists them. Usage is all zeros here because message_start goes out before any count
// is known; the real figures follow in message_delta.
const std::string kStartAndPing =
    ev("message_start",
       R"({"message":{"content":[],"id":"msg_ID","model":"claude-x","role":"assistant","stop_reason":null,)"
       R"("stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":0,)"
       R"("cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}},"type":"message_start"})") +
    ev("ping", R"({"type":"ping"})");

// A stream with reasoning, answer text, a tool call in several argument pieces and usage.
const std::string kScript =
    ": keepalive comment\n"
    "event: chunk\n" +
    lines({
        R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"Look "}}]})",
        R"({"id":"c1","choices":[{"index":0,"delta":{"reasoning_content":"first."}}]})",
        R"({"id":"c1","choices":[{"index":0,"delta":{"content":"I will read"}}]})",
        R"({"id":"c1","choices":[{"index":0,"delta":{"content":" it."}}]})",
        R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_9","type":"function","function":{"name":"read","arguments":""}}]}}]})",
        R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})",
        R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"a"}}]}}]})",
        R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":".txt\"}"}}]}}]})",
        R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        R"({"id":"c1","choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}}})",
        "[DONE]",
    });

// What kScript must turn into. The first tool-call chunk has empty arguments and so yields a block
// start but no delta; the three later pieces give one delta each, with the JSON split just where
// the backend split it. Of 100 prompt tokens 30 were cached, so input_tokens is 70 and cache reads
// are 30. It is built from kStartAndPing, which must stay defined above it, since constants in one
// source file are initialised in order.
const std::string kScriptWant =
    kStartAndPing +
    ev("content_block_start",
       R"({"content_block":{"signature":"","thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})") +
    ev("content_block_delta", R"({"delta":{"thinking":"Look ","type":"thinking_delta"},"index":0,"type":"content_block_delta"})") +
    ev("content_block_delta", R"({"delta":{"thinking":"first.","type":"thinking_delta"},"index":0,"type":"content_block_delta"})") +
    ev("content_block_delta",
       R"({"delta":{"signature":"mirefold","type":"signature_delta"},"index":0,"type":"content_block_delta"})") +
    ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})") +
    ev("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})") +
    ev("content_block_delta", R"({"delta":{"text":"I will read","type":"text_delta"},"index":1,"type":"content_block_delta"})") +
    ev("content_block_delta", R"({"delta":{"text":" it.","type":"text_delta"},"index":1,"type":"content_block_delta"})") +
    ev("content_block_stop", R"({"index":1,"type":"content_block_stop"})") +
    ev("content_block_start",
       R"({"content_block":{"id":"call_9","input":{},"name":"read","type":"tool_use"},"index":2,"type":"content_block_start"})") +
    ev("content_block_delta",
       R"({"delta":{"partial_json":"{\"pa","type":"input_json_delta"},"index":2,"type":"content_block_delta"})") +
    ev("content_block_delta",
       R"({"delta":{"partial_json":"th\":\"a","type":"input_json_delta"},"index":2,"type":"content_block_delta"})") +
    ev("content_block_delta",
       R"({"delta":{"partial_json":".txt\"}","type":"input_json_delta"},"index":2,"type":"content_block_delta"})") +
    ev("content_block_stop", R"({"index":2,"type":"content_block_stop"})") +
    ev("message_delta",
       R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
       R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20}})") +
    ev("message_stop", R"({"type":"message_stop"})");

// Feeds the whole script as one piece. Comparing bytes fixes the order of events and members and
// the spelling of null fields, which the digest used further down does not show.
TEST(StreamTranslator, ExactEventBytes) {
  Outcome o = translate({kScript});
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.bytes, kScriptWant);
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.closes, 1);
}

TEST(StreamTranslator, SameOutputWhereverTheBackendSplitsItsBytes) {
  std::string crlf;
  // The same script with CRLF line ends. The output must not change, so the carriage return has to
  // be removed along with the line feed.
  for (char c : kScript) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& script : {kScript, crlf}) {
    // Runs from 1 to size - 1 so that both pieces hold at least one byte. The cuts fall inside
    // "data: ", inside JSON strings and between a carriage return and its line feed.
    for (size_t cut = 1; cut < script.size(); ++cut) {
      Outcome o = translate({script.substr(0, cut), script.substr(cut)});
      // Fatal on purpose: a broken line splitter would fail at very many cuts, and the first one
      // is enough to find it.
      ASSERT_TRUE(o.complete) << "cut at " << cut;
      ASSERT_EQ(o.bytes, kScriptWant) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    // The extreme case, one byte per piece, where a single line is spread over many reads.
    for (char c : script) bytes.emplace_back(1, c);
    Outcome o = translate(bytes);
    EXPECT_TRUE(o.complete);
    EXPECT_EQ(o.bytes, kScriptWant);
  }
}

// Rows without "[DONE]" are complete as well, because the body may simply end once a finish reason
// has been seen. In the row with "a<", the "<" could begin a tag, so it is held back and appears
// once the round ends. In the row with an empty call element, index 3 opens no block and the next
// call still gets block 0: the client's indexes count opened blocks and do not copy the backend's.
TEST(StreamTranslator, ContentBlocks) {
  const struct {
    const char* name;
    // Raw backend text. Most rows build it with lines; the row on skipped lines spells it out,
    // because it needs an upper-case field name, a missing space, tabs around the payload and data
    // that is not a JSON object.
    std::string body;
    // In the row with two tools, text opens block 2 while blocks 0 and 1 are still open. The later
    // pieces "]" and "}" then go back to 1 and 0, so arguments follow the backend's call index and
    // not the newest block. Its finish reason is "stop", yet the result is tool_use because the
    // client was given calls.
    std::string want;  // digest
  } cases[] = {
      {"think tags then text", lines({R"({"choices":[{"delta":{"content":"<think>plan</think>Answer"}}]})",
                                      R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "[DONE]"}),
       "thinking#0(plan|sig=mirefold) text#1(Answer) => end_turn"},
      {"think tags split across chunks",
       lines({R"({"choices":[{"delta":{"content":"<thi"}}]})", R"({"choices":[{"delta":{"content":"nk>pl"}}]})",
              R"({"choices":[{"delta":{"content":"an</th"}}]})", R"({"choices":[{"delta":{"content":"ink>Answer"}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "[DONE]"}),
       "thinking#0(plan|sig=mirefold) text#1(Answer) => end_turn"},
      {"reasoning field, text, reasoning again",
       lines({R"({"choices":[{"delta":{"reasoning_content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})",
              R"({"choices":[{"delta":{"reasoning":"c"}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}),
       "thinking#0(a|sig=mirefold) text#1(b) thinking#2(c|sig=mirefold) => end_turn"},
      {"reasoning_content wins over reasoning in one delta",
       lines({R"({"choices":[{"delta":{"reasoning_content":"first","reasoning":"second"}}]})",
              R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"third"}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}),
       "thinking#0(firstthird|sig=mirefold) => end_turn"},
      {"field reasoning skips the tag splitter",
       lines({R"({"choices":[{"delta":{"reasoning_content":"<think>x</think>"}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}),
       "thinking#0(<think>x</think>|sig=mirefold) => end_turn"},
      {"held-back text is flushed at the end of the round",
       lines({R"({"choices":[{"delta":{"content":"a<"}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}),
       "text#0(a<) => end_turn"},
      {"unclosed think block is flushed as reasoning",
       lines({R"({"choices":[{"delta":{"content":"<think>abc</thi"}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"length"}]})"}),
       "thinking#0(abc</thi|sig=mirefold) => max_tokens"},
      {"tool call in two halves after text",
       lines({R"({"choices":[{"delta":{"content":"Reading"}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read","arguments":"{\"a\":"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}),
       "text#0(Reading) tool_use[call_1,read]#1({\"a\":1}) => tool_use"},
      {"tool call without id gets one; an empty element for a new index writes nothing",
       lines({R"({"choices":[{"delta":{"tool_calls":[{"index":3}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"f","arguments":"{}"}}]}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}),
       "tool_use[toolu_ID,f]#0({}) => tool_use"},
      {"two tools in one delta, text after them",
       lines({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{"}},{"index":1,"id":"b","function":{"name":"g","arguments":"["}}]}}]})",
              R"({"choices":[{"delta":{"content":"meanwhile"}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"]"}},{"index":0,"function":{"arguments":"}"}}]}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}),
       "tool_use[a,f]#0({}) tool_use[b,g]#1([]) text#2(meanwhile) => tool_use"},
      {"a name that arrives later is not used",
       lines({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"arguments":"{}"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"late"}}]}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}),
       "tool_use[a,]#0({}) => tool_use"},
      {"a new id under a known index opens a second block",
       lines({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b","function":{"name":"g","arguments":"{"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})",
              R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}),
       "tool_use[a,f]#0({}) tool_use[b,g]#1({}) => tool_use"},
      {"only the first choice counts",
       lines({R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})",
              R"({"choices":[{"delta":{}},{"delta":{},"finish_reason":"length"}]})",
              R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}),
       "text#0(one) => end_turn"},
      {"lines that carry nothing are skipped",
       "event: message\n: comment\n\nDATA: {\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n"
       "data:{\"choices\":[{\"delta\":{\"content\":\"tight\"}}]}\n"
       "data: \t{\"choices\":[{\"delta\":{\"content\":\" spaced\"}}]} \t\n"
       "data: not json\ndata: [1,2]\ndata: \"text\"\ndata\ndata:\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n"
       "data: \t[DONE] \n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n",
       "text#0(tight spaced) => end_turn"},
      {"a null error with choices is an ordinary chunk",
       lines({R"({"error":null,"choices":[{"delta":{"content":"fine"}}]})",
              R"({"error":{"message":"ignored"},"choices":[{"delta":{},"finish_reason":"stop"}]})"}),
       "text#0(fine) => end_turn"},
  };
  for (const auto& c : cases) {
    Outcome o = translate({c.body});
    EXPECT_TRUE(o.complete) << c.name;
    // Calls without an id get a generated one, which shows here as toolu_ID.
    EXPECT_EQ(normalized(digest(o.events)), c.want) << c.name;
  }
}

// The order of closing: the open text block closes before a tool block opens; tool blocks stop
// at the end of the round, after the text block that followed them.
TEST(StreamTranslator, ToolBlocksStayOpenUntilTheRoundEnds) {
  Outcome o = translate({lines({
      R"({"choices":[{"delta":{"content":"Hi"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"content":"more"}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
  })});
  // The digest prints blocks by index and cannot show when they stopped, so the starts and stops
  // are listed in order of arrival here.
  std::vector<std::string> order;
  for (const auto& [name, v] : o.events) {
    if (name == "content_block_start" || name == "content_block_stop") {
      // "content_block_" is 14 characters long, which leaves "start" or "stop" to be joined with
      // the index, as in "start0".
      order.push_back(name.substr(14) + std::to_string(*jsonx::Int(jsonx::Member(v, "index"))));
    }
  }
  // "Hi" is block 0 and stops when the call opens block 1. "more" becomes block 2 and stops first
  // at the end of the round, followed by the call, hence stop2 before stop1.
  EXPECT_EQ(order, (std::vector<std::string>{"start0", "stop0", "start1", "start2", "stop2", "stop1"}));
}

// The rows show which signal wins. A "length" finish gives max_tokens even with tool blocks, while
// "stop" with tool blocks becomes tool_use. The backend's stop text "END" is reported if the
// request listed it, as with X and END; when the request named just X, the result is a plain
// end_turn.
TEST(StreamTranslator, StopReason) {
  const struct {
    const char* name;
    std::string last;  // the final chunk's choice
    // When set, a call chunk goes ahead of the final one, so that the client has a tool block by
    // the time the stop reason is resolved.
    bool tool;
    std::vector<std::string> stops;
    const char* want;
  } cases[] = {
      {"tool_calls with tool blocks", R"({"delta":{},"finish_reason":"tool_calls"})", true, {}, " => tool_use"},
      {"stop with tool blocks", R"({"delta":{},"finish_reason":"stop"})", true, {}, " => tool_use"},
      {"length with tool blocks", R"({"delta":{},"finish_reason":"length"})", true, {}, " => max_tokens"},
      {"tool_calls without blocks", R"({"delta":{},"finish_reason":"tool_calls"})", false, {}, " => tool_use"},
      {"content_filter", R"({"delta":{},"finish_reason":"content_filter"})", false, {}, " => end_turn"},
      {"matched stop sequence", R"({"delta":{},"finish_reason":"stop","stop_reason":"END"})", false, {"X", "END"},
       " => stop_sequence/END"},
      {"stop text not requested", R"({"delta":{},"finish_reason":"stop","stop_reason":"END"})", false, {"X"},
       " => end_turn"},
  };
  for (const auto& c : cases) {
    std::string body;
    if (c.tool) {
      body += lines({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]}}]})"});
    }
    body += lines({R"({"choices":[)" + c.last + "]}"});
    Outcome o = translate({body}, c.stops);
    ASSERT_TRUE(o.complete) << c.name;
    const std::string d = digest(o.events);
    // Cuts off the blocks and keeps the ending, so one expected text serves with or without a tool
    // block.
    EXPECT_EQ(d.substr(d.find(" => ")), c.want) << c.name;
    // message_stop is the last event of a finalized stream, which puts message_delta second from
    // the end.
    const Value& delta = o.events.at(o.events.size() - 2).second;
    if (std::string_view(c.want).find('/') == std::string_view::npos) {
      // The digest cannot tell a null stop_sequence from a missing one. Here at throws if the
      // member is absent, and its value must marshal as null.
      EXPECT_EQ(jsonx::Marshal(delta.object()->at("delta").object()->at("stop_sequence")), "null") << c.name;
    }
  }
}

// Cached tokens are taken out of the prompt count and capped by it: 150 cached of 100 prompt
// tokens give 100 cache reads and 0 input, not -50. A second usage chunk replaces the first, so
// completion counts of 1 and then 5 give 5, not 6. A null usage leaves the earlier 7 and 3 in
// place.
TEST(StreamTranslator, Usage) {
  // Appended to the chunks of each row, since without a finish reason the stream would end as an
  // error and carry no usage.
  const std::string finish = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    const char* want;
  } cases[] = {
      {"cached prompt tokens are cache reads",
       {R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}}})"},
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20})"},
      {"more cached than prompt",
       {R"({"usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":150}}})"},
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":100,"input_tokens":0,"output_tokens":0})"},
      {"no usage at all", {},
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})"},
      {"the later of two usage chunks counts, once",
       {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":10,"completion_tokens":1}})",
        R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})"},
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":10,"output_tokens":5})"},
      {"a later chunk with null usage keeps the earlier one",
       {R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})", R"({"choices":[],"usage":null})"},
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":7,"output_tokens":3})"},
  };
  for (const auto& c : cases) {
    std::string body;
    // Usage comes ahead of the finish reason here; kScript covers the opposite order.
    for (const std::string& ch : c.chunks) body += lines({ch});
    body += lines({finish, "[DONE]"});
    Outcome o = translate({body});
    ASSERT_TRUE(o.complete) << c.name;
    // Fatal, because the next line dereferences the event's usage member, which other events do
    // not have.
    ASSERT_EQ(o.events.at(o.events.size() - 2).first, "message_delta") << c.name;
    EXPECT_EQ(jsonx::Marshal(*jsonx::Member(o.events.at(o.events.size() - 2).second, "usage")), c.want) << c.name;
  }
}

// The failure's type and status come from the chunk: code 429 gives rate_limit_error, and a bare
// string about overload gives 529. The length message arrives with code 500 but is rewritten to a
// 400 that names both figures, 9000 and 8192.
TEST(StreamTranslator, ErrorChunkEndsTheStream) {
  const struct {
    const char* name;
    std::string body;
    std::string want;
    // The status recorded by the translator for its caller; it is not part of the error event.
    int status;
  } cases[] = {
      {"after text: the text block is closed, nothing follows",
       lines({R"({"choices":[{"delta":{"content":"partial"}}]})",
              R"({"error":{"message":"bad things","code":400}})",
              R"({"choices":[{"delta":{"content":"never"},"finish_reason":"stop"}]})", "[DONE]"}),
       "text#0(partial) => error invalid_request_error: bad things", 400},
      {"inside reasoning: the signature closes the block first",
       lines({R"({"choices":[{"delta":{"reasoning_content":"hm"}}]})", R"({"error":"engine overloaded"})"}),
       "thinking#0(hm|sig=mirefold) => error overloaded_error: engine overloaded", 529},
      {"open tool blocks are not stopped",
       lines({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]}}]})",
              R"({"error":{"message":"slow down","code":429}})"}),
       "tool_use[a,f]#0()open => error rate_limit_error: slow down", 429},
      {"context overflow is rewritten",
       lines({R"({"error":{"message":"Input validation error: input length (9000) exceeds the maximum allowed length (8192).","code":500}})"}),
       " => error invalid_request_error: prompt is too long: 9000 tokens > 8192 maximum", 400},
  };
  for (const auto& c : cases) {
    Outcome o = translate({c.body});
    // An error chunk stops the pump with false even where a finish reason and "[DONE]" follow it
    // in the body.
    EXPECT_FALSE(o.complete) << c.name;
    EXPECT_EQ(normalized(digest(o.events)), c.want) << c.name;
    // With the error last, neither message_delta nor message_stop has followed it.
    EXPECT_EQ(o.events.back().first, "error") << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.closes, 1) << c.name;
    // Guards the done check in translate: the stream-ended failure must not add a second error
    // after the one from the chunk.
    EXPECT_EQ(std::count_if(o.events.begin(), o.events.end(), [](const auto& e) { return e.first == "error"; }), 1)
        << c.name;
  }
}

// Completeness takes two things: a finish reason, and an end that is "[DONE]" or a normal end of
// body. "[DONE]" alone is not enough, and a read failure spoils a stream whose finish reason has
// already arrived. A last line without a line feed still counts, so the remainder must be decoded
// at the end of the body.
TEST(StreamTranslator, StreamThatEndsBeforeItIsComplete) {
  // Text and finish reason share one chunk, so the text has to be written before the round can
  // end.
  const std::string finish = lines({R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"});
  const std::string text = lines({R"({"choices":[{"delta":{"content":"ok"}}]})"});
  const struct {
    const char* name;
    std::string body;
    bool failAtEnd;
    bool complete;
    const char* want;
  } cases[] = {
      {"only [DONE]", lines({"[DONE]"}), false, false,
       " => error overloaded_error: the backend's stream ended before it was complete"},
      {"empty body", "", false, false, " => error overloaded_error: the backend's stream ended before it was complete"},
      {"[DONE] without a finish reason", text + lines({"[DONE]"}), false, false,
       "text#0(ok) => error overloaded_error: the backend's stream ended before it was complete"},
      {"end of body without a finish reason", text, false, false,
       "text#0(ok) => error overloaded_error: the backend's stream ended before it was complete"},
      {"read failure after the finish reason", finish, true, false,
       "text#0(ok) => error overloaded_error: the backend's stream ended before it was complete"},
      {"end of body after the finish reason, no [DONE]", finish, false, true, "text#0(ok) => end_turn"},
      {"last line without a line feed", "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}", false,
       true, " => max_tokens"},
  };
  for (const auto& c : cases) {
    Outcome o = translate({c.body}, {}, c.failAtEnd);
    EXPECT_EQ(o.complete, c.complete) << c.name;
    EXPECT_EQ(digest(o.events), c.want) << c.name;
    // 529 is the status of kErrStreamEnded, which translate applies when the pump returns false
    // and the translator is not done.
    EXPECT_EQ(o.status, c.complete ? 200 : 529) << c.name;
    EXPECT_EQ(o.closes, 1) << c.name;
  }
  // message_start and a ping always come first, even before a stream that had nothing in it.
  EXPECT_EQ(translate({lines({"[DONE]"})}).bytes,
            kStartAndPing + ev("error", R"({"error":{"message":"the backend's stream ended before it was complete",)"
                                        R"("type":"overloaded_error"},"type":"error"})"));
}

TEST(StreamTranslator, NothingIsWrittenOnceDone) {
  CaptureSink sink;
  StreamTranslator t(sink, "m", {}, completions::Held::kNone);
  // Calling fail first covers a failure that occurs before a single backend line was read.
  t.fail(502, "api_error", "boom", {});  // before start: the message still starts first
  // Fatal, since the lines below index into the list.
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[0].first, "message_start");
  EXPECT_EQ(sink.events[1].first, "ping");
  EXPECT_EQ(sink.events[2].first, "error");
  EXPECT_EQ(t.status(), 502);

  // The decoder learns through Done that the translator has ended, and tells its caller to stop
  // reading.
  EXPECT_EQ(t.line(R"(data: {"choices":[{"delta":{"content":"x"}}]})"), completions::LineResult::kStop);
  // From here on each call would write something if the translator were still running. The event
  // count must stay at 3, and this second failure must not replace 502 by 529.
  t.fail(kErrStreamEnded);
  t.finishRound();
  t.finalize();
  t.text("late");
  t.emit("ping");
  EXPECT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(t.status(), 502);

  CaptureSink sink2;
  StreamTranslator done(sink2, "m", {}, completions::Held::kNone);
  // Finalizing without a start or a backend line still gives a whole message: finishRound starts
  // it, and an empty finish reason resolves to end_turn.
  done.finalize();
  done.finalize();
  // Comes after message_stop, so it is neither written nor recorded, as the 200 and the empty
  // failure below confirm.
  done.fail(kErrStreamEnded);
  EXPECT_EQ(digest(sink2.events), " => end_turn");
  EXPECT_EQ(sink2.events.back().first, "message_stop");
  EXPECT_EQ(done.status(), 200);
  EXPECT_FALSE(done.failure().has_value());
}

TEST(StreamTranslator, MessageIDsDiffer) {
  CaptureSink sink;
  StreamTranslator a(sink, "m", {}, completions::Held::kNone);
  // Sharing the sink does no harm here because this second translator writes nothing.
  StreamTranslator b(sink, "m", {}, completions::Held::kNone);
  EXPECT_TRUE(std::regex_match(a.messageID(), kMessageID));
  EXPECT_NE(a.messageID(), b.messageID());
  a.start();
  // The client must see the same id that the accessor returns, since a caller may use either one.
  EXPECT_EQ(jsonx::Str(jsonx::Get(sink.events[0].second, {"message", "id"})), a.messageID());
}

// The web-search loop keeps one translator across rounds.
TEST(StreamTranslator, SearchModeAcrossRounds) {
  CaptureSink sink;
  StreamTranslator t(sink, "claude-x", {}, completions::Held::kWebSearch);
  t.start();
  // A lambda without a return value, as the fatal assertion inside requires. A failure leaves the
  // lambda but not the test.
  auto feed = [&](std::initializer_list<std::string_view> payloads) {
    for (std::string_view p : payloads) {
      // Lines go in without their line end. A finish reason must not stop the decoder, because
      // usage may still follow.
      ASSERT_EQ(t.line("data: " + std::string(p)), completions::LineResult::kContinue) << p;
    }
  };
  // Round 0: reasoning, text and two search calls that the client never sees.
  feed({
      R"({"choices":[{"delta":{"reasoning_content":"need "}}]})",
      R"({"choices":[{"delta":{"reasoning_content":"facts"}}]})",
      R"({"choices":[{"delta":{"content":"Searching"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"s1","function":{"name":"web_search","arguments":"{\"query\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"cats\"}"}},{"index":1,"function":{"name":"web_search","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":50,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":10}}})",
  });
  t.finishRound();
  // Held calls do not count as tool blocks, so a caller can tell this round from one that the
  // client has to answer.
  EXPECT_FALSE(t.openedToolBlocks());
  EXPECT_EQ(t.roundText(), "Searching");
  EXPECT_EQ(t.roundReason(), "need facts");
  std::vector<completions::ToolCall> held = t.held();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].CallID, "s1");
  // Joined from two chunks, so the arguments of a held call are still collected although the
  // client gets no delta for them.
  EXPECT_EQ(held[0].Args, R"({"query":"cats"})");
  EXPECT_TRUE(held[0].Held);
  // No block index was assigned, which keeps the client's numbering free of gaps.
  EXPECT_EQ(held[0].Slot, -1);
  // The backend sent no id for the second call, so it has a generated one.
  EXPECT_TRUE(std::regex_match(held[1].CallID, kToolID));
  EXPECT_EQ(held[1].Args, "{}");
  // Thinking took 0 and text took 1; the two held calls took none.
  EXPECT_EQ(t.nextIndex(), 2);
  // Prompt 50, completion 5 and cached 10, in the total as soon as the round is finished.
  EXPECT_EQ(t.usageSum(), (completions::Usage{50, 5, 10, 0}));

  // The loop shows a search in two blocks of its own.
  t.emit("content_block_start", jsonx::Object{{"index", t.nextIndex()},
                                              {"content_block", jsonx::Object{{"type", "server_tool_use"}}}});
  // The caller supplies the index here. Writing through emit does not move the translator's
  // counter, so nextIndex still returns 2.
  t.emit("content_block_stop", jsonx::Object{{"index", t.nextIndex()}});
  t.emit("content_block_start", jsonx::Object{{"index", t.nextIndex() + 1},
                                              {"content_block", jsonx::Object{{"type", "web_search_tool_result"}}}});
  t.emit("content_block_stop", jsonx::Object{{"index", t.nextIndex() + 1}});
  // The loop used 2 and 3, so the next round has to begin at 4.
  t.advanceIndex(2);
  // Counted by the loop, not derived from the held calls: two were held, one was shown, and the
  // final usage reports 1.
  t.countSearch();

  // Round 1 opens no client tool block, so its "tool_calls" finish is no tool use for the client.
  t.nextRound();
  // Round state must be empty now, or the first search calls would be run a second time and the
  // old text would be repeated in the next conversation.
  EXPECT_TRUE(t.held().empty());
  EXPECT_TRUE(t.roundText().empty());
  EXPECT_TRUE(t.finishReason().empty());
  feed({
      R"({"choices":[{"delta":{"content":"<think>ok</think>Cats purr."}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":80,"completion_tokens":7}})",
  });
  t.finishRound();
  // The tags themselves appear in neither text; what stood between them counts as reasoning.
  EXPECT_EQ(t.roundText(), "Cats purr.");
  EXPECT_EQ(t.roundReason(), "ok");
  // Calls finishRound again inside, and the finished round must not be added to the totals twice.
  t.finalize();
  EXPECT_TRUE(t.done());

  // Indexes run on over both rounds: 0 and 1 from the first, 2 and 3 from the loop, 4 and 5 from
  // the second.
  EXPECT_EQ(digest(sink.events),
            "thinking#0(need facts|sig=mirefold) text#1(Searching) server_tool_use#2() web_search_tool_result#3() "
            "thinking#4(ok|sig=mirefold) text#5(Cats purr.) => end_turn");
  // Input is 50 - 10 cached + 80 = 120 and output is 5 + 7 = 12, so both rounds are in the sum.
  EXPECT_EQ(jsonx::Marshal(*jsonx::Member(sink.events.at(sink.events.size() - 2).second, "usage")),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":10,"input_tokens":120,"output_tokens":12,)"
            R"("server_tool_use":{"web_search_requests":1}})");
  EXPECT_EQ(std::count_if(sink.events.begin(), sink.events.end(),
                          [](const auto& e) { return e.first == "message_start"; }),
            1);
}

// A held search and a client tool in the same round: the client's call decides the stop reason,
// and the search stays available through held.
TEST(StreamTranslator, SearchModeWithClientTool) {
  CaptureSink sink;
  StreamTranslator t(sink, "claude-x", {}, completions::Held::kWebSearch);
  t.start();
  for (std::string_view p : {
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"s1","function":{"name":"web_search","arguments":"{\"query\":\"q\"}"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"Read","arguments":"{}"}}]}}]})",
           R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
       }) {
    t.line("data: " + std::string(p));
  }
  t.finishRound();
  EXPECT_TRUE(t.openedToolBlocks());
  EXPECT_EQ(t.held().size(), 1u);
  t.finalize();
  // The search came first but used no index, so the client's tool is block 0.
  EXPECT_EQ(digest(sink.events), "tool_use[c1,Read]#0({}) => tool_use");
  // Search mode writes the member even at zero, and the count is zero because countSearch was not
  // called.
  EXPECT_EQ(jsonx::Marshal(*jsonx::Get(sink.events.at(sink.events.size() - 2).second, {"usage", "server_tool_use"})),
            R"({"web_search_requests":0})");

  // Without search mode the same call is an ordinary tool block.
  Outcome o = translate({lines({
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"s1","function":{"name":"web_search","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
  })});
  EXPECT_EQ(digest(o.events), "tool_use[s1,web_search]#0({}) => tool_use");
  // Outside search mode the usage must not mention searches, even though a tool named web_search
  // was called.
  EXPECT_EQ(o.bytes.find("server_tool_use"), std::string::npos);
}

}  // namespace
}  // namespace mirefold::messages
