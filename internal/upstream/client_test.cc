// The backend client over real sockets against the scripted fakes on 127.0.0.1.
#include "internal/upstream/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

#include "tests/fakes/fakes.h"

namespace mirefold::upstream {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using fakes::Server;
using fakes::Writer;

constexpr base::Duration kPatient = 30s;

Request Get(std::string url) {
  Request r;
  r.URL = std::move(url);
  r.Method = "GET";
  return r;
}

std::string MustCollect(base::Result<Response> res, int64_t limit = 0) {
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
  if (!res) return {};
  base::Result<std::string> body = res->Collect(limit);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().message());
  return body ? *body : std::string();
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    Remember(name);
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void Remember(const char* name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// No proxy from the machine's environment leaks into these tests.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "REQUEST_METHOD"}) {
      env_.Set(n, nullptr);
    }
  }
  ScopedEnv env_;
  Server server_;
  Client client_ = NewClient();
};

// ---- Requests as sent ----

TEST_F(ClientTest, SendsMethodBodyAndHeadersAsGiven) {
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> body;
    std::string wantMethod;
    std::string wantLength;  // Content-Length as received, "" for none
  };
  const std::vector<Case> cases = {
      {"empty method is POST, absent body sends none", "", std::nullopt, "POST", "0"},
      {"POST with a body", "POST", "{\"a\":1}", "POST", "7"},
      {"GET without body", "GET", std::nullopt, "GET", ""},
      {"PUT with a body", "PUT", "xyz", "PUT", "3"},
      {"DELETE without body", "DELETE", std::nullopt, "DELETE", ""},
  };
  server_.Route("*", "/echo", Reply::Json(200, "{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    Request r;
    r.URL = server_.url() + "/echo?q=1";
    r.Method = c.method;
    r.Body = c.body;
    EXPECT_EQ(MustCollect(client_.Send(base::Context::Background(), r, kPatient)), "{}");
    auto got = server_.LastRequest();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->method, c.wantMethod);
    EXPECT_EQ(got->query, "q=1");
    EXPECT_EQ(got->body, c.body.value_or(""));
    EXPECT_EQ(got->Header("Content-Length"), c.wantLength);
    EXPECT_FALSE(got->HasHeader("Transfer-Encoding"));
    // libcurl's own defaults stay out of what we send.
    EXPECT_FALSE(got->HasHeader("Expect"));
    EXPECT_FALSE(got->HasHeader("Accept"));
    EXPECT_FALSE(got->HasHeader("Content-Type"));
  }
}

