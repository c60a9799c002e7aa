#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace mirefold::http {

namespace bhttp = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes a reply may gather before its head goes out without a Content-Length: whole JSON
// replies of ordinary size go out with a length, very large ones chunked.
constexpr size_t kReplyBuffer = 1 << 20;
// Unread request body that the server drops so the connection can serve the next request.
constexpr size_t kMaxPostHandlerRead = 256 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

using base::ErrnoText;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

int pollMillis(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so a deadline a fraction of a millisecond away does not spin.
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// The registered reason phrases (as Go's StatusText has them); other codes get none.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool validHeaderName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

void appendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The request parser: Beast's HTTP/1 grammar, filling our Request and copying body bytes into
// whatever buffer the body reader offers.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  http::Header header;

  char* sink = nullptr;
  size_t room = 0;
  size_t got = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method_str, boost::beast::string_view t, int v,
                       boost::beast::error_code&) override {
    method = std::string(sv(method_str));
    target = std::string(sv(t));
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    header.Add(sv(name), sv(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  size_t take(boost::beast::string_view body) {
    size_t k = std::min(body.size(), room - got);
    if (k > 0) std::memcpy(sink + got, body.data(), k);
    got += k;
    return k;
  }
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    return take(body);
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// Bytes read from the socket and not yet parsed. The storage is given back whenever it runs
// empty, so a connection whose handler waits (a long stream) holds no read buffer.
class InBuffer {
 public:
  const char* data() const { return buf_.get() + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) {
      begin_ = end_ = cap_ = 0;
      buf_.reset();
    }
  }
  // Room for at least n more bytes at the end (not zeroed).
  char* prepare(size_t n) {
    if (begin_ > 0 && cap_ - end_ < n) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < n) {
      size_t cap = std::max(end_ + n, cap_ * 2);
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    return buf_.get() + end_;
  }
  void commit(size_t n) {
    end_ += n;
    if (begin_ == end_) consume(0);
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

// ---- StackThread ----

StackThread::StackThread(size_t stack_bytes, std::function<void()> fn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  stack_bytes *= 4;  // instrumented frames are larger
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN));
  auto* heap = new std::function<void()>(std::move(fn));
  int rc = pthread_create(
      &thread_, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return;
  }
  started_ = true;
}

StackThread::StackThread(StackThread&& o) noexcept : thread_(o.thread_), started_(o.started_) { o.started_ = false; }

StackThread& StackThread::operator=(StackThread&& o) noexcept {
  if (this != &o) {
    Join();
    thread_ = o.thread_;
    started_ = o.started_;
    o.started_ = false;
  }
  return *this;
}

void StackThread::Join() {
  if (!started_) return;
  started_ = false;
  pthread_join(thread_, nullptr);
}

// ---- StringBody, ResponseRecorder ----

base::Result<size_t> StringBody::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status < 100 || status > 999 ? 500 : status;
  commit();
}

void ResponseRecorder::commit() {
  if (committed_) return;
  committed_ = true;
  sent_header_ = header_;
}

base::Error ResponseRecorder::Write(std::string_view bytes) {
  if (ended_) return base::Error(kErrReplyEnded);
  if (status_ == 0) WriteHeader(200);
  int n = writes_++;
  if (failed_ || (fail_from_ >= 0 && n >= fail_from_)) {
    failed_ = true;
    return base::Error::New("write tcp: broken pipe");
  }
  body_.append(bytes);
  return {};
}

base::Error ResponseRecorder::Flush() {
  if (ended_) return {};
  if (status_ == 0) WriteHeader(200);
  if (failed_) return base::Error::New("write tcp: broken pipe");
  ++flushes_;
  flushed_.push_back(body_);
  return {};
}

base::Error ResponseRecorder::End() {
  if (ended_) return {};
  base::Error err = Flush();
  ended_ = true;
  return err;
}

// ---- plain replies and the router ----

void Error(ResponseWriter& w, std::string_view text, int status) {
  http::Header& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Router::Handle(std::string_view method, std::string_view path, Handler h) {
  exact_[std::string(path)][std::string(method)] = std::move(h);
}

void Router::HandlePrefix(std::string_view prefix, Handler h) { prefix_[std::string(prefix)] = std::move(h); }

void Router::Serve(ResponseWriter& w, Request& r) const {
  auto path = exact_.find(r.path);
  if (path != exact_.end()) {
    const auto& methods = path->second;
    auto m = methods.find(r.method);
    if (m == methods.end() && r.method == "HEAD") m = methods.find("GET");
    if (m != methods.end()) {
      m->second(w, r);
      return;
    }
  }
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, h] : prefix_) {
    if (r.path.starts_with(prefix) && (best == nullptr || prefix.size() > best_len)) {
      best = &h;
      best_len = prefix.size();
    }
  }
  if (best != nullptr) {
    (*best)(w, r);
    return;
  }
  if (path != exact_.end()) {
    std::set<std::string> allow;
    for (const auto& [method, h] : path->second) {
      allow.insert(method);
      if (method == "GET") allow.insert("HEAD");
    }
    std::string list;
    for (const auto& m : allow) {
      if (!list.empty()) list += ", ";
      list += m;
    }
    w.Header().Set("Allow", list);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  NotFound(w, r);
}

Handler Router::AsHandler() const {
  auto self = std::make_shared<const Router>(*this);
  return [self](ResponseWriter& w, Request& r) { self->Serve(w, r); };
}

// ---- the disconnect watcher ----

// One epoll thread per server watches the sockets of requests whose handlers run. While the
// body is still unread it waits only for the peer's FIN or a reset (readable data is the
// handler's); once the body is done it also peeks at readable bytes: end of stream means the
// client went away, data means a pipelined request, after which only a reset counts.
struct Server::Watcher {
  struct Entry {
    int fd;
    base::Context ctx;
    bool body_done;
    bool fired;
  };

  Watcher() {
    ep = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    thread = StackThread(256 * 1024, [this] { run(); });
  }
  ~Watcher() {
    stop.store(true);
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    thread.Join();
    ::close(ep);
    ::close(wake);
  }

  static uint32_t eventsFor(bool body_done, bool pipelined) {
    if (pipelined) return EPOLLONESHOT;  // errors and hang-ups are always reported
    if (body_done) return EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    return EPOLLRDHUP | EPOLLONESHOT;
  }

  // Add, BodyDone and Remove run once per request on every connection thread, so the entries
  // are spread over shards of their own lock and the epoll calls stay outside the locks: the
  // entry exists before the socket is armed and the socket is disarmed before the entry goes,
  // and only the connection's own thread adds, changes or removes its socket.
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, Entry> entries;
  };
  static constexpr size_t kShards = 16;
  Shard& shard(uint64_t id) { return shards[id % kShards]; }

  uint64_t Add(int fd, base::Context ctx, bool body_done, bool pipelined) {
    const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    {
      Shard& sh = shard(id);
      std::lock_guard lock(sh.mu);
      sh.entries.emplace(id, Entry{fd, std::move(ctx), body_done, false});
    }
    epoll_event ev{};
    ev.events = eventsFor(body_done, pipelined);
    ev.data.u64 = id;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    return id;
  }

  // The epoll thread reads body_done and re-arms under the shard's lock, so whichever of its
  // re-arm and this one comes last already sees the body done; re-arming an entry that fired
  // in between only brings an event that is ignored.
  void BodyDone(uint64_t id, bool pipelined) {
    int fd;
    {
      Shard& sh = shard(id);
      std::lock_guard lock(sh.mu);
      auto it = sh.entries.find(id);
      if (it == sh.entries.end() || it->second.fired || it->second.body_done) return;
      it->second.body_done = true;
      fd = it->second.fd;
    }
    epoll_event ev{};
    ev.events = eventsFor(true, pipelined);
    ev.data.u64 = id;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
  }

  // After Remove the watcher no longer touches the socket, so its owner may close it.
  // A re-arm that the epoll thread makes in between fails harmlessly: the socket is closed
  // only after Remove returns.
  void Remove(uint64_t id) {
    Shard& sh = shard(id);
    int fd;
    {
      std::lock_guard lock(sh.mu);
      auto it = sh.entries.find(id);
      if (it == sh.entries.end()) return;
      fd = it->second.fd;
    }
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(sh.mu);
    sh.entries.erase(id);
  }

  void run() {
    epoll_event events[64];
    while (!stop.load()) {
      int n = epoll_wait(ep, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) {
          uint64_t v;
          (void)!::read(wake, &v, sizeof v);
          continue;
        }
        base::Context cancel;
        bool fire = false;
        {
          Shard& sh = shard(id);
          std::lock_guard lock(sh.mu);
          auto it = sh.entries.find(id);
          if (it == sh.entries.end() || it->second.fired) continue;
          Entry& e = it->second;
          uint32_t got = events[i].events;
          bool pipelined = false;
          if (got & (EPOLLERR | EPOLLHUP)) {
            fire = true;
          } else if (!e.body_done) {
            fire = (got & EPOLLRDHUP) != 0;
          } else {
            char b;
            ssize_t k = ::recv(e.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (k == 0) {
              fire = true;
            } else if (k > 0) {
              pipelined = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
              fire = true;
            }
          }
          if (fire) {
            e.fired = true;
            cancel = e.ctx;
          } else {
            epoll_event ev{};
            ev.events = eventsFor(true, pipelined);
            ev.data.u64 = id;
            if (!e.body_done) ev.events = eventsFor(false, false);
            epoll_ctl(ep, EPOLL_CTL_MOD, e.fd, &ev);
          }
        }
        if (fire) cancel.Cancel();
      }
    }
  }

  int ep = -1;
  int wake = -1;
  std::atomic<bool> stop{false};
  std::array<Shard, kShards> shards;
  std::atomic<uint64_t> next{1};  // 0 is the wake-up descriptor's
  StackThread thread;
};

