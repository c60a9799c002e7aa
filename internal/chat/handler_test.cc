#include "internal/chat/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/testing.h"
#include "internal/config/config.h"
#include "internal/core/env.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/upstream/client.h"
#include "tests/fakes/curl.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/recording_log.h"

namespace mirefold::chat {
namespace {

using fakes::Reply;
using jsonx::Value;
using std::chrono::milliseconds;

using fakes::RecordingLog;

// Events as short texts: "request <model> <status>" (route checked) and "error <message>".
std::vector<std::string> brief(const std::vector<hooks::Event>& events) {
  std::vector<std::string> out;
  for (const hooks::Event& e : events) {
    if (e.Kind == "request") {
      EXPECT_EQ(e.Route, "/v1/chat/completions");
      EXPECT_GE(e.LatencyMS, 0);
      out.push_back("request " + e.Model + " " + std::to_string(e.Status));
    } else {
      out.push_back(e.Kind + " " + e.Message);
    }
  }
  return out;
}

class FakeReader final : public hooks::DocumentReader {
 public:
  hooks::DocumentOutput Read(const base::Context&, const hooks::DocumentInput&) override {
    ++calls;
    hooks::DocumentOutput out;
    out.Text = "DOC-TEXT";
    out.Pages = 1;
    return out;
  }
  std::atomic<int> calls{0};
};

class FakeDescriber final : public hooks::ImageDescriber {
 public:
  std::string Describe(const base::Context&, std::string_view, std::string_view) override {
    ++calls;
    return "IMG-DESC";
  }
  std::atomic<int> calls{0};
};

struct Outcome {
  int status = 0;
  http::Header header;
  std::string body;
  std::vector<std::string> events;

  Value json() const { return jsonx::ParseObject(body); }
  std::string errorField(std::string_view key) const {
    Value parsed = json();
    const Value* v = jsonx::Get(parsed, {"error", key});
    return v == nullptr ? "null" : std::string(jsonx::Str(v));
  }
};

config::Backend backend(std::string id, std::string kind, std::string url, std::string key) {
  config::Backend b;
  b.ID = std::move(id);
  b.Kind = std::move(kind);
  b.BaseURL = std::move(url);
  b.APIKey = std::move(key);
  return b;
}

config::Model model(std::string id, std::string backendID, std::string upstream) {
  config::Model m;
  m.ID = std::move(id);
  m.BackendID = std::move(backendID);
  m.Upstream = std::move(upstream);
  return m;
}

class ChatHandlerTest : public testing::Test {
 protected:
  ChatHandlerTest() {
    cfg.Backends = {backend("oa", "openai", oa.BaseURL(), "sk-oa-key"),
                    backend("an", "anthropic", an.BaseURL() + "/", "an-key")};
    cfg.Models = {model("gpt", "oa", "gpt-up"), model("claude", "an", "claude-up"), model("orphan", "gone", "x")};
    cfg.Models[0].Vision = false;
    cfg.Roles.Main = "gpt";
    tuning.PingInterval = std::chrono::seconds(15);
    tuning.DefaultHeaderTimeout = std::chrono::seconds(20);
  }

  std::shared_ptr<const core::Env> env() {
    upstream::Client client = upstream::NewClient();
    hooks::Factory factory;
    if (reader || describer) {
      factory = [this](const config::Config&, std::shared_ptr<hooks::ModelCaller>, std::shared_ptr<hooks::EventLog>) {
        hooks::Hooks h;
        h.Documents = reader;
        h.Images = describer;
        return h;
      };
    }
    return core::NewEnv(cfg, client, core::NewFacts(client), log, tuning, factory);
  }

  // Calls Handle the way the engine does. during, when set, runs on a thread of its own beside
  // the handler and is given the request (to cancel its context).
  Outcome run(const std::string& body, std::function<void(http::Request&)> during = {},
              std::function<void(http::Request&)> before = {}) {
    std::shared_ptr<const core::Env> e = env();
    http::Request r;
    r.Method = "POST";
    r.Target = r.Path = "/v1/chat/completions";
    r.Header.Set("Authorization", "Bearer client-token");
    r.Header.Set("X-Client-Secret", "do-not-forward");
    r.Header.Set("Anthropic-Beta", "client-beta");
    r.Ctx = base::Context::WithCancel(base::Context());
    http::StringBody sb(body);
    r.Body = &sb;
    if (before) before(r);
    log->onRecord = [this](const hooks::Event& ev) {
      if (ev.Kind == "request") bodyAtRequestEvent.push_back(rec.Body());
    };
    std::jthread side;
    if (during) side = std::jthread([&] { during(r); });
    Handle(e, rec, r, body);
    if (side.joinable()) side.join();
    r.Ctx.Cancel();
    return Outcome{rec.Status(), rec.SentHeader(), rec.Body(), brief(log->Events())};
  }

