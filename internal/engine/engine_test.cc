/*
 * Runs real engines on loopback ports and checks what clients, State and the event log see. Short
 * exchanges go through fetch, which returns a finished reply; a Conn stays open so that a reply
 * can be read while it is still being written. The streaming tests share one order: the handler
 * flushes a first part and blocks in a Gate, the test waits for that part, and only then stops,
 * moves or destroys the engine. Where the port does not matter the settings say 0 and the real one
 * is read from State; freePort serves where it must be known beforehand.
 */
#include "internal/engine/engine.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/chat/handler.h"
#include "internal/jsonx/jsonx.h"
#include "tests/fakes/curl.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/frontends.h"
#include "tests/fakes/recording_log.h"

namespace mirefold::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The token that settings() configures; tests that want to be let in present the same one.
constexpr const char* kToken = "tok";

// ---- small clients and socket helpers ----

struct Reply {
  long status = 0;  // 0: no reply (connection refused or cut)
  std::string body;
};

Reply fetch(int port, const std::string& method, const std::string& path, std::vector<std::string> headers = {},
            const std::string& body = "") {
  fakes::FetchOptions o;
  o.method = method == "GET" ? "" : method;
  o.body = body;
  o.headers = std::move(headers);
  // To libcurl a header name with nothing after the colon means "do not send this header", so a
  // POST body is never held back to wait for a 100 Continue.
  o.headers.push_back("Expect:");
  // A server that never answers makes the test fail after 20 s instead of hanging it.
  o.timeout_ms = 20000;
  fakes::Fetched f = fakes::FetchOnce(fakes::LoopbackURL(port, path), o);
  return Reply{f.Answered(), std::move(f.body)};
}

