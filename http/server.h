// The local HTTP/1.1 server: Boost.Beast's request parser under our own accept loop, one thread
// per connection, keep-alive, a read-header deadline as the only time limit, a router by method
// and exact path, and replies that go out with Content-Length when the handler finished without
// flushing and chunked otherwise, one socket write per Flush.
//
// It listens on 127.0.0.1 only. A client that goes away (FIN or RST while its handler runs)
// cancels the request's context at once, whatever the handler is blocked on.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/header.h"

namespace mirefold::http {

// Serve's result after Drain, Shutdown or Close: the normal end.
inline const base::Sentinel kErrServerClosed{"http: Server closed"};
// Shutdown ran out of time and cut the connections still open.
inline const base::Sentinel kErrShutdownTimeout{"http: shutdown timed out; open connections were cut"};
// Write after ResponseWriter::End.
inline const base::Sentinel kErrReplyEnded{"http: write after the reply was ended"};
// Write on a reply whose status allows no body (1xx, 204, 304).
inline const base::Sentinel kErrBodyNotAllowed{"http: request method or response status code does not allow body"};
// Write past a Content-Length that the handler set itself.
inline const base::Sentinel kErrContentLength{"http: wrote more than the declared Content-Length"};

// An owned thread with a stack of the given size, joined on destruction (like std::jthread,
// which cannot choose its stack). Connection threads use 8 MiB, stream pingers 64 KiB.
class StackThread {
 public:
  StackThread() = default;
  StackThread(size_t stack_bytes, std::function<void()> fn);
  StackThread(StackThread&& o) noexcept;
  StackThread& operator=(StackThread&& o) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread() { Join(); }

  bool joinable() const { return started_; }
  void Join();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// The request body as the handler reads it. Read gives up to n bytes, 0 at the end of the body.
// It fails when the framing is broken or the connection fails mid-body; every later call gives
// the same error. The first Read of a request that carries "Expect: 100-continue" sends the
// interim "100 Continue" reply (unless the handler already wrote its reply's head).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body held in memory, for handlers called without a server (tests, internal callers).
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct Request {
  std::string method;       // as sent ("GET", "POST", ...)
  std::string target;       // the request target as sent: path and query
  std::string path;         // the target before '?' (absolute-form targets lose scheme and host)
  std::string query;        // the target after '?', without it; empty when none
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  http::Header header;      // canonical keys, every value in arrival order
  int64_t content_length = -1;  // -1 when unknown (chunked); 0 when there is no body
  std::string remote_addr;  // "127.0.0.1:port"
  // Cancelled when the client goes away, when the server is closed, and when the handler
  // returns.
  base::Context ctx;
  // Never null while the handler runs.
  BodyReader* body = nullptr;
};

// The reply under construction. One thread at a time (httpx::Stream serialises its pinger and
// its handler); valid only until the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply headers; changes after the head was sent have no effect.
  virtual http::Header& Header() = 0;
  // Sets the status (any 100..999; others become 500). Only the first call counts; Write and
  // Flush call it with 200 when the handler did not.
  virtual void WriteHeader(int status) = 0;
  // Adds bytes to the reply. Empty on success; after a failed socket write every later Write
  // and Flush fails too. A HEAD request's body bytes are counted and dropped.
  virtual base::Error Write(std::string_view bytes) = 0;
  // Sends the head (when not sent yet) and every byte written so far in one socket write.
  virtual base::Error Flush() = 0;
  // Closes the connection once this reply is complete (the head, when not sent yet, says
  // "Connection: close").
  virtual void CloseAfterReply() = 0;
  // Completes the reply now: what is written goes out together with the reply's end in one
  // socket write, instead of the end following in a write of its own once the handler returns.
  // Later Writes fail with kErrReplyEnded and Flush does nothing. A reply that ends with the
  // connection (HTTP/1.0 without a length) still ends when the handler returns, and a writer
  // that cannot end early only flushes.
  virtual base::Error End() { return Flush(); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A ResponseWriter that records what a handler writes, for handler tests without sockets.
class ResponseRecorder final : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view bytes) override;
  base::Error Flush() override;
  void CloseAfterReply() override { close_after_reply_ = true; }
  base::Error End() override;

