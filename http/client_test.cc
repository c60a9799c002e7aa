#include "http/client.h"
#include "http/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <set>
#include <thread>

#include "base/text.h"
#include "tests/fakes/fakes.h"

namespace mirefold::http {
namespace {

using namespace std::chrono_literals;

TEST(Header, CanonicalKeys) {
  struct Case {
    std::string in, want;
  };
  // A letter is raised at the start and after each "-", and the others are lowered; "_" starts no
  // new word. Names with a byte not allowed in a header name, such as a space or a colon, come
  // back unchanged.
  const std::vector<Case> cases = {
      {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"www-authenticate", "Www-Authenticate"},
      {"a", "A"},                       {"-x-", "-X-"},             {"has space", "has space"},
      {"bad:colon", "bad:colon"},       {"", ""},                   {"x_under", "X_under"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;

  Header h;
  h.Add("x-multi", "1");
  h.Add("X-Multi", "2");
  h.Set("content-type", "a");
  h.Set("Content-Type", "b");
  // Add gathers values in order under one canonical key, whatever the spelling, while Set replaces
  // what was there.
  EXPECT_EQ(*h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("content-type"), "b");
  EXPECT_EQ(h.Get("missing"), "");
  h.Del("x-multi");
  EXPECT_FALSE(h.Has("X-Multi"));
  // The size counts names: with X-Multi deleted, only Content-Type is left.
  EXPECT_EQ(h.size(), 1u);
}

TEST(Credentials, WhichHeadersAreSecrets) {
  // Several of these, such as X-Session-Id and X-Client-Secret, are not in the exact list and are
  // caught only by a fragment of their name.
  for (const char* k : {"Authorization", "authorization", "Proxy-Authorization", "Cookie", "X-Api-Key",
                        "X-Goog-Api-Key", "Api-Key", "X-Auth-Token", "X-Session-Id", "X-Client-Secret"}) {
    EXPECT_TRUE(IsCredentialHeader(k)) << k;
  }
  // None of these contains a listed fragment, so they still reach the new origin after a redirect.
  for (const char* k : {"Content-Type", "Accept", "Anthropic-Version", "Anthropic-Beta", "User-Agent",
                        "Openai-Beta", "X-Request-Id"}) {
    EXPECT_FALSE(IsCredentialHeader(k)) << k;
  }
}

// The pinned address is where the connection goes: the name itself is never looked up (it
// could not be: .invalid names do not resolve), yet TLS and the Host header keep the name.
TEST(Transport, ConnectsToThePinnedAddress) {
  fakes::Server server;
  server.Route("GET", "/pinned", fakes::Reply::Json(200, "{\"pinned\":true}"));
  auto transport = std::make_shared<Transport>();
  for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(n);
  ClientRequest req;
  std::string authority = "pinned.invalid:" + std::to_string(server.port());
  req.URL = "http://" + authority + "/pinned";
  req.ConnectAddress = "127.0.0.1";
  base::Result<ClientResponse> res = transport->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Status, 200);
  std::string body(64, '\0');
  base::Result<size_t> n = res->Body->Read(body.data(), body.size());
  ASSERT_TRUE(n.has_value());
  body.resize(*n);
  EXPECT_EQ(body, "{\"pinned\":true}");
  auto got = server.LastRequest();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Header("Host"), authority);
}

// Each transport serves a client on its own, behind the one interface: a redirect is followed
// over whichever is given. The direct transport refuses what only libcurl can serve.
TEST(Transport, EachServesAClientAlone) {
  fakes::Server server;
  server.Route("GET", "/from", [](const fakes::RecordedRequest&, fakes::Writer& w) { w.Redirect(307, "/to"); });
  server.Route("GET", "/to", fakes::Reply::Json(200, "{\"to\":1}"));
  for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(n);
  struct Case {
    const char* name;
    std::shared_ptr<RoundTripper> transport;
  };
  const std::vector<Case> cases = {
      {"direct", std::make_shared<DirectTransport>()},
      {"curl", std::make_shared<CurlTransport>()},
      {"either", std::make_shared<Transport>()},
  };
  for (const Case& c : cases) {
    Client client(c.transport);
    ClientRequest req;
    req.URL = server.url() + "/from";
    base::Result<ClientResponse> res = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->Status, 200) << c.name;
    EXPECT_EQ(res->URL, server.url() + "/to") << c.name;
    std::string body(64, '\0');
    base::Result<size_t> n = res->Body->Read(body.data(), body.size());
    ASSERT_TRUE(n.has_value()) << c.name;
    body.resize(*n);
    EXPECT_EQ(body, "{\"to\":1}") << c.name;
  }

  DirectTransport direct;
  ClientRequest withUser;
  withUser.URL = "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/to";
  base::Result<ClientResponse> refused = direct.RoundTrip(base::Context::Background(), withUser);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Get \"http://u:***@127.0.0.1:" + std::to_string(server.port()) +
                "/to\": http: the direct transport serves plain http addresses without user information or zone only");
}

