// One client connection, served on a connection thread: requests read with Beast's parser, the
// handler called with a body reader and a reply writer, replies framed and written, the
// connection kept or closed. Internal to the server.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "http/handler.h"
#include "http/server.h"

namespace mirefold::http {

class DisconnectWatcher;

namespace detail {

using Clock = std::chrono::steady_clock;
// Bytes read from the socket at a time.
inline constexpr size_t kReadChunk = 16 * 1024;

inline int pollMillis(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so a deadline a fraction of a millisecond away does not spin.
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace detail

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

class Connection {
 public:
  int fd = -1;
  std::string local;
  std::string remote;
  detail::Clock::time_point accepted;
  std::list<std::unique_ptr<Connection>>::iterator self;  // its place in the server's list

  // Against Drain and Close on other threads.
  std::mutex mu;  // guards: idle, fdClosed, cut
  bool idle = true;
  bool fdClosed = false;
  bool cut = false;

  InBuffer in;

  void Cut() {
    std::lock_guard lock(mu);
    cut = true;
    if (!fdClosed) ::shutdown(fd, SHUT_RDWR);
  }
  void CutIfIdle() {
    std::lock_guard lock(mu);
    if (!idle) return;
    cut = true;
    if (!fdClosed) ::shutdown(fd, SHUT_RDWR);
  }
  bool wasCut() {
    std::lock_guard lock(mu);
    return cut;
  }

  // Reads what the socket has into `in`: >0 bytes, 0 at end of stream, -1 on failure (errno in
  // *err) or when the deadline passed.
  ssize_t readMore(std::optional<detail::Clock::time_point> deadline, int* err = nullptr) {
    for (;;) {
      if (deadline) {
        pollfd p{fd, POLLIN, 0};
        int ms = detail::pollMillis(deadline);
        int r = ms == 0 ? 0 : ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
          if (detail::Clock::now() < *deadline) continue;
          return -1;
        }
      }
      char* dst = in.prepare(detail::kReadChunk);
      ssize_t k = ::recv(fd, dst, detail::kReadChunk, 0);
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
        return base::Error::New(fmt::format("write tcp {}->{}: {}", local, remote, base::ErrnoText(errno)));
      }
      data.remove_prefix(static_cast<size_t>(k));
    }
    return {};
  }

  // Sends FIN, then drops what the client still sends for a while so that our reply is not
  // destroyed by a reset, and closes the socket.
  void finish(bool linger, base::Duration lingerTime) {
    if (linger && !wasCut()) {
      ::shutdown(fd, SHUT_WR);
      auto deadline = detail::Clock::now() + lingerTime;
      char scratch[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ms = detail::pollMillis(deadline);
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
    fdClosed = true;
    ::close(fd);
  }
};


// What a connection needs of its server.
struct ConnectionSettings {
  const Handler* handler = nullptr;
  const ServerOptions* options = nullptr;
  const std::atomic<bool>* draining = nullptr;  // the server drains: no further requests
  const base::Context* baseCtx = nullptr;      // parent of every request's context
  DisconnectWatcher* watcher = nullptr;
};

// Serves requests on c until it ends; the socket is closed on return.
void ServeConnection(Connection& c, const ConnectionSettings& settings);

}  // namespace mirefold::http
