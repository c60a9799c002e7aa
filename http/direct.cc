#include "http/direct.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "http/outgoing.h"
#include "http/spin.h"

namespace mirefold::http {

namespace {

// The read buffer of an exchange. Bodies read in pieces at least this large go straight into
// the reader's buffer once nothing is held here.
constexpr size_t kBufferSize = 16 * 1024;
// The status line and header lines of a reply, interim replies included.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// A chunk-size line with its extensions, or a trailer line.
constexpr size_t kMaxChunkLine = 8 * 1024;
constexpr const char* kClosedBody = "http: read on closed response body";

using base::ErrnoText;
using base::TrimSpaceTab;

// Whether any value of key, read as a comma-separated list, holds token (any letter case).
bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  const std::vector<std::string>* values = h.Values(key);
  if (values == nullptr) return false;
  for (const std::string& v : *values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpaceTab(rest.substr(0, comma));
      if (base::AsciiEqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The last coding a Transfer-Encoding names, or "" when there is none.
std::string_view LastCoding(const std::vector<std::string>& values) {
  for (auto v = values.rbegin(); v != values.rend(); ++v) {
    std::string_view s = *v;
    size_t comma = s.rfind(',');
    std::string_view last = TrimSpaceTab(comma == std::string_view::npos ? s : s.substr(comma + 1));
    if (!last.empty()) return last;
  }
  return {};
}

// Every Content-Length value (repeated headers and comma lists alike) must give the same
// decimal number.
bool ParseContentLength(const std::vector<std::string>& values, uint64_t& out) {
  bool seen = false;
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpaceTab(rest.substr(0, comma));
      if (item.empty() || item.size() > 18) return false;
      uint64_t n = 0;
      for (char c : item) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (seen && n != out) return false;
      out = n;
      seen = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return seen;
}

std::string HostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string text;  // "1.2.3.4:80", "[::1]:80"
};

// A literal address is used as it stands; a name goes to the system's resolver.
base::Error Resolve(const std::string& host, int port, std::vector<Address>& out) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    a.text = HostPort(host, port);
    out.push_back(std::move(a));
    return {};
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    a.text = HostPort(host, port);
    out.push_back(std::move(a));
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                      : rc == EAI_SYSTEM                   ? ErrnoText(errno)
                                                           : base::AsciiLower(gai_strerror(rc));
    return base::Error::New(fmt::format("dial tcp: lookup {}: {}", host, why));
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address b;
    std::memcpy(&b.sa, ai->ai_addr, ai->ai_addrlen);
    b.len = ai->ai_addrlen;
    char text[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(&b.sa);
      s->sin_port = htons(static_cast<uint16_t>(port));
      inet_ntop(AF_INET, &s->sin_addr, text, sizeof text);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&b.sa);
      s->sin6_port = htons(static_cast<uint16_t>(port));
      inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof text);
    }
    b.text = HostPort(text, port);
    out.push_back(std::move(b));
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Error::New(fmt::format("dial tcp: lookup {}: no such host", host));
  return {};
}

void SetSocketOptions(int fd, const TransportOptions& o) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int keep = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(o.KeepAlive).count());
  if (keep > 0) {
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep, sizeof keep);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep, sizeof keep);
  }
}

// An idle connection is fit for the next request only while the server has neither sent
// anything nor hung up.
bool LooksIdle(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

std::string Clip(std::string_view s) { return base::Quote(s.substr(0, 64)); }

// recv for the reply to a request just sent: a nearby backend answers within microseconds, so
// the socket is tried without blocking for a short while before the thread sleeps in recv.
// Shutting the socket down (cancel, close) ends the spin like any other read.
ssize_t RecvReply(int fd, char* buf, size_t n) {
  SpinSlot slot;
  if (slot.taken()) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (uint32_t i = 1;; ++i) {
      ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
      if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
      if ((i & 7) == 0 && std::chrono::steady_clock::now() >= until) break;
      CpuRelax();
    }
  }
  return ::recv(fd, buf, n, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses on the wire

std::optional<OriginForm> SplitOrigin(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(schemeEnd + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find_first_of("@%") != std::string_view::npos) return std::nullopt;

  OriginForm f;
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port == "80") authority = authority.substr(0, colon);
  }
  f.hostHeader = std::string(authority);
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() == '?') f.target = "/";
  f.target += tail;
  return f;
}