// A body closed before its end costs its connection, and the next exchange opens a new one.
// (Big enough that libcurl cannot have read it all ahead while the reader was paused.)
TEST(Transport, ABodyClosedEarlyDoesNotPoisonThePool) {
  fakes::Server server;
  server.Route("GET", "/big", fakes::Reply::Text(200, std::string(32 << 20, 'z')));
  server.Route("GET", "/small", fakes::Reply::Json(200, "{}"));
  auto transport = std::make_shared<Transport>();
  Client client(transport);
  ClientRequest big;
  big.URL = server.url() + "/big";
  base::Result<ClientResponse> first = client.Do(base::Context::Background(), big);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  char buf[16];
  ASSERT_TRUE(first->Body->Read(buf, sizeof buf).has_value());
  (void)first->Body->Close();  // the read after it is what is checked
  EXPECT_FALSE(first->Body->Read(buf, sizeof buf).has_value());

  ClientRequest small;
  small.URL = server.url() + "/small";
  base::Result<ClientResponse> second = client.Do(base::Context::Background(), small);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->Status, 200);
  EXPECT_EQ(server.Connections(), 2);
}


// ---------------------------------------------------------------------------------------------
// Plain HTTP, which the transport speaks itself

// Answers each request, in arrival order over all its connections, with the next scripted
// bytes: for framings and faults that the fakes do not write. A request is read to the end of
// its head and of its Content-Length; once the script is used up, connections are closed.
class RawServer {
 public:
  enum class After { kKeep, kClose, kReset };
  struct Answer {
    std::string bytes;
    After after = After::kKeep;
  };