  fakes::OpenAIBackend oa;
  fakes::AnthropicBackend an;
  config::Config cfg;
  core::Tuning tuning;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::shared_ptr<FakeReader> reader;
  std::shared_ptr<FakeDescriber> describer;
  http::ResponseRecorder rec;
  std::vector<std::string> bodyAtRequestEvent;  // what the client had received at each request event
};

const char* kHello = R"({"role":"user","content":"hi"})";

std::string request(std::string_view model, std::string_view extra = "") {
  return R"({"model":")" + std::string(model) + R"(","messages":[)" + kHello + "]" +
         (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

// ---- validation ----

struct RejectCase {
  std::string name;
  std::string body;
  bool noMain;
  int status;
  std::string code;  // "null" for none
  std::string message;
  std::string event;
};

TEST_F(ChatHandlerTest, RejectsBeforeAnyBackendCall) {
  const RejectCase cases[] = {
      {"array_body", "[]", false, 400, "null", "invalid JSON request body", "request  400"},
      {"broken_json", "{\"model\":", false, 400, "null", "invalid JSON request body", "request  400"},
      {"model_number", R"({"model":7,"messages":[{"role":"user","content":"hi"}]})", false, 400, "null",
       "missing model field in request", "request  400"},
      {"model_empty", R"({"model":"","messages":[{"role":"user","content":"hi"}]})", false, 400, "null",
       "missing model field in request", "request  400"},
      {"messages_missing", R"({"model":"gpt"})", false, 400, "null", "messages must be a non-empty array",
       "request gpt 400"},
      {"messages_empty", R"({"model":"sonnet","messages":[]})", false, 400, "null",
       "messages must be a non-empty array", "request sonnet 400"},
      {"messages_not_array", R"({"model":"gpt","messages":"hi"})", false, 400, "null",
       "messages must be a non-empty array", "request gpt 400"},
      {"unknown_model_no_main", request("mystery"), true, 404, "model_not_found",
       "unknown model: mystery (no main model is configured)", "request mystery 404"},
      {"model_without_backend", request("orphan"), false, 404, "model_not_found",
       "model orphan has no configured backend (gone)", "request orphan 404"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<RecordingLog>();
    rec = http::ResponseRecorder();
    cfg.Roles.Main = c.noMain ? "" : "gpt";
    Outcome o = run(c.body);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(o.errorField("message"), c.message);
    EXPECT_EQ(o.errorField("type"), "invalid_request_error");
    EXPECT_EQ(o.errorField("code"), c.code);
    EXPECT_EQ(o.errorField("param"), "null");
    EXPECT_EQ(o.events, std::vector<std::string>{c.event});
  }
  EXPECT_EQ(oa.ChatRequests().size(), 0u);
  EXPECT_EQ(an.MessagesRequests().size(), 0u);
}

TEST_F(ChatHandlerTest, CancelledBeforeSendingIs499) {
  Outcome o = run(request("gpt"), {}, [](http::Request& r) { r.Ctx.Cancel(); });
  EXPECT_EQ(o.status, 499);
  EXPECT_EQ(o.errorField("type"), "server_error");
  EXPECT_EQ(o.errorField("code"), "cancelled");
  EXPECT_EQ(o.errorField("message"), "cancelled");
  EXPECT_EQ(o.events, std::vector<std::string>{"request gpt 499"});
  EXPECT_EQ(oa.ChatRequests().size(), 0u);
}

// ---- pass-through ----

TEST_F(ChatHandlerTest, PassThroughRelaysJSONUnchanged) {
  const std::string reply = R"({"id":"chatcmpl-b", "model":"backend-named",  "choices":[]})";
  struct Case {
    std::string contentType;
    std::string wantContentType;
  };
  for (const Case& c : {Case{"application/json; charset=utf-8", "application/json; charset=utf-8"},
                        Case{"", "application/json"}}) {
    SCOPED_TRACE(c.contentType);
    oa.server().ClearRequests();
    log = std::make_shared<RecordingLog>();
    rec = http::ResponseRecorder();
    Reply r = Reply::Json(201, reply).Header("X-Request-Id", "req-9").Header("Set-Cookie", "s=1");
    r.content_type = c.contentType;
    oa.QueueChat(r);
    Outcome o = run(R"({"model":"sonnet","messages":[{"role":"user","content":"hi"}],"extra":{"k":[1,2.50]},
                        "stream":false,"stream_options":{"include_usage":true},"temperature":0.2})");
    EXPECT_EQ(o.status, 201);
    EXPECT_EQ(o.body, reply);
    EXPECT_EQ(o.header.Get("Content-Type"), c.wantContentType);
    EXPECT_EQ(o.header.Get("X-Request-Id"), "req-9");
    EXPECT_FALSE(o.header.Has("Set-Cookie"));
    EXPECT_EQ(o.events, std::vector<std::string>{"request gpt 201"});

    std::vector<fakes::RecordedRequest> sent = oa.ChatRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/chat/completions");
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-oa-key");
    EXPECT_EQ(sent[0].Header("Accept"), "application/json");
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].HasHeader("X-Client-Secret"));
    EXPECT_EQ(sent[0].body,
              R"({"extra":{"k":[1,2.50]},"messages":[{"content":"hi","role":"user"}],"model":"gpt-up",)"
              R"("stream":false,"stream_options":{"include_usage":true},"temperature":0.2})");
  }
}

TEST_F(ChatHandlerTest, PassThroughRelaysStreamByteForByte) {
  const std::string stream = fakes::ChatStream("gpt-up", {"Hel", "lo", " wörld"});
  struct Case {
    std::string streamField;
    std::string wantAccept;
  };
  for (const Case& c : {Case{"true", "text/event-stream"}, Case{R"("true")", "application/json"}}) {
    SCOPED_TRACE(c.streamField);
    oa.server().ClearRequests();
    log = std::make_shared<RecordingLog>();
    rec = http::ResponseRecorder();
    bodyAtRequestEvent.clear();
    Reply r = Reply::Sse(fakes::SplitAt(stream, {1, 7, 50, 51, stream.size() - 3}));
    r.status = 202;
    oa.QueueChat(r);
    Outcome o = run(request("gpt", R"("stream":)" + c.streamField));
    EXPECT_EQ(o.status, 202);
    EXPECT_EQ(o.body, stream);
    EXPECT_EQ(o.header.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(o.header.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(o.body.find(": keepalive"), std::string::npos);
    EXPECT_EQ(o.events, std::vector<std::string>{"request gpt 202"});
    // The request event comes before any relayed byte.
    EXPECT_EQ(bodyAtRequestEvent, std::vector<std::string>{""});
    ASSERT_EQ(oa.ChatRequests().size(), 1u);
    EXPECT_EQ(oa.ChatRequests()[0].Header("Accept"), c.wantAccept);
  }
}

// The last bytes of a backend body whose end is already in go out with the end of the reply.
TEST_F(ChatHandlerTest, PassThroughStreamWhoseEndIsInEndsTheReplyWithItsLastBytes) {
  const std::string stream = fakes::ChatStream("gpt-up", {"Hel", "lo"});
  oa.QueueChat(Reply::Sse({stream}).Frame(fakes::Framing::kContentLength));
  Outcome o = run(request("gpt", R"("stream":true)"));
  EXPECT_EQ(o.body, stream);
  EXPECT_TRUE(rec.Ended());
  EXPECT_EQ(o.events, std::vector<std::string>{"request gpt 200"});
}

TEST_F(ChatHandlerTest, PassThroughStopsRelayingWhenClientIsGone) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; ++i) pieces.push_back(fakes::SseData(fakes::ChatTextChunk("gpt-up", "x")));
  oa.QueueChat(Reply::Sse(pieces).Drip(milliseconds(25)));
  rec.FailWritesFrom(1);
  Outcome o = run(request("gpt", R"("stream":true)"));
  EXPECT_EQ(o.body, pieces[0]);
  EXPECT_EQ(o.events, std::vector<std::string>{"request gpt 200"});
  // The backend sees its client leave long before its stream is done.
  EXPECT_TRUE(oa.server().WaitClientGone(milliseconds(5000)));
}

// What the client of a passed-through stream gets last when the backend's body breaks off,
// before the reply is cut off: the in-stream error of the chat dialect, and no "[DONE]".
constexpr std::string_view kCutLine =
    "data: {\"error\":{\"code\":\"upstream_error\",\"message\":\"the backend's stream ended before it was "
    "complete\",\"param\":null,\"type\":\"server_error\"}}\n\n";

// A stream whose backend body breaks off ends with the error line and is cut off; the break is
// recorded beside the request event, unless the client's leaving broke it.
TEST_F(ChatHandlerTest, PassThroughBrokenStreamEndsWithAnErrorLineAndIsCutOff) {
  const std::string stream = fakes::ChatStream("gpt-up", {"Hel", "lo"});
  const size_t eventEnd = stream.find("\n\n") + 2;
  std::vector<std::string> drip;
  for (int i = 0; i < 40; ++i) drip.push_back(fakes::SseData(fakes::ChatTextChunk("gpt-up", "x")));
  const std::vector<std::string> broken = {"request gpt 200",
                                           "error gpt: the backend's stream ended before it was complete"};
  struct Case {
    const char* name;
    Reply reply;
    std::function<void(http::Request&)> during;
    std::string body;  // empty: not checked
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"closed inside an event", Reply::Sse({stream.substr(0, 30), stream.substr(30)}).CloseAfter(1), {},
       stream.substr(0, 30) + "\n\n" + std::string(kCutLine), broken},
      {"reset after a whole event",
       Reply::Sse({stream.substr(0, eventEnd), stream.substr(eventEnd)}).CloseAfter(1).Reset(), {},
       stream.substr(0, eventEnd) + std::string(kCutLine), broken},
      {"the client went away", Reply::Sse(drip).Drip(milliseconds(25)),
       [this](http::Request& r) {
         ASSERT_TRUE(oa.server().WaitRequests(1, milliseconds(5000)));
         std::this_thread::sleep_for(milliseconds(60));
         r.Ctx.Cancel();
       },
       "", {"request gpt 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oa.server().ClearRequests();
    log = std::make_shared<RecordingLog>();
    rec = http::ResponseRecorder();
    oa.QueueChat(c.reply);
    Outcome o = run(request("gpt", R"("stream":true)"), c.during);
    if (!c.body.empty()) {
      EXPECT_EQ(o.body, c.body);
    }
    EXPECT_EQ(o.body.find("[DONE]"), std::string::npos);
    EXPECT_TRUE(rec.Aborted());
    EXPECT_FALSE(rec.Ended());
    EXPECT_EQ(o.events, c.events);
  }
}

// Over a real socket the client of a cut stream sees an incomplete reply, not a finished one.
TEST_F(ChatHandlerTest, PassThroughCutStreamReachesTheClientIncomplete) {
  const std::string stream = fakes::ChatStream("gpt-up", {"Hel", "lo"});
  const size_t eventEnd = stream.find("\n\n") + 2;
  oa.QueueChat(Reply::Sse({stream.substr(0, eventEnd), stream.substr(eventEnd)}).CloseAfter(1));
  std::shared_ptr<const core::Env> e = env();
  http::Server server([&](http::ResponseWriter& w, http::Request& r) {
    const std::string body = request("gpt", R"("stream":true)");
    Handle(e, w, r, body);
  });
  auto port = server.Listen(0);
  ASSERT_TRUE(port);
  server.Start();
  fakes::Fetched f = fakes::FetchOnce(fakes::LoopbackURL(*port, "/v1/chat/completions"),
                                      fakes::FetchOptions().Body(request("gpt", R"("stream":true)")));
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, stream.substr(0, eventEnd) + std::string(kCutLine));
  EXPECT_FALSE(server.Shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(brief(log->Events()), (std::vector<std::string>{
                                      "request gpt 200", "error gpt: the backend's stream ended before it was complete"}));
}

struct UpstreamErrorCase {
  std::string name;
  Reply reply;
  int status;
  std::string exactBody;  // the relayed bytes; empty: an error the handler writes
  std::string type;
  std::string code;
  std::string message;
  std::string retryAfter;
  std::vector<std::string> events;
};

TEST_F(ChatHandlerTest, PassThroughBackendErrors) {
  const std::string rateLimit = R"({"error": {"message": "slow down at http://10.1.2.3:80", "type": "rate"}})";
  const std::string serverJSON = R"({"error":"boom at http://10.1.1.1"})";
  const std::string nullError = R"({"error":null,"x":1})";
  const std::vector<UpstreamErrorCase> cases = {
      {"json_error_relayed_with_retry_after", Reply::Json(429, rateLimit).Header("Retry-After", "7"), 429, rateLimit,
       "", "", "", "7", {"request gpt 429"}},
      {"json_5xx_relayed_unscrubbed", Reply::Json(500, serverJSON), 500, serverJSON, "", "", "", "",
       {"request gpt 500", "error gpt: backend returned HTTP 500"}},
      {"null_error_member_relayed", Reply::Json(400, nullError), 400, nullError, "", "", "", "", {"request gpt 400"}},
      {"html_503_scrubbed", Reply::Text(503, "  <html>down at http://10.0.0.1/x</html>\n", "text/html").Header("Retry-After", "30"),
       503, "", "server_error", "null", "<html>down at [url]</html>", "30",
       {"request gpt 503", "error gpt: backend returned HTTP 503"}},
      {"unauthorized_never_relayed", Reply::Json(401, R"({"error":{"message":"bad key sk-abcdefghijkl"}})"), 502, "",
       "server_error", "upstream_auth_error", "backend rejected the proxy's credentials", "", {"request gpt 401"}},
      {"forbidden_never_relayed", Reply::Json(403, R"({"error":{"message":"no"}})"), 502, "", "server_error",
       "upstream_auth_error", "backend rejected the proxy's credentials", "", {"request gpt 403"}},
      {"error_body_over_1MiB_counts_as_empty", Reply::Text(400, std::string((1 << 20) + 1, 'x')), 400, "",
       "invalid_request_error", "null", "backend returned HTTP 400", "", {"request gpt 400"}},
      {"plain_text_overflow", Reply::Text(413, "This model's maximum context length is 8192 tokens"), 400, "",
       "invalid_request_error", "context_length_exceeded", "This model's maximum context length is 8192 tokens", "",
       {"request gpt 413"}},
      {"plain_text_4xx", Reply::Text(413, "payload too big"), 413, "", "invalid_request_error", "null",
       "payload too big", "", {"request gpt 413"}},
      {"detail_list", Reply::Json(422, R"({"detail":[{"msg":"a"},{"msg":"b"}]})"), 422, "", "invalid_request_error",
       "null", "a; b", "", {"request gpt 422"}},
      {"empty_502", Reply::Text(502, ""), 502, "", "server_error", "null", "backend returned HTTP 502", "",
       {"request gpt 502", "error gpt: backend returned HTTP 502"}},
  };
  for (const UpstreamErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<RecordingLog>();
    rec = http::ResponseRecorder();
    oa.QueueChat(c.reply);
    Outcome o = run(request("gpt"));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(o.header.Get("Retry-After"), c.retryAfter);
    if (!c.exactBody.empty()) {
      EXPECT_EQ(o.body, c.exactBody);
    } else {
      EXPECT_EQ(o.errorField("type"), c.type);
      EXPECT_EQ(o.errorField("code"), c.code);
      EXPECT_EQ(o.errorField("message"), c.message);
      EXPECT_EQ(o.errorField("param"), "null");
    }
    EXPECT_EQ(o.events, c.events);
  }
}

TEST_F(ChatHandlerTest, PassThroughUnreadableReplyIs502WithSecondEvent) {
  oa.QueueChat(Reply::Json(200, std::string(4096, ' ') + "{}").CloseAfter(0));
  Outcome o = run(request("gpt"));
  EXPECT_EQ(o.status, 502);
  EXPECT_EQ(o.errorField("type"), "server_error");
  EXPECT_EQ(o.errorField("code"), "upstream_error");
  EXPECT_EQ(o.errorField("message"), "failed to read the backend's response");
  EXPECT_EQ(o.events, (std::vector<std::string>{"request gpt 200", "request gpt 502",
                                                "error gpt: failed to read the backend's response"}));
}

// ---- send failures, both roads ----

TEST_F(ChatHandlerTest, SendFailures) {
  struct Case {
    std::string name;
    std::string model;
    std::function<void()> setup;
    std::function<void(http::Request&)> during;
    int status;
    std::string code;
    std::string message;
    std::vector<std::string> events;
  };
  auto hang = [](const fakes::RecordedRequest&, fakes::Writer& w) { w.WaitClientGone(milliseconds(10000)); };
  auto cancelWhenSent = [this](http::Request& r) {
    oa.server().WaitRequests(1, milliseconds(5000));
    r.Ctx.Cancel();
  };
  const std::vector<Case> cases = {
      {"unreachable", "gpt",
       [this] { cfg.Backends[0].BaseURL = "http://127.0.0.1:1/v1"; }, {}, 502, "upstream_unreachable",
       "upstream request failed", {"request gpt 502", "error gpt: upstream request failed"}},
      {"header_timeout", "gpt",
       [this, hang] {
         cfg.HeaderTimeoutSeconds = 0.2;
         oa.SetChatHandler(hang);
       },
       {}, 504, "upstream_timeout", "upstream request timed out",
       {"request gpt 504", "error gpt: upstream request timed out"}},
      {"header_timeout_bridge", "claude",
       [this, hang] {
         cfg.HeaderTimeoutSeconds = 0.2;
         an.Handle("POST", "/messages", hang);
       },
       {}, 504, "upstream_timeout", "upstream request timed out",
       {"request claude 504", "error claude: upstream request timed out"}},
      {"client_gone_while_waiting", "gpt", [this, hang] { oa.SetChatHandler(hang); }, cancelWhenSent, 499,
       "cancelled", "cancelled", {"request gpt 499"}},
  };
  const config::Config original = cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = original;
    log = std::make_shared<RecordingLog>();
    rec = http::ResponseRecorder();
    oa.server().ClearRequests();
    an.server().ClearRequests();
    c.setup();
    Outcome o = run(request(c.model), c.during);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.errorField("type"), "server_error");
    EXPECT_EQ(o.errorField("code"), c.code);
    EXPECT_EQ(o.errorField("message"), c.message);
    EXPECT_EQ(o.events, c.events);
  }
}

// ---- attachments ----

TEST_F(ChatHandlerTest, AttachmentsRewrittenBeforeSending) {
  reader = std::make_shared<FakeReader>();
  describer = std::make_shared<FakeDescriber>();
  const std::string body = R"({"model":"gpt","messages":[{"role":"user","content":[
      {"type":"text","text":"see"},
      {"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,JVBERi0xLjQK"}},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}]})";
  for (bool visionRole : {false, true}) {
    SCOPED_TRACE(visionRole ? "vision role set" : "no vision role");
    oa.server().ClearRequests();
    rec = http::ResponseRecorder();
    describer->calls = 0;
    cfg.Roles.Vision = visionRole ? "gpt" : "";
    Outcome o = run(body);
    EXPECT_EQ(o.status, 200);
    std::vector<fakes::RecordedRequest> sent = oa.ChatRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("DOC-TEXT"), std::string::npos) << sent[0].body;
    EXPECT_EQ(sent[0].body.find("JVBERi0xLjQK"), std::string::npos) << sent[0].body;
    EXPECT_EQ(describer->calls.load(), visionRole ? 1 : 0);
    EXPECT_EQ(sent[0].body.find("IMG-DESC") != std::string::npos, visionRole) << sent[0].body;
  }
}