// ---------------------------------------------------------------------------------------------
// The exchange and its pool

// One plain-HTTP exchange, checked and ready to send.
struct DirectRequest {
  std::string_view method;
  std::string_view url;           // as the caller gave it, for failure texts
  const OriginForm* origin = nullptr;
  std::string_view headerLines;  // "Key: value\r\n" each, Host, Content-Length and the like left out
  std::string_view connectHost;  // a name or an IP address (IPv6 without brackets)
  int port = 0;
  const std::shared_ptr<const std::string>* body = nullptr;  // may point at null
  bool close = false;             // the caller asked for "Connection: close"
};

class DirectExchange;

// The idle connections of one transport, keyed by the address connected to, and the exchanges
// that hold a connection right now (so that closing the transport can end them).
class DirectPool {
 public:
  explicit DirectPool(const TransportOptions& options) : options_(options) {}
  ~DirectPool();
  DirectPool(const DirectPool&) = delete;
  DirectPool& operator=(const DirectPool&) = delete;

  // The transport is going away: idle connections are closed, exchanges still running fail
  // with "http: transport closed", and connections that come back later are closed.
  void Close();

  const TransportOptions& options() const { return options_; }

  // Exchange side. Join registers x as running (false once the pool is closed) and hands it
  // an idle connection for key that looks alive, or -1.
  bool Join(DirectExchange* x, const std::string& key, int& fd, bool wantIdle);
  // Ends x's registration; fd >= 0 is kept for the next exchange to key when reusable, or
  // closed.
  void Leave(DirectExchange* x, const std::string& key, int fd, bool reusable);

 private:
  struct Idle {
    int fd;
    std::string key;
    base::MonoTime since;
  };
  // Under mu_: takes out connections idle for too long; their descriptors go to `out`.
  void ExpireLocked(base::MonoTime now, std::vector<int>& out);
  void DropOldestLocked(std::vector<int>& out);

  const TransportOptions options_;
  // guards: closed_, idle_, byKey_, running_, each DirectExchange's prev_, next_, joined_; taken
  // before a DirectExchange's mu_
  std::mutex mu_;
  bool closed_ = false;
  std::list<Idle> idle_;  // oldest first
  std::unordered_map<std::string, std::vector<std::list<Idle>::iterator>> byKey_;  // newest last
  DirectExchange* running_ = nullptr;  // intrusive list through DirectExchange::prev_/next_
};

// ---------------------------------------------------------------------------------------------
// One exchange

class DirectExchange final : public Body {
 public:
  DirectExchange(std::shared_ptr<DirectPool> pool, const base::Context& ctx, const DirectRequest& req)
      : pool_(std::move(pool)),
        ctx_(ctx),
        method_(req.method),
        url_(req.url),
        connectHost_(req.connectHost),
        port_(req.port),
        key_(HostPort(req.connectHost, req.port)),
        headMethod_(req.method == "HEAD"),
        askedClose_(req.close) {}

  ~DirectExchange() override {
    reg_.Reset();
    (void)Close();  // nobody is left to hear how an abandoned exchange ended
  }

  base::Result<ClientResponse> Start(const DirectRequest& req);
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Error Close() override;
  // Only the reader's own state: no other thread sets done_ or the decoded range.
  bool AtEnd() const override { return done_ && dbeg_ == dend_ && !failed_; }

