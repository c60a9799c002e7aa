// The client transport's interface, like Go's http.RoundTripper: one exchange, no redirects.
// Callers hold a RoundTripper and never learn which transport serves them (http/transport.h
// picks one per request; http/direct.h and http/curl_transport.h are the two).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/header.h"

namespace mirefold::http {

// The body of a reply as it arrives. The transport holds at most a bounded amount of it; the
// connection is paused while the reader is behind. Read and Close may be called from different
// threads: a Close during a Read ends that Read with an error.
class Body {
 public:
  virtual ~Body() = default;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the exchange. A body closed before its end costs its connection.
  virtual base::Error Close() = 0;
  // True when every byte has been read and the end was seen already, so that the next Read
  // gives 0 without waiting. False when that is not known yet.
  virtual bool AtEnd() const { return false; }
};

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;  // absolute http or https address
  http::Header Header;    // sent as given; Host, Content-Length, Transfer-Encoding and Trailer are ours
  std::shared_ptr<const std::string> Body;  // null: no body
  // An IP address to connect to instead of resolving the URL's host (TLS still checks the
  // URL's host name). Empty: resolve as usual.
  std::string ConnectAddress;
};

struct ClientResponse {
  int Status = 0;
  http::Header Header;
  std::unique_ptr<http::Body> Body;  // never null in a response that was returned
  std::string URL;             // the address that gave this reply (the last of a redirect chain)
};

// Shared by every transport: each uses what applies to it.
struct TransportOptions {
  base::Duration ConnectTimeout = std::chrono::seconds(30);
  base::Duration KeepAlive = std::chrono::seconds(30);  // TCP keep-alive idle and interval
  long MaxIdleConnections = 512;
  base::Duration IdleLifetime = std::chrono::seconds(90);
  // A PEM file of the certificate authorities TLS trusts instead of the system's; empty: the
  // system's. Tests give the authority they made themselves.
  std::string CAFile;
};

// Safe for concurrent use. Only connecting has a timeout: the caller bounds everything after
// it with its context.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // One exchange, no redirects. Returns once the final (non-1xx) reply headers are in, or the
  // exchange failed. Cancelling ctx aborts at once, also while the body is read; the error then
  // carries ctx's error (Is(kCanceled) or Is(kDeadlineExceeded)). Other failures read like Go's
  // url.Error: `Post "http://host/path": <what went wrong>`.
  virtual base::Result<ClientResponse> RoundTrip(const base::Context& ctx, const ClientRequest& req) = 0;
};

}  // namespace mirefold::http