  explicit RawServer(std::vector<Answer> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~RawServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& t : serving_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int Connections() const {
    std::lock_guard lk(mu_);
    return connections_;
  }
  // Every request as it came, head and body.
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void Accept() {
    while (true) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_.insert(fd);
      serving_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string in;
    auto more = [&] {
      char b[16384];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return false;
      in.append(b, static_cast<size_t>(n));
      return true;
    };
    while (true) {
      size_t end;
      bool ok = true;
      while (ok && (end = in.find("\r\n\r\n")) == std::string::npos) ok = more();
      if (!ok) break;
      size_t length = 0;
      std::string head = base::AsciiLower(in.substr(0, end));
      if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
      while (ok && in.size() < end + 4 + length) ok = more();
      if (!ok) break;
      Answer answer;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(in.substr(0, end + 4 + length));
        if (next_ >= script_.size()) break;
        answer = script_[next_++];
      }
      in.erase(0, end + 4 + length);
      if (!answer.bytes.empty() && ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0) break;
      if (answer.after == After::kReset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      if (answer.after != After::kKeep) break;
    }
    {
      std::lock_guard lk(mu_);
      open_.erase(fd);
    }
    ::close(fd);
  }

  const std::vector<Answer> script_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards: stopping_, next_, connections_, open_, requests_, serving_
  bool stopping_ = false;
  size_t next_ = 0;
  int connections_ = 0;
  std::set<int> open_;
  std::vector<std::string> requests_;
  std::vector<std::thread> serving_;  // the accepting thread's until it is joined
  std::thread accepter_;
};

const RawServer::Answer kOk{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};

// What one exchange gave: the reply's status and headers, the body bytes read before the end
// or the failure, and the failure's text ("" when there was none).
struct Outcome {
  int status = 0;
  Header header;
  std::string body;
  std::string error;
};

Outcome Exchange(Transport& t, ClientRequest req, size_t readSize = 7,
                 const base::Context& ctx = base::Context::Background()) {
  Outcome out;
  base::Result<ClientResponse> res = t.RoundTrip(ctx, req);
  if (!res) {
    out.error = res.error().message();
    return out;
  }
  out.status = res->Status;
  out.header = res->Header;
  std::string buf(readSize, '\0');
  while (true) {
    base::Result<size_t> n = res->Body->Read(buf.data(), buf.size());
    if (!n) {
      out.error = n.error().message();
      break;
    }
    if (*n == 0) break;
    out.body.append(buf.data(), *n);
  }
  (void)res->Body->Close();  // read to its end already
  return out;
}

ClientRequest Get(std::string url) {
  ClientRequest r;
  r.URL = std::move(url);
  return r;
}

class DirectTest : public ::testing::Test {
 protected:
  DirectTest() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  ~DirectTest() override {
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Every way a reply can be framed, and whether its connection then serves the next request.
TEST_F(DirectTest, FramingsAndWhetherTheConnectionIsKept) {
  struct Case {
    std::string name;
    std::string method;
    RawServer::Answer reply;
    int wantStatus;
    std::string wantBody;
    bool kept;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"content length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200, "hello", true},
      {"chunked with extensions and trailers",
       "GET",
       {chunked + "4;name=value\r\nWiki\r\n0005 ; x=\"y\"\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n"
                  "0;last\r\nExpires: never\r\nX-Trailer: 1\r\n\r\n"},
       200,
       "Wikipedia in\r\n\r\nchunks.",
       true},
      {"chunked with bare line feeds", "GET", {chunked + "5\nhello\n0\n\n"}, 200, "hello", true},
      {"chunked wins over a content length, and the connection is not trusted after",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       200,
       "hello",
       false},
      {"until the server closes",
       "GET",
       {"HTTP/1.1 200 OK\r\n\r\nto the very end", RawServer::After::kClose},
       200,
       "to the very end",
       false},
      {"interim replies first",
       "GET",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
       201,
       "ok",
       true},
      {"HEAD announces a length and sends no body", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, 200, "", true},
      {"204 has no body", "GET", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, "", true},
      {"304 has no body whatever it announces", "GET", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"}, 304, "", true},
      {"empty content length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 200, "", true},
      {"Connection: close", "GET", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok", false},
      {"HTTP/1.0 closes by default", "GET", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok", false},
      {"HTTP/1.0 with keep-alive", "GET", {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok", true},
      {"bytes after the body", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"}, 200, "ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({c.reply, kOk});
    Transport t;
    ClientRequest req = Get(server.url() + "/x");
    req.Method = c.method;
    Outcome got = Exchange(t, req);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, c.wantStatus);
    EXPECT_EQ(got.body, c.wantBody);
    EXPECT_FALSE(got.header.Has("X-Trailer"));
    EXPECT_FALSE(got.header.Has("Link"));
    Outcome next = Exchange(t, Get(server.url() + "/next"));
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.body, "ok");
    EXPECT_EQ(server.Connections(), c.kept ? 1 : 2);
  }
}

TEST_F(DirectTest, HeaderLinesAsReceived) {
  RawServer server({{"HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\n\tthree\r\nX-Multi: a\r\nx-multi: b\r\n"
                     "X-Spaced:   v  \r\nContent-Length: 0\r\n\r\n"}});
  Transport t;
  Outcome got = Exchange(t, Get(server.url() + "/"));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.header.Get("X-Folded"), "one two three");
  EXPECT_EQ(*got.header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.header.Get("X-Spaced"), "v");
}

// The request head as it goes out: Host from the address (the pinned IP is only where to
// connect), the caller's lines in key order with ours dropped, our User-Agent unless one is
// given, and a length only where a body is or is expected.
TEST_F(DirectTest, RequestHeadAsSent) {
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> body;
    Header header;
    std::string want;  // {host} stands for the Host value
  };
  const std::vector<Case> cases = {
      {"POST with a body and headers",
       "POST",
       "{\"a\":1}",
       {{"x-b", "2"}, {"A", " 1 "}, {"X-Empty", ""}, {"Host", "evil"}, {"Content-Length", "99"},
        {"Transfer-Encoding", "chunked"}, {"Trailer", "X"}},
       "POST /p?q=1 HTTP/1.1\r\nHost: {host}\r\nA: 1\r\nX-B: 2\r\nX-Empty:\r\nUser-Agent: mirefold\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}"},
      {"POST without a body still says its length", "POST", std::nullopt, {},
       "POST /p?q=1 HTTP/1.1\r\nHost: {host}\r\nUser-Agent: mirefold\r\nContent-Length: 0\r\n\r\n"},
      {"GET without a body says nothing of length", "GET", std::nullopt, {{"User-Agent", "agent/1"}},
       "GET /p?q=1 HTTP/1.1\r\nHost: {host}\r\nUser-Agent: agent/1\r\n\r\n"},
      {"an empty User-Agent sends none", "DELETE", std::nullopt, {{"User-Agent", ""}},
       "DELETE /p?q=1 HTTP/1.1\r\nHost: {host}\r\n\r\n"},
      {"HEAD sends no body", "HEAD", "ignored", {},
       "HEAD /p?q=1 HTTP/1.1\r\nHost: {host}\r\nUser-Agent: mirefold\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}});
    Transport t;
    std::string host = "pinned.invalid:" + std::to_string(server.port());
    ClientRequest req = Get("http://" + host + "/p?q=1#fragment");
    req.Method = c.method;
    req.Header = c.header;
    req.ConnectAddress = "127.0.0.1";
    if (c.body) req.Body = std::make_shared<const std::string>(*c.body);
    EXPECT_EQ(Exchange(t, req).error, "");
    std::string want = c.want;
    want.replace(want.find("{host}"), 6, host);
    std::vector<std::string> got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
  }
}

// Replies that cannot be read fail as the address's error: the bad head at RoundTrip, a bad
// body at the Read that reaches it, after the bytes before it.
TEST_F(DirectTest, MalformedRepliesFail) {
  struct Case {
    std::string name;
    RawServer::Answer reply;
    bool atHead;
    std::string wantError;  // a part of the text
    std::string wantBody;   // read before the failure
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto close = RawServer::After::kClose;
  std::string manyLines = "HTTP/1.1 200 OK\r\n";
  while (manyLines.size() < 300 * 1024) manyLines += "X-Line: " + std::string(100, 'v') + "\r\n";
  const std::vector<Case> cases = {
      {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n"}, true, "malformed HTTP status line \"SSH-2.0-OpenSSH\"", ""},
      {"status not a number", {"HTTP/1.1 2x0 OK\r\n\r\n"}, true, "malformed HTTP status line", ""},
      {"another version", {"HTTP/2 200\r\n\r\n"}, true, "malformed HTTP status line", ""},
      {"nothing at all", {"", close}, true, ": EOF", ""},
      {"a head cut off", {"HTTP/1.1 200 OK\r\nContent-Le", close}, true, "unexpected EOF", ""},
      {"one header line too large", {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n"}, true,
       "server response headers exceeded 262144 bytes", ""},
      {"too many header lines", {manyLines + "\r\n"}, true, "server response headers exceeded 262144 bytes", ""},
      {"content length not a number", {"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n"}, true, "malformed Content-Length", ""},
      {"negative content length", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}, true, "malformed Content-Length", ""},
      {"two content lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"}, true,
       "malformed Content-Length", ""},
      {"body shorter than its length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", close}, false,
       "unexpected EOF", "short"},
      {"chunked body cut off", {chunked + "5\r\nhello\r\n", close}, false, "unexpected EOF", "hello"},
      {"chunk size not hexadecimal", {chunked + "5\r\nhello\r\nzz\r\n"}, false, "invalid chunk size", "hello"},
      {"chunk size with no digits", {chunked + ";ext\r\n"}, false, "invalid chunk size", ""},
      {"chunk size beyond 64 bits", {chunked + "10000000000000000\r\n"}, false, "chunk length too large", ""},
      {"chunk longer than its size", {chunked + "3\r\nabcdef\r\n0\r\n\r\n"}, false, "no line end after chunk data", "abc"},
      {"chunk-size line with no end", {chunked + std::string(20000, '0')}, false, "line too long", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({c.reply});
    Transport t;
    std::string url = server.url() + "/x";
    base::Result<ClientResponse> res = t.RoundTrip(base::Context::Background(), Get(url));
    std::string text, body;
    if (!res) {
      text = res.error().message();
      EXPECT_TRUE(c.atHead) << text;
    } else {
      EXPECT_FALSE(c.atHead);
      char buf[3];
      while (true) {
        base::Result<size_t> n = res->Body->Read(buf, sizeof buf);
        if (!n) {
          text = n.error().message();
          // The failure stays.
          base::Result<size_t> again = res->Body->Read(buf, sizeof buf);
          EXPECT_FALSE(again.has_value());
          break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
    }
    EXPECT_TRUE(text.starts_with("Get \"" + url + "\": ")) << text;
    EXPECT_NE(text.find(c.wantError), std::string::npos) << text;
    EXPECT_EQ(body, c.wantBody);
  }
}

// A kept connection that turns out dead when the request is on it is retried once on a new
// connection; once a byte of the reply came, the failure is the caller's.
TEST_F(DirectTest, AKeptConnectionFoundDeadIsRetriedOnce) {
  struct Case {
    std::string name;
    std::vector<RawServer::Answer> script;
    std::string wantError;  // "" for success
    int wantConnections;
    size_t wantRequests;
  };
  const std::vector<Case> cases = {
      {"closed while idle", {{kOk.bytes, RawServer::After::kClose}, kOk}, "", 2, 2},
      {"closed on the request", {kOk, {"", RawServer::After::kClose}, kOk}, "", 2, 3},
      {"reset on the request", {kOk, {"", RawServer::After::kReset}, kOk}, "", 2, 3},
      {"closed inside the reply", {kOk, {"HTTP/1.1 20", RawServer::After::kClose}, kOk}, "unexpected EOF", 1, 2},
      {"closed on the retry too", {kOk, {"", RawServer::After::kClose}, {"", RawServer::After::kClose}}, "EOF", 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    Transport t;
    ClientRequest post = Get(server.url() + "/x");
    post.Method = "POST";
    post.Body = std::make_shared<const std::string>("{}");
    ASSERT_EQ(Exchange(t, post).body, "ok");
    Outcome second = Exchange(t, post);
    if (c.wantError.empty()) {
      EXPECT_EQ(second.error, "");
      EXPECT_EQ(second.body, "ok");
    } else {
      EXPECT_NE(second.error.find(c.wantError), std::string::npos) << second.error;
    }
    EXPECT_EQ(server.Connections(), c.wantConnections);
    std::vector<std::string> requests = server.Requests();
    EXPECT_EQ(requests.size(), c.wantRequests);
    for (const std::string& r : requests) EXPECT_TRUE(r.ends_with("\r\n\r\n{}")) << r;
  }
}

std::string ReadAll(Body& body) {
  std::string out;
  char buf[65536];
  while (true) {
    base::Result<size_t> n = body.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(DirectTest, PoolSizeAndLifetime) {
  struct Case {
    std::string name;
    TransportOptions options;
    int wantConnections;
  };
  TransportOptions none, one, brief;
  none.MaxIdleConnections = 0;
  one.MaxIdleConnections = 1;
  brief.IdleLifetime = std::chrono::nanoseconds(1);
  const std::vector<Case> cases = {
      {"default", {}, 2},
      {"nothing kept", none, 7},
      // The second of two returned connections pushes the first out.
      {"one kept", one, 3},
      {"kept too briefly to be used", brief, 7},
  };
  fakes::Server server;
  server.Route("GET", "/small", fakes::Reply::Json(200, "{}"));
  const std::string big(1 << 20, 'b');  // more than one read takes in: its connection stays busy
  server.Route("GET", "/big", fakes::Reply::Text(200, big));
  int before = server.Connections();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t(c.options);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(t, Get(server.url() + "/small")).body, "{}");
    for (int round = 0; round < 2; ++round) {
      base::Result<ClientResponse> a = t.RoundTrip(base::Context::Background(), Get(server.url() + "/big"));
      base::Result<ClientResponse> b = t.RoundTrip(base::Context::Background(), Get(server.url() + "/big"));
      ASSERT_TRUE(a.has_value() && b.has_value());
      EXPECT_TRUE(ReadAll(*a->Body) == big);
      EXPECT_TRUE(ReadAll(*b->Body) == big);
    }
    EXPECT_EQ(server.Connections() - before, c.wantConnections);
    before = server.Connections();
  }
}

// The connection goes back as soon as the body's last byte is in, before the reader has seen
// the end, so a request made meanwhile finds it.
TEST_F(DirectTest, TheConnectionIsBackOnceTheLastByteIsIn) {
  RawServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
                    kOk,
                    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
                    kOk});
  Transport t;
  for (const char* framing : {"length", "chunked"}) {
    SCOPED_TRACE(framing);
    base::Result<ClientResponse> first = t.RoundTrip(base::Context::Background(), Get(server.url() + "/x"));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    std::string got(16, '\0');
    base::Result<size_t> n = first->Body->Read(got.data(), got.size());
    ASSERT_TRUE(n.has_value());
    got.resize(*n);
    EXPECT_EQ(got, "abc");
    // Still open, never read to its end.
    EXPECT_EQ(Exchange(t, Get(server.url() + "/y")).body, "ok");
  }
  EXPECT_EQ(server.Connections(), 1);
}

// A relay ends its reply together with the last bytes when the body says that nothing follows,
// so the body must say so only once its end has been seen, never while the end may still come.
TEST_F(DirectTest, AtEndOnlyOnceTheEndIsIn) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool atEnd;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true},
      {"chunked, the last chunk with the data", chunked + "3\r\nabc\r\n0\r\n\r\n", true},
      {"chunked, the last chunk still to come", chunked + "3\r\nabc\r\n", false},
      {"chunked, the trailer still to come", chunked + "3\r\nabc\r\n0\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{c.reply}});
    Transport t;
    base::Result<ClientResponse> res = t.RoundTrip(base::Context::Background(), Get(server.url() + "/x"));
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_FALSE(res->Body->AtEnd());  // the bytes are not read yet
    std::string got(16, '\0');
    base::Result<size_t> n = res->Body->Read(got.data(), got.size());
    ASSERT_TRUE(n.has_value()) << n.error().message();
    got.resize(*n);
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(res->Body->AtEnd(), c.atEnd);
    if (c.atEnd) {
      base::Result<size_t> end = res->Body->Read(got.data(), got.size());
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(*end, 0u);
    }
    (void)res->Body->Close();  // read to its end already
  }
}

// Bodies of every framing come through whole and in order whatever the reader asks for at a
// time, small pieces copied from the buffer and large ones read straight into the reader's.
TEST_F(DirectTest, EveryReadSizeGetsTheWholeBody) {
  std::string body;
  for (int i = 0; body.size() < 300 * 1024; ++i) body += std::to_string(i) + (i % 7 == 0 ? "\r\n" : ",");
  fakes::Server server;
  for (fakes::Framing f : {fakes::Framing::kChunked, fakes::Framing::kContentLength, fakes::Framing::kUntilClose}) {
    // Pieces of assorted sizes, so that chunk borders fall everywhere.
    std::vector<std::string> pieces;
    std::vector<size_t> sizes = {1, 7, 4096, 16383, 16384, 16385, 70000, 3};
    for (size_t off = 0, i = 0; off < body.size(); ++i) {
      size_t n = std::min(sizes[i % sizes.size()], body.size() - off);
      pieces.push_back(body.substr(off, n));
      off += n;
    }
    fakes::Reply reply = fakes::Reply::Text(200, "");
    reply.pieces = pieces;
    reply.Frame(f);
    server.Route("GET", "/body", reply);
    Transport t;
    for (size_t readSize : {size_t{1}, size_t{1000}, size_t{16384}, size_t{65536}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(f)) + " read " + std::to_string(readSize));
      if (readSize == 1 && f != fakes::Framing::kChunked) continue;  // one framing is enough for this slow one
      Outcome got = Exchange(t, Get(server.url() + "/body"), readSize);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.body.size(), body.size());
      EXPECT_TRUE(got.body == body);
    }
  }
}

// A listener whose queue is full: a connection to it waits in the handshake.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int port() const { return port_; }

 private:
  int fd_ = -1, filler_ = -1, port_ = 0;
};

TEST_F(DirectTest, DialingAndItsFailures) {
  TransportOptions o;
  o.ConnectTimeout = 100ms;
  Transport t(o);
  FullListener full;
  EXPECT_EQ(Exchange(t, Get(full.url())).error,
            "Get \"" + full.url() + "\": dial tcp 127.0.0.1:" + std::to_string(full.port()) + ": i/o timeout");

  fakes::Server gone;
  std::string dead = gone.url() + "/x";
  int deadPort = gone.port();
  gone.Stop();
  EXPECT_EQ(Exchange(t, Get(dead)).error,
            "Get \"" + dead + "\": dial tcp 127.0.0.1:" + std::to_string(deadPort) + ": connect: connection refused");

  // A name is looked up, and each of its addresses tried in turn (localhost may give ::1
  // first, where nothing listens).
  fakes::Server server;
  server.Route("GET", "/x", fakes::Reply::Json(200, "{}"));
  Outcome got = Exchange(t, Get("http://localhost:" + std::to_string(server.port()) + "/x"));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "{}");
  auto last = server.LastRequest();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Header("Host"), "localhost:" + std::to_string(server.port()));
}

// Cancelling or a deadline ends an exchange at once wherever it waits (in the handshake, for
// the head, in a body read) with the context's error, and its connection is dropped. `url`
// gives the address of a path on a port by the road under test, `shown` that address as
// failure texts show it.
void ExpectCancellingEndsEveryWait(const std::function<std::string(int, std::string_view)>& url,
                                   const std::function<std::string(int, std::string_view)>& shown) {
  enum class Stage { kConnect, kHead, kBody };
  struct Case {
    std::string name;
    Stage stage;
    bool deadline;  // else a cancel from another thread
  };
  const std::vector<Case> cases = {
      {"cancel while connecting", Stage::kConnect, false}, {"deadline while connecting", Stage::kConnect, true},
      {"cancel awaiting the head", Stage::kHead, false},   {"deadline awaiting the head", Stage::kHead, true},
      {"cancel in a body read", Stage::kBody, false},      {"deadline in a body read", Stage::kBody, true},
  };
  fakes::Server server;
  server.Route("GET", "/head", [](const fakes::RecordedRequest&, fakes::Writer& w) { w.Pause(20000ms); });
  server.Route("GET", "/body", [](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Send("data: first\n\n");
    w.Pause(20000ms);
  });
  FullListener full;
  Transport t;
  int gone = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = c.deadline ? base::Context::WithTimeout(base::Context::Background(), 100ms)
                                   : base::Context::WithCancel(base::Context::Background());
    std::jthread canceller;
    if (!c.deadline) {
      canceller = std::jthread([ctx] {
        std::this_thread::sleep_for(100ms);
        ctx.Cancel();
      });
    }
    int port = c.stage == Stage::kConnect ? full.port() : server.port();
    std::string path = c.stage == Stage::kConnect ? "/x" : c.stage == Stage::kHead ? "/head" : "/body";
    base::Result<ClientResponse> res = t.RoundTrip(ctx, Get(url(port, path)));
    base::Error err;
    std::string body;
    if (!res) {
      err = res.error();
    } else {
      char buf[64];
      while (true) {
        base::Result<size_t> n = res->Body->Read(buf, sizeof buf);
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
    }
    EXPECT_EQ(body, c.stage == Stage::kBody ? "data: first\n\n" : "");
    EXPECT_EQ(err.message(),
              "Get \"" + shown(port, path) + "\": " + (c.deadline ? "context deadline exceeded" : "context canceled"));
    EXPECT_TRUE(c.deadline ? err.Is(base::kDeadlineExceeded) : err.Is(base::kCanceled));
    if (c.stage != Stage::kConnect) {
      EXPECT_TRUE(server.WaitClientGone(5000ms, ++gone));
    }
  }
}

std::string Plain(int port, std::string_view path) { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

TEST_F(DirectTest, CancellingEndsEveryWait) { ExpectCancellingEndsEveryWait(Plain, Plain); }

// A body whose bytes are all in when the context ends is still read to its end. (The reply
// goes out in one write, so it is all in with the head.)
TEST_F(DirectTest, ABodyCompleteBeforeTheCancelIsStillRead) {
  RawServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"whole\":true}"}});
  Transport t;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Result<ClientResponse> res = t.RoundTrip(ctx, Get(server.url() + "/x"));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ctx.Cancel();
  std::string body(64, '\0');
  base::Result<size_t> n = res->Body->Read(body.data(), body.size());
  ASSERT_TRUE(n.has_value()) << n.error().message();
  body.resize(*n);
  EXPECT_EQ(body, "{\"whole\":true}");
  EXPECT_EQ(*res->Body->Read(body.data(), body.size()), 0u);
}