// ---- one connection ----

struct Server::Conn {
  Server* srv = nullptr;
  int fd = -1;
  std::string local;
  std::string remote;
  Clock::time_point accepted;
  std::list<std::unique_ptr<Conn>>::iterator self;

  std::mutex mu;  // guards the three below against Drain and Close on other threads
  bool idle = true;
  bool fd_closed = false;
  bool cut = false;

  InBuffer in;

  void Cut() {
    std::lock_guard lock(mu);
    cut = true;
    if (!fd_closed) ::shutdown(fd, SHUT_RDWR);
  }
  void CutIfIdle() {
    std::lock_guard lock(mu);
    if (!idle) return;
    cut = true;
    if (!fd_closed) ::shutdown(fd, SHUT_RDWR);
  }
  bool wasCut() {
    std::lock_guard lock(mu);
    return cut;
  }

  // Reads what the socket has into `in`: >0 bytes, 0 at end of stream, -1 on failure (errno in
  // *err) or when the deadline passed.
  ssize_t readMore(std::optional<Clock::time_point> deadline, int* err = nullptr) {
    for (;;) {
      if (deadline) {
        pollfd p{fd, POLLIN, 0};
        int ms = pollMillis(deadline);
        int r = ms == 0 ? 0 : ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
          if (Clock::now() < *deadline) continue;
          return -1;
        }
      }
      char* dst = in.prepare(kReadChunk);
      ssize_t k = ::recv(fd, dst, kReadChunk, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        if (err) *err = errno;
        return -1;
      }
      in.commit(static_cast<size_t>(k));
      return k;
    }
  }

  base::Error send(std::string_view data) {
    while (!data.empty()) {
      ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        return base::Error::New(fmt::format("write tcp {}->{}: {}", local, remote, ErrnoText(errno)));
      }
      data.remove_prefix(static_cast<size_t>(k));
    }
    return {};
  }

  // Sends FIN, then drops what the client still sends for a while so that our reply is not
  // destroyed by a reset, and closes the socket.
  void finish(bool linger) {
    if (linger && !wasCut()) {
      ::shutdown(fd, SHUT_WR);
      auto deadline = Clock::now() + srv->options_.linger;
      char scratch[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ms = pollMillis(deadline);
        if (ms == 0) break;
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t k = ::recv(fd, scratch, sizeof scratch, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
      }
    }
    std::lock_guard lock(mu);
    fd_closed = true;
    ::close(fd);
  }
};

