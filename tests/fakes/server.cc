// The scripted HTTP/1.1 server: Asio sockets, Beast's request parser, a thread per connection.
//
// Blocking waits inside handlers poll the connection's socket together with an eventfd that
// Stop signals, so a handler wakes at once when its client goes away or the server stops.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "tests/fakes/fakes.h"

namespace mirefold::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (EqualFold(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string ReasonPhrase(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return "Status";
  return std::string(reason);
}

using RouteKey = std::pair<std::string, std::string>;

}  // namespace

// ---- RecordedRequest ----

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// ---- Reply ----

Reply Reply::Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.pieces.push_back(std::move(body));
  return r;
}

Reply Reply::Text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.pieces.push_back(std::move(body));
  return r;
}

Reply Reply::Sse(std::vector<std::string> pieces) {
  Reply r;
  r.content_type = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.pieces = std::move(pieces);
  r.framing = Framing::kChunked;
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.content_type.clear();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::HangUp() {
  Reply r;
  r.hang_up = true;
  return r;
}

std::string Reply::Body() const {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// ---- Server internals ----

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  int stopFD = -1;
  std::atomic<bool> stopping{false};

  // guards: routes, queues, fallback, requests, sequence, connections, open, inFlight, maxInFlight,
  // clientsGone, stopped, conns, each Entry's fd
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<RouteKey, Handler> routes;
  std::map<RouteKey, std::deque<Reply>> queues;
  Handler fallback;
  std::vector<RecordedRequest> requests;
  int sequence = 0;
  int connections = 0;
  int open = 0;
  int inFlight = 0;
  int maxInFlight = 0;
  int clientsGone = 0;
  bool stopped = false;

  struct Entry {
    int fd = -1;  // -1 once the connection thread is about to close its socket
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::list<std::unique_ptr<Entry>> conns;
  std::jthread acceptThread;

  void AcceptLoop();
  void Serve(tcp::socket socket, int id, Entry* entry);
  void ReapLocked();
  void NoteClientGone() {
    std::lock_guard lock(mu);
    ++clientsGone;
    cv.notify_all();
  }
  // Picks the handler for a request: a queued reply first, then the route, then the fallback.
  Handler Pick(const RecordedRequest& req) {
    std::lock_guard lock(mu);
    for (const std::string& method : {req.method, std::string("*")}) {
      auto q = queues.find({method, req.path});
      if (q != queues.end() && !q->second.empty()) {
        Reply r = std::move(q->second.front());
        q->second.pop_front();
        return [r = std::move(r)](const RecordedRequest&, Writer& w) { w.Play(r); };
      }
    }
    for (const std::string& method : {req.method, std::string("*")}) {
      auto it = routes.find({method, req.path});
      if (it != routes.end()) return it->second;
    }
    if (fallback) return fallback;
    return [](const RecordedRequest& r, Writer& w) {
      w.Respond(404, {{"Content-Type", "text/plain; charset=utf-8"}},
                "fake: no route for " + r.method + " " + r.path);
    };
  }
};

namespace {
// How a connection ends: a shutdown the client reads as the end of the stream, or a reset.
enum class Ending { kShutdown, kReset };
}  // namespace

struct Writer::Conn {
  Server::Impl* server = nullptr;
  Server::Impl::Entry* entry = nullptr;
  tcp::socket* socket = nullptr;
  int fd = -1;

  bool inHandler = false;
  bool gone = false;            // no more writes: closed by either side or stopping
  bool clientGoneNoted = false;
  bool started = false;
  bool finished = false;
  bool keepAlive = true;
  Framing framing = Framing::kContentLength;
  std::size_t announced = 0;
  std::size_t sent = 0;

  // The client closed or reset the connection (not our own shutdown during Stop).
  void ClientWentAway() {
    gone = true;
    if (server->stopping.load()) return;
    if (inHandler && !clientGoneNoted) {
      clientGoneNoted = true;
      server->NoteClientGone();
    }
  }

  bool WriteAll(std::string_view bytes) {
    if (gone) return false;
    if (bytes.empty()) return true;
    boost::system::error_code ec;
    asio::write(*socket, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) {
      if (server->stopping.load()) {
        gone = true;
      } else {
        ClientWentAway();
      }
      return false;
    }
    return true;
  }

  // Waits up to `d` (forever when negative) for the peer to close or for Stop. Returns 1 when
  // the client went away, 0 on timeout, -1 when the server is stopping or we closed ourselves.
  int WaitGone(Millis d) {
    if (gone) return clientGoneNoted ? 1 : -1;
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      int timeout_ms = -1;
      if (d.count() >= 0) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::max<Millis::rep>(0, left.count()));
      }
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {server->stopFD, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (server->stopping.load() || (fds[1].revents & POLLIN)) {
        gone = true;
        return -1;
      }
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        ClientWentAway();
        return 1;
      }
      if (n == 0 || (d.count() >= 0 && std::chrono::steady_clock::now() >= deadline)) return 0;
    }
  }

  void Shut(Ending how) {
    if (gone) return;
    if (how == Ending::kReset) {
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      // close() with a zero linger sends the reset. Stop must no longer see the descriptor,
      // which the system may hand out again at once.
      {
        std::lock_guard lock(server->mu);
        entry->fd = -1;
      }
      boost::system::error_code ec;
      socket->close(ec);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
    gone = true;
    keepAlive = false;
  }
};