// A Close from another thread ends a Read that waits for the next event, and the connection
// goes. `url` gives the address of a path on a port by the road under test.
void ExpectCloseEndsABlockedRead(const std::function<std::string(int, std::string_view)>& url) {
  fakes::Server server;
  server.Route("GET", "/stream", [](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Pause(20000ms);
  });
  Transport t;
  base::Result<ClientResponse> res = t.RoundTrip(base::Context::Background(), Get(url(server.port(), "/stream")));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)res->Body->Close();  // the reader's failure is what is checked
  });
  char buf[64];
  base::Result<size_t> n = res->Body->Read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "http: read on closed response body");
  EXPECT_TRUE(server.WaitClientGone(5000ms));
}

TEST_F(DirectTest, CloseFromAnotherThreadEndsABlockedRead) { ExpectCloseEndsABlockedRead(Plain); }

// Exchanges still running when their transport goes fail instead of waiting on.
TEST_F(DirectTest, DestroyingTheTransportEndsItsExchanges) {
  fakes::Server server;
  server.Route("GET", "/stream", [](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Pause(20000ms);
  });
  server.Route("GET", "/done", fakes::Reply::Json(200, "{}"));
  auto t = std::make_unique<Transport>();
  ASSERT_EQ(Exchange(*t, Get(server.url() + "/done")).body, "{}");  // leaves an idle connection
  base::Result<ClientResponse> res = t->RoundTrip(base::Context::Background(), Get(server.url() + "/stream"));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::jthread destroyer([&] {
    std::this_thread::sleep_for(50ms);
    t.reset();
  });
  char buf[64];
  base::Result<size_t> n = res->Body->Read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "Get \"" + server.url() + "/stream\": http: transport closed");
  destroyer.join();
  EXPECT_TRUE(server.WaitOpenConnections(0, 5000ms));
}