 private:
  friend class DirectPool;
  enum class Stop { kNone, kContext, kClosed, kTransport };
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  // Any thread: ends whatever the exchange is blocked in. The socket is shut down, not
  // closed, so that its number cannot be handed to someone else while the exchange still
  // uses it.
  void Abort(Stop why) {
    std::lock_guard lk(mu_);
    if (stop_ == Stop::kNone) stop_ = why;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  Stop Stopped() {
    std::lock_guard lk(mu_);
    return stop_;
  }
  base::Error StopError(Stop why) const {
    switch (why) {
      case Stop::kContext:
        return URLError(method_, url_, ctx_.Err());
      case Stop::kTransport:
        return URLError(method_, url_, base::Error::New("http: transport closed"));
      case Stop::kClosed:
      case Stop::kNone:
        break;
    }
    return base::Error::New(kClosedBody);
  }
  base::Error Failure(std::string text) const { return URLError(method_, url_, base::Error::New(std::move(text))); }

  // The socket becomes the exchange's; false when the exchange was stopped already.
  bool Publish(int fd) {
    std::lock_guard lk(mu_);
    if (stop_ != Stop::kNone) return false;
    fd_ = fd;
    return true;
  }
  // Closes the socket of a failed attempt; the exchange stays registered.
  void Drop() {
    int fd;
    {
      std::lock_guard lk(mu_);
      fd = std::exchange(fd_, -1);
    }
    if (fd >= 0) ::close(fd);
  }
  // The exchange is over: its connection goes back to the pool when reusable, else it is
  // closed. Once only, whoever gets here first.
  void Release(bool reusable) {
    int fd;
    {
      std::lock_guard lk(mu_);
      if (left_) return;
      left_ = true;
      fd = std::exchange(fd_, -1);
      reusable = reusable && stop_ == Stop::kNone;
    }
    pool_->Leave(this, key_, fd, reusable);
  }
  // The same, the connection closed whatever state it is in.
  void ReleaseUnusable() { Release(/*reusable=*/false); }

  base::Error Connect(bool wantIdle, bool& reused);
  base::Error Dial();
  // Writes the head and the body; a reply that comes before all of it is sent stops the
  // writing (the connection is then not reused).
  base::Error Send(const std::string& head, const std::string* body);
  base::Error ReadHead(Header& header);
  // Turns the raw bytes held after the decoded ones into body bytes.
  base::Error Decode();
  base::Result<size_t> Fill(char* out, size_t n);
  size_t Take(char* out, size_t n) {
    size_t k = std::min(n, dend_ - dbeg_);
    std::memcpy(out, buf_.get() + dbeg_, k);
    dbeg_ += k;
    return k;
  }
  bool Reusable() const { return reusable_ && rend_ == dend_; }

  const std::shared_ptr<DirectPool> pool_;
  const base::Context ctx_;
  const std::string method_;
  const std::string url_;
  const std::string connectHost_;
  const int port_;
  const std::string key_;
  const bool headMethod_;
  const bool askedClose_;
  std::string remote_;  // the address connected to, for failure texts

  // Shared with whoever aborts or closes the exchange.
  std::mutex mu_;  // guards: fd_, stop_, reading_, closed_, left_; taken after the pool's mu_
  int fd_ = -1;
  Stop stop_ = Stop::kNone;
  bool reading_ = false;  // a Read is using fd_ outside the lock
  bool closed_ = false;
  bool left_ = false;

  // The pool's list of running exchanges; guarded by the pool's lock.
  DirectExchange* prev_ = nullptr;
  DirectExchange* next_ = nullptr;
  bool joined_ = false;

  // The reading thread's. buf_ holds [dbeg_, dend_) decoded body bytes not yet read, then
  // [dend_, rend_) bytes as received.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t dbeg_ = 0, dend_ = 0, rend_ = 0;
  bool received_ = false;  // a byte of the reply came on this connection
  bool sentAll_ = true;
  bool http10_ = false;
  int status_ = 0;
  Framing framing_ = Framing::kNone;
  Chunk chunk_ = Chunk::kSize;
  uint64_t remaining_ = 0;
  bool done_ = false;
  bool reusable_ = false;
  base::Error failed_;

  base::Context::Registration reg_;
};

base::Error DirectExchange::Connect(bool wantIdle, bool& reused) {
  reused = false;
  if (Stop s = Stopped(); s != Stop::kNone) return StopError(s);
  int fd = -1;
  if (!pool_->Join(this, key_, fd, wantIdle)) {
    return URLError(method_, url_, base::Error::New("http: transport closed"));
  }
  remote_ = key_;
  if (fd >= 0) {
    if (!Publish(fd)) {
      ::close(fd);
      return StopError(Stopped());
    }
    reused = true;
    return {};
  }
  return Dial();
}

base::Error DirectExchange::Dial() {
  std::vector<Address> addrs;
  if (base::Error err = Resolve(connectHost_, port_, addrs)) {
    if (Stop s = Stopped(); s != Stop::kNone) return StopError(s);
    return URLError(method_, url_, std::move(err));
  }
  const auto timeout = pool_->options().ConnectTimeout;
  const bool bounded = timeout > base::Duration::zero();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Error first;
  for (const Address& a : addrs) {
    int fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = Failure(fmt::format("dial tcp {}: socket: {}", a.text, ErrnoText(errno)));
      continue;
    }
    if (!Publish(fd)) {
      ::close(fd);
      return StopError(Stopped());
    }
    SetSocketOptions(fd, pool_->options());
    int err = 0;
    bool timedOut = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0) err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      err = 0;
      while (true) {
        int ms = -1;
        if (bounded) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = ms == 0 ? 0 : ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
          err = errno;
        } else if (rc == 0) {
          timedOut = true;
        } else {
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        break;
      }
    }
    if (Stop s = Stopped(); s != Stop::kNone) {
      Drop();
      return StopError(s);
    }
    if (timedOut || err != 0) {
      Drop();
      if (!first) {
        first = timedOut ? Failure(fmt::format("dial tcp {}: i/o timeout", a.text))
                          : Failure(fmt::format("dial tcp {}: connect: {}", a.text, ErrnoText(err)));
      }
      if (timedOut) break;
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    remote_ = a.text;
    return {};
  }
  return first ? first : Failure("dial tcp: no address to connect to");
}

