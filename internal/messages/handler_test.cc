/*
 * Runs both handlers in-process against a response recorder and fake backends, and then Handle
 * alone behind a real server on loopback. A test builds a Fixture, changes its config, hooks or
 * queued backend replies, and only then makes the call, because the environment is asked from the
 * fixture at that moment. Model "m" leads to the chat-completions fake, where it is called "up-m",
 * and "c" to the Anthropic fake, where it is called "claude-up". After the call a test compares
 * the reply with what the fakes were sent and with the events in the fixture's log. That log is
 * counted from the fixture's start, so table tests build a new Fixture per case.
 */
#include "internal/messages/handler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/testing.h"
#include "tests/fakes/curl.h"
#include "internal/messages/estimate.h"
#include "internal/messages/handler_test.h"

namespace mirefold::messages {
namespace {

using namespace testing;  // NOLINT
using jsonx::Get;
using jsonx::Str;
using jsonx::Value;

// Has no "stream" member, so the answer is one JSON message. It serves tests in which the
// request's content does not matter.
constexpr std::string_view kHello = R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":"hi"}]})";

// The recorded reply, parsed only on demand: json() fits a plain body, events() an event stream.
// Each call parses the body again and returns a new value, so a view taken from it lasts no longer
// than the statement unless the value is kept in a local.
struct Handled {
  http::ResponseRecorder w;
  Value json() const { return parse(w.Body()); }
  std::vector<StreamEvent> events() const { return parseSSE(w.Body()); }
};

// The call is synchronous, so the recorder holds the whole reply on return. The request is taken
// by value because Handle wants a mutable one, and a test passes its own when it needs a context
// or headers.
std::unique_ptr<Handled> handle(const Fixture& s, std::string body, http::Request r = post("/v1/messages")) {
  auto out = std::make_unique<Handled>();
  Handle(s.env(), out->w, r, body);
  return out;
}

// The counterpart of handle() for counting. The handler is picked by this direct call, not by the
// path in the request, as no router is involved.
std::unique_ptr<Handled> count(const Fixture& s, std::string body, http::Request r = post("/v1/messages/count_tokens")) {
  auto out = std::make_unique<Handled>();
  CountTokens(s.env(), out->w, r, body);
  return out;
}

// Checks the complete error envelope with an exact message. It suits errors sent as a plain JSON
// body; one written inside a stream has to be read through events().
void expectError(const Handled& h, int status, std::string_view type, std::string_view message) {
  EXPECT_EQ(h.w.Status(), status);
  Value body = h.json();
  EXPECT_EQ(Str(Get(body, {"type"})), "error");
  EXPECT_EQ(Str(Get(body, {"error", "type"})), type);
  EXPECT_EQ(Str(Get(body, {"error", "message"})), message);
}

// The model is the name expected in the event, which need not be the one the client sent. The size
// check returns from this helper alone when it fails, keeping events[0] from being read on an
// empty list while the calling test goes on. Latency has only a lower bound, since a fast call may
// round to 0.
void expectOneRequestEvent(const Fixture& s, std::string_view route, std::string_view model, int status) {
  std::vector<hooks::Event> events = s.log->Of("request");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Route, route);
  EXPECT_EQ(events[0].Model, model);
  EXPECT_EQ(events[0].Status, status);
  EXPECT_GE(events[0].LatencyMS, 0);
}

// ---- setTopLevel ----

base::Result<std::string> setModel(std::string_view json, const Value& value) {
  // setTopLevel relies on a position found in the very same text under the very same name, so both
  // are derived here from one json.
  return setTopLevel(json, jsonx::LocateMember(json, "model"), "model", value);
}

// Compares whole texts rather than parsed values, since the promise is about bytes: a changed
// space, escape or number form such as -1.5e+3 would fail.
TEST(SetTopLevel, RewritesOnlyTheTopLevelValue) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the first case only "opus" gives way to "up"; the space before the colon and the tab after
  // it stay. The case without the member takes the other path, through parse and rewrite: { "b" :
  // 1, "a" : [ ] } loses its spaces and comes out in name order, with a before b and the new model
  // last.
  const std::vector<Case> cases = {
      {"spacing around the value kept", "{ \"model\" :\t \"opus\" ,\n\"max_tokens\":1024}",
       "{ \"model\" :\t \"up\" ,\n\"max_tokens\":1024}"},
      {"nested members of that name untouched",
       R"({"metadata":{"model":"x"},"model":"opus","messages":[{"model":"y","content":[{"model":1}]}]})",
       R"({"metadata":{"model":"x"},"model":"up","messages":[{"model":"y","content":[{"model":1}]}]})"},
      {"escaped quotes in other strings", R"({"a":"say \"model\": \\","model":"opus","b":"\u0022model\u0022"})",
       R"({"a":"say \"model\": \\","model":"up","b":"\u0022model\u0022"})"},
      {"the last of duplicate members", R"({"model":"first","x":[1,{"model":2}],"model":"opus"})",
       R"({"model":"first","x":[1,{"model":2}],"model":"up"})"},
      {"a name written with escapes", R"({"mod\u0065l":"opus","n":-1.5e+3})", R"({"mod\u0065l":"up","n":-1.5e+3})"},
      {"a value of another kind", R"({"model":{"deep":[true,false,null]},"z":0})", R"({"model":"up","z":0})"},
      {"surrogate pairs elsewhere", "{\"t\":\"\\ud83d\\ude00 \xF0\x9F\x98\x80\",\"model\":\"o\"}",
       "{\"t\":\"\\ud83d\\ude00 \xF0\x9F\x98\x80\",\"model\":\"up\"}"},
      {"no such member: written anew", R"({ "b" : 1, "a" : [ ] })", R"({"a":[],"b":1,"model":"up"})"},
      {"empty object", "{}", R"({"model":"up"})"},
  };
  // The name is printed on failure because the loop's line is the same for each case.
  for (const Case& c : cases) {
    base::Result<std::string> got = setModel(c.in, Value("up"));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The new value is encoded as JSON, not pasted in: the quote becomes \" while <, & and > stay
// literal, so there is no HTML-style escaping.
TEST(SetTopLevel, NewValueIsMarshalled) {
  base::Result<std::string> got = setModel(R"({"model":"x"})", Value("a\"b<&>"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"model":"a\"b<&>"})");
}

TEST(SetTopLevel, RefusesWhatIsNoObject) {
  // Valid JSON of another kind, a bare string that merely reads "model", and empty text share one
  // fixed message.
  const std::vector<std::string> notObjects = {"[]", "null", "", "  \"model\"", "5"};
  for (const std::string& in : notObjects) {
    base::Result<std::string> got = setModel(in, Value("up"));
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().message(), "not a JSON object") << in;
  }
  // Several of these break only after the model value, such as the trailing comma or the word tail
  // behind the closing brace. Finding the member is therefore not enough; the text has to be
  // checked to its end. The wording is left open, so only the failure is tested.
  const std::vector<std::string> malformed = {
      R"({"model":})",        R"({"model":"x")",      R"({"model":"x"} tail)", R"({"model" "x"})",
      R"({"a":[1,2},"model":"x"})", R"({"a":"\q","model":"x"})", R"({"a":01,"model":"x"})",
      R"({"a":tru,"model":"x"})", "{\"a\":\"\x01\",\"model\":\"x\"}", R"({"model":"x",})",
      R"({"a":"\u12G4","model":"x"})",
  };
  for (const std::string& in : malformed) {
    EXPECT_FALSE(setModel(in, Value("up")).has_value()) << in;
  }
}