// Many threads at once on one transport: each gets its own reply over the shared pool.
TEST_F(DirectTest, ConcurrentExchangesShareThePool) {
  fakes::Server server;
  server.Route("POST", "/echo", [](const fakes::RecordedRequest& req, fakes::Writer& w) { w.Json(200, req.body); });
  Transport t;
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          ClientRequest r = Get(server.url() + "/echo");
          r.Method = "POST";
          std::string want = std::to_string(i) + "/" + std::to_string(j);
          r.Body = std::make_shared<const std::string>(want);
          if (Exchange(t, r, 4).body == want) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(server.Connections(), kThreads);
}

// ---------------------------------------------------------------------------------------------
// The libcurl transfer loop

// An address with user information stays on the transfer loop (plain HTTP without it runs on
// the calling thread), so these reach the loop with no TLS or proxy. Failure texts show the
// password as "***".
class LoopTest : public DirectTest {
 protected:
  static std::string Via(int port, std::string_view path) {
    return "http://u:p@127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  static std::string Shown(int port, std::string_view path) {
    return "http://u:***@127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

// A body no two offsets of which look alike, so that a lost, doubled or moved piece shows.
std::string NumberedBody(size_t size) {
  std::string body;
  for (int i = 0; body.size() < size; ++i) body += std::to_string(i) + (i % 9 == 0 ? "\n" : ",");
  body.resize(size);
  return body;
}

// Transfers started together whose replies come in the reverse order, each in pieces: every
// caller gets its own reply whole.
TEST_F(LoopTest, ManyTransfersAtOnceFinishInAnyOrder) {
  constexpr int kThreads = 48;
  fakes::Server server;
  server.Route("POST", "/echo", [](const fakes::RecordedRequest& req, fakes::Writer& w) {
    int n = std::atoi(req.query.c_str());
    if (!w.Pause(fakes::Millis(2 * (kThreads - n)))) return;
    w.Start(200, {{"Content-Type", "text/plain"}});
    w.Send(req.body.substr(0, req.body.size() / 2));
    w.Pause(2ms);
    w.Send(req.body.substr(req.body.size() / 2));
    w.Finish();
  });
  Transport t;
  std::atomic<int> good{0};
  std::atomic<int> ready{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int round = 0; round < 2; ++round) {
          ClientRequest r = Get(Via(server.port(), "/echo?" + std::to_string(i)));
          r.Method = "POST";
          std::string want = std::to_string(i) + "/" + std::to_string(round) + ":" + NumberedBody(1000 * (i + 1));
          r.Body = std::make_shared<const std::string>(want);
          Outcome got = Exchange(t, r, 4096);
          if (got.error.empty() && got.status == 200 && got.body == want) {
            ++good;
          } else {
            ADD_FAILURE() << i << "/" << round << ": " << got.error;
          }
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 2 * kThreads);
  EXPECT_GT(server.MaxInFlight(), 1);
  EXPECT_LE(server.Connections(), kThreads);  // the second round found the first's connections
}

// A reader far behind: the transfer pauses once the transport holds its share and goes on as
// the reader catches up, also when the rest of the body (or its end) came in meanwhile.
TEST_F(LoopTest, APausedBodyResumesAsTheReaderCatchesUp) {
  struct Case {
    std::string name;
    size_t size;
    fakes::Framing framing;
    size_t readSize;
  };
  const std::vector<Case> cases = {
      {"just over the limit", 300 * 1024, fakes::Framing::kContentLength, 1000},
      {"many times the limit", 8 << 20, fakes::Framing::kChunked, 16384},
      {"ended by the close while paused", 2 << 20, fakes::Framing::kUntilClose, 4096},
  };
  fakes::Server server;
  Transport t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = NumberedBody(c.size);
    fakes::Reply reply = fakes::Reply::Text(200, "");
    reply.pieces = fakes::SplitEvery(body, 64 * 1024);
    reply.Frame(c.framing);
    server.Route("GET", "/big", reply);
    // A transfer that never resumed would fail at the deadline rather than hang.
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
    base::Result<ClientResponse> res = t.RoundTrip(ctx, Get(Via(server.port(), "/big")));
    ASSERT_TRUE(res.has_value()) << res.error().message();
    std::this_thread::sleep_for(50ms);  // everything the transport holds piles up
    std::string got, buf(c.readSize, '\0');
    size_t sinceNap = 0;
    while (true) {
      base::Result<size_t> n = res->Body->Read(buf.data(), buf.size());
      ASSERT_TRUE(n.has_value()) << n.error().message();
      if (*n == 0) break;
      got.append(buf.data(), *n);
      if ((sinceNap += *n) >= 128 * 1024) {
        sinceNap = 0;
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
  }
}

TEST_F(LoopTest, CancellingEndsEveryWait) { ExpectCancellingEndsEveryWait(Via, Shown); }

TEST_F(LoopTest, CloseFromAnotherThreadEndsABlockedRead) { ExpectCloseEndsABlockedRead(Via); }

// Transfers still on the loop when their transport goes fail instead of waiting on: one
// waiting for its next event, one paused on a reader that is behind (which still gets what was
// held for it first).
TEST_F(LoopTest, DestroyingTheTransportEndsItsTransfers) {
  fakes::Server server;
  server.Route("GET", "/stream", [](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Pause(20000ms);
  });
  const std::string big = NumberedBody(8 << 20);
  server.Route("GET", "/big", fakes::Reply::Text(200, big));
  server.Route("GET", "/done", fakes::Reply::Json(200, "{}"));
  auto t = std::make_unique<Transport>();
  ASSERT_EQ(Exchange(*t, Get(Via(server.port(), "/done"))).body, "{}");  // leaves an idle connection
  base::Result<ClientResponse> stream = t->RoundTrip(base::Context::Background(), Get(Via(server.port(), "/stream")));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  base::Result<ClientResponse> paused = t->RoundTrip(base::Context::Background(), Get(Via(server.port(), "/big")));
  ASSERT_TRUE(paused.has_value()) << paused.error().message();
  std::this_thread::sleep_for(50ms);
  std::jthread destroyer([&] {
    std::this_thread::sleep_for(50ms);
    t.reset();
  });
  const std::string closed = ": http: transport closed";
  char buf[64];
  base::Result<size_t> n = stream->Body->Read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "Get \"" + Shown(server.port(), "/stream") + "\"" + closed);
  destroyer.join();
  std::string got;
  base::Error err;
  std::string chunk(65536, '\0');
  while (true) {
    base::Result<size_t> m = paused->Body->Read(chunk.data(), chunk.size());
    if (!m) {
      err = m.error();
      break;
    }
    if (*m == 0) break;
    got.append(chunk.data(), *m);
  }
  EXPECT_EQ(err.message(), "Get \"" + Shown(server.port(), "/big") + "\"" + closed);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), big.size());
  EXPECT_TRUE(got == big.substr(0, got.size()));
  EXPECT_TRUE(server.WaitOpenConnections(0, 5000ms));
}