base::Error DirectExchange::Send(const std::string& head, const std::string* body) {
  iovec iov[2];
  int count = 0;
  iov[count++] = {const_cast<char*>(head.data()), head.size()};
  if (body != nullptr && !body->empty()) iov[count++] = {const_cast<char*>(body->data()), body->size()};
  int first = 0;
  sentAll_ = true;
  while (first < count) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT | POLLIN, 0};
        int rc = ::poll(&p, 1, -1);
        if (rc < 0 && errno != EINTR) return Failure(fmt::format("write tcp {}: poll: {}", remote_, ErrnoText(errno)));
        if (rc > 0 && (p.revents & POLLOUT) == 0) {
          // The server answered (or hung up) before taking the whole request.
          sentAll_ = false;
          return {};
        }
        continue;
      }
      int e = errno;
      sentAll_ = false;
      // A server that replies and closes without reading the whole body: its reply is still
      // worth reading.
      if (!LooksIdle(fd_)) return {};
      return Failure(fmt::format("write tcp {}: write: {}", remote_, ErrnoText(e)));
    }
    size_t left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

base::Error DirectExchange::ReadHead(Header& header) {
  if (buf_ == nullptr) {
    buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    cap_ = kBufferSize;
  }
  dbeg_ = dend_ = rend_ = 0;
  received_ = false;
  size_t pos = 0;          // the next line starts here
  size_t consumed = 0;     // header bytes taken so far, interim replies included
  bool wantStatus = true;
  std::vector<std::pair<std::string, std::string>> block;
  while (true) {
    const char* nl = pos < rend_ ? static_cast<const char*>(std::memchr(buf_.get() + pos, '\n', rend_ - pos)) : nullptr;
    if (nl == nullptr) {
      if (consumed + (rend_ - pos) >= kMaxHeaderBytes) {
        return Failure(fmt::format("net/http: server response headers exceeded {} bytes; aborted", kMaxHeaderBytes));
      }
      if (pos > 0) {
        std::memmove(buf_.get(), buf_.get() + pos, rend_ - pos);
        rend_ -= pos;
        pos = 0;
      }
      if (rend_ == cap_) {
        size_t bigger = std::min(cap_ * 2, kMaxHeaderBytes);
        auto grown = std::make_unique_for_overwrite<char[]>(bigger);
        std::memcpy(grown.get(), buf_.get(), rend_);
        buf_ = std::move(grown);
        cap_ = bigger;
      }
      ssize_t n = RecvReply(fd_, buf_.get() + rend_, cap_ - rend_);
      if (n < 0 && errno == EINTR) continue;
      int e = errno;
      if (Stop s = Stopped(); s != Stop::kNone) return StopError(s);
      if (n == 0) return Failure(received_ ? "unexpected EOF" : "EOF");
      if (n < 0) return Failure(fmt::format("read tcp {}: read: {}", remote_, ErrnoText(e)));
      received_ = true;
      rend_ += static_cast<size_t>(n);
      continue;
    }
    size_t len = static_cast<size_t>(nl - (buf_.get() + pos));
    std::string_view line(buf_.get() + pos, len);
    pos += len + 1;
    consumed += len + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (wantStatus) {
      // HTTP/1.x SP 3DIGIT [SP reason]
      bool ok = line.size() >= 12 && line.starts_with("HTTP/1.") && line[7] >= '0' && line[7] <= '9' &&
                line[8] == ' ' && (line.size() == 12 || line[12] == ' ');
      int code = 0;
      for (size_t i = 9; ok && i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') ok = false;
        code = code * 10 + (line[i] - '0');
      }
      if (!ok || code < 100) return Failure("malformed HTTP status line " + Clip(line));
      status_ = code;
      http10_ = line[7] == '0';
      wantStatus = false;
      block.clear();
      continue;
    }
    if (line.empty()) {
      if (status_ < 200) {
        wantStatus = true;  // an interim reply; the real one follows
        continue;
      }
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!block.empty()) {
        std::string& v = block.back().second;
        std::string_view more = TrimSpaceTab(line);
        if (!v.empty() && !more.empty()) v += ' ';
        v += more;
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    block.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpaceTab(line.substr(colon + 1))));
  }
  for (auto& [k, v] : block) header.Add(k, v);

  // What follows the head is body, framed as RFC 9112 says.
  dbeg_ = dend_ = pos;
  bool ambiguous = false;  // both framings named: the connection is not trusted after it
  if (headMethod_ || status_ == 204 || status_ == 304) {
    framing_ = Framing::kNone;
  } else if (const std::vector<std::string>* te = header.Values("Transfer-Encoding")) {
    framing_ = base::AsciiEqualFold(LastCoding(*te), "chunked") ? Framing::kChunked : Framing::kUntilClose;
    chunk_ = Chunk::kSize;
    ambiguous = header.Has("Content-Length");
  } else if (const std::vector<std::string>* cl = header.Values("Content-Length")) {
    uint64_t n = 0;
    if (!ParseContentLength(*cl, n)) return Failure("malformed Content-Length " + Clip((*cl)[0]));
    framing_ = n == 0 ? Framing::kNone : Framing::kLength;
    remaining_ = n;
  } else {
    framing_ = Framing::kUntilClose;
  }
  reusable_ = sentAll_ && !askedClose_ && !ambiguous && framing_ != Framing::kUntilClose &&
              !HasToken(header, "Connection", "close") &&
              (!http10_ || HasToken(header, "Connection", "keep-alive"));
  return {};
}