// A connection thread: it serves one connection after another, waiting as a spare between them.
struct Server::Worker {
  StackThread thread;
  Conn* next = nullptr;  // under the server's mu_
  std::condition_variable cv;
  std::list<std::unique_ptr<Worker>>::iterator self;
};

namespace {

class ConnWriter;

class ConnBody final : public BodyReader {
 public:
  ConnBody(Server::Conn* c, RequestParser* p, Server::Watcher* watcher, bool expect_continue)
      : c_(c), p_(p), watcher_(watcher), expect_continue_(expect_continue) {}

  void attach(ConnWriter* w, uint64_t watch_id) {
    w_ = w;
    watch_id_ = watch_id;
  }

  base::Result<size_t> Read(char* buf, size_t n) override { return read(buf, n, true); }

  bool done() const { return done_; }
  bool failed() const { return static_cast<bool>(err_); }
  bool continuePending() const { return expect_continue_ && !continue_sent_ && !done_; }
  // What a known Content-Length still holds, or nullopt when unknown (chunked).
  std::optional<uint64_t> remaining() const {
    if (p_->chunked()) return std::nullopt;
    auto left = p_->content_length_remaining();
    return left ? std::optional<uint64_t>(*left) : std::optional<uint64_t>(0);
  }
  // Reads and drops at most max bytes; true when the body then ended cleanly.
  bool discard(size_t max) {
    char scratch[8192];
    size_t total = 0;
    while (!done_ && !err_ && total <= max) {
      auto r = read(scratch, sizeof scratch, false);
      if (!r || *r == 0) break;
      total += *r;
    }
    return done_ && !err_;
  }
  void markDone() {
    if (done_) return;
    done_ = true;
    if (watcher_ != nullptr && watch_id_ != 0) watcher_->BodyDone(watch_id_, !c_->in.empty());
  }

