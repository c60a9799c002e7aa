// The fakes checked over real sockets, with libcurl easy handles and plain sockets as clients.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/fakes/curl.h"
#include "tests/fakes/fakes.h"

namespace mirefold::fakes {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using Options = FetchOptions;

// A plain TCP client for what curl hides: exact bytes, half-read replies, early closes.
class RawClient {
 public:
  // A refused connect is kept in connected_ instead of failing here, so a test can assert that
  // nobody listens on the port any more.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Closing on scope exit is what several tests use to make the client leave at a chosen moment.
  ~RawClient() { Close(); }
  bool connected() const { return connected_; }
  // Must return void, because ASSERT_EQ returns from the function it stands in; a failed send ends
  // this call but not the calling test. MSG_NOSIGNAL turns a write to a closed peer into an error
  // rather than a SIGPIPE that would kill the test binary.
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads until `needle` is in what was read (or the peer closed / 10 s passed).
  std::string ReadUntil(std::string_view needle) {
    // Searches the whole buffer again after each read, so a needle split over two reads is still
    // found, and one that came in earlier returns without touching the socket. The result may run
    // past the needle, and it lacks the needle after a close or timeout, so callers check the
    // content.
    while (got_.find(needle) == std::string::npos && ReadSome()) {
    }
    return got_;
  }
  // Reads until the peer closes; true when it did.
  bool ReadToEnd() {
    // The 10 s limit applies to each wait for data, not to the whole call: every received piece
    // starts a new one. After a timeout closed_ is still false, which is how the caller tells
    // silence from a close.
    while (ReadSome()) {
    }
    return closed_;
  }
  const std::string& got() const { return got_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second Close harmless, so the destructor may follow an explicit call
    // without closing a descriptor number that has since been reused.
    fd_ = -1;
  }

 private:
  // Does one wait and one read. False means a timeout or poll error, which leaves closed_ alone,
  // or an end of stream or receive error, which sets it; a reset therefore counts as closed too.
  bool ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// Sends no Connection header, so under HTTP/1.1 the connection stays open after the answer. Tests
// that read to the end must ask for a close themselves.
std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: fake\r\n\r\n";
}

// ---- Recording and routing ----

TEST(ServerTest, RecordsRequestsAndRoutesByMethodAndPath) {
  Server s;
  s.Route("POST", "/v1/echo", [](const RecordedRequest& r, Writer& w) {
    // The query goes back in a header and the body in the body, so one exchange shows that both
    // reached the handler.
    w.Json(201, r.body, {{"X-Seen-Query", r.query}});
  });
  s.Route("*", "/any", Reply::Text(200, "any"));

  Curl c;
  // Setting a body makes curl send a POST although the wrapper's method is called Get. The two
  // custom headers differ in case to show that lookup ignores case and keeps both values in order.
  auto f = c.Get(s.url() + "/v1/echo?a=1&b=2",
                 Options().Body(R"({"x":1})").Header("X-Custom: one").Header("x-custom: two").Header("Content-Type: application/json"));
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 201);
  EXPECT_EQ(f.body, R"({"x":1})");
  EXPECT_NE(f.head.find("X-Seen-Query: a=1&b=2"), std::string::npos);

  EXPECT_EQ(c.Get(s.url() + "/v1/echo").status, 404) << "GET does not match a POST route";
  EXPECT_EQ(c.Get(s.url() + "/any", Options().Method("DELETE")).body, "any");
  auto missing = c.Get(s.url() + "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "fake: no route for GET /nowhere");

  auto reqs = s.Requests();
  // Requests that ended in 404 are recorded as well: POST echo, GET echo, DELETE any and GET
  // nowhere make four.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/echo?a=1&b=2");
  EXPECT_EQ(reqs[0].path, "/v1/echo");
  EXPECT_EQ(reqs[0].query, "a=1&b=2");
  EXPECT_EQ(reqs[0].body, R"({"x":1})");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].HeaderValues("X-CUSTOM"), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[2].method, "DELETE");
  // Sequence numbers start at 1 and follow the order of arrival, so index 0 holds sequence 1.
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].sequence, static_cast<int>(i) + 1);
  // Two requests went to this path, but the GET is filtered out by method.
  EXPECT_EQ(s.Requests("POST", "/v1/echo").size(), 1u);
  EXPECT_EQ(s.LastRequest()->path, "/nowhere");
  s.ClearRequests();
  EXPECT_EQ(s.RequestCount(), 0u);
}

TEST(ServerTest, QueuedRepliesComeFirstThenTheRoute) {
  Server s;
  s.Route("GET", "/x", Reply::Text(200, "route"));
  // Queued replies are used up one per request, in the order they were queued. Three requests thus
  // see 503, then 202, then the standing route, which the queue leaves in place.
  s.Queue("GET", "/x", ErrorReply("openai_overloaded"));
  s.Queue("GET", "/x", Reply::Text(202, "second"));
  Curl c;
  auto a = c.Get(s.url() + "/x");
  auto b = c.Get(s.url() + "/x");
  auto d = c.Get(s.url() + "/x");
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.head.find("Retry-After: 7"), std::string::npos);
  EXPECT_EQ(b.status, 202);
  EXPECT_EQ(b.body, "second");
  EXPECT_EQ(d.body, "route");
}