// ---- Handle: what it refuses itself ----

TEST(Handle, RefusesBadBodiesWithOnlyARequestEvent) {
  // One refused body with the reply and the event it must lead to.
  struct Case {
    std::string body;
    int status;
    std::string type;
    std::string message;
    std::string model;  // in the request event
  };
  // Malformed text wins over routing: "nope" would be an unknown model, yet its broken body gives
  // 400 and not 404. The event's model stays empty even where a name could be read before the
  // break. A model that is a number or an empty string counts as missing.
  const std::vector<Case> cases = {
      {"[]", 400, "invalid_request_error", "invalid JSON request body", ""},
      {"null", 400, "invalid_request_error", "invalid JSON request body", ""},
      {"{\"model\":", 400, "invalid_request_error", "invalid JSON request body", ""},
      // Bad text after a model, whichever way that model would go.
      {R"({"model":"m","messages":[})", 400, "invalid_request_error", "invalid JSON request body", ""},
      {R"({"model":"c","messages":[})", 400, "invalid_request_error", "invalid JSON request body", ""},
      {R"({"model":"nope","messages":[})", 400, "invalid_request_error", "invalid JSON request body", ""},
      {R"({"model":5})", 400, "invalid_request_error", "missing model field", ""},
      {R"({"model":""})", 400, "invalid_request_error", "missing model field", ""},
      {R"({"messages":[]})", 400, "invalid_request_error", "missing model field", ""},
  };
  // With an Anthropic backend the body is checked by the scan, without one by the parse.
  for (bool anthropic : {true, false}) {
    SCOPED_TRACE(anthropic ? "with an Anthropic backend" : "without");
    for (const Case& c : cases) {
      // A new fixture per case keeps the event count at one.
      Fixture s;
      // Has to come before the call, since it decides which of the two checks the body meets.
      if (!anthropic) s.withoutAnthropic();
      auto h = handle(s, c.body);
      expectError(*h, c.status, c.type, c.message);
      expectOneRequestEvent(s, "/v1/messages", c.model, c.status);
      // A refused request leaves no "error" event, and the next check shows that the chat backend
      // was not called.
      EXPECT_TRUE(s.log->Of("error").empty()) << c.body;
      EXPECT_EQ(s.chat.ChatRequests().size(), 0u);
    }
  }
}

// Two different ways to get a 404, told apart by the message. The requested name is recorded in
// both, although no backend was reached.
TEST(Handle, UnknownModelAndMissingBackend) {
  {
    Fixture s;
    // "sonnet" is served by the main model, so with that role empty it has nowhere to go.
    s.cfg.Roles.Main = "";
    auto h = handle(s, R"({"model":"sonnet","messages":[]})");
    expectError(*h, 404, "not_found_error", "unknown model: sonnet (no main model is configured)");
    expectOneRequestEvent(s, "/v1/messages", "sonnet", 404);
  }
  {
    Fixture s;
    // The model itself is found, but its backend ID "gone" matches no configured backend; the
    // message names both.
    s.cfg.Models.push_back(Fixture::model("lost", "gone", "u"));
    auto h = handle(s, R"({"model":"lost","messages":[]})");
    expectError(*h, 404, "not_found_error", "model lost has no configured backend (gone)");
    expectOneRequestEvent(s, "/v1/messages", "lost", 404);
  }
}

TEST(Handle, ClientGoneWhileAttachmentsWereReadGets499) {
  Fixture s;
  base::Context ctx = base::Context::WithCancel(base::Context());
  // Cancelled before the call starts, so the handler has to notice it without help from a failing
  // send. The empty request list below shows that nothing went to the backend.
  ctx.Cancel();
  auto h = handle(s, std::string(kHello), post("/v1/messages", ctx));
  expectError(*h, 499, "api_error", "cancelled");
  expectOneRequestEvent(s, "/v1/messages", "m", 499);
  // A client that left is recorded as a request with status 499 but not as an error.
  EXPECT_TRUE(s.log->Of("error").empty());
  EXPECT_EQ(s.chat.ChatRequests().size(), 0u);
}

// ---- Handle: the translated call ----

TEST(Handle, BlockingCallIsTranslatedBothWays) {
  // With an Anthropic backend the body is checked by the scan before it is parsed, without
  // one by the parse alone.
  for (bool anthropic : {true, false}) {
    SCOPED_TRACE(anthropic ? "with an Anthropic backend" : "without");
    Fixture s;
    if (!anthropic) s.withoutAnthropic();
    // The 12 comes back as usage.input_tokens below, which shows that the backend's own count is
    // used and not an estimate.
    s.chat.QueueChat(fakes::Reply::Json(200, fakes::ChatCompletion("up-m", "Hello there.", "stop", 12, 4)));
    // Carries a stop sequence that is no string and a member the translation does not know, to pin
    // down what happens to each.
    auto h = handle(s, R"({"model":"m","max_tokens":100,"system":"be brief","stop_sequences":["END",7],
                           "messages":[{"role":"user","content":"hi"}],"unknown_field":1})");
    // The reply names the model as the client asked for it, "m", not "up-m". Finish reason "stop"
    // becomes "end_turn".
    ASSERT_EQ(h->w.Status(), 200);
    Value msg = h->json();
    EXPECT_EQ(Str(Get(msg, {"type"})), "message");
    EXPECT_EQ(Str(Get(msg, {"model"})), "m");
    EXPECT_EQ(Str(Get(msg, {"content", int64_t{0}, "text"})), "Hello there.");
    EXPECT_EQ(Str(Get(msg, {"stop_reason"})), "end_turn");
    EXPECT_EQ(jsonx::Int(Get(msg, {"usage", "input_tokens"})), 12);
    // No web search ran, so the usage must not carry the member at all, not even with a zero.
    EXPECT_EQ(Get(msg, {"usage", "server_tool_use"}), nullptr);

    // From here on the other direction is checked: what the backend was sent.
    std::vector<fakes::RecordedRequest> sent = s.chat.ChatRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-oa");
    Value body = parse(sent[0].body);
    EXPECT_EQ(Str(Get(body, {"model"})), "up-m");
    // The top-level system text turns into the first chat message, which moves the user's message
    // to index 1.
    EXPECT_EQ(Str(Get(body, {"messages", int64_t{0}, "role"})), "system");
    EXPECT_EQ(Str(Get(body, {"messages", int64_t{1}, "content"})), "hi");
    // The list is passed on as it came, the number 7 included, whereas the unknown member is
    // dropped.
    EXPECT_EQ(jsonx::Marshal(*Get(body, {"stop"})), R"(["END",7])");
    EXPECT_EQ(Get(body, {"unknown_field"}), nullptr);
    expectOneRequestEvent(s, "/v1/messages", "m", 200);
  }
}