 private:
  base::Result<size_t> read(char* buf, size_t n, bool may_continue);

  Server::Conn* c_;
  RequestParser* p_;
  Server::Watcher* watcher_;
  ConnWriter* w_ = nullptr;
  uint64_t watch_id_ = 0;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool done_ = false;
  base::Error err_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Server::Conn* c, const Request* req, ConnBody* body, bool keep_alive, const std::atomic<bool>* draining)
      : c_(c), req_(req), body_(body), draining_(draining), is_head_(req->method == "HEAD") {
    close_ = !keep_alive;
  }

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      int64_t v = 0;
      bool ok = cl.size() <= 18;
      for (char ch : cl) {
        if (ch < '0' || ch > '9') ok = false;
        else v = v * 10 + (ch - '0');
      }
      if (ok) declared_ = v;
      else header_.Del("Content-Length");
    }
  }

  base::Error Write(std::string_view bytes) override {
    if (failed_) return failed_;
    if (ended_) return base::Error(kErrReplyEnded);
    if (status_ == 0) WriteHeader(200);
    if (bytes.empty()) return {};
    if (!bodyAllowedForStatus(status_)) return base::Error(kErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(bytes.size()) > declared_) {
      return base::Error(kErrContentLength);
    }
    written_ += static_cast<int64_t>(bytes.size());
    if (is_head_) return {};
    buf_.append(bytes);
    if (buf_.size() >= kReplyBuffer) return send(false);
    return {};
  }

  base::Error Flush() override {
    if (failed_) return failed_;
    if (ended_) return {};
    if (status_ == 0) WriteHeader(200);
    return send(false);
  }

  void CloseAfterReply() override { close_ = true; }

  base::Error End() override {
    if (failed_) return failed_;
    if (ended_) return {};
    if (status_ == 0) WriteHeader(200);
    ended_ = true;
    return send(true);
  }

  bool headSent() const { return head_sent_; }

  // After the handler: the rest of the reply. True when the connection can take another
  // request.
  bool finish() {
    if (status_ == 0) WriteHeader(200);
    if (!failed_ && !ended_) (void)send(true);
    if (framing_ == Framing::kLength && declared_ >= 0 && written_ < declared_ && !is_head_) close_ = true;
    if (framing_ == Framing::kUntilClose) close_ = true;
    return !close_ && !failed_;
  }

  // The handler ended with an exception: whatever was sent cannot be completed.
  void abandon() { close_ = true; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  base::Error send(bool final) {
    std::string out;
    if (!head_sent_) commit(final, out);
    if (framing_ == Framing::kChunked) {
      if (!buf_.empty()) {
        out += fmt::format("{:x}\r\n", buf_.size());
        out += buf_;
        out += "\r\n";
      }
      if (final) out += "0\r\n\r\n";
    } else if (framing_ != Framing::kNone) {
      out += buf_;
    }
    buf_.clear();
    if (out.empty()) return {};
    base::Error err = c_->send(out);
    if (err) {
      failed_ = err;
      close_ = true;
    }
    return err;
  }

  void commit(bool final, std::string& out) {
    head_sent_ = true;
    if (draining_->load()) close_ = true;
    if (!body_->done() && !body_->failed() && !close_) {
      // Clients that send their whole request before reading the reply would stall if the
      // reply went out over an unread body; small leftovers are dropped, large ones cost the
      // connection.
      auto left = body_->remaining();
      if (body_->continuePending() || (left && *left > kMaxPostHandlerRead) || !body_->discard(kMaxPostHandlerRead)) {
        close_ = true;
      }
    }
    if (body_->failed()) close_ = true;

    http::Header h = header_;
    h.Del("Transfer-Encoding");
    if (base::EqualFold(h.Get("Connection"), "close")) close_ = true;
    if (!h.Has("Date")) h.Set("Date", httpDate());

    bool allowed = bodyAllowedForStatus(status_);
    if (!allowed) {
      framing_ = Framing::kNone;
    } else if (declared_ >= 0) {
      framing_ = is_head_ ? Framing::kNone : Framing::kLength;
    } else if (final) {
      framing_ = is_head_ ? Framing::kNone : Framing::kLength;
      if (!is_head_ || written_ > 0) h.Set("Content-Length", std::to_string(written_));
    } else if (is_head_) {
      framing_ = Framing::kNone;
    } else if (req_->version >= 11) {
      framing_ = Framing::kChunked;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kUntilClose;
      close_ = true;
    }
    if (close_) {
      h.Set("Connection", "close");
    } else if (req_->version < 11) {
      h.Set("Connection", "keep-alive");
    }

    out += req_->version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out += ' ';
    out += reasonPhrase(status_);
    out += "\r\n";
    for (const auto& [k, values] : h) {
      if (!validHeaderName(k)) continue;
      for (const auto& v : values) {
        out += k;
        out += ": ";
        appendHeaderValue(out, v);
        out += "\r\n";
      }
    }
    out += "\r\n";
  }

  Server::Conn* c_;
  const Request* req_;
  ConnBody* body_;
  const std::atomic<bool>* draining_;
  bool is_head_;
  http::Header header_;
  int status_ = 0;
  bool head_sent_ = false;
  Framing framing_ = Framing::kNone;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  base::Error failed_;
  bool close_ = false;
  bool ended_ = false;  // End sent the reply's end
};