Reply get(int port, const std::string& path, std::vector<std::string> headers = {}) {
  return fetch(port, "GET", path, std::move(headers));
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// Port and address go in network byte order. Port 0 is meant for bind, where it lets the system
// choose.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listener that holds a port (the system's choice) until it goes away.
class Occupied {
 public:
  Occupied() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor does
    // not allow that.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // The bind asked for port 0, so the number the system chose has to be read back from the
    // socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Occupied() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as given up, so the destructor does not close the same number a second time
    // after an explicit Release.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago.
int freePort() { return Occupied().port(); }

// True only for an active refusal, which means that nothing listens there. Any other connect error
// counts as not refused.
bool refused(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED;
}

// One raw connection, for replies that are read while they are still being written.
class Conn {
 public:
  // A failed connect is kept in ok_ for the test to assert, since a constructor cannot use ASSERT
  // itself.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // Expects one send call to take all the bytes. MSG_NOSIGNAL turns a closed peer into an error
  // return instead of a SIGPIPE that would end the test program. A failed ASSERT leaves only this
  // method, not the calling test.
  void Send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Reads until the text has arrived (true) or the connection ended or 20 s passed (false).
  bool ReadUntil(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Searches everything received so far, so a needle split over two reads is found, and one that
    // came with an earlier read succeeds without reading again.
    while (got_.find(needle) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  // Reads until the peer closes; false when 20 s pass first.
  bool ReadToEnd() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!closed_) {
      // readSome returns false for a closed connection as well as for a timeout; closed_ tells the
      // two apart.
      if (!readSome(deadline) && !closed_) return false;
    }
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  // Does at most one recv and waits for it no longer than the deadline. Returns true only when
  // bytes were added to got_.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left already counts as expired. It also
    // keeps a negative value away from poll, which would take it as "wait for ever".
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close (0) and an error such as a reset (-1) both count as the end of the
    // connection, so ReadToEnd also accepts a server that cuts.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string got_;
};

// The length of 2 matches the "{}" body, so the engine has the full body and calls the handler
// without waiting for more.
std::string streamRequest() {
  return std::string("POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kToken +
         "\r\nContent-Length: 2\r\n\r\n{}";
}

// ---- fakes ----

using fakes::RecordingLog;

// Holds handlers until opened or until their request's context ends.
class Gate {
 public:
  // A gate never closes again: handlers that arrive later pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened; false when the context ended (or 20 s passed) first.
  bool Wait(const base::Context& ctx) {
    // The callback takes mu_ before it notifies, so the context cannot end unnoticed between the
    // check of the condition and the start of the wait. It is registered before this thread locks
    // mu_, because the callback needs that lock itself.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_ || ctx.Done(); });
    // Decided by open_ alone: if the gate opened and the context ended, the handler goes on.
    return open_;
  }

 private:
  std::mutex mu_;  // guards: open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Has no backends, models or roles; a test adds what it needs.
config::Config settings(int64_t port) {
  config::Config c;
  c.Port = port;
  c.AccessToken = kToken;
  return c;
}

// No configuration that uses this model defines backend "b". That is enough here, since these
// models are only listed and never called.
config::Model model(std::string id) {
  config::Model m;
  m.ID = id;
  m.BackendID = "b";
  m.Upstream = id;
  return m;
}

// A limit of 16 bytes lets the tests go one byte over it with a tiny body.
core::Tuning smallTuning() {
  core::Tuning t = DefaultTuning();
  t.MaxRequestBody = 16;
  return t;
}

// Shortens Stop's grace alone; the header and drain limits keep their defaults.
Limits shortLimits() {
  Limits l;
  l.StopGrace = 200ms;
  return l;
}

// Both sides of a comparison pass through this, so spacing and key order do not matter. Text that
// does not parse comes back marked, so the comparison fails and shows it.
std::string canonical(const std::string& json) {
  auto v = jsonx::Parse(json);
  return v ? jsonx::Marshal(*v) : "not JSON: " + json;
}

// ---- routes ----

struct RouteCase {
  // Becomes the suffix of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  const char* method;
  const char* path;
  std::vector<std::string> headers;
  std::string body;
  long status;
  int handled;           // calls of the bound Messages handler
  // An empty string is found in any body, so such a case checks nothing about it, as for the HEAD
  // request.
  std::string contains;  // part of the reply body
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, AnswersOverSocket) {
  const RouteCase& c = GetParam();
  // Declared before the engine, so it outlives the handler that counts in it. It is atomic because
  // handlers do not run on the test's thread.
  std::atomic<int> calls{0};
  Handlers h;
  // Only this front end is bound, which is what makes /v1/chat/completions an unknown path in the
  // unbound_front_end case.
  h.Messages = [&](const std::shared_ptr<const core::Env>& env, http::ResponseWriter& w, http::Request&,
                   const std::string& body) {
    ++calls;
    ASSERT_NE(env, nullptr);
    (void)w.Write("echo:" + body);
  };
  auto e = NewWithTuning(settings(0), nullptr, nullptr, smallTuning(), std::move(h));
  // Start returns an error that tests true when something went wrong, so success is asserted with
  // ASSERT_FALSE; the same holds for Apply.
  ASSERT_FALSE(e->Start());
  Reply r = fetch(e->State().Port, c.method, c.path, c.headers, c.body);
  EXPECT_EQ(r.status, c.status);
  EXPECT_THAT(r.body, HasSubstr(c.contains));
  EXPECT_EQ(calls.load(), c.handled);
  e->Stop();
}

// 16 and 17 bytes: exactly at smallTuning's limit, which is still accepted, and one byte over it.
const std::string kBody16(16, 'x');
const std::string kBody17(17, 'x');

// The cases without a token pin the order of the checks: 401 comes before the 404 of an unknown
// path, the 405 of a wrong method and the 413 of a long body. A refused request also expects 0
// handler calls, so the status alone is not enough to pass.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteTest,
    ::testing::Values(
        RouteCase{"healthz", "GET", "/healthz", {}, "", 200, 0, R"({"status":"ok"})"},
        RouteCase{"healthz_head", "HEAD", "/healthz", {}, "", 200, 0, ""},
        RouteCase{"healthz_post", "POST", "/healthz", {}, "", 405, 0, "Method Not Allowed"},
        RouteCase{"unknown_outside_v1", "GET", "/nothing", {}, "", 404, 0, "404 page not found"},
        RouteCase{"models_no_token", "GET", "/v1/models", {}, "", 401, 0, "authentication_error"},
        RouteCase{"models_wrong_token", "GET", "/v1/models", {bearer("nope")}, "", 401, 0, "authentication_error"},
        RouteCase{"models_bearer", "GET", "/v1/models", {bearer(kToken)}, "", 200, 0, R"("object":"list")"},
        RouteCase{"models_api_key", "GET", "/v1/models", {std::string("x-api-key: ") + kToken}, "", 200, 0,
                  R"("object":"list")"},
        RouteCase{"messages_get", "GET", "/v1/messages", {bearer(kToken)}, "", 405, 0, "Method Not Allowed"},
        RouteCase{"messages_get_no_token", "GET", "/v1/messages", {}, "", 401, 0, "authentication_error"},
        RouteCase{"unknown_v1", "POST", "/v1/nothing", {bearer(kToken)}, "{}", 404, 0, "404 page not found"},
        RouteCase{"unknown_v1_no_token", "POST", "/v1/nothing", {}, "{}", 401, 0, "authentication_error"},
        RouteCase{"unbound_front_end", "POST", "/v1/chat/completions", {bearer(kToken)}, "{}", 404, 0, "404"},
        RouteCase{"body_at_limit", "POST", "/v1/messages", {bearer(kToken)}, kBody16, 200, 1, "echo:" + kBody16},
        RouteCase{"body_over_limit", "POST", "/v1/messages", {bearer(kToken)}, kBody17, 413, 0,
                  "request_too_large"},
        RouteCase{"body_over_limit_no_token", "POST", "/v1/messages", {}, kBody17, 401, 0, "authentication_error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Routes, EveryBoundFrontEndGetsItsPath) {
  std::mutex mu;  // guards: seen
  std::vector<std::string> seen;
  // Makes a handler that notes its own name and the path it was called with, so a handler bound to
  // the wrong route shows up in the list.
  auto bind = [&](std::string name) {
    return [&, name](const std::shared_ptr<const core::Env>&, http::ResponseWriter& w, http::Request& r,
                     const std::string&) {
      std::lock_guard lock(mu);
      seen.push_back(name + " " + r.Path);
      (void)w.Write("ok");
    };
  };
  // The members are filled in declaration order: Messages, CountTokens, Responses, Chat.
  // Reordering them in Handlers would silently bind these names to other routes.
  Handlers h{bind("messages"), bind("count"), bind("responses"), bind("chat")};
  auto e = NewWithTuning(settings(0), nullptr, nullptr, smallTuning(), std::move(h));
  ASSERT_FALSE(e->Start());
  for (const char* path : {"/v1/messages", "/v1/messages/count_tokens", "/v1/responses", "/v1/chat/completions"}) {
    EXPECT_EQ(fetch(e->State().Port, "POST", path, {bearer(kToken)}, "{}").status, 200) << path;
  }
  // The requests run one after another and each handler adds its entry before it writes the reply,
  // so the order is fixed and the list complete by now.
  EXPECT_THAT(seen, ::testing::ElementsAre("messages /v1/messages", "count /v1/messages/count_tokens",
                                           "responses /v1/responses", "chat /v1/chat/completions"));
}

// ---- framing of raw requests ----

struct FramingCase {
  const char* name;
  std::string bytes;     // what the client sends
  // For bodies that stop too early: a following request would be taken as the missing rest of the
  // body.
  bool halfClose;        // the client then stops sending (no request follows)
  int status;            // of the first reply
  std::string contains;  // part of its body
  int handled;           // calls of the bound Messages handler
  bool closes;           // the server closes after the first reply: a request behind it never runs
};

// A request to the bound Messages route with the extra head lines; bytes follow the head.
std::string messagesRequest(std::string_view head, std::string_view bytes, std::string_view version = "1.1") {
  // Each line in head brings its own CRLF; the one after it here is the empty line that ends the
  // head.
  return fmt::format("POST /v1/messages HTTP/{}\r\nAuthorization: Bearer {}\r\n{}\r\n{}", version, kToken, head,
                     bytes);
}
// Kept apart from messagesRequest so that the no_host cases can leave the header out.
std::string withHost(std::string_view head) { return "Host: x\r\n" + std::string(head); }

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

// Every case but the half-closed ones has a second request right behind it in the same write.
// It is answered only where the connection may go on; a request whose framing is refused
// closes the connection before those bytes can run as a request of their own.
TEST_P(FramingTest, AnswersAndClosesAsTheFramingAllows) {
  const FramingCase& c = GetParam();
  std::atomic<int> calls{0};
  Handlers h;
  h.Messages = [&](const std::shared_ptr<const core::Env>&, http::ResponseWriter& w, http::Request&,
                   const std::string& body) {
    ++calls;
    (void)w.Write("echo:" + body);
  };
  auto e = NewWithTuning(settings(0), nullptr, nullptr, smallTuning(), std::move(h));
  ASSERT_FALSE(e->Start());
  // Asks the server to close after this reply. Without that, ReadToEnd would have to wait on a
  // kept-alive connection in the cases where the first reply does not close.
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string got;
  {
    // Closed before the engine stops, which would otherwise wait out the server's linger.
    Conn conn(e->State().Port);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.halfClose ? c.bytes : c.bytes + next);
    // Ends only the sending side: the server sees the body break off, while its reply can still be
    // read.
    if (c.halfClose) ::shutdown(conn.fd(), SHUT_WR);
    ASSERT_TRUE(conn.ReadToEnd());
    got = conn.got();
  }
  EXPECT_THAT(got, StartsWith("HTTP/1."));
  // "HTTP/1." takes 7 characters and the minor version is the eighth, so the 5 characters from
  // index 8 are the status between its spaces, such as " 200 ".
  EXPECT_EQ(got.substr(8, 5), fmt::format(" {} ", c.status)) << got;
  // Searching from 1 skips the start of the first reply. With no second reply this is npos, and
  // the substr below then takes everything.
  const size_t second = got.find("HTTP/1.", 1);
  const std::string first = got.substr(0, second);
  EXPECT_THAT(first, HasSubstr(c.contains));
  EXPECT_EQ(first.find("Connection: close\r\n") != std::string::npos, c.closes);
  if (c.closes) {
    // One reply only: the bytes behind the refused request were not answered as a request.
    EXPECT_EQ(second, std::string::npos) << got;
  } else {
    ASSERT_NE(second, std::string::npos) << got;
    EXPECT_THAT(got.substr(second), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(got.substr(second), HasSubstr(R"({"status":"ok"})"));
  }
  EXPECT_EQ(calls.load(), c.handled);
  e->Stop();
}

// Chunk sizes are hexadecimal: "11" announces 17 bytes, one over the limit, and "10" announces 16,
// of which only 3 follow. A size of 3 before "hello" leaves "lo" where the chunk's CRLF belongs. A
// coding list that ends in a single chunked but has gzip before it is answered 501, the other bad
// codings 400, and a length together with chunked is refused in either order. HTTP/1.0 may leave
// Host out, and its keep-alive header lets the second request be answered.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    ::testing::Values(
        FramingCase{"length", messagesRequest(withHost("Content-Length: 5\r\n"), "hello"), false, 200, "echo:hello", 1,
                    false},
        FramingCase{"chunked", messagesRequest(withHost("Transfer-Encoding: chunked\r\n"), "5\r\nhello\r\n0\r\n\r\n"),
                    false, 200, "echo:hello", 1, false},
        FramingCase{"chunked_any_case", messagesRequest(withHost("Transfer-Encoding: Chunked\r\n"), "2\r\nhi\r\n0\r\n\r\n"),
                    false, 200, "echo:hi", 1, false},
        FramingCase{"stray_crlf_after_body", messagesRequest(withHost("Content-Length: 5\r\n"), "hello\r\n"), false, 200,
                    "echo:hello", 1, false},
        FramingCase{"bad_chunk_size", messagesRequest(withHost("Transfer-Encoding: chunked\r\n"), "zz\r\nhello\r\n0\r\n\r\n"),
                    false, 400, "invalid_request_error", 0, true},
        FramingCase{"chunk_longer_than_its_size",
                    messagesRequest(withHost("Transfer-Encoding: chunked\r\n"), "3\r\nhello\r\n0\r\n\r\n"), false, 400,
                    "request body is malformed or incomplete", 0, true},
        FramingCase{"short_body_then_half_close", messagesRequest(withHost("Content-Length: 10\r\n"), "abc"), true, 400,
                    "invalid_request_error", 0, true},
        FramingCase{"cut_chunk_then_half_close", messagesRequest(withHost("Transfer-Encoding: chunked\r\n"), "10\r\nabc"),
                    true, 400, "invalid_request_error", 0, true},
        FramingCase{"over_the_limit", messagesRequest(withHost("Content-Length: 17\r\n"), kBody17), false, 413,
                    "request_too_large", 0, true},
        FramingCase{"over_the_limit_chunked",
                    messagesRequest(withHost("Transfer-Encoding: chunked\r\n"), "11\r\n" + kBody17 + "\r\n0\r\n\r\n"),
                    false, 413, "request_too_large", 0, true},
        FramingCase{"te_gzip", messagesRequest(withHost("Transfer-Encoding: gzip\r\n"), "5\r\nhello\r\n0\r\n\r\n"), false,
                    400, "invalid Transfer-Encoding", 0, true},
        FramingCase{"te_identity", messagesRequest(withHost("Transfer-Encoding: identity\r\n"), "hello"), false, 400,
                    "invalid Transfer-Encoding", 0, true},
        FramingCase{"te_xchunked", messagesRequest(withHost("Transfer-Encoding: xchunked\r\n"), "5\r\nhello\r\n0\r\n\r\n"),
                    false, 400, "invalid Transfer-Encoding", 0, true},
        FramingCase{"te_chunked_then_gzip",
                    messagesRequest(withHost("Transfer-Encoding: chunked, gzip\r\n"), "5\r\nhello\r\n0\r\n\r\n"), false, 400,
                    "invalid Transfer-Encoding", 0, true},
        FramingCase{"te_chunked_twice",
                    messagesRequest(withHost("Transfer-Encoding: chunked, chunked\r\n"), "5\r\nhello\r\n0\r\n\r\n"), false,
                    400, "invalid Transfer-Encoding", 0, true},
        FramingCase{"te_empty", messagesRequest(withHost("Transfer-Encoding: \r\n"), "5\r\nhello\r\n0\r\n\r\n"), false, 400,
                    "invalid Transfer-Encoding", 0, true},
        FramingCase{"te_gzip_then_chunked",
                    messagesRequest(withHost("Transfer-Encoding: gzip, chunked\r\n"), "5\r\nhello\r\n0\r\n\r\n"), false, 501,
                    "unsupported transfer encoding", 0, true},
        FramingCase{"te_gzip_then_chunked_on_two_lines",
                    messagesRequest(withHost("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
                                    "5\r\nhello\r\n0\r\n\r\n"),
                    false, 501, "unsupported transfer encoding", 0, true},
        FramingCase{"length_and_chunked",
                    messagesRequest(withHost("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), "5\r\nhello\r\n0\r\n\r\n"),
                    false, 400, "Bad Request", 0, true},
        FramingCase{"chunked_and_length",
                    messagesRequest(withHost("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), "5\r\nhello\r\n0\r\n\r\n"),
                    false, 400, "Bad Request", 0, true},
        FramingCase{"gzip_and_length",
                    messagesRequest(withHost("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"), "hello"), false, 400,
                    "invalid Transfer-Encoding", 0, true},
        FramingCase{"no_host", messagesRequest("Content-Length: 2\r\n", "hi"), false, 400, "missing required Host header",
                    0, true},
        FramingCase{"no_host_http10", messagesRequest("Connection: keep-alive\r\nContent-Length: 2\r\n", "hi", "1.0"), false,
                    200, "echo:hi", 1, false},
        FramingCase{"obs_fold", messagesRequest(withHost("X-Note: one\r\n two\r\nContent-Length: 2\r\n"), "hi"), false, 400,
                    "obsolete line folding", 0, true},
        FramingCase{"obs_fold_tab", messagesRequest(withHost("X-Note: one\r\n\ttwo\r\nContent-Length: 2\r\n"), "hi"), false,
                    400, "obsolete line folding", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a client that leaves while the backend is still busy ----

// The chat pass-through waits for a backend that never answers. The client's request is followed
// by bytes the server has not read yet when the client leaves; the backend must see its call
// end at once, not when it answers (the fake would answer only after 20 s).
TEST(ClientGone, EndsTheBackendCallWhateverFollowsTheBody) {
  const std::string body = R"({"model":"gpt","messages":[{"role":"user","content":"hi"}]})";
  // What lies behind the body decides what the server finds on the socket when the client leaves:
  // nothing, a whole request, or two loose bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"nothing", ""},
      {"a pipelined request", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a stray CRLF", "\r\n"},
  };
  for (const auto& [name, after] : cases) {
    SCOPED_TRACE(name);
    // Declared before the engine, so the backend is still there when the engine goes.
    fakes::OpenAIBackend oa;
    // Holds the call open until the engine drops it, or for 20 s.
    oa.SetChatHandler([](const fakes::RecordedRequest&, fakes::Writer& w) { w.WaitClientGone(fakes::Millis(20000)); });
    config::Config cfg = settings(0);
    cfg.Backends = {fakes::BackendOf("oa", "openai", oa.BaseURL(), "sk-test")};
    cfg.Models = {fakes::ChatModel("gpt", "oa", "gpt-up")};
    cfg.Roles.Main = "gpt";
    Handlers h;
    h.Chat = chat::Handle;
    auto e = NewWithTuning(cfg, nullptr, nullptr, DefaultTuning(), std::move(h));
    ASSERT_FALSE(e->Start());
    {
      Conn conn(e->State().Port);
      ASSERT_TRUE(conn.ok());
      // Content-Length covers the body alone, so the bytes of after lie beyond this request.
      conn.Send(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}{}",
                            kToken, body.size(), body, after));
      // The client may leave only once the backend has the call; otherwise there might be no call
      // yet to end.
      ASSERT_TRUE(oa.server().WaitRequests(1, fakes::Millis(5000)));
    }
    // The connection was closed at the end of the block above. Waiting 2 s, far below the fake's
    // 20 s, means that only a dropped call can pass.
    EXPECT_TRUE(oa.server().WaitClientGone(fakes::Millis(2000)));
    e->Stop();
  }
}

// ---- model lists ----

struct ModelsCase {
  const char* name;
  bool withModels;
  std::vector<std::string> headers;
  // Compared after canonical, so its key order is free, but the order of the entries in data
  // counts.
  std::string want;
};

class ModelsTest : public ::testing::TestWithParam<ModelsCase> {};

TEST_P(ModelsTest, ListsModelsAndAliases) {
  const ModelsCase& c = GetParam();
  config::Config s = settings(0);
  if (c.withModels) {
    // No small role: haiku falls back to the main model.
    s.Models = {model("A"), model("B")};
    s.Roles.Main = "A";
    // Gives the aliases different targets: sonnet stands for A and opus for B, so a mix-up would
    // show in the display names.
    s.Roles.Opus = "B";
  }
  auto e = New(s, nullptr, nullptr);
  ASSERT_FALSE(e->Start());
  std::vector<std::string> headers = c.headers;
  headers.push_back(bearer(kToken));
  Reply r = get(e->State().Port, "/v1/models", headers);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(canonical(r.body), canonical(c.want));
}

// The time is written out rather than taken from the engine's constant, so a change of that
// constant fails here.
std::string openaiEntry(const char* id) {
  return std::string(R"({"created":1767225600,"id":")") + id + R"(","object":"model","owned_by":"mirefold"})";
}

// For a configured model both arguments are the id; for an alias the display also names its model,
// as in "A (sonnet)".
std::string anthropicEntry(const char* id, const char* display) {
  return std::string(R"({"created_at":"2026-01-01T00:00:00Z","display_name":")") + display + R"(","id":")" + id +
         R"(","type":"model"})";
}

// Models come before aliases, hence first_id "A" and last_id "haiku". In libcurl's notation a name
// followed by a semicolon sends the header with an empty value, which must still give the list
// shape of a request without it.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelsTest,
    ::testing::Values(
        ModelsCase{"openai_empty", false, {}, R"({"data":[],"object":"list"})"},
        ModelsCase{"anthropic_empty",
                   false,
                   {"anthropic-version: 2023-06-01"},
                   R"({"data":[],"first_id":null,"has_more":false,"last_id":null})"},
        ModelsCase{"openai",
                   true,
                   {},
                   R"({"object":"list","data":[)" + openaiEntry("A") + "," + openaiEntry("B") + "," +
                       openaiEntry("sonnet") + "," + openaiEntry("opus") + "," + openaiEntry("haiku") + "]}"},
        ModelsCase{"empty_version_header_is_openai",
                   true,
                   {"anthropic-version;"},
                   R"({"object":"list","data":[)" + openaiEntry("A") + "," + openaiEntry("B") + "," +
                       openaiEntry("sonnet") + "," + openaiEntry("opus") + "," + openaiEntry("haiku") + "]}"},
        ModelsCase{"anthropic",
                   true,
                   {"anthropic-version: 2023-06-01"},
                   R"({"has_more":false,"first_id":"A","last_id":"haiku","data":[)" + anthropicEntry("A", "A") + "," +
                       anthropicEntry("B", "B") + "," + anthropicEntry("sonnet", "A (sonnet)") + "," +
                       anthropicEntry("opus", "B (opus)") + "," + anthropicEntry("haiku", "A (haiku)") + "]}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateJSON, LeavesOutEmptyFields) {
  EXPECT_EQ(jsonx::Marshal(ToJSON(State{})), R"({"running":false})");
  // Compared as exact text, so the key order counts too: port stands before running although
  // ToJSON adds it second.
  EXPECT_EQ(jsonx::Marshal(ToJSON(State{true, 18775, ""})), R"({"port":18775,"running":true})");
  EXPECT_EQ(jsonx::Marshal(ToJSON(State{false, 0, "could not listen"})),
            R"({"error":"could not listen","running":false})");
}

// ---- snapshots and features ----

TEST(Snapshot, FactoryRunsForEverySnapshotAndItsAbsenceMeansNoFeatures) {
  auto bare = New(settings(0), nullptr, nullptr);
  // The reference outlives the returned pointer only because the engine keeps this snapshot: no
  // Apply follows on bare.
  const hooks::Hooks& none = bare->Env()->Hooks;
  EXPECT_EQ(none.Documents, nullptr);
  EXPECT_EQ(none.Images, nullptr);
  EXPECT_EQ(none.WebSearch, nullptr);
  EXPECT_EQ(none.AutoMode, nullptr);

  std::mutex mu;  // guards: ports
  std::vector<int64_t> ports;
  hooks::Factory factory = [&](const config::Config& s, std::shared_ptr<hooks::ModelCaller> caller,
                               std::shared_ptr<hooks::EventLog> log) {
    EXPECT_NE(caller, nullptr);
    // The engine was given no log, yet the factory must get one: the constructor puts a NopLog in
    // its place.
    EXPECT_NE(log, nullptr);
    std::lock_guard lock(mu);
    ports.push_back(s.Port);
    return hooks::Hooks{};
  };
  // This engine is never started, so ports 1 and 2 are not opened; they only mark which settings a
  // snapshot was built from.
  auto e = New(settings(1), nullptr, factory);
  auto first = e->Env();
  ASSERT_FALSE(e->Apply(settings(2)));
  // One call for the constructor's snapshot and one for Apply's, each with its own settings.
  EXPECT_THAT(ports, ::testing::ElementsAre(1, 2));
  // Holding first keeps the old snapshot alive, so the two addresses cannot be the same by reuse.
  EXPECT_NE(e->Env(), first);
  EXPECT_EQ(first->Config.Port, 1);  // a snapshot never changes once stored
  EXPECT_EQ(e->Env()->Config.Port, 2);
}

// ---- Start and Stop ----

TEST(Lifecycle, PortZeroReportsTheChosenPortAndASecondStartDoesNothing) {
  auto e = New(settings(0), nullptr, nullptr);
  EXPECT_EQ(e->State().Running, false);
  ASSERT_FALSE(e->Start());
  State s = e->State();
  EXPECT_TRUE(s.Running);
  EXPECT_GT(s.Port, 0);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(get(s.Port, "/healthz").status, 200);

  ASSERT_FALSE(e->Apply(settings(freePort())));  // running: a new port moves it...
  int moved = e->State().Port;
  // The engine still held its first port while freePort asked for one, so the system could not
  // hand out the same number.
  EXPECT_NE(moved, s.Port);
  EXPECT_FALSE(e->Start());  // ...and a second Start changes nothing
  EXPECT_EQ(e->State().Port, moved);
}

TEST(Lifecycle, BusyPortFailsStartWithOneErrorEvent) {
  Occupied busy;
  auto log = std::make_shared<RecordingLog>();
  auto e = New(settings(busy.port()), log, nullptr);
  base::Error err = e->Start();
  ASSERT_TRUE(err);
  const std::string prefix = "could not listen on 127.0.0.1:" + std::to_string(busy.port()) + ": ";
  EXPECT_THAT(err.message(), StartsWith(prefix));
  // The size shows that something follows the prefix without fixing the wording, which depends on
  // the platform.
  EXPECT_GT(err.message().size(), prefix.size());  // the platform's reason follows
  State s = e->State();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Port, 0);
  // The caller, the state and, with "engine: " in front, the event all carry the same text.
  EXPECT_EQ(s.Error, err.message());
  auto events = log->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "error");
  EXPECT_EQ(events[0].Message, "engine: " + err.message());

  // Once the port is free a Start succeeds and the failure is forgotten.
  busy.Release();
  ASSERT_FALSE(e->Start());
  EXPECT_EQ(e->State().Port, busy.port());
  EXPECT_EQ(e->State().Error, "");
  // Still the one event from the failed attempt: a successful start records nothing.
  EXPECT_EQ(log->Events().size(), 1u);
}

TEST(Lifecycle, StopClosesThePortAndStartListensAgain) {
  // A fixed port rather than 0, so that the second Start can be checked to come back to the same
  // number.
  const int port = freePort();
  auto e = New(settings(port), nullptr, nullptr);
  ASSERT_FALSE(e->Start());
  EXPECT_EQ(e->State().Port, port);
  e->Stop();
  State s = e->State();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Port, 0);
  EXPECT_TRUE(refused(port));
  e->Stop();  // stopping a stopped engine does nothing
  // Stop leaves the snapshot in place, so its port is still known here.
  ASSERT_FALSE(e->Start());
  EXPECT_EQ(e->State().Port, port);
  EXPECT_EQ(get(port, "/healthz").status, 200);
}

struct StopCase {
  const char* name;
  bool release;  // open the gate once Stop has begun; otherwise the handler waits for its context
  base::Duration grace;
};

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, LetsRequestsFinishWithinTheGraceThenCuts) {
  Gate gate;
  std::atomic<bool> cancelled{false};
  Handlers h;
  // The flush sends the first part while the handler is still running, so the client can tell that
  // its request is in progress. The handler then notes in cancelled whether it was ended by its
  // context instead of the gate.
  h.Messages = [&](const std::shared_ptr<const core::Env>&, http::ResponseWriter& w, http::Request& r,
                   const std::string&) {
    (void)w.Write("first\n");
    (void)w.Flush();
    if (!gate.Wait(r.Ctx)) {
      cancelled = true;
      return;
    }
    (void)w.Write("second\n");
  };
  Limits limits;
  limits.StopGrace = GetParam().grace;
  auto e = NewWithTuning(settings(0), nullptr, nullptr, DefaultTuning(), std::move(h), limits);
  ASSERT_FALSE(e->Start());
  const int port = e->State().Port;
  Conn conn(port);
  ASSERT_TRUE(conn.ok());
  conn.Send(streamRequest());
  // Only now is it certain that Stop will meet a running request.
  ASSERT_TRUE(conn.ReadUntil("first\n"));

  // Stop does not return before the request has finished or been cut, so it needs a thread of its
  // own while the test opens the gate.
  std::thread stopper([&] { e->Stop(); });
  // Stop has begun once the port turns new connections away.
  for (int i = 0; i < 2000 && !refused(port); ++i) std::this_thread::sleep_for(5ms);
  // The loop also ends after 2000 tries with 5 ms between them, about 10 s, so the refusal is
  // checked once more.
  EXPECT_TRUE(refused(port));
  if (GetParam().release) gate.Open();
  stopper.join();
  EXPECT_TRUE(conn.ReadToEnd());
  if (GetParam().release) {
    EXPECT_THAT(conn.got(), HasSubstr("second\n"));
    EXPECT_THAT(conn.got(), HasSubstr("0\r\n\r\n"));  // the chunked reply was complete
    EXPECT_FALSE(cancelled);
  } else {
    EXPECT_THAT(conn.got(), ::testing::Not(HasSubstr("second")));
    // Without the closing zero chunk the client can tell that the reply was cut and not just
    // short.
    EXPECT_THAT(conn.got(), ::testing::Not(HasSubstr("0\r\n\r\n")));
    EXPECT_TRUE(cancelled);
  }
  EXPECT_FALSE(e->State().Running);
}

// A grace of 20 s is far more than the released handler needs, so the cut plays no part there. In
// the second case the gate stays shut and only the end of the 200 ms can finish the request.
INSTANTIATE_TEST_SUITE_P(Table, StopTest,
                         ::testing::Values(StopCase{"finishes_in_time", true, 20s}, StopCase{"cut_after_grace", false, 200ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Apply ----

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reply names the port of the snapshot the request started with, so a stream shows which
    // settings it runs on.
    h_.Messages = [this](const std::shared_ptr<const core::Env>& env, http::ResponseWriter& w, http::Request& r,
                         const std::string&) {
      (void)w.Write("first port " + std::to_string(env->Config.Port) + "\n");
      (void)w.Flush();
      if (!gate_.Wait(r.Ctx)) return;
      (void)w.Write("second\n");
    };
  }

  // Passes a copy of h_, so the fixture keeps its handlers. The port comes from the settings, the
  // log from the fixture.
  std::unique_ptr<Engine> make(const config::Config& s) {
    return NewWithTuning(s, log_, nullptr, DefaultTuning(), h_, shortLimits());
  }

  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  // The engine is a local of each test, so it is gone before the gate and the log that its
  // handlers and servers use.
  Gate gate_;
  Handlers h_;
};

TEST_F(ApplyTest, NewPortWhileStreamingMovesAndLetsTheStreamFinish) {
  const int a = freePort();
  auto e = make(settings(a));
  ASSERT_FALSE(e->Start());
  Conn conn(a);
  ASSERT_TRUE(conn.ok());
  conn.Send(streamRequest());
  ASSERT_TRUE(conn.ReadUntil("first port " + std::to_string(a) + "\n"));

  // Asked for while the engine still listens on a, so b is a different number.
  const int b = freePort();
  ASSERT_FALSE(e->Apply(settings(b)));
  EXPECT_EQ(e->State().Port, b);
  EXPECT_TRUE(e->State().Running);
  // Checked right after Apply with no waiting: the old port has to refuse new connections by the
  // time Apply returns, even though its stream is still open.
  EXPECT_TRUE(refused(a));
  EXPECT_EQ(get(b, "/healthz").status, 200);

  gate_.Open();
  // The zero chunk marks the end of the reply, whether or not the server then closes the
  // connection.
  EXPECT_TRUE(conn.ReadUntil("0\r\n\r\n"));
  EXPECT_THAT(conn.got(), HasSubstr("second\n"));
  // A move that succeeds is not an event.
  EXPECT_TRUE(log_->Events().empty());
}

TEST_F(ApplyTest, BusyNewPortKeepsTheOldServerWithTheNewSnapshot) {
  const int a = freePort();
  auto e = make(settings(a));
  ASSERT_FALSE(e->Start());

  Occupied busy;
  config::Config next = settings(busy.port());
  // Model C exists only in the new settings, so seeing it listed later proves that their snapshot
  // is in use.
  next.Models = {model("C")};
  base::Error err = e->Apply(next);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("could not listen on 127.0.0.1:" + std::to_string(busy.port()) + ": "));
  auto events = log_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "error");
  EXPECT_EQ(events[0].Message, "engine: could not move to port " + std::to_string(busy.port()) + ": " + err.message());
  State s = e->State();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Port, a);
  // A failed move is returned and recorded but not kept in the state, which still describes the
  // running server.
  EXPECT_EQ(s.Error, "");
  // Asked on the old port: the listener stayed, yet it answers from the new snapshot, because the
  // list loads the current one on each request.
  Reply models = get(a, "/v1/models", {bearer(kToken)});
  EXPECT_THAT(models.body, HasSubstr(R"("id":"C")"));

  // The same settings again try the move again.
  busy.Release();
  // The engine still counts a as its configured port, so these settings differ from it again and
  // the move is repeated.
  ASSERT_FALSE(e->Apply(next));
  EXPECT_EQ(e->State().Port, busy.port());
  EXPECT_TRUE(refused(a));
}

TEST_F(ApplyTest, WhileStoppedOpensNothingUntilStart) {
  auto e = make(settings(freePort()));
  const int b = freePort();
  ASSERT_FALSE(e->Apply(settings(b)));
  EXPECT_FALSE(e->State().Running);
  // A stopped engine only stores the snapshot; the port is opened by the Start below.
  EXPECT_TRUE(refused(b));
  ASSERT_FALSE(e->Start());
  EXPECT_EQ(e->State().Port, b);
  EXPECT_EQ(get(b, "/healthz").status, 200);
}

TEST_F(ApplyTest, SamePortOnlySwapsTheSnapshot) {
  const int a = freePort();
  auto e = make(settings(a));
  ASSERT_FALSE(e->Start());
  config::Config next = settings(a);
  // Model D marks the new snapshot, since the port is the same in both.
  next.Models = {model("D")};
  ASSERT_FALSE(e->Apply(next));
  EXPECT_EQ(e->State().Port, a);
  EXPECT_THAT(get(a, "/v1/models", {bearer(kToken)}).body, HasSubstr(R"("id":"D")"));
}

TEST_F(ApplyTest, AccessTokenStaysTheOneGivenAtCreation) {
  const int a = freePort();
  auto e = make(settings(a));
  ASSERT_FALSE(e->Start());
  config::Config next = settings(a);
  next.AccessToken = "other";
  ASSERT_FALSE(e->Apply(next));
  // The token is fixed when the engine is created. The old one must go on working and the new one
  // must be turned away, although the snapshot now carries the new one.
  EXPECT_EQ(get(a, "/v1/models", {bearer(kToken)}).status, 200);
  EXPECT_EQ(get(a, "/v1/models", {bearer("other")}).status, 401);
}

TEST_F(ApplyTest, ConcurrentCallsLeaveSnapshotAndPortFromTheSameCall) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  // A factory that takes a little while widens the window between building a snapshot and
  // moving the port.
  hooks::Factory slow = [](const config::Config&, std::shared_ptr<hooks::ModelCaller>,
                           std::shared_ptr<hooks::EventLog>) {
    std::this_thread::sleep_for(1ms);
    return hooks::Hooks{};
  };
  auto e = NewWithTuning(settings(0), log_, slow, DefaultTuning(), {}, shortLimits());
  ASSERT_FALSE(e->Start());
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> ports;
    // Picked before the threads start, while the engine still holds its current port, so each call
    // in the round is a real move.
    for (int i = 0; i < kThreads; ++i) ports.push_back(freePort());
    // Lets the four threads go at the same moment, so their calls really compete.
    std::barrier sync(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        sync.arrive_and_wait();
        // Counted here and asserted after the join, because an ASSERT in a thread would leave only
        // that thread's function.
        if (e->Apply(settings(ports[i]))) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    // Whichever call came last, its port and its snapshot must belong together. The comparison
    // works because no port here is 0, for which the state would show another number.
    ASSERT_EQ(e->State().Port, e->Env()->Config.Port) << "round " << round;
    ASSERT_EQ(get(e->State().Port, "/healthz").status, 200);
  }
}

TEST_F(ApplyTest, DestroyingTheEngineCutsADrainingServer) {
  const int a = freePort();
  auto e = make(settings(a));
  ASSERT_FALSE(e->Start());
  Conn conn(a);
  ASSERT_TRUE(conn.ok());
  conn.Send(streamRequest());
  ASSERT_TRUE(conn.ReadUntil("first port"));
  // Leaves the old server draining with its handler blocked in the gate, which is the situation
  // the destructor has to end.
  ASSERT_FALSE(e->Apply(settings(freePort())));
  e.reset();  // the gate never opens: only the cut ends the stream
  EXPECT_TRUE(conn.ReadToEnd());
  // The handler left through its ended context and never wrote its second part.
  EXPECT_THAT(conn.got(), ::testing::Not(HasSubstr("second")));
}

}  // namespace
}  // namespace mirefold::engine