// ---- bridge ----

TEST_F(ChatHandlerTest, BridgeJSONReply) {
  an.QueueMessages(Reply::Json(200, fakes::AnthropicMessage("claude-up", "Hi there", "max_tokens", 4, 2)));
  Outcome o = run(R"({"model":"claude","messages":[{"role":"system","content":"be brief"},
                      {"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x.test/i.png"}}]}],
                      "max_tokens":50,"stream_options":{"include_usage":true},"unknown":1})");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.header.Get("Content-Type"), "application/json");
  Value got = o.json();
  EXPECT_EQ(jsonx::Str(jsonx::Member(got, "object")), "chat.completion");
  EXPECT_EQ(jsonx::Str(jsonx::Member(got, "model")), "claude");
  EXPECT_EQ(jsonx::Str(jsonx::Get(got, {"choices", int64_t{0}, "message", "content"})), "Hi there");
  EXPECT_EQ(jsonx::Str(jsonx::Get(got, {"choices", int64_t{0}, "finish_reason"})), "length");
  EXPECT_EQ(jsonx::Marshal(*jsonx::Member(got, "usage")), R"({"completion_tokens":2,"prompt_tokens":4,"total_tokens":6})");
  EXPECT_EQ(o.events, std::vector<std::string>{"request claude 200"});

  std::vector<fakes::RecordedRequest> sent = an.MessagesRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/messages");
  EXPECT_EQ(sent[0].Header("x-api-key"), "an-key");
  EXPECT_EQ(sent[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_FALSE(sent[0].HasHeader("anthropic-beta"));
  EXPECT_FALSE(sent[0].HasHeader("Authorization"));
  EXPECT_EQ(sent[0].body,
            R"({"max_tokens":50,"messages":[{"content":[{"source":{"type":"url","url":"https://x.test/i.png"},)"
            R"("type":"image"}],"role":"user"}],"model":"claude-up","stream":false,"system":"be brief"})");
}

TEST_F(ChatHandlerTest, BridgeStreamTranslatedWithPings) {
  tuning.PingInterval = milliseconds(20);
  std::vector<std::string> events = fakes::AnthropicStreamEvents("claude-up", {"Hel", "lo"});
  std::vector<std::string> pieces;
  for (const std::string& e : events) pieces.push_back(fakes::SseEvents({e}));
  an.QueueMessages(Reply::Sse(pieces).Drip(milliseconds(120)));
  Outcome o = run(request("claude", R"("stream":true,"stream_options":{"include_usage":true})"));
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.header.Get("Content-Type"), "text/event-stream");
  EXPECT_NE(o.body.find(": keepalive\n\n"), std::string::npos);
  EXPECT_NE(o.body.find(R"("delta":{"content":"Hel"})"), std::string::npos);
  EXPECT_NE(o.body.find(R"("model":"claude")"), std::string::npos);
  EXPECT_NE(o.body.find(R"("usage":{)"), std::string::npos);
  EXPECT_TRUE(o.body.ends_with("data: [DONE]\n\n"));
  EXPECT_EQ(o.body.find("error"), std::string::npos);
  EXPECT_EQ(o.events, std::vector<std::string>{"request claude 200"});
  // The request event of a bridged stream follows its last line.
  ASSERT_EQ(bodyAtRequestEvent.size(), 1u);
  EXPECT_TRUE(bodyAtRequestEvent[0].ends_with("data: [DONE]\n\n"));
  ASSERT_EQ(an.MessagesRequests().size(), 1u);
  EXPECT_EQ(an.MessagesRequests()[0].Header("Accept"), "text/event-stream");
  EXPECT_NE(an.MessagesRequests()[0].body.find(R"("stream":true)"), std::string::npos);
}