TEST(ServerTest, HandlerWithoutAnswerOrThrowingGets500) {
  Server s;
  // Returning without touching the Writer must still give the client a complete response,
  // otherwise it would hang or see a bare close.
  s.Route("GET", "/silent", [](const RecordedRequest&, Writer&) {});
  s.Route("GET", "/throws", [](const RecordedRequest&, Writer&) { throw std::runtime_error("boom"); });
  auto a = FetchOnce(s.url() + "/silent");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "fake: handler gave no answer");
  auto b = FetchOnce(s.url() + "/throws");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "fake: handler threw: boom");
}

TEST(ServerTest, LargeBodyWithExpectContinueIsReadWhole) {
  Server s;
  s.Route("POST", "/big", [](const RecordedRequest& r, Writer& w) {
    w.Respond(200, {}, std::to_string(r.body.size()));
  });
  // 3 << 20 is 3145728 bytes, far more than one socket read delivers, so the server has to keep
  // reading until the announced length is in. With the Expect header curl holds the body back
  // until it gets an interim 100 response or gives up waiting for one.
  std::string body(3 << 20, 'a');
  auto f = FetchOnce(s.url() + "/big", Options().Body(body).Header("Expect: 100-continue"));
  EXPECT_EQ(f.code, CURLE_OK);
  // The handler answers with the size it saw, so a body cut short shows up as a smaller number.
  EXPECT_EQ(f.body, std::to_string(body.size()));
}

// ---- Connections, framing and keep-alive ----

struct KeepAliveCase {
  const char* name;
  Reply reply;
  // 1 when the framing lets the connection be reused, 3 when each request needs a new one.
  int connectionsForThree;
};

TEST(ServerTest, KeepAliveAndConnectionCountPerFraming) {
  const KeepAliveCase cases[] = {
      {"content-length", Reply::Text(200, "hello"), 1},
      {"chunked", Reply::Text(200, "hello").Frame(Framing::kChunked), 1},
      {"connection close header", Reply::Text(200, "hello").Header("Connection", "close"), 3},
      {"until close", Reply::Text(200, "hello").Frame(Framing::kUntilClose), 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server s;
    s.Route("GET", "/k", tc.reply);
    // One handle serves the three requests because libcurl keeps its reusable connections in the
    // handle; a fresh handle per request would give three connections for every framing.
    Curl c;
    for (int i = 0; i < 3; ++i) {
      auto f = c.Get(s.url() + "/k");
      EXPECT_EQ(f.code, CURLE_OK);
      EXPECT_EQ(f.body, "hello");
    }
    EXPECT_EQ(s.Connections(), tc.connectionsForThree);
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Connections are numbered from 1, so the third request reports 1 when the connection was
    // reused and 3 when each request opened its own.
    EXPECT_EQ(reqs[2].connection, tc.connectionsForThree);
  }
}

TEST(ServerTest, OpenConnectionsFollowClientsClosing) {
  Server s;
  s.Route("GET", "/a", Reply::Text(200, "a"));
  {
    // Declared inside the block so that both sockets close at its end, before the wait for zero
    // open connections.
    RawClient one(s.port()), two(s.port());
    one.Send(Get("/a"));
    two.Send(Get("/a"));
    EXPECT_NE(one.ReadUntil("\r\n\r\na").find("HTTP/1.1 200 OK"), std::string::npos);
    // Both answers are read before the sockets close, so that the server sees idle connections
    // ending and not clients leaving in the middle of a reply.
    two.ReadUntil("\r\n\r\na");
    EXPECT_TRUE(s.WaitOpenConnections(2, 5s));
  }
  EXPECT_TRUE(s.WaitOpenConnections(0, 5s));
  // Connections() is a running total of accepted connections; it stays at 2 after both have
  // closed.
  EXPECT_EQ(s.Connections(), 2);
  EXPECT_EQ(s.ClientsGone(), 0) << "closing an idle keep-alive connection is no client going away";
}

TEST(ServerTest, WireBytesOfEachFraming) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expectedTail;  // what follows the blank line ending the head
    const char* header;
  };
  // The empty piece must not reach the wire, since a zero-size chunk ends a chunked body and "cde"
  // would be lost. What remains is size 2 with "ab", size 3 with "cde", then the closing zero
  // chunk.
  const Case cases[] = {
      {"chunked pieces", Reply::Sse({"ab", "", "cde"}), "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n",
       "Transfer-Encoding: chunked"},
      {"content-length", Reply::Text(200, "abc"), "abc", "Content-Length: 3"},
      {"until close", Reply::Text(200, "abc").Frame(Framing::kUntilClose), "abc",
       "Connection: close"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server s;
    s.Route("GET", "/w", tc.reply);
    RawClient c(s.port());
    // Asks for a close so that ReadToEnd finishes for the content-length and chunked replies as
    // well; on a kept-alive connection it would run into its timeout.
    c.Send("GET /w HTTP/1.1\r\nHost: fake\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(c.ReadToEnd());
    auto split = c.got().find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_NE(c.got().substr(0, split).find(tc.header), std::string::npos) << c.got();
    // Skips the four bytes of the blank line and compares everything after it, so stray bytes
    // behind the body fail the test too.
    EXPECT_EQ(c.got().substr(split + 4), tc.expectedTail);
  }
}

TEST(ServerTest, ReasonPhraseForUnusualStatuses) {
  Server s;
  s.Route("GET", "/529", ErrorReply("anthropic_overloaded"));
  RawClient c(s.port());
  c.Send(Get("/529"));
  // Compares the first 17 characters, "HTTP/1.1 " (9), "529 " (4) and "Stat" (4), because
  // ReadUntil may return more than the status line.
  EXPECT_EQ(c.ReadUntil("\r\n").substr(0, 17), "HTTP/1.1 529 Stat");
}

// ---- Dripping, split event streams, early closes, redirects ----

TEST(ServerTest, SplitEventStreamArrivesIntactInSeparateWrites) {
  // A stream cut inside "data:", inside a CRLF pair and inside a two-byte and a four-byte UTF-8
  // sequence.
  std::string sse = Crlf(SseChunks({R"({"t":"é"})", R"({"t":"😀"})"}));
  // find returns byte offsets, so adding 1 lands between the two bytes of é or between CR and LF,
  // and adding 2 lands in the middle of the four-byte emoji. Offset 3 splits "data:" into "dat"
  // and "a:".
  std::vector<size_t> cuts{3, sse.find("é") + 1, sse.find("\r\n") + 1, sse.find("😀") + 2};
  std::sort(cuts.begin(), cuts.end());
  auto pieces = SplitAt(sse, cuts);
  // Four distinct cuts inside the text give five pieces; fewer would mean that two cuts fell
  // together and one of the splits is not tested.
  ASSERT_EQ(pieces.size(), 5u);

  for (Framing framing : {Framing::kChunked, Framing::kContentLength}) {
    SCOPED_TRACE(static_cast<int>(framing));
    Server s;
    s.Route("GET", "/sse", Reply::Sse(pieces).Frame(framing).Drip(20ms));
    auto f = FetchOnce(s.url() + "/sse");
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.body, sse);
    EXPECT_NE(f.head.find("Content-Type: text/event-stream"), std::string::npos);
    // Asks for two writes and not five, because TCP and curl may merge neighbouring pieces even
    // when they are sent apart.
    EXPECT_GE(f.writes.size(), 2u);
  }
}