// Finish reason "stop" alone would give "end_turn", as in the blocking test. Here the backend also
// reports "END", and because the request listed it the reply says "stop_sequence" and names it.
// This works only if the request's list is handed to the reply translation; the number 1 in front
// of "END" must not disturb the match.
TEST(Handle, StopSequencesReachTheReplyTranslation) {
  Fixture s;
  s.chat.QueueChat(fakes::Reply::Json(
      200, R"({"choices":[{"message":{"content":"one two"},"finish_reason":"stop","stop_reason":"END"}]})"));
  auto h = handle(s, R"({"model":"m","stop_sequences":[1,"END"],"messages":[{"role":"user","content":"x"}]})");
  Value msg = h->json();
  EXPECT_EQ(Str(Get(msg, {"stop_reason"})), "stop_sequence");
  EXPECT_EQ(Str(Get(msg, {"stop_sequence"})), "END");
}

TEST(Handle, MaxTokensIsClampedToTheWindow) {
  Fixture s;
  // Models[0] is "m". With a window of 2000 the requested 100000 cannot stand.
  s.cfg.Models[0].ContextWindow = 2000;
  auto h = handle(s, R"({"model":"m","max_tokens":100000,"messages":[{"role":"user","content":"hi"}]})");
  // No reply was queued, so this is the fake's default answer.
  ASSERT_EQ(h->w.Status(), 200);
  Value body = parse(s.chat.ChatRequests().at(0).body);
  std::optional<int64_t> max = jsonx::Int(Get(body, {"max_tokens"}));
  ASSERT_TRUE(max.has_value());
  // The exact limit depends on how the prompt is estimated, so only its range is fixed: below the
  // window, because the prompt needs room too, and not under 256.
  EXPECT_LT(*max, 2000);
  EXPECT_GE(*max, 256);
}