// ---- Writer ----

bool Writer::Start(int status, const Headers& headers, Framing framing, std::size_t contentLength) {
  Conn& c = *conn_;
  if (c.gone || c.started) return false;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const auto& [k, v] : headers) {
    head += k + ": " + v + "\r\n";
    if (EqualFold(k, "Connection") && ContainsFold(v, "close")) c.keepAlive = false;
  }
  switch (framing) {
    case Framing::kChunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::kContentLength:
      head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
      break;
    case Framing::kUntilClose:
      head += "Connection: close\r\n";
      c.keepAlive = false;
      break;
  }
  head += "\r\n";
  c.started = true;
  c.framing = framing;
  c.announced = contentLength;
  c.sent = 0;
  if (!c.WriteAll(head)) return false;
  if (framing == Framing::kContentLength && contentLength == 0) c.finished = true;
  return true;
}

bool Writer::Send(std::string_view bytes) {
  Conn& c = *conn_;
  if (c.gone || !c.started || c.finished) return false;
  if (bytes.empty()) return true;
  if (c.framing == Framing::kChunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string chunk = size;
    chunk.append(bytes);
    chunk += "\r\n";
    return c.WriteAll(chunk);
  }
  if (!c.WriteAll(bytes)) return false;
  c.sent += bytes.size();
  if (c.framing == Framing::kContentLength && c.sent >= c.announced) c.finished = true;
  return true;
}

bool Writer::Finish() {
  Conn& c = *conn_;
  if (c.gone || !c.started) return false;
  if (c.finished) return true;
  switch (c.framing) {
    case Framing::kChunked:
      if (!c.WriteAll("0\r\n\r\n")) return false;
      c.finished = true;
      return true;
    case Framing::kContentLength:
      // Fewer bytes than announced: the only honest end is closing the connection.
      c.Shut(Ending::kShutdown);
      return false;
    case Framing::kUntilClose:
      c.finished = true;
      c.Shut(Ending::kShutdown);
      return true;
  }
  return false;
}

bool Writer::WriteRaw(std::string_view bytes) {
  Conn& c = *conn_;
  c.started = true;
  c.finished = true;  // the handler owns the framing now, so the connection cannot be reused
  c.keepAlive = false;
  return c.WriteAll(bytes);
}

bool Writer::Respond(int status, const Headers& headers, std::string_view body) {
  if (!Start(status, headers, Framing::kContentLength, body.size())) return false;
  return body.empty() || Send(body);
}

bool Writer::Json(int status, std::string_view json, const Headers& extra) {
  Headers h{{"Content-Type", "application/json"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return Respond(status, h, json);
}

bool Writer::Redirect(int status, std::string_view location) {
  return Respond(status, {{"Location", std::string(location)}}, "");
}

bool Writer::Play(const Reply& r) {
  if (r.header_delay.count() > 0 && !Pause(r.header_delay)) return false;
  if (r.hang_up) {
    if (r.reset) {
      ResetConnection();
    } else {
      Close();
    }
    return true;
  }
  Headers h;
  if (!r.content_type.empty()) h.emplace_back("Content-Type", r.content_type);
  h.insert(h.end(), r.headers.begin(), r.headers.end());
  std::size_t total = 0;
  for (const auto& p : r.pieces) total += p.size();
  if (!Start(r.status, h, r.framing, total)) return false;
  auto endEarly = [&] {
    if (r.reset) {
      ResetConnection();
    } else {
      Close();
    }
    return true;
  };
  for (std::size_t i = 0; i < r.pieces.size(); ++i) {
    if (r.close_after && i == *r.close_after) return endEarly();
    if (i > 0 && r.piece_pause.count() > 0 && !Pause(r.piece_pause)) return false;
    if (!Send(r.pieces[i])) return false;
  }
  if (r.close_after && *r.close_after >= r.pieces.size()) return endEarly();
  return Finish();
}

bool Writer::Pause(Millis d) {
  if (conn_->gone) return false;
  return conn_->WaitGone(d) == 0;
}

bool Writer::WaitClientGone(Millis timeout) { return conn_->WaitGone(timeout) == 1; }

bool Writer::ClientGone() { return conn_->WaitGone(Millis(0)) == 1; }

void Writer::Close() {
  if (!conn_->gone) conn_->Shut(Ending::kShutdown);
}

void Writer::ResetConnection() {
  if (!conn_->gone) conn_->Shut(Ending::kReset);
}

bool Writer::started() const { return conn_->started; }
bool Writer::finished() const { return conn_->finished; }

// ---- Server ----

Server::Server() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.stopFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  s.port = s.acceptor.local_endpoint().port();
  s.acceptThread = std::jthread([&s] { s.AcceptLoop(); });
}

Server::~Server() { Stop(); }

int Server::port() const { return impl_->port; }

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void Server::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::Route(std::string method, std::string path, Reply reply) {
  Route(std::move(method), std::move(path),
        [reply = std::move(reply)](const RecordedRequest&, Writer& w) { w.Play(reply); });
}

void Server::Queue(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void Server::Fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> Server::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if ((method == "*" || r.method == method) && r.path == path) out.push_back(r);
  }
  return out;
}

