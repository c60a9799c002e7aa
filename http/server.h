// The local HTTP/1.1 server: Boost.Beast's request parser under our own accept loop, one thread
// per connection, keep-alive, a read-header deadline as the only time limit, a router by method
// and exact path, and replies that go out with Content-Length when the handler finished without
// flushing and chunked otherwise, one socket write per Flush.
//
// It listens on 127.0.0.1 only. A client that goes away (FIN or RST while its handler runs)
// cancels the request's context at once, whatever the handler is blocked on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/stack_thread.h"
#include "http/handler.h"
#include "http/header.h"
#include "http/router.h"

namespace mirefold::http {

class Connection;         // one client connection, in http/connection.h
class DisconnectWatcher;  // in http/watcher.h

// Serve's result after Drain, Shutdown or Close: the normal end.
inline const base::Sentinel kErrServerClosed{"http: Server closed"};
// Shutdown ran out of time and cut the connections still open.
inline const base::Sentinel kErrShutdownTimeout{"http: shutdown timed out; open connections were cut"};

struct ServerOptions {
  // From the first byte of a request (or the connection's start, for its first request) until
  // its head is complete. The only time limit: bodies, handlers and idle keep-alive
  // connections may take as long as they take.
  base::Duration ReadHeaderTimeout = std::chrono::seconds(30);
  // The request line and headers together; more gives 431.
  size_t MaxHeaderBytes = (1u << 20) + 4096;
  // Stack of each connection thread, which runs the handler (deep JSON is parsed there).
  size_t ConnectionStackBytes = 8u << 20;
  // How long a closing connection keeps reading (and dropping) what the client still sends,
  // so that the client receives the reply instead of a reset.
  base::Duration Linger = std::chrono::milliseconds(500);
  // Connection threads whose connection has ended wait this long for a new one, at most this
  // many at a time: starting and ending a thread costs a new connection more than a small
  // request does.
  size_t SpareThreads = 64;
  base::Duration SpareThreadTime = std::chrono::seconds(10);
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes (cutting every connection) and joins every thread, waiting for handlers still
  // running. A Serve called on the caller's own thread must have returned first. A server that
  // is to drain without cuts must therefore be kept until WaitIdle says it is idle.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens 127.0.0.1:port (0: the system chooses) with SO_REUSEADDR; gives the port actually
  // held. Errors read like Go's: "listen tcp 127.0.0.1:8080: bind: address already in use".
  base::Result<int> Listen(int port);
  int Port() const { return port_; }

  // Accepts and serves until Drain, Shutdown or Close (giving kErrServerClosed) or until
  // accepting fails for good (giving that error). Blocks the caller.
  base::Error Serve();
  // Serve on a thread that the server owns; onEnd (may be empty) gets Serve's result.
  void Start(std::function<void(base::Error)> onEnd = {});

  // Stops accepting and closes idle connections; requests in progress run on, and their
  // connections close once their replies are complete. Returns at once.
  void Drain();
  // Waits until the last connection has ended; true when it did within the timeout.
  bool WaitIdle(base::Duration timeout);
  // Drain, wait up to timeout, then Close what remains: empty when everything ended in time,
  // else kErrShutdownTimeout.
  base::Error Shutdown(base::Duration timeout);
  // Stops accepting and cuts every connection at once, cancelling their requests' contexts.
  // Handlers still running finish on their own threads; the destructor joins them.
  void Close();

  // Connections currently open.
  size_t Connections() const;
  // Connection threads waiting for a new connection.
  size_t SpareThreads() const;

 private:
  struct Worker;  // a connection thread, in server.cc

  void acceptLoop();
  // Under mu_: hands c to a spare thread or starts one; false when no thread could be had.
  bool runLocked(Connection* c);
  void work(Worker* w);
  void serveConn(Connection* c);
  void reap();
  void wake();
  // Under mu_: shuts the listening socket down (closing it unless the accept loop runs).
  void stopListeningLocked();

  Handler handler_;
  ServerOptions options_;
  int listenFD_ = -1;
  int port_ = 0;
  int wakeFD_ = -1;  // eventfd: the accept loop's wake-up
  base::Context baseCtx_;
  std::unique_ptr<DisconnectWatcher> watcher_;

  // guards: closed_, serving_, conns_, open_, workers_, spare_, ended_, stopping_, each Worker's
  // next; draining_ is written under it
  mutable std::mutex mu_;
  std::condition_variable idleCV_;
  std::atomic<bool> draining_{false};  // written under mu_, read without it
  bool closed_ = false;
  bool serving_ = false;
  std::list<std::unique_ptr<Connection>> conns_;
  size_t open_ = 0;
  std::list<std::unique_ptr<Worker>> workers_;  // every connection thread still in its loop
  std::vector<Worker*> spare_;                  // those waiting for a connection
  std::vector<std::unique_ptr<Worker>> ended_;  // out of their loop, to be joined
  bool stopping_ = false;                       // spare threads end instead of waiting
  base::StackThread serveThread_;
};

}  // namespace mirefold::http
