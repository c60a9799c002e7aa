// Plain-HTTP exchanges without a transfer loop: the calling thread writes the request and
// reads the reply itself over a pooled keep-alive connection, with blocking POSIX sockets. A
// backend call is made by the thread that serves the client's connection and that thread reads
// the body next, so nothing is gained by handing the bytes to another thread and back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/round_tripper.h"
#include "http/url.h"

namespace mirefold::http {

// Where a plain-HTTP address goes on the wire: the Host header's value (the authority as
// written, ":80" left out) and the origin-form target (path and query, no fragment).
struct OriginForm {
  std::string hostHeader;
  std::string target;
};
// From a normalised http address (URLParts::url); none when it carries user information or an
// IPv6 zone, which this transport does not serve.
std::optional<OriginForm> SplitOrigin(std::string_view url);

class DirectPool;  // the idle connections and the exchanges running, in direct.cc

// Serves plain http addresses without user information or an IPv6 zone, never through a
// proxy; other addresses fail.
class DirectTransport final : public RoundTripper {
 public:
  explicit DirectTransport(TransportOptions options = {});
  // Idle connections are closed and exchanges still running fail with "http: transport closed".
  ~DirectTransport() override;
  DirectTransport(const DirectTransport&) = delete;
  DirectTransport& operator=(const DirectTransport&) = delete;

  base::Result<ClientResponse> RoundTrip(const base::Context& ctx, const ClientRequest& req) override;

  // A request checked already (CheckRequest gave parts, SplitOrigin gave origin).
  base::Result<ClientResponse> Send(const base::Context& ctx, const ClientRequest& req, std::string_view method,
                                    const URLParts& parts, const OriginForm& origin);

 private:
  std::shared_ptr<DirectPool> pool_;
};

}  // namespace mirefold::http