std::optional<RecordedRequest> Server::LastRequest() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->requests.empty()) return std::nullopt;
  return impl_->requests.back();
}

std::size_t Server::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool Server::WaitRequests(std::size_t n, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

int Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

int Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

bool Server::WaitOpenConnections(int n, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->open == n; });
}

int Server::InFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inFlight;
}

int Server::MaxInFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->maxInFlight;
}

void Server::ResetMaxInFlight() {
  std::lock_guard lock(impl_->mu);
  impl_->maxInFlight = impl_->inFlight;
}

int Server::ClientsGone() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clientsGone;
}

bool Server::WaitClientGone(Millis timeout, int n) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->clientsGone >= n; });
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping.store(true);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(s.stopFD, &one, sizeof one);
  // shutdown() on a listening socket wakes a blocked accept() on Linux.
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  if (s.acceptThread.joinable()) s.acceptThread.join();
  std::list<std::unique_ptr<Impl::Entry>> conns;
  {
    std::lock_guard lock(s.mu);
    for (auto& e : s.conns) {
      if (e->fd >= 0) ::shutdown(e->fd, SHUT_RDWR);
    }
    conns.swap(s.conns);
  }
  for (auto& e : conns) {
    if (e->thread.joinable()) e->thread.join();
  }
  boost::system::error_code ec;
  s.acceptor.close(ec);
  ::close(s.stopFD);
  s.stopFD = -1;
  s.cv.notify_all();
}

void Server::Impl::ReapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::AcceptLoop() {
  for (;;) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (stopping.load()) return;
    if (ec) {
      std::this_thread::sleep_for(Millis(5));
      continue;
    }
    std::lock_guard lock(mu);
    if (stopping.load()) return;
    ReapLocked();
    int id = ++connections;
    ++open;
    cv.notify_all();
    auto entry = std::make_unique<Entry>();
    Entry* e = entry.get();
    e->fd = socket.native_handle();
    e->thread = std::jthread([this, id, e, s = std::move(socket)]() mutable {
      Serve(std::move(s), id, e);
    });
    conns.push_back(std::move(entry));
  }
}

void Server::Impl::Serve(tcp::socket socket, int id, Entry* entry) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  boost::beast::flat_buffer buffer;
  Writer::Conn conn;
  conn.server = this;
  conn.entry = entry;
  conn.socket = &socket;
  conn.fd = socket.native_handle();

  while (!stopping.load()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1u << 20);
    parser.body_limit(std::uint64_t{1} << 31);
    http::read_header(socket, buffer, parser, ec);
    if (ec) break;
    if (ContainsFold(std::string(parser.get()[http::field::expect]), "100-continue")) {
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) break;
    }
    if (!parser.is_done()) {
      http::read(socket, buffer, parser, ec);
      if (ec) break;
    }
    auto msg = parser.release();

    RecordedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.body = std::move(msg.body());
    req.connection = id;
    {
      std::lock_guard lock(mu);
      req.sequence = ++sequence;
      requests.push_back(req);
      ++inFlight;
      maxInFlight = std::max(maxInFlight, inFlight);
      cv.notify_all();
    }

    conn.inHandler = true;
    conn.clientGoneNoted = false;
    conn.started = false;
    conn.finished = false;
    conn.keepAlive = msg.keep_alive();
    conn.sent = 0;
    conn.announced = 0;
    Writer w(&conn);
    Handler handler = Pick(req);
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      if (!conn.started) {
        w.Respond(500, {{"Content-Type", "text/plain; charset=utf-8"}},
                  std::string("fake: handler threw: ") + e.what());
      } else {
        w.Close();
      }
    } catch (...) {
      if (!conn.started) {
        w.Respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "fake: handler threw");
      } else {
        w.Close();
      }
    }
    if (!conn.gone) {
      if (!conn.started) {
        w.Respond(500, {{"Content-Type", "text/plain; charset=utf-8"}},
                  "fake: handler gave no answer");
      } else if (!conn.finished) {
        w.Finish();
      }
    }
    conn.inHandler = false;
    {
      std::lock_guard lock(mu);
      --inFlight;
      cv.notify_all();
    }
    if (conn.gone || !conn.keepAlive || !conn.finished) break;
  }

  {
    std::lock_guard lock(mu);
    entry->fd = -1;
  }
  if (socket.is_open()) {
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  {
    std::lock_guard lock(mu);
    --open;
    cv.notify_all();
  }
  entry->done.store(true);
}

}  // namespace mirefold::fakes