TEST_F(ChatHandlerTest, BridgeStreamEndingEarly) {
  struct Case {
    std::string name;
    Reply reply;
    std::string wantError;
  };
  std::vector<std::string> events = fakes::AnthropicStreamEvents("claude-up", {"a", "b"});
  events.pop_back();  // no message_stop
  const std::vector<Case> cases = {
      {"no_message_stop", Reply::Sse({fakes::SseEvents(events)}), "the backend's stream ended before it was complete"},
      {"connection_cut", Reply::Sse({fakes::SseEvents({events[0], events[1]}), "data: {\"type\":\"content_bl"}).CloseAfter(2),
       "the backend's stream ended before it was complete"},
      {"error_event",
       Reply::Sse({fakes::SseEvents({events[0], R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"})}),
       "Overloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<RecordingLog>();
    rec = http::ResponseRecorder();
    an.QueueMessages(c.reply);
    Outcome o = run(request("claude", R"("stream":true)"));
    EXPECT_EQ(o.status, 200);
    std::string errorLine = R"(data: {"error":{"code":"upstream_error","message":")" + c.wantError +
                            R"(","param":null,"type":"server_error"}})" + "\n\ndata: [DONE]\n\n";
    EXPECT_TRUE(o.body.ends_with(errorLine)) << o.body;
    EXPECT_EQ(o.body.find("finish_reason\":\"stop"), std::string::npos);
    EXPECT_EQ(o.events, std::vector<std::string>{"request claude 502"});
  }
}

TEST_F(ChatHandlerTest, BridgeClientGoneMidStream) {
  std::vector<std::string> events = fakes::AnthropicStreamEvents("claude-up", {"a"});
  an.Handle("POST", "/messages", [&](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Send(fakes::SseEvents({events[0], events[1]}));
    w.WaitClientGone(milliseconds(10000));
  });
  Outcome o = run(request("claude", R"("stream":true)"), [this](http::Request& r) {
    an.server().WaitRequests(1, milliseconds(5000));
    std::this_thread::sleep_for(milliseconds(100));
    r.Ctx.Cancel();
  });
  EXPECT_EQ(o.status, 200);
  EXPECT_TRUE(o.body.ends_with("data: [DONE]\n\n"));
  EXPECT_EQ(o.events, std::vector<std::string>{"request claude 502"});
  EXPECT_TRUE(an.server().WaitClientGone(milliseconds(5000)));
}

TEST_F(ChatHandlerTest, BridgeStreamAnsweredWithJSONIsReplayed) {
  tuning.PingInterval = milliseconds(5);
  an.QueueMessages(Reply::Json(200, fakes::AnthropicMessage("claude-up", "whole", "end_turn", 3, 1)));
  Outcome o = run(request("claude", R"("stream":true,"stream_options":{"include_usage":true})"));
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(o.body.find(": keepalive"), std::string::npos);
  EXPECT_NE(o.body.find(R"("delta":{"content":"whole"})"), std::string::npos);
  EXPECT_NE(o.body.find(R"("usage":{"completion_tokens":1,"prompt_tokens":3,"total_tokens":4})"), std::string::npos);
  EXPECT_TRUE(o.body.ends_with("data: [DONE]\n\n"));
  EXPECT_EQ(o.events, std::vector<std::string>{"request claude 200"});
}

TEST_F(ChatHandlerTest, BridgeStreamAsTextIsNoStream) {
  an.QueueMessages(Reply::Json(200, fakes::AnthropicMessage("claude-up", "plain")));
  Outcome o = run(request("claude", R"("stream":"true")"));
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.header.Get("Content-Type"), "application/json");
  Value got = o.json();
  EXPECT_EQ(jsonx::Str(jsonx::Member(got, "object")), "chat.completion");
  ASSERT_EQ(an.MessagesRequests().size(), 1u);
  EXPECT_NE(an.MessagesRequests()[0].body.find(R"("stream":false)"), std::string::npos);
  EXPECT_EQ(an.MessagesRequests()[0].Header("Accept"), "application/json");
}

