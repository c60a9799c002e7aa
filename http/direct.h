// Plain-HTTP exchanges without the transfer loop: the calling thread writes the request and
// reads the reply itself over a pooled keep-alive connection, with blocking POSIX sockets. A
// backend call is made by the thread that serves the client's connection and that thread reads
// the body next, so nothing is gained by handing the bytes to another thread and back.
// Internal to the transport (http/client.cc).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"

namespace mirefold::http {

// Go's url.Error: `Op "URL": err`, the password of the address shown as "***". In client.cc.
base::Error URLError(std::string_view method, std::string_view url, base::Error err);

// Where a plain-HTTP address goes on the wire: the Host header's value (the authority as
// written, ":80" left out) and the origin-form target (path and query, no fragment).
struct OriginForm {
  std::string host_header;
  std::string target;
};
// From a normalised http address (URLParts::url); none when it carries user information or an
// IPv6 zone, which the transfer loop handles.
std::optional<OriginForm> SplitOrigin(std::string_view url);

// One plain-HTTP exchange, checked and ready to send.
struct DirectRequest {
  std::string_view method;
  std::string_view url;           // as the caller gave it, for failure texts
  const OriginForm* origin = nullptr;
  std::string_view header_lines;  // "Key: value\r\n" each, Host, Content-Length and the like left out
  std::string_view connect_host;  // a name or an IP address (IPv6 without brackets)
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
  bool Join(DirectExchange* x, const std::string& key, int& fd, bool want_idle);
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
  std::mutex mu_;
  bool closed_ = false;
  std::list<Idle> idle_;  // oldest first
  std::unordered_map<std::string, std::vector<std::list<Idle>::iterator>> by_key_;  // newest last
  DirectExchange* running_ = nullptr;  // intrusive list through DirectExchange::prev_/next_
};

// Runs the exchange on this thread. Returns once the final reply's headers are in; the body is
// read from the connection as the caller reads it. Failures are URLErrors.
base::Result<ClientResponse> DirectRoundTrip(const std::shared_ptr<DirectPool>& pool,
                                             const base::Context& ctx, const DirectRequest& req);

}  // namespace mirefold::http