TEST(ServerTest, DripSendsPiecesOneAtATime) {
  // Only the first piece can be on the wire while the second waits out a long pause; the client
  // reads it, leaves, and the pause ends at once.
  Server s;
  // Set from a server thread. Starting at -1 keeps "the handler has not finished" apart from the 0
  // and 1 that Play's result is turned into.
  std::atomic<int> played{-1};
  s.Route("GET", "/drip", [&](const RecordedRequest&, Writer& w) {
    played = w.Play(Reply::Sse({"data: one\n\n", "data: two\n\n"}).Drip(60s)) ? 1 : 0;
  });
  {
    RawClient c(s.port());
    c.Send(Get("/drip"));
    // The last CRLF of the needle is the one that ends the chunk, so the first piece is known to
    // be complete on the wire.
    auto got = c.ReadUntil("data: one\n\n\r\n");
    EXPECT_EQ(got.find("two"), std::string::npos);
  }
  // The 10 s limit is well below the 60 s drip, so this passes only if the server notices the
  // leaving client during the pause.
  EXPECT_TRUE(s.WaitClientGone(10s));
  EXPECT_TRUE(s.WaitRequests(1, 1s));
  // Waiting for the connection to end comes before reading played, since the client can be seen as
  // gone before Play has returned.
  EXPECT_TRUE(s.WaitOpenConnections(0, 10s));
  EXPECT_EQ(played.load(), 0) << "Play reports that the reply was cut short";
}