// The client asked for a stream but the backend sent one JSON completion. The handler must still
// answer with an event stream, built from the finished message.
TEST(Handle, StreamAskedButBackendAnsweredJSONIsReplayed) {
  Fixture s;
  s.chat.QueueChat(fakes::Reply::Json(200, fakes::ChatCompletion("up-m", "whole")));
  auto h = handle(s, R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(h->w.Status(), 200);
  EXPECT_EQ(h->w.SentHeader().Get("Content-Type"), "text/event-stream");
  std::vector<StreamEvent> ev = h->events();
  EXPECT_EQ(names(ev), (std::vector<std::string>{"message_start", "ping", "content_block_start", "content_block_delta",
                                                 "content_block_stop", "message_delta", "message_stop"}));
  // Index 3 is the single delta after message_start, ping and content_block_start; the whole text
  // arrives in it at once.
  EXPECT_EQ(Str(Get(ev[3].data, {"delta", "text"})), "whole");
  expectOneRequestEvent(s, "/v1/messages", "m", 200);
}

// Unlike the replayed JSON reply, each text chunk keeps its own delta: "Hel" and "lo" give two,
// and eight events in total.
TEST(Handle, StreamedCallIsTranslatedEventByEvent) {
  Fixture s;
  s.chat.QueueChat(sse(fakes::ChatStream("up-m", {"Hel", "lo"})));
  auto h = handle(s, R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(h->w.Status(), 200);
  std::vector<StreamEvent> ev = h->events();
  EXPECT_EQ(names(ev),
            (std::vector<std::string>{"message_start", "ping", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "message_delta", "message_stop"}));
  // The first event already carries the name the client used, not the backend's.
  EXPECT_EQ(Str(Get(ev[0].data, {"message", "model"})), "m");
  // One flush per event, besides the head.
  EXPECT_EQ(h->w.Flushes(), static_cast<int>(ev.size()) + 1);
  Value sent = parse(s.chat.ChatRequests().at(0).body);
  EXPECT_TRUE(jsonx::Bool(Get(sent, {"stream"})));
  EXPECT_EQ(s.chat.ChatRequests().at(0).Header("Accept"), "text/event-stream");
  expectOneRequestEvent(s, "/v1/messages", "m", 200);
}

// The 200 and message_start are out before the failure shows, so the HTTP status can no longer
// change. The client learns of it from a final error event, and only the recorded request event
// carries the real status.
TEST(Handle, StreamFailuresAreWrittenInsideTheStream) {
  struct Case {
    const char* name;
    std::string stream;
    int status;
    std::string type;
  };
  // Completion is judged by the finish reason: [DONE] without one is as incomplete as a body that
  // just ends, and both give 529. In the last case the code inside the error object, 429, decides
  // status and type.
  const std::vector<Case> cases = {
      {"[DONE] without a finish reason", fakes::SseChunks({fakes::ChatTextChunk("up-m", "par")}, fakes::DoneEvent::kSend), 529,
       "overloaded_error"},
      {"body ends without a finish reason", fakes::SseChunks({fakes::ChatTextChunk("up-m", "par")}, fakes::DoneEvent::kOmit), 529,
       "overloaded_error"},
      {"error object inside the stream", fakes::SseChunks({R"({"error":{"message":"quota","code":429}})"}, fakes::DoneEvent::kOmit), 429,
       "rate_limit_error"},
  };
  for (const Case& c : cases) {
    Fixture s;
    s.chat.QueueChat(sse(c.stream));
    auto h = handle(s, R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(h->w.Status(), 200) << c.name;
    std::vector<StreamEvent> ev = h->events();
    ASSERT_FALSE(ev.empty()) << c.name;
    EXPECT_EQ(ev.front().name, "message_start") << c.name;
    // Being last also means that no message_stop follows, which would make the message look
    // finished.
    EXPECT_EQ(ev.back().name, "error") << c.name;
    EXPECT_EQ(Str(Get(ev.back().data, {"error", "type"})), c.type) << c.name;
    expectOneRequestEvent(s, "/v1/messages", "m", c.status);
    EXPECT_TRUE(s.log->Of("error").empty()) << c.name;
  }
}

// Here nothing has been sent to the client yet, so each failure can still become a proper status
// with a JSON error body. The flag errorEvent says whether an "error" event is expected besides
// the request event.
TEST(Handle, BackendFailuresBeforeTheReply) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    int status;
    std::string type;
    std::string message;  // exact, or a prefix when it ends with "*"
    bool errorEvent;
  };
  // In this table 400 and 429 leave no error event, while 500, 502 and 529 do. A backend may also
  // report an error under status 200: with a code that code counts, and without one it is taken as
  // 529. An error member that is null is ignored, so the reply is then faulted for its missing
  // choices.
  const std::vector<Case> cases = {
      {"backend 500", fakes::Reply::Json(500, R"({"error":{"message":"engine melted"}})"), 500, "api_error",
       "engine melted", true},
      {"backend 429 without retry type kept", fakes::ErrorReply("openai_rate_limit"), 429, "rate_limit_error", "*",
       false},
      {"context overflow", fakes::ErrorReply("context_a"), 400, "invalid_request_error", "*", false},
      {"reply is not JSON", fakes::Reply::Text(200, "<html>"), 502, "api_error",
       "the backend returned an invalid response", true},
      {"no choices", fakes::Reply::Json(200, R"({"choices":[]})"), 502, "api_error", "the backend returned no choices",
       true},
      {"in-band error without choices", fakes::Reply::Json(200, R"({"error":{"message":"slow down","code":429}})"),
       429, "rate_limit_error", "slow down", false},
      {"in-band error without a code", fakes::Reply::Json(200, R"({"error":"gone wrong"})"), 529, "overloaded_error",
       "gone wrong", true},
      {"null error member is no error", fakes::Reply::Json(200, R"({"error":null})"), 502, "api_error",
       "the backend returned no choices", true},
  };
  for (const Case& c : cases) {
    Fixture s;
    s.chat.QueueChat(c.reply);
    auto h = handle(s, std::string(kHello));
    EXPECT_EQ(h->w.Status(), c.status) << c.name;
    // Kept in a local because msg below is a view into it.
    Value body = h->json();
    EXPECT_EQ(Str(Get(body, {"error", "type"})), c.type) << c.name;
    std::string_view msg = Str(Get(body, {"error", "message"}));
    // A lone "*" accepts whatever text is not empty; other expectations are compared in full.
    if (c.message == "*") {
      EXPECT_FALSE(msg.empty()) << c.name;
    } else {
      EXPECT_EQ(msg, c.message) << c.name;
    }
    expectOneRequestEvent(s, "/v1/messages", "m", c.status);
    std::vector<hooks::Event> errors = s.log->Of("error");
    // Stops the test on a wrong count, so that errors[0] below exists when it is read.
    ASSERT_EQ(errors.size(), c.errorEvent ? 1u : 0u) << c.name;
    if (c.errorEvent) {
      // The event repeats the text the client got, with the model name in front, as in "m: engine
      // melted".
      EXPECT_EQ(errors[0].Message, "m: " + std::string(msg)) << c.name;
    }
  }
}

TEST(Handle, ContextOverflowWording) {
  Fixture s;
  s.chat.QueueChat(fakes::ErrorReply("context_a"));
  auto h = handle(s, std::string(kHello));
  // Copied into a string, since the parsed body is a temporary that is gone after this statement.
  std::string msg(Str(Get(h->json(), {"error", "message"})));
  // Two openings are accepted. The second one goes on with numbers, so only the beginning is
  // compared.
  EXPECT_TRUE(msg.starts_with("prompt is too long") ||
              msg.starts_with("input length and `max_tokens` exceed context limit: "))
      << msg;
}

TEST(Handle, SendFailures) {
  {
    Fixture s;
    // Backends[0] serves "m". Nothing is expected to listen on port 1, so the connection is
    // refused at once instead of running into a timeout.
    s.cfg.Backends[0].BaseURL = "http://127.0.0.1:1/v1";
    auto h = handle(s, std::string(kHello));
    EXPECT_EQ(h->w.Status(), 502);
    // The rest of the message comes from the transport and may vary, so only the fixed part is
    // checked.
    EXPECT_TRUE(std::string(Str(Get(h->json(), {"error", "message"}))).starts_with("the backend could not be reached: "));
    EXPECT_EQ(s.log->Of("error").size(), 1u);
  }
  {
    Fixture s;
    // 0.2 seconds against a delay of 3 seconds leaves a wide margin on a slow machine. A timeout
    // is reported as 504, apart from the 502 of a failed connection.
    s.cfg.HeaderTimeoutSeconds = 0.2;
    s.chat.QueueChat(fakes::Reply::Json(200, fakes::ChatCompletion("up-m", "late")).Delay(fakes::Millis(3000)));
    auto h = handle(s, std::string(kHello));
    expectError(*h, 504, "api_error", "the backend did not answer in time");
    expectOneRequestEvent(s, "/v1/messages", "m", 504);
  }
}

TEST(Handle, ClientGoneWhileSendingGets499) {
  Fixture s;
  base::Context ctx = base::Context::WithCancel(base::Context());
  // Cancelling from inside the backend's handler makes sure the call is already under way, unlike
  // the test that starts with a cancelled context. The lambda holds a copy of the context, so this
  // relies on copies sharing one cancellation state. The handler then waits for its own caller to
  // hang up.
  s.chat.SetChatHandler([ctx](const fakes::RecordedRequest&, fakes::Writer& w) {
    ctx.Cancel();
    w.WaitClientGone(fakes::Millis(5000));
  });
  auto h = handle(s, std::string(kHello), post("/v1/messages", ctx));
  expectError(*h, 499, "api_error", "cancelled");
  expectOneRequestEvent(s, "/v1/messages", "m", 499);
  // The client's departure must also end the backend call; otherwise the backend would go on
  // working for nobody.
  EXPECT_TRUE(s.chat.server().WaitClientGone(fakes::Millis(5000)));
}

// After the head is out a 499 can no longer be sent, so the departure ends like a broken stream:
// with an overloaded_error event and 529 in the log.
TEST(Handle, ClientGoneMidStreamIsRecordedAs529) {
  Fixture s;
  base::Context ctx = base::Context::WithCancel(base::Context());
  s.chat.SetChatHandler([ctx](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Send(fakes::SseData(fakes::ChatTextChunk("up-m", "part")));
    // Gives the first chunk time to be passed on, so the cancellation falls in the middle of the
    // stream and not before it.
    w.Pause(fakes::Millis(50));
    ctx.Cancel();
    w.WaitClientGone(fakes::Millis(5000));
  });
  auto h = handle(s, R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                  post("/v1/messages", ctx));
  std::vector<StreamEvent> ev = h->events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().name, "error");
  EXPECT_EQ(Str(Get(ev.back().data, {"error", "type"})), "overloaded_error");
  expectOneRequestEvent(s, "/v1/messages", "m", 529);
}