  // Every Write from the n-th on (counting from 0) fails, as a dead socket would.
  void FailWritesFrom(int n) { fail_from_ = n; }

  int status() const { return status_; }            // 0 until written
  const http::Header& header() const { return sent_header_; }  // as of the first write or flush
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  // The body as it stood at each Flush, in order: what a client would have received by then.
  const std::vector<std::string>& flushed() const { return flushed_; }
  bool close_after_reply() const { return close_after_reply_; }
  bool ended() const { return ended_; }  // End was called

 private:
  void commit();
  http::Header header_;
  http::Header sent_header_;
  bool committed_ = false;
  int status_ = 0;
  std::string body_;
  int writes_ = 0;
  int fail_from_ = -1;
  bool failed_ = false;
  int flushes_ = 0;
  std::vector<std::string> flushed_;
  bool close_after_reply_ = false;
  bool ended_ = false;
};

// Go's plain replies: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", and the text with a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, Request& r);  // 404 "404 page not found\n"

// Routes by method and exact path (the query plays no part). A GET route also answers HEAD.
// A path with routes for other methods only gets 405 "Method Not Allowed\n" with Allow (sorted,
// HEAD included beside GET); a path with no route at all gets 404 "404 page not found\n".
// Prefix routes take any method and every path that begins with the prefix; an exact route of
// the request's method comes first, then the longest prefix, then 405.
class Router {
 public:
  void Handle(std::string_view method, std::string_view path, Handler h);
  void HandlePrefix(std::string_view prefix, Handler h);
  void Serve(ResponseWriter& w, Request& r) const;
  // A Handler serving a copy of the routes as they stand now.
  Handler AsHandler() const;

 private:
  std::map<std::string, std::map<std::string, Handler>, std::less<>> exact_;  // path -> method
  std::map<std::string, Handler, std::less<>> prefix_;
};

struct ServerOptions {
  // From the first byte of a request (or the connection's start, for its first request) until
  // its head is complete. The only time limit: bodies, handlers and idle keep-alive
  // connections may take as long as they take.
  base::Duration read_header_timeout = std::chrono::seconds(30);
  // The request line and headers together; more gives 431.
  size_t max_header_bytes = (1u << 20) + 4096;
  // Stack of each connection thread, which runs the handler (deep JSON is parsed there).
  size_t connection_stack_bytes = 8u << 20;
  // How long a closing connection keeps reading (and dropping) what the client still sends,
  // so that the client receives the reply instead of a reset.
  base::Duration linger = std::chrono::milliseconds(500);
  // Connection threads whose connection has ended wait this long for a new one, at most this
  // many at a time: starting and ending a thread costs a new connection more than a small
  // request does.
  size_t spare_threads = 64;
  base::Duration spare_thread_time = std::chrono::seconds(10);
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
  // Serve on a thread that the server owns; on_end (may be empty) gets Serve's result.
  void Start(std::function<void(base::Error)> on_end = {});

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

  struct Conn;     // internal
  struct Watcher;  // internal
  struct Worker;   // internal

 private:
  void acceptLoop();
  // Under mu_: hands c to a spare thread or starts one; false when no thread could be had.
  bool runLocked(Conn* c);
  void work(Worker* w);
  void serveConn(Conn* c);
  void reap();
  void wake();
  // Under mu_: shuts the listening socket down (closing it unless the accept loop runs).
  void stopListeningLocked();

  Handler handler_;
  ServerOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_fd_ = -1;  // eventfd: the accept loop's wake-up
  base::Context base_ctx_;
  std::unique_ptr<Watcher> watcher_;

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  std::atomic<bool> draining_{false};
  bool closed_ = false;
  bool serving_ = false;
  std::list<std::unique_ptr<Conn>> conns_;
  size_t open_ = 0;
  std::list<std::unique_ptr<Worker>> workers_;  // every connection thread still in its loop
  std::vector<Worker*> spare_;                  // those waiting for a connection
  std::vector<std::unique_ptr<Worker>> ended_;  // out of their loop, to be joined
  bool stopping_ = false;                       // spare threads end instead of waiting
  StackThread serve_thread_;
};

}  // namespace mirefold::http