base::Result<size_t> ConnBody::read(char* buf, size_t n, bool may_continue) {
  if (err_) return base::Fail(err_);
  if (done_ || n == 0) return size_t{0};
  if (p_->is_done()) {
    markDone();
    return size_t{0};
  }
  if (may_continue && expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (!w_->headSent()) {
      base::Error e = c_->send("HTTP/1.1 100 Continue\r\n\r\n");
      if (e) {
        err_ = e;
        return base::Fail(err_);
      }
    }
  }
  for (;;) {
    if (!c_->in.empty()) {
      p_->sink = buf;
      p_->room = n;
      p_->got = 0;
      boost::beast::error_code ec;
      size_t used = p_->put(boost::asio::const_buffer(c_->in.data(), c_->in.size()), ec);
      c_->in.consume(used);
      size_t got = p_->got;
      p_->sink = nullptr;
      if (ec && ec != bhttp::error::need_more) {
        err_ = base::Error::New("http: malformed request body: " + ec.message());
        if (got > 0) return got;
        return base::Fail(err_);
      }
      if (p_->is_done()) markDone();
      if (got > 0) return got;
      if (done_) return size_t{0};
      if (used > 0 && !ec) continue;
    }
    int e = 0;
    ssize_t k = c_->readMore(std::nullopt, &e);
    if (k == 0) {
      err_ = base::Error::New("unexpected EOF");
      return base::Fail(err_);
    }
    if (k < 0) {
      err_ = base::Error::New(fmt::format("read tcp {}->{}: {}", c_->local, c_->remote, ErrnoText(e)));
      return base::Fail(err_);
    }
  }
}

