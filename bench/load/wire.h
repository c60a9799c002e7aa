// The client side of the load runs: loopback sockets, a small HTTP/1.1 reply reader
// (Content-Length and chunked bodies, keep-alive), and what a process holds as seen in /proc.
//
// Deliberately independent of http/: a fault in the server's own parser or writer must not be
// hidden by the same code reading its replies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace mirefold::bench {

using Clock = std::chrono::steady_clock;

// A TCP socket to 127.0.0.1, closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A blocking connect with TCP_NODELAY. A positive rcvbuf sets SO_RCVBUF before connecting.
  static base::Result<Socket> Connect(int port, int rcvbuf = 0);

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }

  // Every byte, or the error (EPIPE and resets included; no SIGPIPE).
  base::Error SendAll(std::string_view bytes);
  // Waits for bytes until the deadline: >0 bytes read into buf, 0 at the peer's FIN, -1 on an
  // error (a reset) and -2 when the deadline passed.
  ssize_t Recv(char* buf, size_t n, Clock::time_point deadline);
  // Closes with a TCP reset instead of a FIN.
  void Reset();
  void Close();

 private:
  int fd_ = -1;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  bool close = false;  // "Connection: close", or HTTP/1.0 without keep-alive

  // The first value of the header, name in any letter case; empty when absent.
  std::string Header(std::string_view name) const;
};

// What the connection still holds after a reply: bytes that arrived past its end stay in
// `pending` for the next one.
struct Reader {
  Socket* sock = nullptr;
  std::string pending;
};

// One reply, waiting until the deadline. The head must come within 64 KiB; a body without
// Content-Length or chunked framing runs to the close. Fails on a malformed reply, a close
// before the reply is complete, a reset, or the deadline.
base::Result<Response> ReadResponse(Reader& r, Clock::time_point deadline);

// The offset just past the "\r\n\r\n" that ends a reply's head, or npos.
size_t HeadEnd(std::string_view bytes);

// What a process holds right now, from /proc/PID (this process when pid is 0).
struct ProcStat {
  int threads = 0;
  int fds = 0;
  int64_t rss_kib = 0;  // VmRSS
  int64_t hwm_kib = 0;  // VmHWM: the most resident since start or the last reset of it
};
ProcStat ReadProcStat(pid_t pid = 0);

// Resident memory of this process by kind of mapping, from /proc/self/smaps: private
// anonymous read-write mappings of exactly one size are grouped together (each thread stack of
// a given size is one such mapping), the main heap and the files apart.
struct RssPart {
  std::string kind;  // "heap", "files", "anonymous <size> KiB", "anonymous, other sizes"
  int64_t mappings = 0;
  int64_t rss_kib = 0;
};
// Groups of fewer than min_mappings mappings fall into "anonymous, other sizes".
std::vector<RssPart> ReadRssParts(int64_t min_mappings);

// Raises RLIMIT_NOFILE to at least want (up to the hard limit, and the hard limit itself when
// running as root). Gives the soft limit now in force.
int64_t RaiseFileLimit(int64_t want);

// Percentile p (0..100) of sorted values, by nearest rank.
int64_t Percentile(const std::vector<int64_t>& sorted, double p);

}  // namespace mirefold::bench
