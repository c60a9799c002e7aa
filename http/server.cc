#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "http/connection.h"
#include "http/watcher.h"

namespace mirefold::http {

struct Server::Worker {
  base::StackThread thread;
  Connection* next = nullptr;  // guarded by the server's mu_
  std::condition_variable cv;
  std::list<std::unique_ptr<Worker>>::iterator self;
};

namespace {

using base::ErrnoText;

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
      baseCtx_(base::Context::WithCancel(base::Context::Background())) {
  wakeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Close();
  serveThread_.Join();
  {
    std::unique_lock lock(mu_);
    idleCV_.wait(lock, [this] { return open_ == 0; });
    stopping_ = true;
    for (Worker* w : spare_) w->cv.notify_one();
    idleCV_.wait(lock, [this] { return workers_.empty(); });
  }
  reap();
  watcher_.reset();
  std::lock_guard lock(mu_);
  if (listenFD_ >= 0) ::close(listenFD_);
  listenFD_ = -1;
  if (wakeFD_ >= 0) ::close(wakeFD_);
}

base::Result<int> Server::Listen(int port) {
  std::string where = fmt::format("listen tcp 127.0.0.1:{}", port);
  std::lock_guard lock(mu_);
  if (listenFD_ >= 0 || closed_ || draining_) return base::Fail(base::Error::New(where + ": already listening or closed"));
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
  listenFD_ = fd;
  port_ = ntohs(addr.sin_port);
  return port_;
}

void Server::wake() {
  uint64_t one = 1;
  (void)!::write(wakeFD_, &one, sizeof one);
}

base::Error Server::Serve() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || draining_) return base::Error(kErrServerClosed);
    if (listenFD_ < 0) return base::Error::New("http: Serve called before Listen");
    if (serving_) return base::Error::New("http: Serve called twice");
    serving_ = true;
    if (!watcher_) watcher_ = std::make_unique<DisconnectWatcher>();
  }
  base::Error err;
  int backoffMS = 0;
  for (;;) {
    pollfd p[2] = {{listenFD_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    int r = ::poll(p, 2, backoffMS > 0 ? backoffMS : -1);
    if (r < 0 && errno != EINTR) {
      err = base::Error::New("poll: " + ErrnoText(errno));
      break;
    }
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFD_, &v, sizeof v);
      reap();
    }
    if (draining_.load()) break;
    if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (r == 0) backoffMS = 0;
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFD_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (draining_.load()) break;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Like Go: back off and try again rather than give up serving.
        backoffMS = backoffMS == 0 ? 5 : std::min(backoffMS * 2, 1000);
        continue;
      }
      err = base::Error::New(fmt::format("accept tcp 127.0.0.1:{}: {}", port_, ErrnoText(e)));
      break;
    }
    backoffMS = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);

    auto conn = std::make_unique<Connection>();
    Connection* c = conn.get();
    c->fd = fd;
    c->local = addrText(local);
    c->remote = addrText(peer);
    c->accepted = std::chrono::steady_clock::now();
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
      idleCV_.notify_all();
    }
  }
  {
    std::lock_guard lock(mu_);
    serving_ = false;
    if (listenFD_ >= 0) ::close(listenFD_);
    listenFD_ = -1;
  }
  reap();
  if (draining_.load()) return base::Error(kErrServerClosed);
  return err;
}

void Server::Start(std::function<void(base::Error)> onEnd) {
  serveThread_ = base::StackThread(1u << 20, [this, onEnd = std::move(onEnd)] {
    base::Error err = Serve();
    if (onEnd) onEnd(err);
  });
}

bool Server::runLocked(Connection* c) {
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
  w->thread = base::StackThread(options_.ConnectionStackBytes, [this, w] { work(w); });
  if (w->thread.joinable()) return true;
  workers_.erase(w->self);
  return false;
}

void Server::work(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    Connection* c = std::exchange(w->next, nullptr);
    lock.unlock();
    serveConn(c);
    lock.lock();
    // The connection is gone and the thread a spare in one step: a server that counts no
    // connections has every thread that may stay back among its spares.
    conns_.erase(c->self);
    --open_;
    const bool spare = !stopping_ && spare_.size() < options_.SpareThreads;
    if (spare) spare_.push_back(w);
    idleCV_.notify_all();
    if (!spare) break;
    w->cv.wait_for(lock, options_.SpareThreadTime, [&] { return w->next != nullptr || stopping_; });
    if (w->next != nullptr) continue;
    std::erase(spare_, w);
    break;
  }
  ended_.push_back(std::move(*w->self));
  workers_.erase(w->self);
  lock.unlock();
  idleCV_.notify_all();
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
  if (listenFD_ < 0) return;
  // Refuses new connections at once, even before the accept loop wakes; the accept loop closes
  // the socket itself when it is running.
  ::shutdown(listenFD_, SHUT_RDWR);
  if (!serving_) {
    ::close(listenFD_);
    listenFD_ = -1;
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
    ok = idleCV_.wait_for(lock, timeout, [this] { return open_ == 0; });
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
  baseCtx_.Cancel();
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

void Server::serveConn(Connection* c) {
  const ConnectionSettings settings{&handler_, &options_, &draining_, &baseCtx_, watcher_.get()};
  ServeConnection(*c, settings);
}

}  // namespace mirefold::http