void splitTarget(Request& r) {
  std::string_view t = r.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t scheme = t.find("//") + 2;
    size_t slash = t.find_first_of("/?", scheme);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  if (q == std::string_view::npos) {
    r.path = std::string(t);
  } else {
    r.path = std::string(t.substr(0, q));
    r.query = std::string(t.substr(q + 1));
  }
  if (!r.path.starts_with('/') && r.path != "*") r.path.insert(r.path.begin(), '/');
}

std::string plainReply(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}", status, text,
      status, text);
}

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

}  // namespace

// ---- Server ----

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(options),
      base_ctx_(base::Context::WithCancel(base::Context::Background())) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Close();
  serve_thread_.Join();
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return open_ == 0; });
    stopping_ = true;
    for (Worker* w : spare_) w->cv.notify_one();
    idle_cv_.wait(lock, [this] { return workers_.empty(); });
  }
  reap();
  watcher_.reset();
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Result<int> Server::Listen(int port) {
  std::string where = fmt::format("listen tcp 127.0.0.1:{}", port);
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0 || closed_ || draining_) return base::Fail(base::Error::New(where + ": already listening or closed"));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::New(where + ": socket: " + ErrnoText(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535) {
    ::close(fd);
    return base::Fail(base::Error::New(where + ": address " + std::to_string(port) + ": invalid port"));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::New(where + ": bind: " + ErrnoText(e)));
  }
  if (::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::New(where + ": listen: " + ErrnoText(e)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  return port_;
}

void Server::wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

base::Error Server::Serve() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || draining_) return base::Error(kErrServerClosed);
    if (listen_fd_ < 0) return base::Error::New("http: Serve called before Listen");
    if (serving_) return base::Error::New("http: Serve called twice");
    serving_ = true;
    if (!watcher_) watcher_ = std::make_unique<Watcher>();
  }
  base::Error err;
  int backoff_ms = 0;
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, backoff_ms > 0 ? backoff_ms : -1);
    if (r < 0 && errno != EINTR) {
      err = base::Error::New("poll: " + ErrnoText(errno));
      break;
    }
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
      reap();
    }
    if (draining_.load()) break;
    if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (r == 0) backoff_ms = 0;
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (draining_.load()) break;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Like Go: back off and try again rather than give up serving.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        continue;
      }
      err = base::Error::New(fmt::format("accept tcp 127.0.0.1:{}: {}", port_, ErrnoText(e)));
      break;
    }
    backoff_ms = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);

    auto conn = std::make_unique<Conn>();
    Conn* c = conn.get();
    c->srv = this;
    c->fd = fd;
    c->local = addrText(local);
    c->remote = addrText(peer);
    c->accepted = Clock::now();
    std::unique_lock lock(mu_);
    if (draining_.load()) {
      lock.unlock();
      ::close(fd);
      break;
    }
    conns_.push_back(std::move(conn));
    c->self = std::prev(conns_.end());
    ++open_;
    // Handed over under the lock so that a connection that ends at once finds itself in the
    // list.
    if (!runLocked(c)) {
      conns_.erase(c->self);
      --open_;
      lock.unlock();
      ::close(fd);
      idle_cv_.notify_all();
    }
  }
  {
    std::lock_guard lock(mu_);
    serving_ = false;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  reap();
  if (draining_.load()) return base::Error(kErrServerClosed);
  return err;
}