TEST_F(ClientTest, EveryHeaderValueGoesOutUnderItsCanonicalKey) {
  server_.Route("POST", "/h", Reply::Json(200, "{}"));
  Request r;
  r.URL = server_.url() + "/h";
  r.Header.Add("x-multi", "one");
  r.Header.Add("X-MULTI", "two");
  r.Header.Add("anthropic-version", "2023-06-01");
  r.Header.Add("Content-Type", "application/json");
  r.Header.Add("x-empty", "");
  r.Body = "{}";
  MustCollect(client_.Send(base::Context::Background(), r, kPatient));
  auto got = server_.LastRequest();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->HeaderValues("X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(got->Header("Anthropic-Version"), "2023-06-01");
  EXPECT_EQ(got->Header("Content-Type"), "application/json");
  EXPECT_TRUE(got->HasHeader("X-Empty"));
  bool canonical = false;
  for (const auto& [name, value] : got->headers) canonical |= name == "X-Multi";
  EXPECT_TRUE(canonical);
}

TEST_F(ClientTest, ReplyCarriesStatusAndHeadersAndAnErrorStatusIsNoError) {
  server_.Route("GET", "/e", Reply::Json(429, "{\"error\":\"slow down\"}").Header("Retry-After", "7"));
  base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/e"), kPatient);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Status, 429);
  EXPECT_EQ(res->Header.Get("retry-after"), "7");
  EXPECT_EQ(res->Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(*res->Collect(1 << 20), "{\"error\":\"slow down\"}");
}

// Interim replies (103 Early Hints here) are not the reply: its status and headers come from
// the final block alone.
TEST_F(ClientTest, InterimRepliesAreSkipped) {
  server_.Route("GET", "/hints", [](const fakes::RecordedRequest&, Writer& w) {
    w.WriteRaw("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
    w.WriteRaw("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok");
  });
  base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/hints"), kPatient);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Status, 201);
  EXPECT_FALSE(res->Header.Has("Link"));
  EXPECT_EQ(res->Header.Get("X-Final"), "yes");
  EXPECT_EQ(*res->Collect(0), "ok");
}

TEST_F(ClientTest, RequestsThatCannotBeBuiltOrSentAreTransportErrors) {
  Server gone;
  std::string dead = gone.url() + "/x";
  gone.Stop();
  struct Case {
    std::string name;
    Request req;
    std::string wantInText;
  };
  Request badMethod = Get(server_.url() + "/x");
  badMethod.Method = "GE T";
  Request badHeader = Get(server_.url() + "/x");
  badHeader.Header.Add("X-Injected", "a\r\nEvil: yes");
  Request badName = Get(server_.url() + "/x");
  badName.Header.Add("Bad Name", "v");
  const std::vector<Case> cases = {
      {"refused connection", Get(dead), "Get \"" + dead + "\""},
      {"unparsable address", Get("http://exa mple.com/"), "parse"},
      {"unsupported scheme", Get("ftp://127.0.0.1/x"), "unsupported protocol scheme \"ftp\""},
      {"invalid method", badMethod, "invalid method"},
      {"header value with a line break", badHeader, "invalid header field value for \"X-Injected\""},
      {"header name with a space", badName, "invalid header field name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Response> res = client_.Send(base::Context::Background(), c.req, kPatient);
    ASSERT_FALSE(res.has_value());
    const TransportError* te = base::As<TransportError>(res.error());
    ASSERT_NE(te, nullptr) << res.error().message();
    EXPECT_NE(Describe(res.error()).find(c.wantInText), std::string::npos) << Describe(res.error());
    EXPECT_EQ(Describe(res.error()), te->Err.message());
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// ---- The header timeout ----

TEST_F(ClientTest, HeadersAfterTheTimeoutAreNoAnswer) {
  server_.Route("POST", "/late", Reply::Json(200, "{}").Delay(3000ms));
  Request r;
  r.URL = server_.url() + "/late";
  base::Result<Response> res = client_.Send(base::Context::Background(), r, 100ms);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(kErrNoAnswer));
  EXPECT_EQ(Describe(res.error()), "the backend did not answer in time");
  EXPECT_EQ(base::As<TransportError>(res.error()), nullptr);
  // The abandoned exchange is torn down, not left hanging.
  EXPECT_TRUE(server_.WaitClientGone(5000ms));
}

// A timer that fires exactly as the headers come: its stop function reports "already fired"
// and the callback finishes on a thread of its own a little later.
struct FiringTimer {
  std::atomic<bool> callbackStarted{false};
  std::vector<std::jthread> threads;

  StartTimer Start() {
    return [this](base::Duration, std::function<void()> fn) {
      auto shared = std::make_shared<std::function<void()>>(std::move(fn));
      return std::function<bool()>([this, shared] {
        threads.emplace_back([this, shared] {
          std::this_thread::sleep_for(50ms);
          callbackStarted = true;
          (*shared)();
        });
        return false;
      });
    };
  }
};

TEST(ClientTimer, HeadersAtTheInstantOfExpiryAreNoAnswerAndTheReplyIsClosed) {
  Server server;
  server.Route("GET", "/instant", [](const fakes::RecordedRequest&, Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Send("data: 1\n\n");
    w.WaitClientGone(10000ms);
  });
  FiringTimer timer;
  Client client = NewClient(ClientOptions{{}, timer.Start()});
  base::Result<Response> res = client.Send(base::Context::Background(), Get(server.url() + "/instant"), 1h);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(kErrNoAnswer));
  // Send waited for the timer's callback (which ran 50 ms after the stop) before it answered.
  EXPECT_TRUE(timer.callbackStarted);
  EXPECT_TRUE(server.WaitClientGone(5000ms));
}

TEST_F(ClientTest, ABodyThatTricklesInAfterTheHeadersIsReadToItsEnd) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back("data: " + std::to_string(i) + "\n\n");
  server_.Route("GET", "/slow", Reply::Sse(pieces).Drip(60ms));
  base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/slow"), 100ms);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_TRUE(res->IsEventStream());
  base::Result<std::string> body = res->Collect(0);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, Reply::Sse(pieces).Body());
}

TEST_F(ClientTest, AHugeHeaderTimeoutDoesNotOverflow) {
  server_.Route("GET", "/ok", Reply::Json(200, "{}"));
  for (base::Duration d : {base::Duration::max(), base::Duration(std::chrono::hours(24 * 365 * 200)),
                           base::Duration(std::chrono::seconds(std::numeric_limits<int32_t>::max()))}) {
    EXPECT_EQ(MustCollect(client_.Send(base::Context::Background(), Get(server_.url() + "/ok"), d)), "{}");
  }
}

// ---- Cancellation ----

TEST_F(ClientTest, CancellingWhileWaitingForHeadersGivesTheCancellationAndClosesTheSocket) {
  server_.Route("GET", "/wait", [](const fakes::RecordedRequest&, Writer& w) { w.Pause(20000ms); });
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([&] {
    if (server_.WaitRequests(1, 10000ms)) ctx.Cancel();
  });
  base::Result<Response> res = client_.Send(ctx, Get(server_.url() + "/wait"), kPatient);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(base::kCanceled));
  EXPECT_EQ(base::As<TransportError>(res.error()), nullptr);
  EXPECT_EQ(Describe(res.error()), "cancelled");
  // Aborted at once, not on some later tick of the transfer loop.
  EXPECT_TRUE(server_.WaitClientGone(300ms));
}

TEST_F(ClientTest, CancellingWhileTheBodyIsReadEndsTheRead) {
  server_.Route("GET", "/stream", [](const fakes::RecordedRequest&, Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Send("data: first\n\n");
    w.Pause(20000ms);
  });
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Result<Response> res = client_.Send(ctx, Get(server_.url() + "/stream"), kPatient);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  LineReader lines = res->Lines();
  EXPECT_EQ(lines.Next().Text, "data: first");
  EXPECT_EQ(lines.Next().Text, "");
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  Line l = lines.Next();
  EXPECT_FALSE(l.More);
  EXPECT_TRUE(l.Err.Is(base::kCanceled)) << l.Err.message();
  EXPECT_TRUE(server_.WaitClientGone(300ms));
}

TEST_F(ClientTest, CloseFromAnotherThreadEndsABlockedRead) {
  server_.Route("GET", "/stream", [](const fakes::RecordedRequest&, Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Pause(20000ms);
  });
  base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/stream"), kPatient);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  LineReader lines = res->Lines();
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    (void)res->Close();  // the reader's failure is what is checked
  });
  Line l = lines.Next();
  EXPECT_FALSE(l.More);
  EXPECT_TRUE(l.Err) << "a closed body must end the read with an error";
  EXPECT_TRUE(server_.WaitClientGone(5000ms));
}

