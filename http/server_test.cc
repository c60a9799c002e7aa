/*
 * Drives a real server over loopback sockets and checks the exact bytes it answers, its threads
 * and its lifecycle, while routing and the response recorder are tested without sockets.
 * TestServer runs the server on a free port, and RawConn is a hand-written client that keeps
 * received bytes in a buffer and parses replies from it, so a test can send malformed, pipelined
 * or half-finished input. Handlers run on the server's connection threads, so what they share with
 * the test body goes through a Latch, a mutex or an atomic. Such shared objects are declared
 * before the server, which makes them outlive handlers still running while it shuts down.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/testing.h"

namespace mirefold::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A one-shot signal between a handler and the test.
class Latch {
 public:
  void Open() {
    // Notifying with mu_ still held keeps a woken waiter from seeing open_ and going on to destroy
    // the latch before notify_all has returned.
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened within the bound (which only keeps a broken test from hanging).
  bool Wait(std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mu_);
    // The predicate makes the order of Open and Wait irrelevant: a latch opened earlier lets Wait
    // return at once, and since open_ is never cleared, later waits pass too.
    return cv_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mu_;  // guards: open_
  std::condition_variable cv_;
  bool open_ = false;
};

// A raw client socket with a receive bound so that no test can hang.
class RawConn {
 public:
  // A failed connect is only recorded in connected_, because the drain test expects a refusal and
  // must be able to look at it.
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // After 10 s without data recv fails with EAGAIN. fill() then returns false just as at the end
    // of the stream; ClosedByServer is the one reader that tells the two apart.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { Close(); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Stops quietly when the peer has closed, since several tests send to a server that may already
  // have given up on them. MSG_NOSIGNAL turns what would be a process-killing SIGPIPE into an
  // ordinary error.
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t k = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (k <= 0) return;
      s.remove_prefix(static_cast<size_t>(k));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Setting fd_ to -1 makes a second Close do nothing, so the destructor may follow an explicit
    // Close or Reset without closing a descriptor number that something else has reused.
    fd_ = -1;
  }
  // Closes with a reset instead of a FIN.
  void Reset() {
    // Linger switched on with a time of zero makes close() discard unsent data and send an RST.
    // The option must therefore be set before Close.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // Reads until `want` is among the bytes received (true) or the stream ends (false).
  bool ReadUntil(std::string_view want) {
    // The match stays in buf_, so a test can wait for some bytes and still let ReadReply parse the
    // reply from its start. When the text has already been received, nothing is read from the
    // socket.
    while (buf_.find(want) == std::string::npos) {
      if (!fill()) return false;
    }
    return true;
  }
  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    // Bytes left over from earlier reads come first in the result. A reset or the receive timeout
    // ends the loop as well as a normal close.
    while (fill()) {
    }
    return Take(buf_.size());
  }
  // True when the server closed the connection (nothing more arrives).
  bool ClosedByServer() {
    // Asks the socket itself and ignores what buf_ already holds. A byte that does arrive is put
    // into buf_, so it is not lost to later reads, and the answer is false. A reset counts as
    // closed, but the 10 s timeout (EAGAIN) does not.
    char c;
    ssize_t k = ::recv(fd_, &c, 1, 0);
    if (k > 0) buf_.push_back(c);
    return k == 0 || (k < 0 && errno == ECONNRESET);
  }
  // Gives fewer than n bytes when buf_ holds fewer, so callers that need an exact count fill the
  // buffer first.
  std::string Take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // One parsed reply. chunks keeps the data of each chunk separately, because tests check how
  // writes were grouped into flushes and not only the joined body.
  struct Reply {
    std::string statusLine;
    std::string head;  // header lines, each ending in CRLF
    std::string body;  // decoded
    bool chunked = false;
    std::vector<std::string> chunks;
  };
  // One whole reply; for HEAD requests no body is expected.
  std::optional<Reply> ReadReply(bool headRequest = false) {
    if (!ReadUntil("\r\n\r\n")) return std::nullopt;
    size_t end = buf_.find("\r\n\r\n");
    std::string head = Take(end + 4);
    Reply r;
    size_t eol = head.find("\r\n");
    r.statusLine = head.substr(0, eol);
    // Drops the status line and the blank line but keeps the CRLF of the last header, which
    // HasHeader relies on. For "HTTP/1.1 200 OK", "A: b" and the blank line, eol is 15 and the
    // size 25, so 25 - 15 - 4 = 6 characters remain: "A: b" with its CRLF.
    r.head = head.substr(eol + 2, head.size() - eol - 4);
    // Header names are matched in lower case on this copy, while r.head keeps the server's
    // spelling. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    std::string lower;
    for (char c : r.head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // This must come before the framing headers are looked at: a HEAD reply can carry a
    // Content-Length with no body behind it, and waiting for those bytes would run into the
    // timeout. After a 100 the caller reads again for the final reply.
    if (headRequest || r.statusLine.find(" 204") != std::string::npos ||
        r.statusLine.find(" 100 ") != std::string::npos) {
      return r;
    }
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      r.chunked = true;
      for (;;) {
        if (!ReadUntil("\r\n")) return std::nullopt;
        size_t le = buf_.find("\r\n");
        // Chunk sizes are hexadecimal, so "14" means 20 bytes. stoul stops at the CR, and taking
        // le + 2 characters removes the whole size line from the buffer.
        size_t n = std::stoul(Take(le + 2), nullptr, 16);
        if (n == 0) {
          // After the zero chunk comes the blank line that ends the reply. Left in buf_, it would
          // become an empty status line for the next ReadReply on this connection.
          if (!ReadUntil("\r\n")) return std::nullopt;
          Take(buf_.find("\r\n") + 2);
          return r;
        }
        // Waits for the data and the CRLF behind it, so that the Take(2) below removes a complete
        // CRLF even when it arrives in a later read.
        while (buf_.size() < n + 2) {
          if (!fill()) return std::nullopt;
        }
        r.chunks.push_back(Take(n));
        r.body += r.chunks.back();
        Take(2);
      }
    }
    size_t cl = lower.find("content-length: ");
    if (cl != std::string::npos) {
      // The 16 skips "content-length: ", which is 14 letters and signs plus the colon and the
      // space; stoul then stops at the CR.
      size_t n = std::stoul(lower.substr(cl + 16));
      while (buf_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = Take(n);
      return r;
    }
    // Without chunks or a length the body runs until the server closes, which is how a flushed
    // reply to an HTTP/1.0 request ends.
    r.body = ReadToEnd();
    return r;
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
    // End of stream, error and receive timeout all look the same to the callers: nothing more can
    // be read.
    if (k <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(k));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet taken. With pipelined requests one recv may bring the start of the
  // next reply as well, so this must carry over from one ReadReply to the next.
  std::string buf_;
};

// Adding the CRLF makes the value match to its end: "Content-Length: 1" is not found in a reply
// that says "Content-Length: 11". Upper and lower case count.
bool HasHeader(const RawConn::Reply& r, std::string_view line) {
  return r.head.find(std::string(line) + "\r\n") != std::string::npos;
}

// A running server on a free port, stopped at the end of the test.
class TestServer {
 public:
  // Listen runs before Start so that the port is known to the test as soon as the constructor
  // returns. Port 0 lets the system choose, so tests running side by side do not collide.
  explicit TestServer(Handler h, ServerOptions o = Options()) : server_(std::move(h), o) {
    auto port = server_.Listen(0);
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
    server_.Start([this](base::Error e) { end_.set_value(e); });
  }
  // Some tests leave connections open on purpose; how they are cut is not what they check.
  ~TestServer() { (void)server_.Shutdown(5s); }
  static ServerOptions Options() {
    // A closing connection may go on reading for the whole Linger time, so the tests use 50 ms in
    // place of the default 500 ms.
    ServerOptions o;
    o.Linger = 50ms;
    return o;
  }
  int port() const { return port_; }
  Server& server() { return server_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // May be called once per server, because a promise gives out its future a single time and throws
  // on the second request.
  std::future<base::Error> ended() { return end_.get_future(); }

 private:
  // Must stay declared before server_. Members are destroyed in reverse order, so the server joins
  // its threads first and the callback from Start can never set a promise that is already gone.
  std::promise<base::Error> end_;
  Server server_;
  int port_ = 0;
};

// A read error ends the loop like the normal end of the body, and the part read so far is
// returned. That is why handlers using it still answer 200 to a body with broken framing.
std::string ReadAll(Request& r) {
  std::string out;
  char buf[7];  // small on purpose: bodies arrive over several reads
  for (;;) {
    auto n = r.Body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// ---- routing (no sockets) ----

TEST(Router, RoutesByMethodAndExactPath) {
  Router router;
  router.Handle("GET", "/healthz", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  router.Handle("POST", "/v1/messages", [](ResponseWriter& w, Request& r) { (void)w.Write("messages " + r.Method); });
  router.Handle("POST", "/v1/chat", [](ResponseWriter& w, Request&) { (void)w.Write("chat"); });
  router.Handle("GET", "/v1/chat", [](ResponseWriter& w, Request&) { (void)w.Write("chat list"); });
  router.HandlePrefix("/pre/", [](ResponseWriter& w, Request& r) { (void)w.Write("prefix " + r.Path); });
  // Overlaps with the prefix registered just before it: "/pre/deeper/y" matches both, and the
  // longer one has to win.
  router.HandlePrefix("/pre/deeper/", [](ResponseWriter& w, Request&) { (void)w.Write("deeper"); });

  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string allow;
  };
  // The table pins down a few rules: a GET route also answers HEAD and lists both in Allow; Allow
  // is sorted, as /v1/chat registers POST first yet gives "GET, HEAD, POST"; prefixes take other
  // methods such as PUT; and a path without the prefix's last slash is not matched.
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok", ""},
      {"HEAD", "/healthz", 200, "ok", ""},  // the server drops a HEAD reply's body
      {"POST", "/v1/messages", 200, "messages POST", ""},
      {"GET", "/v1/messages", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/v1/chat", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"POST", "/v1/messages/", 404, "404 page not found\n", ""},
      {"POST", "/v1/Messages", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"PUT", "/pre/x", 200, "prefix /pre/x", ""},
      {"GET", "/pre/", 200, "prefix /pre/", ""},
      {"GET", "/pre/deeper/y", 200, "deeper", ""},
      {"GET", "/pre", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The recorder keeps the body even for HEAD, so the HEAD case expects "ok" here although
    // nothing of it would reach a client.
    ResponseRecorder w;
    Request r;
    r.Method = c.method;
    r.Path = c.path;
    router.Serve(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.SentHeader().Get("Allow"), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// ---- replies on the wire ----

TEST(Server, PlainRepliesAndQueryIgnored) {
  Router router;
  router.Handle("POST", "/v1/messages",
                [](ResponseWriter& w, Request& r) { (void)w.Write(r.Path + "|" + r.Query + "|" + r.Target); });
  router.Handle("GET", "/healthz", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  TestServer ts(router.AsHandler());
  RawConn c(ts.port());
  c.Send("POST /v1/messages?beta=true HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/v1/messages|beta=true|/v1/messages?beta=true");

  // Sent on the same connection as the first request, like the 405 below, so the test also shows
  // that neither error reply ends keep-alive.
  c.Send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(HasHeader(*r, "Content-Type: text/plain; charset=utf-8"));
  EXPECT_TRUE(HasHeader(*r, "X-Content-Type-Options: nosniff"));
  // "404 page not found" has 18 characters, and the newline makes 19.
  EXPECT_TRUE(HasHeader(*r, "Content-Length: 19"));
  EXPECT_EQ(r->body, "404 page not found\n");

  c.Send("DELETE /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_TRUE(HasHeader(*r, "Allow: GET, HEAD"));
  EXPECT_TRUE(HasHeader(*r, "X-Content-Type-Options: nosniff"));
  EXPECT_EQ(r->body, "Method Not Allowed\n");
}

TEST(Server, HeadOnGetRouteSendsNoBody) {
  Router router;
  router.Handle("GET", "/healthz", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"status":"ok"})");
  });
  router.Handle("GET", "/stream", [](ResponseWriter& w, Request&) {
    (void)w.Write("part");
    (void)w.Flush();
    (void)w.Write("more");
  });
  TestServer ts(router.AsHandler());
  RawConn c(ts.port());
  c.Send("HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.ReadReply(/*headRequest=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  // HEAD reports the length the GET body would have had: {"status":"ok"} is 15 bytes.
  EXPECT_TRUE(HasHeader(*r, "Content-Length: 15"));
  EXPECT_TRUE(HasHeader(*r, "Content-Type: application/json"));
  // A flushing handler on HEAD: still no body bytes. The next reply on the connection starts
  // right after the head, which shows that nothing else was sent.
  c.Send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadReply(/*headRequest=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, R"({"status":"ok"})");
}

TEST(Server, StatusLines) {
  struct Case {
    int status;
    std::string line;
    bool body;
  };
  // Codes without a known reason phrase, 499 and 529, still keep the space after the number. 1000
  // is out of range and turns into a 500 that keeps its body, while 204 may not have a body, so
  // there the handler's Write has to fail.
  const Case cases[] = {
      {200, "HTTP/1.1 200 OK", true},
      {499, "HTTP/1.1 499 ", true},
      {529, "HTTP/1.1 529 ", true},
      {413, "HTTP/1.1 413 Request Entity Too Large", true},
      {504, "HTTP/1.1 504 Gateway Timeout", true},
      {204, "HTTP/1.1 204 No Content", false},
      {1000, "HTTP/1.1 500 Internal Server Error", true},
  };
  std::atomic<int> status{0};
  std::atomic<bool> writeFailed{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    w.WriteHeader(status.load());
    base::Error e = w.Write("x");
    writeFailed = static_cast<bool>(e);
  });
  RawConn c(ts.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    status = tc.status;
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, tc.line);
    EXPECT_EQ(r->body, tc.body ? "x" : "");
    // The handler never flushes, so the reply leaves after it has returned. By the time the client
    // has read the reply, writeFailed belongs to this request and not to the one before.
    EXPECT_EQ(writeFailed.load(), !tc.body);
  }
}

TEST(Server, ContentLengthWhenWholeChunkedWhenFlushed) {
  Latch firstRead;
  Router router;
  router.Handle("GET", "/whole", [](ResponseWriter& w, Request&) {
    (void)w.Write("hello ");
    (void)w.Write("world");
  });
  router.Handle("GET", "/flushed", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("first");
    (void)w.Flush();
    // The client must see the first chunk before the handler writes again.
    firstRead.Wait();
    (void)w.Write("sec");
    (void)w.Write("ond");
    (void)w.Flush();
    (void)w.Write("tail");
  });
  router.Handle("GET", "/large", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(200000, 'z')); });
  router.Handle("GET", "/huge", [](ResponseWriter& w, Request&) {
    // Four writes of 1 MiB with no Flush make 4194304 bytes, which must switch to chunks by
    // itself, while the 200000 bytes of /large are still held back and sent with a length.
    for (int i = 0; i < 4; ++i) (void)w.Write(std::string(1 << 20, 'h'));
  });
  TestServer ts(router.AsHandler());
  RawConn c(ts.port());

  c.Send("GET /whole HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_TRUE(HasHeader(*r, "Content-Length: 11"));
  EXPECT_THAT(r->head, HasSubstr("Date: "));
  EXPECT_EQ(r->body, "hello world");

  c.Send("GET /flushed HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler is waiting on firstRead at this point, so these bytes can only come from its first
  // Flush. They stay in buf_, and the ReadReply below parses the same reply from its status line
  // on.
  ASSERT_TRUE(c.ReadUntil("5\r\nfirst\r\n"));
  firstRead.Open();
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_TRUE(HasHeader(*r, "Transfer-Encoding: chunked"));
  EXPECT_EQ(r->head.find("Content-Length"), std::string::npos);
  // One chunk per flush: the two writes before the second flush travel together.
  EXPECT_EQ(r->chunks, (std::vector<std::string>{"first", "second", "tail"}));

  c.Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(HasHeader(*r, "Content-Length: 200000"));
  EXPECT_EQ(r->body, std::string(200000, 'z'));

  // A reply too large to hold goes out chunked before the handler returns.
  c.Send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, std::string(4 << 20, 'h'));
}

// End completes the reply while the handler still runs: the client has all of it, end
// included, before the handler returns, and the connection then serves the next request.
TEST(Server, EndCompletesTheReplyBeforeTheHandlerReturns) {
  // Holds the /whole handler back after its End, so a reply that arrives in the meantime cannot be
  // the result of the handler returning.
  Latch received;
  std::mutex mu;  // guards: after
  std::vector<std::string> after;  // what Write and Flush gave after End, per route
  Router router;
  router.Handle("GET", "/stream", [&](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    (void)w.Flush();
    (void)w.Write("la");
    (void)w.Write("st");
    (void)w.End();
    std::lock_guard lock(mu);
    // Once the reply has ended, Write gives kErrReplyEnded, whereas Flush and a second End give no
    // error and so an empty message. Each record is therefore the error text followed by "||".
    after.push_back(w.Write("more").message() + "|" + w.Flush().message() + "|" + w.End().message());
  });
  router.Handle("GET", "/whole", [&](ResponseWriter& w, Request&) {
    (void)w.Write("abc");
    (void)w.End();
    received.Wait();
  });
  router.Handle("GET", "/empty", [&](ResponseWriter& w, Request&) {
    w.WriteHeader(201);
    (void)w.End();
    received.Wait();
  });
  TestServer ts(router.AsHandler());
  RawConn c(ts.port());

  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  // What was written before End travels with the end; nothing follows it.
  EXPECT_EQ(r->chunks, (std::vector<std::string>{"first", "last"}));

  c.Send("GET /whole HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadReply();  // while the handler still waits
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_TRUE(HasHeader(*r, "Content-Length: 3"));
  EXPECT_EQ(r->body, "abc");
  // The latch stays open from here on, so the /empty handler passes its own Wait at once.
  received.Open();

  c.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_THAT(r->statusLine, HasSubstr(" 201 "));
  EXPECT_TRUE(HasHeader(*r, "Content-Length: 0"));
  EXPECT_EQ(r->body, "");

  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "firstlast");

  // Without chunks the end is the close, which still comes once the handler has returned.
  RawConn old(ts.port());
  old.Send("GET /stream HTTP/1.0\r\n\r\n");
  r = old.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "firstlast");
  EXPECT_TRUE(old.ClosedByServer());
  // A keep-alive reply is complete at End, so a handler may still be writing after it when the
  // client has read everything: wait for the three records (or give up after 20 s).
  std::unique_lock lock(mu);
  // The lock is released during each sleep, as the handlers need it to add their records. Three
  // are expected because /stream was requested twice on the first connection and once over
  // HTTP/1.0.
  for (int i = 0; i < 2000 && after.size() < 3; ++i) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
  }
  EXPECT_EQ(after, (std::vector<std::string>(3, std::string(kErrReplyEnded.Text) + "||")));
}

TEST(ResponseRecorder, EndIsTheLastFlush) {
  ResponseRecorder w;
  (void)w.Write("a");
  (void)w.Flush();
  (void)w.Write("b");
  // A base::Error is true when it holds an error, so EXPECT_FALSE means that the call succeeded.
  EXPECT_FALSE(w.End());
  EXPECT_TRUE(w.Ended());
  EXPECT_TRUE(w.Write("c").Is(kErrReplyEnded));
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(w.Body(), "ab");
  // Each entry is the whole body up to that flush, not only the new part. End added "ab", and the
  // Flush after it added nothing.
  EXPECT_EQ(w.Flushed(), (std::vector<std::string>{"a", "ab"}));
}

// ---- connections ----

TEST(Server, KeepAliveAndPipelining) {
  std::atomic<int> served{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++served;
    (void)w.Write(r.Path + ":" + ReadAll(r));
  });
  {
    RawConn c(ts.port());
    c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/a:");
    c.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
    r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/b:xyz");
  }
  {
    // Three requests in one write are answered in order on the one connection.
    RawConn c(ts.port());
    c.Send(
        "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
        "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /3 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\nq\r\n0\r\n\r\n");
    // The server has to consume each body exactly: if it took one byte too few or too many of
    // "ab", the GET behind it would no longer parse.
    for (std::string want : {"/1:ab", "/2:", "/3:q"}) {
      auto r = c.ReadReply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, want);
    }
    EXPECT_TRUE(c.ClosedByServer());
  }
  // libcurl reuses the connection for a second request.
  CURL* curl = curl_easy_init();
  std::string url = ts.url("/c");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The unary plus turns the lambda into a plain function pointer, which curl_easy_setopt needs
  // because its arguments are variadic. The callback must return s * n, as any other count makes
  // libcurl abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long connects = -1;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  // The count covers only the latest transfer, so 0 means that the second request opened no new
  // connection.
  EXPECT_EQ(connects, 0);
  curl_easy_cleanup(curl);
}

TEST(Server, Http10) {
  Router router;
  router.Handle("GET", "/whole", [](ResponseWriter& w, Request&) { (void)w.Write("abc"); });
  router.Handle("GET", "/flushed", [](ResponseWriter& w, Request&) {
    (void)w.Write("abc");
    (void)w.Flush();
    (void)w.Write("def");
  });
  TestServer ts(router.AsHandler());
  {
    RawConn c(ts.port());
    // HTTP/1.0 closes by default, so the client has to ask for keep-alive and the server confirms
    // it in the reply. Host is not required in this version.
    c.Send("GET /whole HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_TRUE(HasHeader(*r, "Connection: keep-alive"));
    EXPECT_EQ(r->body, "abc");
  }
  {
    // No chunking for HTTP/1.0: the body runs until the server closes.
    RawConn c(ts.port());
    c.Send("GET /flushed HTTP/1.0\r\n\r\n");
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->chunked);
    EXPECT_TRUE(HasHeader(*r, "Connection: close"));
    EXPECT_EQ(r->body, "abcdef");
  }
}

TEST(Server, ChunkedRequestBody) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    std::string body = ReadAll(r);
    (void)w.Write(std::to_string(r.ContentLength) + ":" + body);
  });
  RawConn c(ts.port());
  // Mixes the harder parts of chunked framing: an extension after the first size, a chunk holding
  // only a space, a hexadecimal size (14 is 20 bytes) and a trailer field. None of the extension
  // or the trailer may show up in the body.
  c.Send(
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n"
      "1\r\n \r\n"
      "14\r\n01234567890123456789\r\n"
      "0\r\nTrailer-Field: t\r\n\r\n");
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  // The leading -1 is ContentLength, which marks a body whose length was not announced.
  EXPECT_EQ(r->body, "-1:hello 01234567890123456789");
  // The connection carries on after a chunked body.
  c.Send("POST /y HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz");
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1:z");
}

TEST(Server, ExpectContinue) {
  Router router;
  router.Handle("POST", "/read", [](ResponseWriter& w, Request& r) { (void)w.Write("got " + ReadAll(r)); });
  router.Handle("POST", "/refuse", [](ResponseWriter& w, Request&) {
    w.WriteHeader(401);
    (void)w.Write("no");
  });
  TestServer ts(router.AsHandler());
  {
    RawConn c(ts.port());
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
    // The interim reply is 21 characters plus two CRLFs, 25 in all. Taking it out leaves the
    // buffer empty for the final reply. It comes only because the handler began to read the body,
    // which the client has not sent yet.
    EXPECT_EQ(c.Take(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("body");
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "got body");
  }
  {
    // A handler that answers without reading gets no 100; the client may or may not send the
    // body now, so the connection cannot be reused.
    RawConn c(ts.port());
    c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    // ReadReply returns the first reply on the wire, so finding 401 here shows that no 100 was
    // sent before it.
    EXPECT_EQ(r->statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_TRUE(HasHeader(*r, "Connection: close"));
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    // libcurl waits for the 100 before it sends a large body.
    CURL* curl = curl_easy_init();
    std::string url = ts.url("/read");
    std::string body(2 << 20, 'b');
    std::string got;
    curl_slist* hs = curl_slist_append(nullptr, "Expect: 100-continue");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl copies neither the header list nor the data given as CURLOPT_POSTFIELDS, so hs and
    // body have to live until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(got, "got " + body);
    curl_slist_free_all(hs);
    curl_easy_cleanup(curl);
  }
}

TEST(Server, UnreadBodyIsDroppedOrCostsTheConnection) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ignored the body"); });
  {
    RawConn c(ts.port());
    // All ten body bytes are already there, so the server can drop them cheaply and keep the
    // connection for the next request.
    c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_FALSE(HasHeader(*r, "Connection: close"));
    c.Send("GET /y HTTP/1.1\r\nHost: x\r\n\r\n");
    r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ignored the body");
  }
  {
    RawConn c(ts.port());
    // Announces 1000000 bytes and sends ten. Waiting for the rest would block the connection
    // indefinitely, so the server gives it up and says so in the reply.
    c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n0123456789");
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_TRUE(HasHeader(*r, "Connection: close"));
    EXPECT_TRUE(c.ClosedByServer());
  }
}

// ---- a client that goes away ----

TEST(Server, ClientGoneCancelsContext) {
  // How the client leaves once its handler runs.
  enum class Leave { kClose, kReset, kHalfClose };
  struct Case {
    std::string name;
    std::string request;
    Leave leave;
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"close after a request without body", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", Leave::kClose},
      {"reset after a request without body", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", Leave::kReset},
      {"close with the body read", "POST /read-then-wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       Leave::kClose},
      {"close with the body unread", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", Leave::kClose},
      {"close mid-body", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\nabc", Leave::kClose},
      // Bytes after the request wait unread in the socket; the end of the stream behind them
      // still counts.
      {"close after a pipelined request", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n" + next, Leave::kClose},
      {"close after a pipelined request, body read",
       "POST /read-then-wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + next, Leave::kClose},
      {"close after a stray CRLF, body read",
       "POST /read-then-wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n", Leave::kClose},
      {"close after a stray CRLF, body unread",
       "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n", Leave::kClose},
      {"reset after a pipelined request", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n" + next, Leave::kReset},
      // A FIN looks the same whether the client closed or only stopped sending.
      {"half-close after a pipelined request", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n" + next, Leave::kHalfClose},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Latch started, ended;
    std::atomic<bool> cancelled{false};
    TestServer ts([&](ResponseWriter&, Request& r) {
      // A pipelined /next may still be served after the first handler has ended. Returning here
      // keeps it from touching the latches and the result of the request under test.
      if (r.Path == "/next") return;
      if (r.Path == "/read-then-wait") {
        EXPECT_EQ(ReadAll(r), "abc");
      }
      // Opened only after the body has been read, so that the client leaves while the handler is
      // waiting and not while it is still reading.
      started.Open();
      // Far longer than the wait below: only the watcher can end it in time.
      cancelled = r.Ctx.WaitFor(20s);
      ended.Open();
    });
    RawConn c(ts.port());
    c.Send(tc.request);
    ASSERT_TRUE(started.Wait());
    switch (tc.leave) {
      case Leave::kClose: c.Close(); break;
      case Leave::kReset: c.Reset(); break;
      case Leave::kHalfClose: ::shutdown(c.fd(), SHUT_WR); break;
    }
    // Two seconds is far below the handler's own 20 s wait, so passing in time already requires
    // the cancellation; cancelled then confirms that WaitFor ended for that reason.
    ASSERT_TRUE(ended.Wait(2s));
    EXPECT_TRUE(cancelled.load());
  }
}

TEST(Server, PipelinedRequestIsNotMistakenForDisconnect) {
  // The second request waits in the socket while the first handler runs; a first request's
  // body, read or not, comes in the same write.
  const std::pair<const char*, const char*> cases[] = {
      {"no body", "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"body left unread", "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      {"body read", "POST /slow-read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      {"body read, then a stray CRLF", "POST /slow-read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n"},
  };
  for (const auto& [name, first] : cases) {
    SCOPED_TRACE(name);
    std::atomic<int> cancelledEarly{0};
    TestServer ts([&](ResponseWriter& w, Request& r) {
      if (r.Path == "/slow-read") {
        EXPECT_EQ(ReadAll(r), "abc");
      }
      // WaitFor returns true only if the context is cancelled within the 300 ms. That leaves the
      // watcher time to look at the waiting bytes and wrongly report a disconnect.
      if (r.Path.starts_with("/slow") && r.Ctx.WaitFor(300ms)) ++cancelledEarly;
      (void)w.Write(r.Path);
    });
    RawConn c(ts.port());
    c.Send(std::string(first) + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r1 = c.ReadReply();
    auto r2 = c.ReadReply();
    ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE(r1->body.starts_with("/slow"));
    EXPECT_EQ(r2->body, "/next");
    EXPECT_EQ(cancelledEarly.load(), 0);
  }
}

TEST(Server, WriteFailsAfterClientLeft) {
  Latch started, done;
  // Plain variables are enough here: the handler writes them before done.Open(), the test reads
  // them after done.Wait(), and the latch's mutex orders the two.
  base::Error first, later;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    (void)w.Write("head");
    (void)w.Flush();
    started.Open();
    r.Ctx.WaitFor(20s);
    std::string chunk(64 * 1024, 'x');
    // The kernel may accept some data before a failure shows, so the loop goes on until the first
    // error, for at most 1000 x 64 KiB. Flush is needed because Write alone may only collect data
    // in memory.
    for (int i = 0; i < 1000 && !first; ++i) {
      first = w.Write(chunk);
      if (!first) first = w.Flush();
    }
    // The failure has to last: a handler that missed the first error must get one from its next
    // Write too.
    later = w.Write("more");
    done.Open();
  });
  {
    RawConn c(ts.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(started.Wait());
    c.Reset();
  }
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(first);
  EXPECT_TRUE(later);
}

// ---- bad input ----

TEST(Server, GarbageNeverStopsTheServer) {
  // Small limits keep the cases quick: a head left incomplete is dropped after 300 ms, and the
  // 8000-byte header below is well over the 4096 allowed.
  ServerOptions o = TestServer::Options();
  o.ReadHeaderTimeout = 300ms;
  o.MaxHeaderBytes = 4096;
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.Path == "/throw") throw std::runtime_error("boom");
        if (r.Path == "/big") {
          (void)w.Write(std::string(1 << 20, 'b'));
          return;
        }
        std::string body = ReadAll(r);
        (void)w.Write("ok " + body);
      },
      o);

  struct Case {
    std::string name;
    std::string bytes;
    bool halfClose;       // the client stops sending after the bytes
    std::string reply;     // start of what the server answers; empty: it just closes
  };
  const std::string bigHeader = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n";
  // Faults in the head are answered by the server itself, but faults in a chunked body appear only
  // while the handler reads, so those cases get the handler's 200. An incomplete head or a
  // throwing handler gets no reply at all. The binary case passes its length, 11, because its zero
  // bytes would otherwise end the string early.
  const Case cases[] = {
      {"half a head, then silence until the deadline", "GET / HTTP/1.1\r\nHost: x\r\n", false, ""},
      {"half a head, then end of stream", "GET / HTTP/1.1\r\nHo", true, ""},
      {"not HTTP", "hello there\r\n\r\n", false, "HTTP/1.1 400 Bad Request\r\n"},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), false, "HTTP/1.1 400 Bad Request\r\n"},
      {"oversized head", bigHeader, false, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two content lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, "HTTP/1.1 400 Bad Request\r\n"},
      {"bad chunk framing", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false,
       "HTTP/1.1 200 OK\r\n"},
      {"chunked body cut short", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", true,
       "HTTP/1.1 200 OK\r\n"},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      RawConn bad(ts.port());
      bad.Send(tc.bytes);
      if (tc.halfClose) ::shutdown(bad.fd(), SHUT_WR);
      // Returns once the server closes, so every case also checks that the connection is ended.
      // Where the client sends half a head and then stays silent, the header deadline is what ends
      // it.
      std::string got = bad.ReadToEnd();
      if (tc.reply.empty()) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_THAT(got, StartsWith(tc.reply));
      }
    }
    // A fresh connection after every case shows that the damage stayed within the bad one.
    RawConn good(ts.port());
    good.Send("POST /fine HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    auto r = good.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok hi");
  }

  // A client that sends many requests and never reads blocks only its own connection.
  RawConn stalled(ts.port());
  int rcv = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  std::string many;
  // The 64 requests are 30 bytes each, 1920 in all, so Send does not block, while the answers come
  // to 64 MiB. With a small receive buffer and nobody reading, the server's writes on this
  // connection get stuck.
  for (int i = 0; i < 64; ++i) many += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  stalled.Send(many);
  RawConn good(ts.port());
  good.Send("POST /fine HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  auto r = good.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok hi");
}

// ---- lifecycle ----

TEST(Server, ListenErrors) {
  Server a([](ResponseWriter&, Request&) {});
  auto port = a.Listen(0);
  ASSERT_TRUE(port);
  Server b([](ResponseWriter&, Request&) {});
  // Server a never starts serving; holding the port after Listen is enough to make the second bind
  // fail, even though the server sets SO_REUSEADDR.
  auto busy = b.Listen(*port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: address already in use");
}

TEST(Server, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  Latch started, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      started.Open();
      release.Wait();
    }
    (void)w.Write("done " + r.Path);
  });
  auto ended = ts.ended();
  RawConn idle(ts.port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the complete reply leaves this connection between requests, which is the state that
  // Drain closes at once.
  ASSERT_TRUE(idle.ReadReply());
  RawConn busy(ts.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());

  ts.server().Drain();
  // Blocks until Serve has returned, so the late connection below is tried only after accepting
  // has stopped.
  EXPECT_EQ(ended.get().message(), base::Error(kErrServerClosed).message());
  EXPECT_TRUE(idle.ClosedByServer());
  RawConn late(ts.port());
  EXPECT_FALSE(late.connected());
  EXPECT_FALSE(ts.server().WaitIdle(50ms));

  release.Open();
  auto r = busy.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  // The request had started before the drain, yet its reply must announce the close, since the
  // header is decided when the reply goes out.
  EXPECT_TRUE(HasHeader(*r, "Connection: close"));
  EXPECT_TRUE(ts.server().WaitIdle(10s));
  EXPECT_EQ(ts.server().Connections(), 0u);
}

TEST(Server, ShutdownCutsWhatOutlivesTheTimeout) {
  Latch started, ended;
  std::atomic<bool> cancelled{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    (void)w.Write("streaming");
    (void)w.Flush();
    started.Open();
    cancelled = r.Ctx.WaitFor(20s);
    ended.Open();
  });
  RawConn c(ts.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  // The handler waits far longer than 100 ms, so the timeout has to expire. Shutdown then closes
  // the connection, which cancels the context and lets the handler end.
  base::Error e = ts.server().Shutdown(100ms);
  EXPECT_TRUE(e.Is(kErrShutdownTimeout));
  ASSERT_TRUE(ended.Wait());
  EXPECT_TRUE(cancelled.load());
  // What was flushed before the cut must still reach the client: one chunk of 9 bytes, the length
  // of "streaming".
  EXPECT_TRUE(c.ReadUntil("9\r\nstreaming\r\n"));
  EXPECT_TRUE(c.ClosedByServer());
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  // Linux lists one directory per live thread here, so the count covers the test's own threads as
  // well as the server's.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True once pred holds; false when the bound passed first, which only keeps a broken test from
// hanging.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the clock, so it is checked at least once even with a bound of
  // zero. It runs on the caller's thread without any lock, so it has to take those it needs.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One request on a connection of its own, which the client then closes.
void RequestAndClose(int port) {
  RawConn c(port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // ASSERT returns from the enclosing function, which must be void for that. A failure here ends
  // only this request, and the caller goes on.
  ASSERT_TRUE(c.ReadReply());
}

// The thread of a connection that has ended serves the next new connection, unless no spare
// threads are kept.
TEST(Server, NewConnectionsReuseTheThreadsOfEndedOnes) {
  for (size_t spares : {size_t{64}, size_t{0}}) {
    SCOPED_TRACE(spares);
    ServerOptions o = TestServer::Options();
    o.SpareThreads = spares;
    std::mutex mu;  // guards: tids
    std::vector<pid_t> tids;
    TestServer ts(
        [&](ResponseWriter& w, Request&) {
          {
            std::lock_guard lock(mu);
            tids.push_back(gettid());
          }
          (void)w.Write("ok");
        },
        o);
    for (int i = 0; i < 3; ++i) {
      RequestAndClose(ts.port());
      // The next connection must not arrive while the previous one is still open, or it would need
      // a second thread and the ids could differ even with spares allowed.
      ASSERT_TRUE(Eventually([&] { return ts.server().Connections() == 0; }));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(tids.size(), 3u);
    if (spares > 0) {
      EXPECT_EQ(tids[0], tids[1]);
      EXPECT_EQ(tids[1], tids[2]);
    } else {
      EXPECT_NE(tids[0], tids[1]);
      EXPECT_NE(tids[1], tids[2]);
    }
  }
}

// After a burst of connections at most SpareThreads stay, and only for SpareThreadTime; the
// rest end. A server destroyed with spares waiting ends them.
TEST(Server, SpareThreadsAreBoundedInNumberAndTime) {
  struct Case {
    std::chrono::milliseconds keep;
    size_t left;  // spares once the burst has ended
  };
  // With an hour to wait, two of the five threads stay because of the limit on their number. With
  // 50 ms the time limit ends those two as well.
  for (const Case& c : {Case{1h, 2}, Case{50ms, 0}}) {
    SCOPED_TRACE(c.keep.count());
    ServerOptions o = TestServer::Options();
    o.SpareThreads = 2;
    o.SpareThreadTime = c.keep;
    constexpr int kBurst = 5;
    std::mutex mu;  // guards: inside
    int inside = 0;
    Latch release;
    TestServer ts(
        [&](ResponseWriter& w, Request&) {
          {
            std::lock_guard lock(mu);
            ++inside;
          }
          // Every connection of the burst has a thread of its own at the same time.
          release.Wait();
          (void)w.Write("ok");
        },
        o);
    std::vector<std::thread> clients;
    for (int i = 0; i < kBurst; ++i) clients.emplace_back([&] { RequestAndClose(ts.port()); });
    // All five handlers must be inside at once, because a connection that ended early would free
    // its thread for another and the burst would use fewer than five.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return inside == kBurst;
    }));
    const size_t during = ThreadCount();  // the clients' threads and the burst's own
    release.Open();
    for (std::thread& t : clients) t.join();
    ASSERT_TRUE(Eventually([&] { return ts.server().Connections() == 0; }));
    EXPECT_TRUE(Eventually([&] { return ts.server().SpareThreads() == c.left; }));
    // The count during the burst includes five client threads and five connection threads. Both
    // groups are taken off and the spares added back: with two left, the result is during - 10 +
    // 2, or eight fewer than before.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == during - 2 * kBurst + c.left; }))
        << ThreadCount() << " threads, " << during << " during the burst";
    // The spares left still serve.
    RequestAndClose(ts.port());
  }
}

// Connections that wait in the backlog together are all taken and served, each with its own
// peer address.
TEST(Server, ABurstOfConnectionsIsServed) {
  constexpr int kBurst = 40;
  TestServer ts([&](ResponseWriter& w, Request& r) { (void)w.Write("ok " + r.RemoteAddr); });
  // Held by pointer because RawConn closes its descriptor when destroyed: moving elements as the
  // vector grows would copy them, and the old copies would close sockets still in use.
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kBurst; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port()));
    ASSERT_TRUE(conns.back()->connected());
  }
  for (auto& c : conns) c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::set<std::string> remotes;
  for (auto& c : conns) {
    auto r = c->ReadReply();
    ASSERT_TRUE(r);
    EXPECT_THAT(r->body, StartsWith("ok 127.0.0.1:"));
    remotes.insert(r->body);
  }
  // Every client has its own port, so a peer address given to two connections would leave fewer
  // than 40 entries in the set.
  EXPECT_EQ(remotes.size(), static_cast<size_t>(kBurst));
  // No client has closed yet and keep-alive applies, so all 40 connections must still be counted
  // as open after their replies.
  EXPECT_TRUE(Eventually([&] { return ts.server().Connections() == static_cast<size_t>(kBurst); }));
}

TEST(Server, DeepStackInHandler) {
  // Connection threads run the handlers; deep (non-hostile) recursion must fit.
  std::function<int(int)> deep = [&](int n) -> int {
    // The volatile array forces at least 256 bytes into each frame, so about 10000 calls need over
    // 2.5 MB, which has to fit in the default 8 MiB stack of a connection thread.
    volatile char pad[256];
    pad[0] = static_cast<char>(n);
    // The deepest call returns 0 and each level above adds 1, so the result equals the depth,
    // 10000, and proves that every level ran.
    return n == 0 ? pad[0] : deep(n - 1) + 1;
  };
  TestServer ts([&](ResponseWriter& w, Request&) { (void)w.Write(std::to_string(deep(10000))); });
  RawConn c(ts.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "10000");
}

}  // namespace
}  // namespace mirefold::http