// ---- Handle: features ----

TEST(Handle, AutoModeAnswerIsWrittenWithoutRouting) {
  for (bool stream : {false, true}) {
    Fixture s;
    // This fake claims the request as a classifier request and holds a finished answer for it.
    auto am = std::make_shared<FakeAutoMode>();
    am->classifier = true;
    am->reply = parse(R"({"id":"msg_x","type":"message","role":"assistant","model":"sonnet",
        "content":[{"type":"text","text":"<block>no</block>"}],"stop_reason":"end_turn","stop_sequence":null,
        "usage":{"input_tokens":3,"output_tokens":1}})");
    s.hooks.AutoMode = am;
    s.cfg.Roles.Main = "";  // nothing would route
    // The same answer has to serve both forms: written as a JSON message, or replayed as a full
    // event sequence when a stream is asked for.
    auto h = handle(s, stream ? R"({"model":"sonnet","stream":true,"messages":[]})" : R"({"model":"sonnet","messages":[]})");
    ASSERT_EQ(h->w.Status(), 200);
    if (stream) {
      std::vector<StreamEvent> ev = h->events();
      EXPECT_EQ(ev.front().name, "message_start");
      EXPECT_EQ(ev.back().name, "message_stop");
    } else {
      EXPECT_EQ(Str(Get(h->json(), {"content", int64_t{0}, "text"})), "<block>no</block>");
    }
    // The event carries the requested name, as no model was chosen by routing.
    expectOneRequestEvent(s, "/v1/messages", "sonnet", 200);
    EXPECT_EQ(s.chat.ChatRequests().size(), 0u);
  }
}

// The fake recognises the request but has no answer of its own, so the call goes upstream, to the
// decision model in place of the requested one.
TEST(Handle, ClassifierWithoutAnswerGoesToTheDecisionModel) {
  Fixture s;
  // A second backend makes the choice visible: which fake received the call tells which model was
  // used.
  fakes::OpenAIBackend decisionBackend;
  s.cfg.Backends.push_back(config::Backend{
      .ID = "dec", .Kind = "openai", .BaseURL = decisionBackend.BaseURL(), .APIKey = "", .Recommended = {}});
  s.cfg.Models.push_back(Fixture::model("d", "dec", "up-d"));
  auto am = std::make_shared<FakeAutoMode>();
  am->classifier = true;
  // Taken from the config right after the push above, so the hook and the config describe the same
  // model.
  am->decision = s.cfg.Models.back();
  s.hooks.AutoMode = am;
  auto h = handle(s, std::string(kHello));
  ASSERT_EQ(h->w.Status(), 200);
  EXPECT_EQ(Str(Get(h->json(), {"model"})), "m");  // the requested name is echoed
  EXPECT_EQ(s.chat.ChatRequests().size(), 0u);
  ASSERT_EQ(decisionBackend.ChatRequests().size(), 1u);
  EXPECT_EQ(Str(Get(parse(decisionBackend.ChatRequests()[0].body), {"model"})), "up-d");
  // The log names the model that did the work, "d", while the client sees the name it asked for.
  expectOneRequestEvent(s, "/v1/messages", "d", 200);
}

TEST(Handle, DecisionModelIsAskedOnlyForClassifierRequests) {
  Fixture s;
  auto am = std::make_shared<FakeAutoMode>();
  // A decision model is on offer, but the request is not marked as a classifier request. The hook
  // must not even be asked for it, and the call goes to the normal backend.
  am->decision = s.cfg.Models[1];
  s.hooks.AutoMode = am;
  auto h = handle(s, std::string(kHello));
  ASSERT_EQ(h->w.Status(), 200);
  EXPECT_EQ(am->decisionAsked, 0);
  EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
}

TEST(Handle, AttachmentsAreRewrittenWithTheSnapshotsFeatures) {
  // Both rounds send the same body. The vision role decides only whether the image is described;
  // the document is read either way.
  for (bool visionRole : {false, true}) {
    Fixture s;
    auto describer = std::make_shared<FakeDescriber>();
    s.hooks.Documents = std::make_shared<FakeReader>();
    s.hooks.Images = describer;
    if (visionRole) s.cfg.Roles.Vision = "m";
    auto h = handle(s, R"({"model":"m","messages":[{"role":"user","content":[
        {"type":"document","title":"notes.docx","source":{"type":"base64","media_type":"application/msword","data":"AAAA"}},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},
        {"type":"text","text":"what is this"}]}]})");
    ASSERT_EQ(h->w.Status(), 200);
    std::string sent = s.chat.ChatRequests().at(0).body;
    EXPECT_NE(sent.find("read: notes.docx"), std::string::npos) << sent;
    EXPECT_EQ(describer->calls, visionRole ? 1 : 0);
    // Without a vision role there is no description, but the image itself must still not be sent
    // on.
    EXPECT_EQ(sent.find("image_url"), std::string::npos) << sent;  // the model has no vision
  }
}

// ---- the relay ----