base::Error DirectExchange::Decode() {
  switch (framing_) {
    case Framing::kNone:
      done_ = true;
      return {};
    case Framing::kUntilClose:
      dend_ = rend_;
      return {};
    case Framing::kLength: {
      size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, rend_ - dend_));
      dend_ += take;
      remaining_ -= take;
      done_ = remaining_ == 0;
      return {};
    }
    case Framing::kChunked:
      break;
  }
  char* b = buf_.get();
  size_t r = dend_;
  base::Error err;
  while (!done_ && r < rend_ && !err) {
    switch (chunk_) {
      case Chunk::kSize:
      case Chunk::kTrailer: {
        const char* nl = static_cast<const char*>(std::memchr(b + r, '\n', rend_ - r));
        if (nl == nullptr) {
          if (rend_ - r > kMaxChunkLine) err = Failure("malformed chunked encoding: line too long");
          goto out;
        }
        std::string_view line(b + r, static_cast<size_t>(nl - (b + r)));
        r += line.size() + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (chunk_ == Chunk::kTrailer) {
          if (line.empty()) done_ = true;
          break;
        }
        // chunk-size [ chunk-ext ]: hex digits, then optional white space and ";ext".
        uint64_t size = 0;
        size_t i = 0;
        for (; i < line.size(); ++i) {
          char c = line[i];
          int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (d < 0) break;
          if (size >> 60 != 0) {
            err = Failure("http chunk length too large");
            goto out;
          }
          size = size << 4 | static_cast<uint64_t>(d);
        }
        std::string_view ext = TrimSpaceTab(line.substr(i));
        if (i == 0 || (!ext.empty() && ext.front() != ';')) {
          err = Failure("malformed chunked encoding: invalid chunk size " + Clip(line));
          goto out;
        }
        if (size == 0) {
          chunk_ = Chunk::kTrailer;
        } else {
          chunk_ = Chunk::kData;
          remaining_ = size;
        }
        break;
      }
      case Chunk::kData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, rend_ - r));
        if (r != dend_) std::memmove(b + dend_, b + r, take);
        dend_ += take;
        r += take;
        remaining_ -= take;
        if (remaining_ == 0) chunk_ = Chunk::kDataEnd;
        break;
      }
      case Chunk::kDataEnd:
        if (b[r] == '\n') {
          r += 1;
        } else if (b[r] == '\r' && r + 1 < rend_ && b[r + 1] == '\n') {
          r += 2;
        } else if (b[r] == '\r' && r + 1 == rend_) {
          goto out;  // the LF is still on its way
        } else {
          err = Failure("malformed chunked encoding: no line end after chunk data");
          goto out;
        }
        chunk_ = Chunk::kSize;
        break;
    }
  }