void Server::Start(std::function<void(base::Error)> on_end) {
  serve_thread_ = StackThread(1u << 20, [this, on_end = std::move(on_end)] {
    base::Error err = Serve();
    if (on_end) on_end(err);
  });
}

bool Server::runLocked(Conn* c) {
  if (!spare_.empty()) {
    Worker* w = spare_.back();
    spare_.pop_back();
    w->next = c;
    // Under the lock: once it is released, the spare may serve c, end and be joined by
    // WaitIdle before a later notify would reach it.
    w->cv.notify_one();
    return true;
  }
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->next = c;
  workers_.push_back(std::move(worker));
  w->self = std::prev(workers_.end());
  // The new thread waits for mu_, held here, before it looks at w.
  w->thread = StackThread(options_.connection_stack_bytes, [this, w] { work(w); });
  if (w->thread.joinable()) return true;
  workers_.erase(w->self);
  return false;
}

void Server::work(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    Conn* c = std::exchange(w->next, nullptr);
    lock.unlock();
    serveConn(c);
    lock.lock();
    // The connection is gone and the thread a spare in one step: a server that counts no
    // connections has every thread that may stay back among its spares.
    conns_.erase(c->self);
    --open_;
    const bool spare = !stopping_ && spare_.size() < options_.spare_threads;
    if (spare) spare_.push_back(w);
    idle_cv_.notify_all();
    if (!spare) break;
    w->cv.wait_for(lock, options_.spare_thread_time, [&] { return w->next != nullptr || stopping_; });
    if (w->next != nullptr) continue;
    std::erase(spare_, w);
    break;
  }
  ended_.push_back(std::move(*w->self));
  workers_.erase(w->self);
  lock.unlock();
  idle_cv_.notify_all();
  wake();  // the accept loop joins it
}

void Server::reap() {
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(ended_);
  }
  done.clear();  // joins each thread, which has already left its loop
}

void Server::stopListeningLocked() {
  if (listen_fd_ < 0) return;
  // Refuses new connections at once, even before the accept loop wakes; the accept loop closes
  // the socket itself when it is running.
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (!serving_) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void Server::Drain() {
  {
    std::lock_guard lock(mu_);
    draining_.store(true);
    stopListeningLocked();
    for (auto& c : conns_) c->CutIfIdle();
  }
  wake();
}

bool Server::WaitIdle(base::Duration timeout) {
  bool ok;
  {
    std::unique_lock lock(mu_);
    ok = idle_cv_.wait_for(lock, timeout, [this] { return open_ == 0; });
  }
  reap();
  return ok;
}

base::Error Server::Shutdown(base::Duration timeout) {
  Drain();
  if (WaitIdle(timeout)) return {};
  Close();
  return base::Error(kErrShutdownTimeout);
}

void Server::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    draining_.store(true);
    stopListeningLocked();
    for (auto& c : conns_) c->Cut();
  }
  base_ctx_.Cancel();
  wake();
}