TEST_F(ClientTest, AContextThatIsAlreadyDoneSendsNothing) {
  server_.Route("GET", "/x", Reply::Json(200, "{}"));
  base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  base::Result<Response> res = client_.Send(cancelled, Get(server_.url() + "/x"), kPatient);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(base::kCanceled));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ClientTest, TheCallersDeadlineIsATransportError) {
  server_.Route("GET", "/wait", [](const fakes::RecordedRequest&, Writer& w) { w.Pause(20000ms); });
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 50ms);
  base::Result<Response> res = client_.Send(ctx, Get(server_.url() + "/wait"), kPatient);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(base::As<TransportError>(res.error()), nullptr);
  EXPECT_TRUE(res.error().Is(base::kDeadlineExceeded));
  EXPECT_FALSE(res.error().Is(kErrNoAnswer));
}

// ---- Collect ----

TEST_F(ClientTest, CollectHonoursItsLimit) {
  struct Case {
    std::string name;
    size_t bodyBytes;
    int64_t limit;
    bool tooLarge;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", 10, 10, false},
      {"one byte over", 11, 10, true},
      {"empty body", 0, 10, false},
      {"limit 0 allows 64 MiB", size_t{64} << 20, 0, false},
      {"limit 0 refuses 64 MiB and a byte", (size_t{64} << 20) + 1, 0, true},
      {"a negative limit is the default", (size_t{64} << 20) + 1, -5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.bodyBytes, 'x');
    server_.Route("GET", "/b", Reply::Text(200, body));
    base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/b"), kPatient);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    base::Result<std::string> got = res->Collect(c.limit);
    if (c.tooLarge) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(kErrResponseTooLarge));
      EXPECT_EQ(base::As<PartialBody>(got.error()), nullptr);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->size(), body.size());
      EXPECT_TRUE(*got == body);
    }
  }
}