out:
  if (r != dend_) {
    std::memmove(b + dend_, b + r, rend_ - r);
    rend_ = dend_ + (rend_ - r);
  }
  return err;
}

base::Result<ClientResponse> DirectExchange::Start(const DirectRequest& req) {
  std::string head;
  const std::string* body = nullptr;
  if (!headMethod_ && req.body != nullptr && *req.body != nullptr) body = req.body->get();
  bool length = !headMethod_ && (body != nullptr || req.method == "POST" || req.method == "PUT" || req.method == "PATCH");
  head.reserve(req.method.size() + req.origin->target.size() + req.origin->hostHeader.size() +
               req.headerLines.size() + 64);
  head += req.method;
  head += ' ';
  head += req.origin->target;
  head += " HTTP/1.1\r\nHost: ";
  head += req.origin->hostHeader;
  head += "\r\n";
  head += req.headerLines;
  if (length) {
    head += "Content-Length: ";
    head += std::to_string(body != nullptr ? body->size() : 0);
    head += "\r\n";
  }
  head += "\r\n";

  reg_ = ctx_.OnDone([this] { Abort(Stop::kContext); });
  ClientResponse resp;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (base::Error err = Connect(attempt == 0, reused)) return base::Fail(std::move(err));
    base::Error err = Send(head, body);
    if (!err) err = ReadHead(resp.Header);
    if (!err) break;
    if (Stop s = Stopped(); s != Stop::kNone) return base::Fail(StopError(s));
    // A kept connection that the server had closed: the request never reached it, so it goes
    // once more on a new one.
    if (reused && !received_ && attempt == 0) {
      Drop();
      resp.Header = Header();
      continue;
    }
    return base::Fail(std::move(err));
  }
  resp.Status = status_;
  resp.URL = std::string(req.url);
  if (base::Error err = Decode()) failed_ = std::move(err);
  if (failed_) {
    ReleaseUnusable();
  } else if (done_) {
    Release(Reusable());
  }
  return resp;
}

base::Result<size_t> DirectExchange::Read(char* out, size_t n) {
  Stop stop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::Error::New(kClosedBody));
    // Stopped before its end: what was not read yet is dropped.
    stop = done_ ? Stop::kNone : stop_;
  }
  if (stop != Stop::kNone) {
    ReleaseUnusable();
    return base::Fail(StopError(stop));
  }
  if (dbeg_ < dend_) return Take(out, n);
  if (failed_) return base::Fail(failed_);
  if (done_ || n == 0) return size_t{0};
  return Fill(out, n);
}