size_t Server::Connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t Server::SpareThreads() const {
  std::lock_guard lock(mu_);
  return spare_.size();
}

void Server::serveConn(Conn* c) {
  bool first = true;
  bool linger = false;
  for (;;) {
    // Between requests the connection is idle: Drain may close it.
    {
      std::lock_guard lock(c->mu);
      if (draining_.load() || c->cut) break;
      c->idle = true;
    }
    if (c->in.empty()) {
      std::optional<Clock::time_point> deadline;
      if (first) deadline = c->accepted + options_.read_header_timeout;
      if (c->readMore(deadline) <= 0) break;
    }
    {
      std::lock_guard lock(c->mu);
      if (c->cut) break;
      c->idle = false;
    }
    auto deadline = (first ? c->accepted : Clock::now()) + options_.read_header_timeout;
    first = false;

    RequestParser p;
    p.eager(false);
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
    // The handler's reader bounds the body. (Beast 1.74 mishandles boost::none here.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    bool ok = false;
    for (;;) {
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(c->in.data(), c->in.size()), ec);
      c->in.consume(used);
      if (!ec && p.is_header_done()) {
        ok = true;
        break;
      }
      if (ec == bhttp::error::need_more) {
        if (c->readMore(deadline) <= 0) break;  // end, failure or time-out: close silently
        continue;
      }
      if (ec == bhttp::error::header_limit) {
        (void)c->send(plainReply(431, "Request Header Fields Too Large"));
      } else {
        (void)c->send(plainReply(400, "Bad Request"));
      }
      linger = true;
      break;
    }
    if (!ok) break;  // Beast takes HTTP/1.0 and HTTP/1.1 only; other versions were answered 400

    Request req;
    req.method = std::move(p.method);
    req.target = std::move(p.target);
    req.version = p.version;
    splitTarget(req);
    req.header = std::move(p.header);
    if (p.chunked()) {
      req.content_length = -1;
    } else {
      auto cl = p.content_length();
      req.content_length = cl ? static_cast<int64_t>(*cl) : 0;
    }
    req.remote_addr = c->remote;
    req.ctx = base::Context::WithCancel(base_ctx_);
    bool keep_alive = p.keep_alive();
    bool expect_continue = req.version >= 11 && req.content_length != 0 && !p.is_done() &&
                           base::EqualFold(req.header.Get("Expect"), "100-continue");

    ConnBody body(c, &p, watcher_.get(), expect_continue);
    ConnWriter w(c, &req, &body, keep_alive, &draining_);
    bool body_done = p.is_done();
    if (body_done) body.markDone();
    // A body already all in the buffer leaves nothing of this request on the socket, so the
    // watcher may read the socket as it does after the body (and the change to that is saved).
    std::optional<uint64_t> left;
    if (body_done) {
      left = 0;
    } else if (auto remaining = p.content_length_remaining(); remaining && !p.chunked()) {
      left = *remaining;
    }
    const bool watch_as_done = left && c->in.size() >= *left;
    uint64_t id = watcher_->Add(c->fd, req.ctx, watch_as_done, watch_as_done && c->in.size() > *left);
    body.attach(&w, id);
    req.body = &body;

    bool threw = false;
    try {
      handler_(w, req);
    } catch (...) {
      threw = true;
    }
    watcher_->Remove(id);
    req.ctx.Cancel();
    if (threw) {
      w.abandon();
      linger = true;
      break;
    }
    bool reuse = w.finish();
    if (reuse && !body.done()) {
      auto left = body.remaining();
      reuse = !body.failed() && !body.continuePending() && !(left && *left > kMaxPostHandlerRead) &&
              body.discard(kMaxPostHandlerRead);
    }
    if (!reuse) {
      linger = true;
      break;
    }
  }
  c->finish(linger);
}

}  // namespace mirefold::http