// The connection goes back to the pool before the reader learns of the end, so a request made
// meanwhile finds it; a body closed before its end costs its connection.
TEST_F(LoopTest, WhenAConnectionServesTheNextRequest) {
  struct Case {
    std::string name;
    std::string path;
    bool closeEarly;
    int wantConnections;
  };
  const std::vector<Case> cases = {
      {"all bytes in, end not yet read", "/small", false, 1},
      {"closed before its end", "/big", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Server server;
    server.Route("GET", "/small", fakes::Reply::Text(200, "abc"));
    server.Route("GET", "/big", fakes::Reply::Text(200, std::string(32 << 20, 'z')));
    server.Route("GET", "/next", fakes::Reply::Json(200, "{}"));
    Transport t;
    base::Result<ClientResponse> first = t.RoundTrip(base::Context::Background(), Get(Via(server.port(), c.path)));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    char buf[16];
    base::Result<size_t> n = first->Body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (c.closeEarly) (void)first->Body->Close();  // what the pool does next is checked, not the close
    EXPECT_EQ(Exchange(t, Get(Via(server.port(), "/next"))).body, "{}");
    EXPECT_EQ(server.Connections(), c.wantConnections);
  }
}

// Failing to connect: refused at once, or given up at the connect timeout (curl's timer).
TEST_F(LoopTest, ConnectFailures) {
  TransportOptions o;
  o.ConnectTimeout = 100ms;
  Transport t(o);
  FullListener full;
  fakes::Server gone;
  int dead = gone.port();
  gone.Stop();
  struct Case {
    std::string name;
    int port;
    std::string want;  // a part of the text
  };
  const std::vector<Case> cases = {
      {"refused", dead, "Couldn't connect to server"},
      {"timed out", full.port(), "Timeout was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Exchange(t, Get(Via(c.port, "/x"))).error;
    EXPECT_TRUE(text.starts_with("Get \"" + Shown(c.port, "/x") + "\": ")) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace mirefold::http