base::Result<size_t> DirectExchange::Fill(char* out, size_t n) {
  while (true) {
    if (dend_ > 0) {
      std::memmove(buf_.get(), buf_.get() + dend_, rend_ - dend_);
      rend_ -= dend_;
      dbeg_ = dend_ = 0;
    }
    if (rend_ == cap_) {
      // Cannot happen while Decode bounds its lines below the buffer's size.
      failed_ = Failure("malformed chunked encoding: line too long");
      ReleaseUnusable();
      return base::Fail(failed_);
    }
    int fd;
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail(base::Error::New(kClosedBody));
      if (stop_ == Stop::kNone) {
        reading_ = true;
        fd = fd_;
      } else {
        fd = -1;
      }
    }
    if (fd < 0) {
      ReleaseUnusable();
      return base::Fail(StopError(Stopped()));
    }
    // Straight into the reader's buffer when it is large and nothing is held here.
    const bool direct = rend_ == 0 && n >= kBufferSize &&
                        (framing_ == Framing::kUntilClose || framing_ == Framing::kLength ||
                         (framing_ == Framing::kChunked && chunk_ == Chunk::kData));
    ssize_t got;
    if (direct) {
      size_t want = framing_ == Framing::kUntilClose ? n : static_cast<size_t>(std::min<uint64_t>(n, remaining_));
      got = ::recv(fd, out, want, 0);
    } else {
      got = ::recv(fd, buf_.get() + rend_, cap_ - rend_, 0);
    }
    int e = errno;
    Stop stop;
    bool closed;
    {
      std::lock_guard lk(mu_);
      reading_ = false;
      stop = stop_;
      closed = closed_;
    }
    if (closed) {
      ReleaseUnusable();
      return base::Fail(base::Error::New(kClosedBody));
    }
    if (stop != Stop::kNone) {
      ReleaseUnusable();
      return base::Fail(StopError(stop));
    }
    if (got < 0 && e == EINTR) continue;
    if (got < 0) {
      failed_ = Failure(fmt::format("read tcp {}: read: {}", remote_, ErrnoText(e)));
      ReleaseUnusable();
      return base::Fail(failed_);
    }
    if (got == 0) {
      ReleaseUnusable();
      if (framing_ == Framing::kUntilClose) {
        done_ = true;
        return size_t{0};
      }
      failed_ = Failure("unexpected EOF");
      return base::Fail(failed_);
    }
    size_t k = static_cast<size_t>(got);
    if (direct) {
      if (framing_ != Framing::kUntilClose) {
        remaining_ -= k;
        if (remaining_ == 0) {
          if (framing_ == Framing::kLength) {
            done_ = true;
            Release(Reusable());
          } else {
            chunk_ = Chunk::kDataEnd;
          }
        }
      }
      return k;
    }
    rend_ += k;
    if (base::Error err = Decode()) {
      failed_ = std::move(err);
      ReleaseUnusable();
    } else if (done_) {
      Release(Reusable());
    }
    if (dbeg_ < dend_) return Take(out, n);
    if (failed_) return base::Fail(failed_);
    if (done_) return size_t{0};
  }
}

base::Error DirectExchange::Close() {
  int fd = -1;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    if (stop_ == Stop::kNone) stop_ = Stop::kClosed;
    if (reading_) {
      // The reader wakes, sees the close and lets the connection go.
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      return {};
    }
    if (left_) return {};
    left_ = true;
    fd = std::exchange(fd_, -1);
  }
  pool_->Leave(this, key_, fd, /*reusable=*/false);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The pool

DirectPool::~DirectPool() {
  for (Idle& i : idle_) ::close(i.fd);
}

void DirectPool::Close() {
  std::vector<int> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (Idle& i : idle_) drop.push_back(i.fd);
    idle_.clear();
    byKey_.clear();
    for (DirectExchange* x = running_; x != nullptr; x = x->next_) x->Abort(DirectExchange::Stop::kTransport);
  }
  for (int fd : drop) ::close(fd);
}

void DirectPool::DropOldestLocked(std::vector<int>& out) {
  Idle& oldest = idle_.front();
  auto it = byKey_.find(oldest.key);
  if (it != byKey_.end()) {
    // The oldest connection of all is the oldest of its key too.
    if (!it->second.empty()) it->second.erase(it->second.begin());
    if (it->second.empty()) byKey_.erase(it);
  }
  out.push_back(oldest.fd);
  idle_.pop_front();
}

void DirectPool::ExpireLocked(base::MonoTime now, std::vector<int>& out) {
  while (!idle_.empty() && now - idle_.front().since >= options_.IdleLifetime) DropOldestLocked(out);
}