TEST(Relay, BodyReachesTheBackendByteForByteButTheModel) {
  Fixture s;
  const std::string body =
      "{\"model\" : \"c\",\"max_tokens\":1024,  \"tools\":[{\"type\":\"web_search_20250305\",\"name\":\"web_search\"}],"
      "\"metadata\":{\"model\":\"c\"},\"messages\":[{\"role\":\"user\",\"content\":\"caf\\u00e9 \\\"q\\\"\"}]}";
  // The body names a web search tool. On the relay that is the backend's business, so this local
  // searcher must stay without queries.
  auto searcher = std::make_shared<FakeSearcher>([](std::string_view) { return std::vector<hooks::SearchHit>{}; });
  s.hooks.WebSearch = searcher;
  // Each header stands for a rule checked below: the client's credentials are replaced by the
  // backend's key, anthropic-beta passes, and the cookie is dropped.
  http::Header client{{"Authorization", "Bearer local-token"},
                      {"x-api-key", "local-token"},
                      {"anthropic-beta", "tools-2025"},
                      {"Accept", "application/json"},
                      {"Cookie", "a=b"}};
  auto h = handle(s, body, post("/v1/messages", base::Context::WithCancel(base::Context()), client));
  ASSERT_EQ(h->w.Status(), 200);
  std::vector<fakes::RecordedRequest> sent = s.anthropic.MessagesRequests();
  ASSERT_EQ(sent.size(), 1u);
  std::string want = body;
  // find hits the first "c" in quotes, which is the top-level one, and three characters are its
  // letter and both quotes. The "c" under metadata stays.
  want.replace(want.find("\"c\""), 3, "\"claude-up\"");
  EXPECT_EQ(sent[0].body, want);
  EXPECT_EQ(sent[0].Header("x-api-key"), "sk-an");
  // The client's headers above name no version, so the relay supplies this one.
  EXPECT_EQ(sent[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent[0].Header("anthropic-beta"), "tools-2025");
  EXPECT_FALSE(sent[0].HasHeader("Authorization"));
  EXPECT_FALSE(sent[0].HasHeader("Cookie"));
  EXPECT_TRUE(searcher->queries().empty());
  expectOneRequestEvent(s, "/v1/messages", "c", 200);
}

// Routing reads the last "model" also when an earlier one names an Anthropic model.
TEST(Relay, DuplicateModelNamingAChatModelLastIsTranslated) {
  Fixture s;
  // The first "model" alone would pick the relay. That the Anthropic fake stays idle shows that
  // the last one decided.
  auto h = handle(s, R"({"model":"c","max_tokens":5,"model":"m","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(h->w.Status(), 200);
  EXPECT_EQ(s.anthropic.MessagesRequests().size(), 0u);
  EXPECT_EQ(s.chat.ChatRequests().size(), 1u);
}

TEST(Relay, DuplicateModelRewritesTheMemberRoutingRead) {
  Fixture s;
  // Routing reads the last "model", which names the Anthropic model.
  const std::string body = R"({"model":"m","max_tokens":5,"model":"c","messages":[]})";
  auto h = handle(s, body);
  ASSERT_EQ(h->w.Status(), 200);
  ASSERT_EQ(s.anthropic.MessagesRequests().size(), 1u);
  // Replacing the first member instead would leave "c" as the effective model, a name the backend
  // does not know. So "m" stays in place and only the last value changes.
  EXPECT_EQ(s.anthropic.MessagesRequests()[0].body, R"({"model":"m","max_tokens":5,"model":"claude-up","messages":[]})");
}

TEST(Relay, ReplyHeadersAndBodyArePassedBack) {
  Fixture s;
  // The two spaces before "type" reveal whether the body was rewritten. Among the headers, the
  // request id, the retry hint and the rate-limit figure are for the client, while Set-Cookie and
  // Server concern only the hop to the backend and are held back.
  s.anthropic.QueueMessages(fakes::Reply::Json(200, R"({"id":"msg_1",  "type":"message"})")
                                .Header("request-id", "req_42")
                                .Header("Retry-After", "3")
                                .Header("anthropic-ratelimit-requests-remaining", "9")
                                .Header("Set-Cookie", "s=1")
                                .Header("Server", "fake"));
  auto h = handle(s, R"({"model":"c","messages":[]})");
  EXPECT_EQ(h->w.Status(), 200);
  EXPECT_EQ(h->w.Body(), R"({"id":"msg_1",  "type":"message"})");
  const http::Header& got = h->w.SentHeader();
  EXPECT_EQ(got.Get("Request-Id"), "req_42");
  EXPECT_EQ(got.Get("Retry-After"), "3");
  EXPECT_EQ(got.Get("Anthropic-Ratelimit-Requests-Remaining"), "9");
  EXPECT_EQ(got.Get("Content-Type"), "application/json");
  EXPECT_FALSE(got.Has("Set-Cookie"));
  EXPECT_FALSE(got.Has("Server"));
}

TEST(Relay, StreamIsCopiedUnchanged) {
  Fixture s;
  // The added comment line is no event, and pieces of 7 bytes cut through names and data. A relay
  // that parsed events or depended on their boundaries would drop or change something here.
  const std::string stream = fakes::AnthropicStream("claude-up", {"Hel", "lo"}) + ": odd comment\n\n";
  s.anthropic.QueueMessages(fakes::Reply::Sse(fakes::SplitEvery(stream, 7)).Header("request-id", "r1"));
  auto h = handle(s, R"({"model":"c","stream":true,"messages":[]})");
  EXPECT_EQ(h->w.Status(), 200);
  EXPECT_EQ(h->w.Body(), stream);
  EXPECT_EQ(h->w.SentHeader().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(h->w.SentHeader().Get("Request-Id"), "r1");
  expectOneRequestEvent(s, "/v1/messages", "c", 200);
}

// A backend body whose end is already in when its last bytes are read: those bytes go out with
// the end of the reply, so the client need not wait for a write of its own.
TEST(Relay, StreamWhoseEndIsInEndsTheReplyWithItsLastBytes) {
  Fixture s;
  const std::string stream = fakes::AnthropicStream("claude-up", {"Hel", "lo"});
  // With a content length the end is known as soon as the last byte is in, without waiting for the
  // connection to close.
  s.anthropic.QueueMessages(fakes::Reply::Sse({stream}).Frame(fakes::Framing::kContentLength));
  auto h = handle(s, R"({"model":"c","stream":true,"messages":[]})");
  EXPECT_EQ(h->w.Body(), stream);
  // The handler has to end the reply itself; the right body alone would not show that.
  EXPECT_TRUE(h->w.Ended());
  expectOneRequestEvent(s, "/v1/messages", "c", 200);
}

// What the client of a relayed stream gets last when the backend's body breaks off, before the
// reply is cut off.
constexpr std::string_view kCutEvent =
    "event: error\ndata: {\"error\":{\"message\":\"the backend's stream ended before it was complete\","
    "\"type\":\"overloaded_error\"},\"type\":\"error\"}\n\n";

// A stream whose backend body breaks off ends with the error event, and the reply is cut off
// instead of ending as if it were complete; the break is recorded.
TEST(Relay, BrokenStreamEndsWithAnErrorEventAndIsCutOff) {
  const std::string stream = fakes::AnthropicStream("claude-up", {"Hel", "lo"});
  // Just past the first blank line, which is the end of the first whole event.
  const size_t eventEnd = stream.find("\n\n") + 2;
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string body;
  };
  // In both cases only the first piece is sent before the break. Cut after 40 bytes, the client is
  // left inside an event, so a blank line has to close it before the error event, or the two would
  // run together. After a whole event that blank line is already there and none is added.
  const std::vector<Case> cases = {
      {"closed inside an event", fakes::Reply::Sse({stream.substr(0, 40), stream.substr(40)}).CloseAfter(1),
       stream.substr(0, 40) + "\n\n" + std::string(kCutEvent)},
      {"reset after a whole event",
       fakes::Reply::Sse({stream.substr(0, eventEnd), stream.substr(eventEnd)}).CloseAfter(1).Reset(),
       stream.substr(0, eventEnd) + std::string(kCutEvent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    s.anthropic.QueueMessages(c.reply);
    auto h = handle(s, R"({"model":"c","stream":true,"messages":[]})");
    EXPECT_EQ(h->w.Body(), c.body);
    EXPECT_TRUE(h->w.Aborted());
    EXPECT_FALSE(h->w.Ended());  // a broken body never claims its end
    // The request event was recorded with the status of the backend's headers, so it says 200; the
    // later break shows up only as the separate error event.
    expectOneRequestEvent(s, "/v1/messages", "c", 200);
    std::vector<hooks::Event> errors = s.log->Of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Message, "c: the backend's stream ended before it was complete");
  }
}

TEST(Relay, Failures) {
  struct Case {
    const char* name;
    std::optional<fakes::Reply> reply;  // none: the backend is unreachable
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"backend rate limit keeps its type and headers", fakes::ErrorReply("anthropic_rate_limit"), 429,
       "rate_limit_error"},
      {"backend overloaded keeps its type", fakes::ErrorReply("anthropic_overloaded"), 529, "overloaded_error"},
      {"unreachable", std::nullopt, 502, "api_error"},
  };
  for (const Case& c : cases) {
    Fixture s;
    if (c.reply) {
      s.anthropic.QueueMessages(*c.reply);
    } else {
      // Backends[1] is the Anthropic one; the address is refused as in the send failure test.
      s.cfg.Backends[1].BaseURL = "http://127.0.0.1:1/v1";
    }
    auto h = handle(s, R"({"model":"c","messages":[]})");
    EXPECT_EQ(h->w.Status(), c.status) << c.name;
    EXPECT_EQ(Str(Get(h->json(), {"error", "type"})), c.type) << c.name;
    expectOneRequestEvent(s, "/v1/messages", "c", c.status);
    // The relay differs from the translated call here: an unreachable backend gives 502 in both,
    // but only the translated call adds an error event.
    EXPECT_TRUE(s.log->Of("error").empty()) << c.name;
  }
  // A second look at the rate-limit reply, this time at its headers.
  Fixture s;
  s.anthropic.QueueMessages(fakes::ErrorReply("anthropic_rate_limit"));
  auto h = handle(s, R"({"model":"c","messages":[]})");
  // Goes through the headers of the sample reply itself, so one added there is tested too.
  // Set-Cookie is the exception: it must be absent, which Get shows as an empty string.
  for (const auto& [name, value] : fakes::ZooError("anthropic_rate_limit").headers) {
    EXPECT_EQ(h->w.SentHeader().Get(name), name == "Set-Cookie" ? "" : value) << name;
  }
}

TEST(Relay, UnreadableBodyAfterHeaders) {
  Fixture s;
  // The backend sends its headers and closes before the first piece of the body. As this is no
  // stream, the client has received nothing yet and can still get a clean 502.
  s.anthropic.QueueMessages(fakes::Reply::Json(200, R"({"id":"msg_1","type":"message","more":"...."})").CloseAfter(0));
  auto h = handle(s, R"({"model":"c","messages":[]})");
  expectError(*h, 502, "api_error", "failed to read the backend's response");
  // Recorded when the headers arrived, hence 200, although the client was told 502.
  expectOneRequestEvent(s, "/v1/messages", "c", 200);
}

// ---- count_tokens ----

TEST(CountTokens, AnsweredLocallyUnlessTheBackendIsAnthropic) {
  struct Case {
    const char* name;
    std::string body;
    bool relayed;
  };
  // "lost" has no usable backend, which is a 404 in Handle, but counting needs none and is
  // answered with the estimate.
  const std::vector<Case> cases = {
      {"chat-completions model", R"({"model":"m","messages":[{"role":"user","content":"hello there"}]})", false},
      {"alias of the main model", R"({"model":"sonnet","messages":[]})", false},
      {"model without a backend", R"({"model":"lost","messages":[]})", false},
      {"anthropic model", R"({"model":"c","messages":[]})", true},
  };
  for (const Case& c : cases) {
    Fixture s;
    s.cfg.Models.push_back(Fixture::model("lost", "gone", "u"));
    auto h = count(s, c.body);
    EXPECT_EQ(h->w.Status(), 200) << c.name;
    if (c.relayed) {
      // The 7 is the fake's own answer and not an estimate, so it proves that the count was
      // relayed.
      EXPECT_EQ(h->w.Body(), R"({"input_tokens":7})") << c.name;
      ASSERT_EQ(s.anthropic.Requests("POST", "/messages/count_tokens").size(), 1u);
      EXPECT_EQ(s.anthropic.Requests("POST", "/messages/count_tokens")[0].body, R"({"model":"claude-up","messages":[]})");
      expectOneRequestEvent(s, "/v1/messages/count_tokens", "c", 200);
    } else {
      // The estimate is made over the request body as received.
      EXPECT_EQ(jsonx::Int(Get(h->json(), {"input_tokens"})), estimateTokens(c.body)) << c.name;
      // A local count leaves no trace in the log, unlike the relayed one above.
      EXPECT_TRUE(s.log->Of("request").empty()) << c.name;
    }
  }
}

TEST(CountTokens, RelayFallsBackToTheEstimateWhenNotOffered) {
  struct Case {
    int status;
    bool local;
  };
  // 404, 405 and 501 are taken to mean that the backend has no counting endpoint, so the estimate
  // steps in. 400 and 500 are real answers to this request and are passed on.
  for (const Case& c : std::vector<Case>{{404, true}, {405, true}, {501, true}, {400, false}, {500, false}}) {
    Fixture s;
    s.anthropic.SetCountTokens(fakes::Reply::Json(c.status, R"({"type":"error","error":{"type":"api_error","message":"no"}})"));
    const std::string body = R"({"model":"c","messages":[{"role":"user","content":"count me"}]})";
    auto h = count(s, body);
    if (c.local) {
      EXPECT_EQ(h->w.Status(), 200) << c.status;
      // Estimated from the client's body, not from the copy in which the model was renamed for the
      // backend.
      EXPECT_EQ(jsonx::Int(Get(h->json(), {"input_tokens"})), estimateTokens(body));
      // The relay was tried, so there is an event, but with the 200 the client got and not the
      // backend's 404.
      expectOneRequestEvent(s, "/v1/messages/count_tokens", "c", 200);
    } else {
      EXPECT_EQ(h->w.Status(), c.status);
      EXPECT_EQ(Str(Get(h->json(), {"error", "message"})), "no");
      expectOneRequestEvent(s, "/v1/messages/count_tokens", "c", c.status);
    }
  }
}

TEST(CountTokens, ErrorsRecordNoEvent) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // "[]" is reported as a missing model here, whereas Handle calls it invalid JSON.
  const std::vector<Case> cases = {
      {"[]", 400, "missing model field"},
      {R"({"messages":[]})", 400, "missing model field"},
      {R"({"model":""})", 400, "missing model field"},
      {R"({"model":"x"})", 404, "unknown model: x (no main model is configured)"},
  };
  for (const Case& c : cases) {
    Fixture s;
    s.cfg.Roles.Main = "";
    auto h = count(s, c.body);
    EXPECT_EQ(h->w.Status(), c.status) << c.body;
    EXPECT_EQ(Str(Get(h->json(), {"error", "message"})), c.message);
    EXPECT_TRUE(s.log->Of("request").empty());
  }
}

// ---- through a real server ----

// A raw loopback client: sends one request and hangs up after reading `keep` bytes of the reply
// (all of it when keep is 0).
std::string rawExchange(int port, const std::string& body, size_t keep) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection gives an empty string, which the callers' searches then do not match.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // "Connection: close" asks the server to hang up after the reply. Reading everything depends on
  // it, since the loop below stops at the end of the connection and does not look at the reply's
  // length.
  std::string req = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    // 0 is an orderly close and a negative value an error; both end the reading, and what came so
    // far is returned.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // The result may be longer than keep, since up to 4096 bytes arrive at a time.
    if (keep > 0 && got.size() >= keep) break;
  }
  ::close(fd);
  return got;
}