TEST_F(ChatHandlerTest, BridgeSystemOnlyIsRejectedWithoutCall) {
  Outcome o = run(R"({"model":"claude","messages":[{"role":"system","content":"alone"}]})");
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.errorField("type"), "invalid_request_error");
  EXPECT_EQ(o.errorField("code"), "null");
  EXPECT_EQ(o.errorField("message"), "at least one user or assistant message is required");
  EXPECT_EQ(o.events, std::vector<std::string>{"request claude 400"});
  EXPECT_EQ(an.MessagesRequests().size(), 0u);
}

TEST_F(ChatHandlerTest, BridgeBackendErrors) {
  const std::vector<UpstreamErrorCase> cases = {
      {"rate_limit", Reply::Json(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})").Header("Retry-After", "9"),
       429, "", "rate_limit_error", "rate_limit_exceeded", "slow", "9", {"request claude 429"}},
      {"overloaded", Reply::Json(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       529, "", "server_error", "server_is_overloaded", "Overloaded", "", {"request claude 529", "error claude: Overloaded"}},
      {"credentials", Reply::Json(401, R"({"type":"error","error":{"type":"authentication_error","message":"bad x-api-key"}})"),
       502, "", "server_error", "null", "the model backend rejected mirefold's credentials: bad x-api-key", "",
       {"request claude 502", "error claude: the model backend rejected mirefold's credentials: bad x-api-key"}},
      {"not_found", Reply::Json(404, R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-up"}})"),
       404, "", "invalid_request_error", "model_not_found", "model: claude-up", "", {"request claude 404"}},
      {"prompt_too_long",
       Reply::Json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})"),
       400, "", "invalid_request_error", "context_length_exceeded", "prompt is too long: 210000 tokens > 200000 maximum", "",
       {"request claude 400"}},
      {"invalid", Reply::Json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad field at https://a.example"}})"),
       400, "", "invalid_request_error", "null", "bad field at [url]", "", {"request claude 400"}},
      {"html_500", Reply::Text(500, "<b>oops</b>", "text/html"), 500, "", "server_error", "null", "<b>oops</b>", "",
       {"request claude 500", "error claude: <b>oops</b>"}},
  };
  for (const UpstreamErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<RecordingLog>();
    rec = http::ResponseRecorder();
    an.QueueMessages(c.reply);
    Outcome o = run(request("claude", R"("stream":true)"));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(o.header.Get("Retry-After"), c.retryAfter);
    EXPECT_EQ(o.errorField("type"), c.type);
    EXPECT_EQ(o.errorField("code"), c.code);
    EXPECT_EQ(o.errorField("message"), c.message);
    EXPECT_EQ(o.events, c.events);
  }
}

TEST_F(ChatHandlerTest, BridgeInvalidReply) {
  const Reply replies[] = {
      Reply::Json(200, "not json"),
      Reply::Json(200, R"([{"type":"message"}])"),
      Reply::Json(200, R"({"type":"completion","completion":"x"})"),
      Reply::Json(200, std::string(2048, ' ')).CloseAfter(0),
  };
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.Body().substr(0, 40));
    log = std::make_shared<RecordingLog>();
    rec = http::ResponseRecorder();
    an.QueueMessages(r);
    Outcome o = run(request("claude"));
    EXPECT_EQ(o.status, 502);
    EXPECT_EQ(o.errorField("type"), "server_error");
    EXPECT_EQ(o.errorField("code"), "upstream_error");
    EXPECT_EQ(o.errorField("message"), "the backend returned an invalid response");
    EXPECT_EQ(o.events, (std::vector<std::string>{"request claude 502",
                                                  "error claude: the backend returned an invalid response"}));
  }
}

}  // namespace
}  // namespace mirefold::chat