bool DirectPool::Join(DirectExchange* x, const std::string& key, int& fd, bool wantIdle) {
  fd = -1;
  std::vector<int> drop;
  while (true) {
    int candidate = -1;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (!x->joined_) {
        x->joined_ = true;
        x->prev_ = nullptr;
        x->next_ = running_;
        if (running_ != nullptr) running_->prev_ = x;
        running_ = x;
      }
      if (wantIdle && !idle_.empty()) {
        ExpireLocked(std::chrono::steady_clock::now(), drop);
        auto it = byKey_.find(key);
        if (it != byKey_.end()) {
          auto newest = it->second.back();
          it->second.pop_back();
          if (it->second.empty()) byKey_.erase(it);
          candidate = newest->fd;
          idle_.erase(newest);
        }
      }
    }
    for (int d : drop) ::close(d);
    drop.clear();
    if (candidate < 0) return true;
    if (LooksIdle(candidate)) {
      fd = candidate;
      return true;
    }
    ::close(candidate);
  }
}

void DirectPool::Leave(DirectExchange* x, const std::string& key, int fd, bool reusable) {
  std::vector<int> drop;
  {
    std::lock_guard lk(mu_);
    if (x->joined_) {
      if (x->prev_ != nullptr) x->prev_->next_ = x->next_;
      if (x->next_ != nullptr) x->next_->prev_ = x->prev_;
      if (running_ == x) running_ = x->next_;
      x->prev_ = x->next_ = nullptr;
      x->joined_ = false;
    }
    if (fd >= 0 && reusable && !closed_ && options_.MaxIdleConnections > 0 &&
        options_.IdleLifetime > base::Duration::zero()) {
      base::MonoTime now = std::chrono::steady_clock::now();
      ExpireLocked(now, drop);
      idle_.push_back(Idle{fd, key, now});
      byKey_[key].push_back(std::prev(idle_.end()));
      while (idle_.size() > static_cast<size_t>(options_.MaxIdleConnections)) DropOldestLocked(drop);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  for (int d : drop) ::close(d);
}

// ---------------------------------------------------------------------------------------------
// The transport

DirectTransport::DirectTransport(TransportOptions options) : pool_(std::make_shared<DirectPool>(options)) {}

DirectTransport::~DirectTransport() { pool_->Close(); }

base::Result<ClientResponse> DirectTransport::RoundTrip(const base::Context& ctx, const ClientRequest& req) {
  const std::string_view method = RequestMethod(req);
  base::Result<URLParts> parts = CheckRequest(req, method);
  if (!parts) return base::Fail(parts.error());
  if (ctx.Done()) return base::Fail(URLError(method, req.URL, ctx.Err()));
  std::optional<OriginForm> origin;
  if (parts->Scheme == "http") origin = SplitOrigin(parts->URL);
  if (!origin) {
    return base::Fail(URLError(method, req.URL,
                               base::Error::New("http: the direct transport serves plain http addresses "
                                                "without user information or zone only")));
  }
  return Send(ctx, req, method, *parts, *origin);
}

base::Result<ClientResponse> DirectTransport::Send(const base::Context& ctx, const ClientRequest& req,
                                                   std::string_view method, const URLParts& parts,
                                                   const OriginForm& origin) {
  std::string lines;
  bool close = false;
  bool hasAgent = ForEachHeaderLine(req.Header, [&](std::string_view key, std::string_view v) {
    lines += key;
    if (v.empty()) {
      lines += ":\r\n";
    } else {
      lines += ": ";
      lines += v;
      lines += "\r\n";
    }
    close |= base::AsciiEqualFold(key, "Connection") && base::AsciiEqualFold(v, "close");
  });
  if (!hasAgent) {
    lines += "User-Agent: ";
    lines += kUserAgent;
    lines += "\r\n";
  }
  DirectRequest d;
  d.method = method;
  d.url = req.URL;
  d.origin = &origin;
  d.headerLines = lines;
  d.connectHost = req.ConnectAddress.empty() ? std::string_view(parts.Host) : std::string_view(req.ConnectAddress);
  d.port = parts.Port;
  d.body = &req.Body;
  d.close = close;
  auto x = std::make_unique<DirectExchange>(pool_, ctx, d);
  base::Result<ClientResponse> res = x->Start(d);
  if (res) res->Body = std::move(x);
  return res;
}

}  // namespace mirefold::http