// Handle behind a listening server. The environment is taken once, at construction, so the fixture
// must be fully set up before. The server's callback holds this object's address, so it must stay
// where it was built.
struct Served {
  explicit Served(const Fixture& s)
      : env(s.env()), server([this](http::ResponseWriter& w, http::Request& r) {
          std::string body;
          char buf[4096];
          // Handle wants the body in one piece. Reading stops at the end or at an error, and in
          // the latter case Handle gets what had arrived.
          for (;;) {
            base::Result<size_t> n = r.Body->Read(buf, sizeof buf);
            if (!n || *n == 0) break;
            body.append(buf, *n);
          }
          Handle(env, w, r, body);
        }) {
    // Port 0 lets the system pick a free one, so tests do not collide. The number must be known
    // before clients connect.
    port = *server.Listen(0);
    server.Start();
  }
  // Declared before the server, so it is built first and destroyed last; the callback uses it as
  // long as the server lives.
  std::shared_ptr<const core::Env> env;
  http::Server server;
  int port = 0;
};

bool waitForEvent(const Fixture& s) {
  // The client can have the whole reply before the server's thread has recorded the event, so the
  // log is polled: 500 times 10 ms, about 5 seconds at most.
  for (int i = 0; i < 500 && s.log->Of("request").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !s.log->Of("request").empty();
}

TEST(Served, StreamReachesAClientThroughTheServer) {
  Fixture s;
  s.chat.QueueChat(sse(fakes::ChatStream("up-m", {"a", "b"})));
  Served srv(s);
  // keep is 0, so the client reads until the server closes. The result is the raw reply with its
  // status line, hence the searches instead of an exact comparison.
  std::string got = rawExchange(srv.port, R"({"model":"m","stream":true,"messages":[{"role":"user","content":"x"}]})", 0);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(got.find("event: message_stop"), std::string::npos);
  ASSERT_TRUE(waitForEvent(s));
  EXPECT_EQ(s.log->Of("request")[0].Status, 200);
}

// Over a real socket the client of a cut relay sees an incomplete reply, not a finished one.
TEST(Served, CutRelayReachesTheClientIncomplete) {
  Fixture s;
  const std::string stream = fakes::AnthropicStream("claude-up", {"Hel", "lo"});
  const size_t eventEnd = stream.find("\n\n") + 2;
  // Sends the first whole event and then closes, as in the recorder test of the broken stream.
  s.anthropic.QueueMessages(fakes::Reply::Sse({stream.substr(0, eventEnd), stream.substr(eventEnd)}).CloseAfter(1));
  Served srv(s);
  fakes::Fetched f = fakes::FetchOnce(fakes::LoopbackURL(srv.port, "/v1/messages"),
                                      fakes::FetchOptions().Body(R"({"model":"c","stream":true,"messages":[]})"));
  // libcurl reports this when a transfer ends before its announced end, so the client can tell the
  // cut from a finished reply even though the status is 200.
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, stream.substr(0, eventEnd) + std::string(kCutEvent));
  ASSERT_TRUE(waitForEvent(s));
  EXPECT_EQ(s.log->Of("request")[0].Status, 200);
  EXPECT_EQ(s.log->Of("error").size(), 1u);
}

TEST(Served, ClientHangingUpBeforeTheReplyCancelsTheBackendCall) {
  Fixture s;
  // Never answers; it only waits for its caller to hang up. The backend call can thus end early
  // only through cancellation.
  s.chat.SetChatHandler([](const fakes::RecordedRequest&, fakes::Writer& w) { w.WaitClientGone(fakes::Millis(10000)); });
  Served srv(s);
  std::thread client([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(srv.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed assertion leaves just this lambda, and the test goes on to the join.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string body(kHello);
    std::string req = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Hanging up only after the backend has the request makes sure that a running call is
    // cancelled, not one that has yet to start.
    s.chat.server().WaitRequests(1, fakes::Millis(5000));
    ::close(fd);
  });
  // After the join the client's socket is closed, so the waits below can only be about the
  // server's reaction.
  client.join();
  EXPECT_TRUE(s.chat.server().WaitClientGone(fakes::Millis(5000)));
  ASSERT_TRUE(waitForEvent(s));
  // Nobody is left to read the reply, but the request is still recorded, with the same 499 as in
  // the in-process test.
  EXPECT_EQ(s.log->Of("request")[0].Status, 499);
}

}  // namespace
}  // namespace mirefold::messages