TEST_F(ClientTest, CollectReportsAReadFailureWithTheBytesBeforeIt) {
  Reply broken = Reply::Text(200, "").Frame(fakes::Framing::kContentLength);
  broken.pieces = {"hello ", "world"};
  broken.CloseAfter(1);
  server_.Route("GET", "/broken", broken);
  base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/broken"), kPatient);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  base::Result<std::string> got = res->Collect(0);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().Is(kErrResponseTooLarge));
  const PartialBody* partial = base::As<PartialBody>(got.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->Bytes, "hello ");
}

// ---- Lines ----

TEST_F(ClientTest, LinesSplitTheWayEventStreamsNeed) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"CRLF line, empty line, last line without LF", {"first\r\n\nlast"}, {"first", "", "last"}},
      {"the same split into single bytes", fakes::SplitBytes("first\r\n\nlast"), {"first", "", "last"}},
      {"only one CR before the LF is dropped", {"x\r\r\n"}, {"x\r"}},
      {"a CR at the very end stays", {"a\nb\r"}, {"a", "b\r"}},
      {"a lone LF is one empty line", {"\n"}, {""}},
      {"an empty body has no lines", {}, {}},
      {"event stream", {"event: a\ndata: {\"x\":", "1}\n\ndata: [DONE]\n\n"},
       {"event: a", "data: {\"x\":1}", "", "data: [DONE]", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::Sse(c.pieces);
    server_.Route("GET", "/lines", r);
    base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/lines"), kPatient);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    LineReader reader = res->Lines();
    std::vector<std::string> got;
    Line l;
    while ((l = reader.Next()).More) got.push_back(l.Text);
    EXPECT_TRUE(l.Err.ok()) << l.Err.message();
    EXPECT_EQ(l.Text, "");
    EXPECT_EQ(got, c.want);
    // The end is sticky.
    EXPECT_FALSE(reader.Next().More);
  }
}