TEST(ServerTest, EarlyCloses) {
  // Builds a reply from bare pieces, with the default framing left as it is; the case below relies
  // on that being content-length.
  auto Pieces = [](std::vector<std::string> p) {
    Reply r;
    r.pieces = std::move(p);
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::vector<CURLcode> codes;  // what curl may report
    std::string body;             // body bytes curl saw before the end
  };
  // CloseAfter(n) lets n pieces out and then closes, so 0 leaves just the headers. With pieces
  // "abc" and "def" and CloseAfter(1), curl gets 3 of the 6 announced bytes and reports a partial
  // file.
  const Case cases[] = {
      {"hang up before headers", Reply::HangUp(), {CURLE_GOT_NOTHING}, ""},
      {"reset before headers", Reply::HangUp().Reset(), {CURLE_RECV_ERROR, CURLE_GOT_NOTHING}, ""},
      {"mid content-length body", Pieces({"abc", "def"}).CloseAfter(1),
       {CURLE_PARTIAL_FILE}, "abc"},
      {"mid chunked stream", Reply::Sse({"data: 1\n\n", "data: 2\n\n"}).CloseAfter(1),
       {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}, "data: 1\n\n"},
      {"right after headers", Reply::Sse({"data: 1\n\n"}).CloseAfter(0),
       {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}, ""},
      {"reset mid stream", Reply::Sse({"data: 1\n\n", "data: 2\n\n"}).CloseAfter(1).Reset(),
       {CURLE_RECV_ERROR, CURLE_PARTIAL_FILE}, "data: 1\n\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server s;
    s.Route("GET", "/e", tc.reply);
    auto f = FetchOnce(s.url() + "/e");
    // Any code listed for the case passes, because curl can see the same broken transfer as a
    // missing end or as a receive error.
    EXPECT_NE(std::find(tc.codes.begin(), tc.codes.end(), f.code), tc.codes.end())
        << curl_easy_strerror(f.code);
    EXPECT_EQ(f.body, tc.body);
    EXPECT_EQ(s.ClientsGone(), 0) << "the server closing is no client going away";
  }
}

TEST(ServerTest, DelayedHeadersThenAnswer) {
  Server s;
  s.Route("GET", "/slow", Reply::Text(200, "late").Delay(50ms));
  auto f = FetchOnce(s.url() + "/slow");
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.body, "late");
}

TEST(ServerTest, RedirectChains) {
  struct Case {
    int status;
    const char* finalMethod;  // curl's own rules for a redirected POST
  };
  const Case cases[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    Server s;
    // The routes take any method because curl may turn the POST into a GET after the first hop.
    // The first Location is relative and the second absolute, so both forms are followed in one
    // chain.
    s.Route("*", "/r1", Reply::Redirect(tc.status, "/r2?x=1"));
    s.Route("*", "/r2", Reply::Redirect(tc.status, s.url() + "/final"));
    s.Route("*", "/final", [](const RecordedRequest& r, Writer& w) {
      // Method and body in one string show what survived the redirects: "GET:" after a 302,
      // "POST:payload" after a 308.
      w.Respond(200, {}, r.method + ":" + r.body);
    });
    auto f = FetchOnce(s.url() + "/r1", Options().Body("payload").Follow());
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.body, std::string(tc.finalMethod) + ":" + (tc.status >= 307 ? "payload" : ""));
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].target, "/r2?x=1");
    EXPECT_EQ(reqs[2].path, "/final");

    // Without Follow the redirect itself comes back, which shows that the Location header is sent
    // exactly as the route gave it.
    auto first = FetchOnce(s.url() + "/r1");
    EXPECT_EQ(first.status, tc.status);
    EXPECT_NE(first.head.find("Location: /r2?x=1"), std::string::npos);
  }
}

// ---- Client gone, in flight, stop ----

TEST(ServerTest, ClientGoneIsSeenWhileAHandlerWaits) {
  struct Case {
    const char* name;
    Handler handler;
  };
  // The handler is caught in three different states: waiting before any header, idle in an open
  // stream, and busy sending. Noticing the client must work in each of them, whether or not a
  // write is there to fail.
  const Case cases[] = {
      {"waiting for headers", [](const RecordedRequest&, Writer& w) { w.Pause(60s); }},
      {"mid stream", [](const RecordedRequest&, Writer& w) {
         w.Start(200, {{"Content-Type", "text/event-stream"}});
         w.Send("data: 1\n\n");
         w.WaitClientGone(60s);
       }},
      {"stream writes into the gone socket", [](const RecordedRequest&, Writer& w) {
         w.Start(200, {{"Content-Type", "text/event-stream"}});
         std::string big(64 << 10, 'x');
         // Send returning false is the loop's only way out; while the client still reads, the
         // stream simply goes on.
         while (w.Send(big)) {
         }
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server s;
    s.Route("GET", "/hold", tc.handler);
    // The client's own timeout breaks the connection, long before the 60 s waits in the handlers
    // would end.
    auto f = FetchOnce(s.url() + "/hold", Options().Timeout(150));
    EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(s.WaitClientGone(10s));
    // One departure counts once, even if both a failed write and a wait notice it.
    EXPECT_EQ(s.ClientsGone(), 1);
    EXPECT_TRUE(s.WaitOpenConnections(0, 10s));
    EXPECT_EQ(s.InFlight(), 0);
  }
}

TEST(ServerTest, WaitClientGoneTimesOutWhileTheClientStays) {
  Server s;
  std::atomic<int> result{-1};
  s.Route("GET", "/hold", [&](const RecordedRequest&, Writer& w) {
    // A timed-out wait must leave the Writer usable, which the answer sent right after it proves.
    result = w.WaitClientGone(30ms) ? 1 : 0;
    w.Respond(200, {}, "done");
  });
  auto f = FetchOnce(s.url() + "/hold");
  EXPECT_EQ(f.body, "done");
  EXPECT_EQ(result.load(), 0);
  // The server-side wait has its own timeout and must not take the finished request for a client
  // that left.
  EXPECT_FALSE(s.WaitClientGone(10ms));
}

TEST(ServerTest, CountsRequestsInFlight) {
  constexpr int kClients = 6;
  Server s;
  // Each handler holds until all clients are in, so the peak is exactly kClients.
  std::atomic<bool> allIn{false};
  s.Route("GET", "/f", [&](const RecordedRequest&, Writer& w) {
    // The bound of 2000 rounds of 5 ms ends the wait after about 10 s if some client never
    // arrives; the test then fails on the peak count instead of hanging. The first handler to see
    // all six in flight sets allIn, and that releases the others.
    for (int i = 0; i < 2000 && !allIn; ++i) {
      if (s.InFlight() >= kClients) allIn = true;
      w.Pause(5ms);
    }
    w.Respond(200, {}, "ok");
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    // Adds 1 when the body matched and 0 otherwise, so the final sum is the number of good
    // answers.
    clients.emplace_back([&] { ok += FetchOnce(s.url() + "/f").body == "ok"; });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(s.MaxInFlight(), kClients);
  EXPECT_EQ(s.InFlight(), 0);
  // Nothing is in flight any more, so the peak starts again from 0.
  s.ResetMaxInFlight();
  EXPECT_EQ(s.MaxInFlight(), 0);
}

TEST(ServerTest, StopEndsBusyHandlersAndIdleConnections) {
  // Held by pointer so that the server can be destroyed in the middle of the test and its port
  // probed afterwards.
  auto s = std::make_unique<Server>();
  std::atomic<int> paused{-1};
  s->Route("GET", "/hold", [&](const RecordedRequest&, Writer& w) { paused = w.Pause(600s) ? 1 : 0; });
  s->Route("GET", "/a", Reply::Text(200, "a"));
  RawClient busy(s->port()), idle(s->port());
  idle.Send(Get("/a"));
  // Reading the answer to its end leaves this connection open with no handler behind it, the idle
  // case that Stop has to close.
  idle.ReadUntil("\r\n\r\na");
  busy.Send(Get("/hold"));
  // Both requests must be in before Stop; otherwise the hold handler might never run and paused
  // would stay at -1.
  ASSERT_TRUE(s->WaitRequests(2, 10s));
  s->Stop();
  // Read straight after Stop, so this also requires that Stop returns only once the running
  // handler has finished and stored its result.
  EXPECT_EQ(paused.load(), 0);
  EXPECT_EQ(s->ClientsGone(), 0) << "stopping is no client going away";
  EXPECT_TRUE(busy.ReadToEnd());
  EXPECT_TRUE(idle.ReadToEnd());
  // Saved first, because s is null after the reset.
  int port = s->port();
  s.reset();
  // The port is closed too.
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

// ---- Builders ----

TEST(BuildersTest, EventStreams) {
  EXPECT_EQ(SseData("[DONE]"), "data: [DONE]\n\n");
  // The [DONE] event is added by default and has to be switched off with DoneEvent::kOmit.
  EXPECT_EQ(SseChunks({"{}", "{\"a\":1}"}), "data: {}\n\ndata: {\"a\":1}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(SseChunks({"{}"}, DoneEvent::kOmit), "data: {}\n\n");
  // The event name is taken from the "type" member of the JSON. An array has no such member, so
  // its event line stays empty instead of being dropped.
  EXPECT_EQ(SseEvents({R"({"type":"ping"})", R"([1])"}),
            "event: ping\ndata: {\"type\":\"ping\"}\n\nevent: \ndata: [1]\n\n");
  // A lone LF becomes CRLF, while an existing CRLF is left alone and does not turn into CR CR LF.
  EXPECT_EQ(Crlf("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(SplitEvery("abcde", 2), (std::vector<std::string>{"ab", "cd", "e"}));
  // Cuts that would make an empty piece, here 0 and the second 2, are dropped, and so is 9, which
  // lies past the five characters. The cuts 2 and 4 remain.
  EXPECT_EQ(SplitAt("abcde", {0, 2, 2, 4, 9}), (std::vector<std::string>{"ab", "cd", "e"}));
  EXPECT_EQ(SplitBytes("ab"), (std::vector<std::string>{"a", "b"}));
}

TEST(BuildersTest, BodiesAreTheWireShapes) {
  // The quotes in the text check that the builder escapes it; pasted in raw, they would make the
  // parse throw.
  auto completion = json::parse(ChatCompletion("m", "hi \"there\"", "length", 4, 2));
  EXPECT_EQ(completion["choices"][0]["message"]["content"], "hi \"there\"");
  EXPECT_EQ(completion["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(completion["usage"]["prompt_tokens"], 4);

  auto lp = json::parse(LogprobsCompletion("m", "Yes", -0.5, {{"Yes", -0.5}, {"No", -1.2}}));
  auto entry = lp["choices"][0]["logprobs"]["content"][0];
  // -0.5 has an exact binary form, so comparing for equality holds after the trip through text.
  EXPECT_EQ(entry["logprob"], -0.5);
  EXPECT_EQ(entry["top_logprobs"][1]["token"], "No");

  EXPECT_EQ(json::parse(ChatTextChunk("m", "x"))["choices"][0]["delta"]["content"], "x");
  EXPECT_EQ(json::parse(ChatFinishChunk("m", "stop"))["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(json::parse(ChatUsageChunk("m", 1, 2))["choices"].empty());
  std::string stream = ChatStream("m", {"a", "b"});
  // "data: [DONE]\n\n" is 14 bytes long: 6 for "data: ", 6 for the marker and 2 line feeds.
  EXPECT_EQ(stream.substr(stream.size() - 14), "data: [DONE]\n\n");

  auto events = AnthropicStreamEvents("c", {"x", "y"}, "max_tokens");
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(json::parse(e)["type"]);
  // Two texts give two content_block_delta events, which puts message_delta at index 6, where the
  // stop reason is read below.
  EXPECT_EQ(types, (std::vector<std::string>{"message_start", "content_block_start", "ping",
                                             "content_block_delta", "content_block_delta",
                                             "content_block_stop", "message_delta",
                                             "message_stop"}));
  EXPECT_EQ(json::parse(events[6])["delta"]["stop_reason"], "max_tokens");
  EXPECT_EQ(json::parse(AnthropicMessage("c", "t"))["content"][0]["text"], "t");

  for (auto shape : {ModelListShape::kData, ModelListShape::kModels, ModelListShape::kBare}) {
    auto v = json::parse(ModelList({"a", "b"}, shape));
    // All three branches are lvalues of the same type, so list refers into v without a copy. In
    // the bare shape the array is the document itself.
    const json& list = shape == ModelListShape::kData     ? v["data"]
                       : shape == ModelListShape::kModels ? v["models"]
                                                          : v;
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list[1]["id"], "b");
  }
  EXPECT_EQ(json::parse(AnthropicModelList({"c1"}))["data"][0]["id"], "c1");

  Capabilities record;
  record.web_search = "";
  record.defaults = {{"main", "big"}};
  // Sets the optional to an empty list, which must be written as []. Left unset, the key is
  // missing altogether, as the last check here shows.
  record.models.emplace();
  auto caps = json::parse(CapabilitiesJson(record));
  EXPECT_EQ(caps["service"], "skerrygate");
  EXPECT_FALSE(caps.contains("web_search"));
  EXPECT_EQ(caps["documents"], "paddleocr");
  EXPECT_EQ(caps["defaults"]["main"], "big");
  EXPECT_TRUE(caps["models"].is_array());
  EXPECT_FALSE(json::parse(CapabilitiesJson({})).contains("models"));
}

TEST(ErrorZooTest, EveryCaseIsWhatItsNameSays) {
  std::set<std::string_view> names;
  // The cases whose body is not a JSON object. A new case of that kind has to be added here, since
  // the check below works in both directions.
  const std::set<std::string_view> notJson{"plain_text", "html", "empty", "invalid_json"};
  for (const auto& c : ErrorZoo()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate name";
    EXPECT_GE(c.status, 400);
    // With exceptions switched off, a bad body gives a discarded value that can be tested, instead
    // of ending the loop at the first non-JSON case.
    auto v = json::parse(c.body, nullptr, false);
    EXPECT_EQ(v.is_discarded() || !v.is_object(), notJson.count(c.name) == 1);
    if (c.name.starts_with("anthropic_")) {
      EXPECT_EQ(v["type"], "error");
      EXPECT_TRUE(v["error"]["type"].is_string());
    }
    if (c.name.starts_with("openai_")) {
      EXPECT_TRUE(v["error"]["message"].is_string());
    }
    // Compares addresses: the lookup by name must return the very entry in the table, not an equal
    // copy. This also depends on the names being unique.
    EXPECT_EQ(&ZooError(c.name), &c);
  }
  EXPECT_EQ(ZooError("empty").body, "");
  EXPECT_EQ(ZooError("llamacpp_n_ctx").status, 400);

  // Served as written, headers included.
  Server s;
  s.Route("GET", "/e", ErrorReply("anthropic_rate_limit"));
  s.Route("GET", "/empty", ErrorReply("empty"));
  auto f = FetchOnce(s.url() + "/e");
  EXPECT_EQ(f.status, 429);
  EXPECT_EQ(f.body, ZooError("anthropic_rate_limit").body);
  EXPECT_NE(f.head.find("anthropic-ratelimit-requests-remaining: 0"), std::string::npos);
  auto e = FetchOnce(s.url() + "/empty");
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.body, "");
  // A reply with no body must not claim a content type either.
  EXPECT_EQ(e.head.find("Content-Type"), std::string::npos);
}

// ---- Ready-made backends ----

std::string ChatBody(std::string_view model, std::string_view extra = "") {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":"Hi"}])" +
         std::string(extra) + "}";
}

// The image part makes this a kVision request, even with a text part beside it. The model name is
// the single character at offset 10, which a test below replaces by position, so the start of the
// string must keep its layout.
const char* kVisionBody =
    R"({"model":"v","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}},{"type":"text","text":"Hi"}]}],"max_tokens":1})";

TEST(OpenAIBackendTest, ModelsAndCapabilities) {
  OpenAIBackend b;
  EXPECT_EQ(b.BaseURL(), b.url() + "/v1");
  Curl c;
  EXPECT_EQ(json::parse(c.Get(b.BaseURL() + "/models").body)["data"][0]["id"], "gpt-fake");
  b.SetModelIds({"x", "y"}, ModelListShape::kBare);
  EXPECT_EQ(json::parse(c.Get(b.BaseURL() + "/models").body)[1]["id"], "y");
  // Replaces the whole reply, status included, so the model list can fail like a real one.
  b.SetModels(ErrorReply("openai_auth"));
  EXPECT_EQ(c.Get(b.BaseURL() + "/models").status, 401);
  // The plain backend does not serve this path; the gateway below does, and that is the difference
  // a client can probe for.
  EXPECT_EQ(c.Get(b.BaseURL() + "/capabilities").status, 404);

  Capabilities record;
  record.defaults = {{"main", "big"}};
  record.models = std::vector<std::string>{"big"};
  GatewayBackend g(record);
  auto caps = c.Get(g.BaseURL() + "/capabilities");
  EXPECT_EQ(caps.status, 200);
  EXPECT_EQ(json::parse(caps.body)["models"][0], "big");
  record.service = "other";
  // Swaps the record while the server is running; the next request must see the new one.
  g.SetCapabilitiesRecord(record);
  EXPECT_EQ(json::parse(c.Get(g.BaseURL() + "/capabilities").body)["service"], "other");

  OpenAIBackend root("");
  EXPECT_EQ(FetchOnce(root.BaseURL() + "/models").status, 200);
}

TEST(OpenAIBackendTest, ChatAnswersByKindAndModel) {
  OpenAIBackend b;
  // Stands for a model that accepts a logprobs request but answers without them: the completion
  // carries "logprobs":null.
  b.SetChat(ChatKind::kLogprobs, "nolp", Reply::Json(200, ChatCompletion("nolp", "Hi")));
  b.SetChat(ChatKind::kVision, "", ErrorReply("openai_invalid"));
  // A reply set for one model goes before the one set for the whole kind: "sees" gets 200 while
  // the "v" of kVisionBody gets the 400.
  b.SetChat(ChatKind::kVision, "sees", Reply::Json(200, ChatCompletion("sees", "red")));
  b.SetChat(ChatKind::kPlain, "slow", Reply::Json(200, ChatCompletion("slow", "late")).Delay(20ms));

  struct Case {
    std::string body;
    ChatKind kind;
    long status;
    std::string check;  // a text the body must hold
  };
  // The last case is a body that does not parse; it counts as a plain chat and still gets the
  // default answer.
  const Case cases[] = {
      {ChatBody("m"), ChatKind::kPlain, 200, "Hello from the fake."},
      {ChatBody("slow"), ChatKind::kPlain, 200, "late"},
      {ChatBody("m", R"(,"logprobs":true,"top_logprobs":2,"max_tokens":1)"), ChatKind::kLogprobs,
       200, "top_logprobs"},
      {ChatBody("nolp", R"(,"logprobs":true)"), ChatKind::kLogprobs, 200, "\"logprobs\":null"},
      {kVisionBody, ChatKind::kVision, 400, "invalid_value"},
      {std::string(kVisionBody).replace(10, 1, "sees"), ChatKind::kVision, 200, "red"},
      {"not json", ChatKind::kPlain, 200, "Hello"},
  };
  Curl c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto f = c.Get(b.BaseURL() + "/chat/completions", Options().Body(tc.body));
    EXPECT_EQ(f.status, tc.status);
    EXPECT_NE(f.body.find(tc.check), std::string::npos) << f.body;
    // Checks the classification on its own, as two kinds could otherwise give answers that pass
    // the same text check.
    EXPECT_EQ(KindOf(*b.server().LastRequest()), tc.kind);
  }
  EXPECT_EQ(b.ChatRequests().size(), std::size(cases));
}

TEST(OpenAIBackendTest, DefaultStreamQueueAndCustomHandler) {
  OpenAIBackend b;
  Curl c;
  auto stream = c.Get(b.BaseURL() + "/chat/completions", Options().Body(ChatBody("m", R"(,"stream":true)")));
  EXPECT_NE(stream.head.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(stream.body, ChatStream("m", {"Hello", " from the fake."}));

  // The queued error is answered first although the handler is installed after it, so setting a
  // handler does not clear the queue. The second request then reaches the handler.
  b.QueueChat(ErrorReply("context_a"));
  b.SetChatHandler([](const RecordedRequest&, Writer& w) { w.Json(200, R"({"custom":true})"); });
  EXPECT_EQ(c.Get(b.BaseURL() + "/chat/completions", Options().Body(ChatBody("m"))).status, 400);
  EXPECT_EQ(c.Get(b.BaseURL() + "/chat/completions", Options().Body(ChatBody("m"))).body, R"({"custom":true})");
}

TEST(AnthropicBackendTest, MessagesModelsAndCountTokens) {
  AnthropicBackend b;
  Curl c;
  const std::string body = R"({"model":"claude-x","max_tokens":5,"messages":[{"role":"user","content":"Hi"}]})";
  auto plain = c.Get(b.BaseURL() + "/messages", Options().Body(body));
  // The default answer repeats the model named in the request.
  EXPECT_EQ(json::parse(plain.body)["model"], "claude-x");

  auto stream = c.Get(b.BaseURL() + "/messages",
                      Options().Body(R"({"model":"claude-x","stream":true,"messages":[]})"));
  EXPECT_EQ(stream.body, AnthropicStream("claude-x", {"Hello", " from the fake."}));
  EXPECT_NE(stream.body.find("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"), std::string::npos);

  // This path lies below /messages but has its own reply, so the default message must not answer
  // it.
  EXPECT_EQ(c.Get(b.BaseURL() + "/messages/count_tokens", Options().Body(body)).body, R"({"input_tokens":7})");
  b.SetCountTokens(Reply::Json(404, std::string(ZooError("anthropic_not_found").body)));
  EXPECT_EQ(c.Get(b.BaseURL() + "/messages/count_tokens", Options().Body(body)).status, 404);

  EXPECT_EQ(json::parse(c.Get(b.BaseURL() + "/models").body)["data"][0]["id"], "claude-fake");

  b.QueueMessages(ErrorReply("anthropic_overloaded"));
  b.SetMessages(Reply::Json(200, AnthropicMessage("fixed", "set")));
  EXPECT_EQ(c.Get(b.BaseURL() + "/messages", Options().Body(body)).status, 529);
  EXPECT_EQ(json::parse(c.Get(b.BaseURL() + "/messages", Options().Body(body)).body)["content"][0]["text"], "set");
  // Counts the default, streamed, 529 and fixed answers. The two count_tokens calls went to
  // another path and are left out.
  EXPECT_EQ(b.MessagesRequests().size(), 4u);
}

// ---- Forward proxy ----

TEST(ForwardProxyTest, ForwardsAbsoluteFormAndRelaysStreams) {
  Server origin;
  // Cutting every 7 bytes ignores the event boundaries, so the proxy has to relay bytes as they
  // come and cannot rely on whole events.
  origin.Route("POST", "/v1/chat/completions",
               Reply::Sse(SplitEvery(SseChunks({"{\"a\":1}", "{\"b\":2}"}), 7)).Drip(5ms));
  // Connection describes a single hop, so a proxy must not pass it on; the check on g.head below
  // looks for it.
  origin.Route("GET", "/plain", Reply::Text(200, "plain").Header("Connection", "keep-alive"));
  ForwardProxy proxy;

  auto f = FetchOnce(origin.url() + "/v1/chat/completions?x=1",
                     Options().Body("{}").Header("Authorization: Bearer k").Proxy(proxy.url()));
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.body, SseChunks({"{\"a\":1}", "{\"b\":2}"}));
  auto g = FetchOnce(origin.url() + "/plain", Options().Proxy(proxy.url()));
  EXPECT_EQ(g.body, "plain");
  EXPECT_EQ(g.head.find("keep-alive"), std::string::npos);

  EXPECT_EQ(proxy.Forwarded(), (std::vector<std::string>{origin.url() + "/v1/chat/completions?x=1",
                                                         origin.url() + "/plain"}));
  auto atProxy = proxy.server().Requests();
  ASSERT_EQ(atProxy.size(), 2u);
  // Through an HTTP proxy curl puts the full URL in the request line. The origin must get just the
  // path and query, which the checks on atOrigin compare.
  EXPECT_EQ(atProxy[0].target, origin.url() + "/v1/chat/completions?x=1");
  auto atOrigin = origin.Requests();
  ASSERT_EQ(atOrigin.size(), 2u);
  EXPECT_EQ(atOrigin[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(atOrigin[0].body, "{}");
  EXPECT_EQ(atOrigin[0].Header("Authorization"), "Bearer k");
  // The proxy sets its own Connection header towards the origin and drops the Proxy-Connection
  // that curl adds for proxied requests.
  EXPECT_EQ(atOrigin[0].Header("Connection"), "close");
  EXPECT_FALSE(atOrigin[0].HasHeader("Proxy-Connection"));
}

TEST(ForwardProxyTest, RefusesWhatItMustNotForward) {
  ForwardProxy proxy;
  // Started and stopped just to get a loopback port on which nobody listens; the URL is read while
  // the server is still up.
  Server gone;
  std::string dead = gone.url();
  gone.Stop();
  struct Case {
    std::string url;
    long status;
  };
  const Case cases[] = {
      {"http://example.invalid/x", 502},  // not loopback: never connected to
      {dead + "/x", 502},                 // loopback, nobody listening
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto f = FetchOnce(tc.url, Options().Proxy(proxy.url()));
    EXPECT_EQ(f.status, tc.status);
  }
  // Neither the refused target nor the failed connection may show up as forwarded.
  EXPECT_TRUE(proxy.Forwarded().empty());

  RawClient c(proxy.server().port());
  // Written by hand so that the proxy's own status line can be read; curl would report a refused
  // tunnel as a failed transfer.
  c.Send("CONNECT example.invalid:443 HTTP/1.1\r\nHost: example.invalid:443\r\n\r\n");
  EXPECT_NE(c.ReadUntil("\r\n").find("405"), std::string::npos);
}

}  // namespace
}  // namespace mirefold::fakes