TEST_F(ClientTest, LineLengthLimit) {
  struct Case {
    std::string name;
    size_t lineBytes;
    bool tooLong;
  };
  const std::vector<Case> cases = {
      {"a line that just fits 16 MiB with its LF", (size_t{16} << 20) - 1, false},
      {"a 17 MiB line", size_t{17} << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "short\n" + std::string(c.lineBytes, 'y') + "\nafter\n";
    server_.Route("GET", "/long", Reply::Sse(fakes::SplitEvery(body, 1 << 20)));
    base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/long"), kPatient);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    LineReader reader = res->Lines();
    EXPECT_EQ(reader.Next().Text, "short");
    Line l = reader.Next();
    if (c.tooLong) {
      EXPECT_FALSE(l.More);
      EXPECT_TRUE(l.Err.Is(kErrLineTooLong));
      EXPECT_EQ(l.Text, "");
      EXPECT_TRUE(reader.Next().Err.Is(kErrLineTooLong));
    } else {
      EXPECT_TRUE(l.More);
      EXPECT_EQ(l.Text.size(), c.lineBytes);
      EXPECT_EQ(reader.Next().Text, "after");
      EXPECT_FALSE(reader.Next().More);
    }
  }
}

TEST_F(ClientTest, ABrokenStreamEndsTheLinesWithItsFailure) {
  Reply r = Reply::Sse({"data: 1\n\n", "data: 2"});
  r.CloseAfter(1);  // the chunked body ends without its last chunk
  server_.Route("GET", "/broken", r);
  base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/broken"), kPatient);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  LineReader reader = res->Lines();
  EXPECT_EQ(reader.Next().Text, "data: 1");
  EXPECT_EQ(reader.Next().Text, "");
  Line l = reader.Next();
  EXPECT_FALSE(l.More);
  EXPECT_TRUE(l.Err);
  EXPECT_FALSE(l.Err.Is(kErrLineTooLong));
}

TEST_F(ClientTest, IsEventStream) {
  struct Case {
    std::string contentType;  // "" sends none
    bool want;
  };
  const std::vector<Case> cases = {
      {"text/event-stream", true},
      {"Text/Event-Stream; charset=UTF-8", true},
      {"application/json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    server_.Route("GET", "/ct", Reply::Text(200, "x", c.contentType));
    base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/ct"), kPatient);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->IsEventStream(), c.want);
  }
}

// A reader far behind the network: the transport pauses the connection instead of holding the
// whole reply, and no byte is lost or reordered on the way.
TEST_F(ClientTest, ASlowReaderGetsEveryByteInOrder) {
  std::string body;
  for (int i = 0; body.size() < (size_t{6} << 20); ++i) body += std::to_string(i) + ",";
  server_.Route("GET", "/big", [&](const fakes::RecordedRequest&, Writer& w) {
    w.Start(200, {{"Content-Type", "text/plain"}});
    for (size_t off = 0; off < body.size(); off += 64 << 10) {
      if (!w.Send(std::string_view(body).substr(off, 64 << 10))) return;
    }
    w.Finish();
  });
  base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/big"), kPatient);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::string got;
  char buf[4096];
  int reads = 0;
  while (true) {
    base::Result<size_t> n = res->Body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
    if (++reads % 200 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

// ---- Connections ----

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
  server_.Route("POST", "/v1/chat/completions", Reply::Json(200, "{\"ok\":true}"));
  for (int i = 0; i < 1000; ++i) {
    Request r;
    r.URL = server_.url() + "/v1/chat/completions";
    r.Body = "{\"i\":" + std::to_string(i) + "}";
    ASSERT_EQ(MustCollect(client_.Send(base::Context::Background(), r, kPatient)), "{\"ok\":true}");
  }
  EXPECT_EQ(server_.RequestCount(), 1000u);
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(ClientTest, ConcurrentRequestsEachGetTheirOwnReply) {
  server_.Route("POST", "/echo", [](const fakes::RecordedRequest& req, Writer& w) {
    w.Json(200, req.body);
  });
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Request r;
          r.URL = server_.url() + "/echo";
          r.Body = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
          std::string want = *r.Body;
          base::Result<Response> res = client_.Send(base::Context::Background(), std::move(r), kPatient);
          if (!res) continue;
          base::Result<std::string> body = res->Collect(0);
          if (body && *body == want) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
}

// ---- Redirects of the plain client ----

// Go's rule counts requests: a chain may make ten (nine redirects followed); the redirect that
// would make an eleventh is refused with "stopped after 10 redirects".
TEST_F(ClientTest, PlainClientStopsAfterTenRequests) {
  server_.Route("GET", "/hop", [](const fakes::RecordedRequest& req, Writer& w) {
    // query "n=K&stop=S": redirect until K reaches S
    int n = std::atoi(req.query.substr(2).c_str());
    int stop = std::atoi(req.query.substr(req.query.find("stop=") + 5).c_str());
    if (n >= stop) {
      w.Json(200, "{\"hops\":" + std::to_string(n) + "}");
      return;
    }
    w.Redirect(302, "/hop?n=" + std::to_string(n + 1) + "&stop=" + std::to_string(stop));
  });
  EXPECT_EQ(MustCollect(client_.Send(base::Context::Background(), Get(server_.url() + "/hop?n=0&stop=9"), kPatient)),
            "{\"hops\":9}");
  base::Result<Response> res =
      client_.Send(base::Context::Background(), Get(server_.url() + "/hop?n=0&stop=10"), kPatient);
  ASSERT_FALSE(res.has_value());
  ASSERT_NE(base::As<TransportError>(res.error()), nullptr);
  EXPECT_NE(Describe(res.error()).find("stopped after 10 redirects"), std::string::npos) << Describe(res.error());
}

TEST_F(ClientTest, RedirectStatusDecidesMethodAndBody) {
  struct Case {
    int status;
    std::string wantMethod;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{\"keep\":1}"}, {308, "POST", "{\"keep\":1}"},
  };
  server_.Route("*", "/target", Reply::Json(200, "{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Route("POST", "/from", Reply::Redirect(c.status, "/target"));
    server_.ClearRequests();
    Request r;
    r.URL = server_.url() + "/from";
    r.Body = "{\"keep\":1}";
    r.Header.Add("Content-Type", "application/json");
    EXPECT_EQ(MustCollect(client_.Send(base::Context::Background(), r, kPatient)), "{}");
    auto got = server_.LastRequest();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->path, "/target");
    EXPECT_EQ(got->method, c.wantMethod);
    EXPECT_EQ(got->body, c.wantBody);
  }
}

TEST_F(ClientTest, ARedirectWithoutLocationIsTheReply) {
  server_.Route("GET", "/nowhere", Reply::Json(302, "{}"));
  base::Result<Response> res = client_.Send(base::Context::Background(), Get(server_.url() + "/nowhere"), kPatient);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Status, 302);
}

TEST_F(ClientTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  Server other;
  other.Route("GET", "/landing", Reply::Json(200, "{}"));
  server_.Route("GET", "/away", Reply::Redirect(302, other.url() + "/landing"));
  server_.Route("GET", "/here", Reply::Redirect(307, "/landing"));
  server_.Route("GET", "/landing", Reply::Json(200, "{}"));
  auto withSecrets = [](std::string url) {
    Request r = Get(std::move(url));
    r.Header.Add("Authorization", "Bearer sk-secret");
    r.Header.Add("x-api-key", "sk-ant-secret");
    r.Header.Add("Cookie", "session=1");
    r.Header.Add("Proxy-Authorization", "Basic abc");
    r.Header.Add("X-Goog-Api-Key", "g-secret");
    r.Header.Add("Anthropic-Version", "2023-06-01");
    return r;
  };

  MustCollect(client_.Send(base::Context::Background(), withSecrets(server_.url() + "/away"), kPatient));
  auto atOther = other.LastRequest();
  ASSERT_TRUE(atOther.has_value());
  for (const char* h : {"Authorization", "X-Api-Key", "Cookie", "Proxy-Authorization", "X-Goog-Api-Key"}) {
    EXPECT_FALSE(atOther->HasHeader(h)) << h << " reached the other origin";
  }
  EXPECT_EQ(atOther->Header("Anthropic-Version"), "2023-06-01");

  MustCollect(client_.Send(base::Context::Background(), withSecrets(server_.url() + "/here"), kPatient));
  auto atSame = server_.LastRequest();
  ASSERT_TRUE(atSame.has_value());
  EXPECT_EQ(atSame->path, "/landing");
  EXPECT_EQ(atSame->Header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(atSame->Header("X-Api-Key"), "sk-ant-secret");
}

// ---- The guarded client ----

Resolver TableResolver(std::map<std::string, std::vector<std::string>> table) {
  return [table = std::move(table)](const std::string& host) -> base::Result<std::vector<std::string>> {
    auto it = table.find(host);
    if (it == table.end()) return base::Fail(base::Error::New("lookup " + host + ": no such host"));
    return it->second;
  };
}

TEST(RedirectGuard, Decisions) {
  http::RedirectPolicy guard = RedirectGuard(TableResolver({
      {"public.test", {"93.184.216.34"}},
      {"dual.test", {"2606:2800:220:1::1", "93.184.216.34"}},
      {"intranet.test", {"10.0.0.7"}},
      {"mixed.test", {"93.184.216.34", "192.168.0.9"}},
      {"garbage.test", {"not-an-address"}},
      {"empty.test", {}},
  }));
  struct Case {
    std::string target;
    size_t via;        // requests made so far
    std::string want;  // "" when followed
    std::string pinned = "";
  };
  const std::string kPrivate = "redirect to a private address refused";
  const std::string kScheme = "redirect to a non-http address refused";
  const std::vector<Case> cases = {
      {"http://public.test/a", 1, "", "93.184.216.34"},
      {"https://public.test:8443/a", 4, "", "93.184.216.34"},
      {"http://public.test/a", 5, "too many redirects"},
      {"http://dual.test/", 1, "", "93.184.216.34"},
      {"http://93.184.216.34/", 1, ""},
      {"http://[2606:2800:220:1::1]/", 1, ""},
      {"ftp://public.test/file", 1, kScheme},
      {"mailto:someone@public.test", 1, kScheme},
      {"file:///etc/passwd", 1, kScheme},
      {"http://localhost/", 1, kPrivate},
      {"http://LOCALHOST:8080/", 1, kPrivate},
      {"http://printer.local/", 1, kPrivate},
      {"http://app.localhost/", 1, kPrivate},
      {"http://[::1]/", 1, kPrivate},
      {"http://[::]/", 1, kPrivate},
      {"http://10.1.2.3/", 1, kPrivate},
      {"http://100.64.0.1/", 1, kPrivate},
      {"http://0.1.2.3/", 1, kPrivate},
      {"http://239.1.1.1/", 1, kPrivate},
      {"http://255.255.255.255/", 1, kPrivate},
      {"http://127.0.0.1:9/", 1, kPrivate},
      {"http://0x7f.1/", 1, kPrivate},
      {"http://169.254.169.254/latest/meta-data", 1, kPrivate},
      {"http://172.16.0.1/", 1, kPrivate},
      {"http://192.168.1.1/", 1, kPrivate},
      {"http://[::ffff:192.168.1.1]/", 1, kPrivate},
      {"http://[fe80::1]/", 1, kPrivate},
      {"http://[fd00::1]/", 1, kPrivate},
      {"http://[ff02::1]/", 1, kPrivate},
      {"http://intranet.test/", 1, kPrivate},
      {"http://mixed.test/", 1, kPrivate},
      {"http://garbage.test/", 1, kPrivate},
      {"http://empty.test/", 1, kPrivate},
      {"http://does-not-resolve.test/", 1, kPrivate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " after " + std::to_string(c.via));
    http::ClientRequest next;
    next.URL = c.target;
    std::vector<http::ClientRequest> via(c.via);
    base::Error err = guard(next, via);
    EXPECT_EQ(err.message(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(next.ConnectAddress, c.pinned);
    }
  }
}

class GuardedClientTest : public ClientTest {
 protected:
  GuardedClientTest() {
    ClientOptions o;
    o.Resolver = TableResolver({{"intranet.test", {"10.0.0.7"}}});
    guarded_ = NewClient(std::move(o));
  }
  base::Result<Response> Fetch(const std::string& path) {
    Request r = Get(server_.url() + path);
    r.RefusePrivateRedirects = true;
    return guarded_.Send(base::Context::Background(), r, kPatient);
  }
  Client guarded_ = NewClient();
};

TEST_F(GuardedClientTest, RefusedRedirectsAreTransportErrorsAndTheFirstAddressIsNotGuarded) {
  struct Case {
    std::string location;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://10.1.2.3/secret", "redirect to a private address refused"},
      {"http://intranet.test/secret", "redirect to a private address refused"},
      {"/same-host-is-loopback", "redirect to a private address refused"},
      {"ftp://files.test/x", "redirect to a non-http address refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    server_.ClearRequests();
    server_.Route("GET", "/start", Reply::Redirect(302, c.location));
    base::Result<Response> res = Fetch("/start");
    ASSERT_FALSE(res.has_value());
    ASSERT_NE(base::As<TransportError>(res.error()), nullptr);
    EXPECT_NE(Describe(res.error()).find(c.want), std::string::npos) << Describe(res.error());
    // The first address itself is fetched; only the redirect is refused.
    EXPECT_EQ(server_.RequestCount(), 1u);
  }
  server_.Route("GET", "/plain", Reply::Json(200, "{}"));
  EXPECT_EQ(MustCollect(Fetch("/plain")), "{}");
}

// ---- Proxies from the environment, read on every request ----

TEST_F(ClientTest, TheProxyIsUsedForOtherHostsAndBypassedForLoopback) {
  fakes::ForwardProxy proxy;
  server_.Route("GET", "/direct", Reply::Json(200, "{\"direct\":true}"));
  env_.Set("HTTP_PROXY", proxy.url().c_str());

  // A non-loopback name goes to the proxy (which refuses to forward it anywhere).
  std::string far = "http://backend.invalid:" + std::to_string(server_.port()) + "/v1/models";
  base::Result<Response> res = client_.Send(base::Context::Background(), Get(far), kPatient);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Status, 502);
  (void)res->Close();  // the status is what is checked
  auto seen = proxy.server().Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, far);

  // Loopback and localhost never use it.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string url = "http://" + host + ":" + std::to_string(server_.port()) + "/direct";
    EXPECT_EQ(MustCollect(client_.Send(base::Context::Background(), Get(url), kPatient)), "{\"direct\":true}");
  }
  EXPECT_EQ(proxy.server().RequestCount(), 1u);

  // NO_PROXY and the lower-case spelling are read on the next request, not once at start.
  env_.Set("HTTP_PROXY", nullptr);
  env_.Set("http_proxy", proxy.url().c_str());
  base::Result<Response> again = client_.Send(base::Context::Background(), Get(far), kPatient);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Status, 502);
  (void)again->Close();  // the status is what is checked
  EXPECT_EQ(proxy.server().RequestCount(), 2u);
}

TEST_F(ClientTest, HttpsAddressesUseTheHttpsProxy) {
  fakes::ForwardProxy https_proxy;
  env_.Set("HTTPS_PROXY", https_proxy.url().c_str());
  env_.Set("HTTP_PROXY", "http://127.0.0.1:1");  // never used for https
  base::Result<Response> res =
      client_.Send(base::Context::Background(), Get("https://secure.invalid/v1/models"), kPatient);
  // The fake proxy does not tunnel: the CONNECT it refused shows the proxy was asked.
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(base::As<TransportError>(res.error()), nullptr);
  auto seen = https_proxy.server().Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "secure.invalid:443");
}

// ---- Describe ----

TEST(Describe, Texts) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no answer", base::Error(kErrNoAnswer), "the backend did not answer in time"},
      {"wrapped no answer", base::Error::Wrap("calling the model", kErrNoAnswer), "the backend did not answer in time"},
      {"cancellation", base::Error(base::kCanceled), "cancelled"},
      {"transport failure", base::Error::Wrap("outer", MakeTransportError(base::Error::New("connection refused"))),
       "connection refused"},
      {"anything else", base::Error::New("odd"), "odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(c.err), c.want);
  }
}

}  // namespace
}  // namespace mirefold::upstream
