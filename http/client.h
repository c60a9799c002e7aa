// The HTTP client transport and a client on top of it that follows redirects under a policy of
// the caller's choosing, like Go's http.Client over an http.Transport. Plain HTTP without a
// proxy runs on the calling thread over a keep-alive pool of its own; TLS and proxied requests
// go to one libcurl multi handle driven by an epoll loop on a thread of its own, with its
// pooled connection cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  std::string method = "GET";
  std::string url;  // absolute http or https address
  Header header;    // sent as given; Host, Content-Length, Transfer-Encoding and Trailer are ours
  std::shared_ptr<const std::string> body;  // null: no body
  // An IP address to connect to instead of resolving the URL's host (TLS still checks the
  // URL's host name). Empty: resolve as usual.
  std::string connect_address;
};

struct ClientResponse {
  int status = 0;
  Header header;
  std::unique_ptr<Body> body;  // never null in a response that was returned
  std::string url;             // the address that gave this reply (the last of a redirect chain)
};

struct TransportOptions {
  base::Duration connect_timeout = std::chrono::seconds(30);
  base::Duration keep_alive = std::chrono::seconds(30);  // TCP keep-alive idle and interval
  long max_idle_connections = 512;
  base::Duration idle_lifetime = std::chrono::seconds(90);
};

class DirectPool;  // internal: the plain-HTTP connections

// Safe for concurrent use. Every request's connection comes from a cache shared by the whole
// transport; HTTP/2 is used where a TLS server offers it. The proxy is read from the
// environment on every request (ProxyConfig::FromEnvironment, ProxyForURL). Only connecting
// has a timeout: the caller bounds everything after it with its context.
class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange, no redirects. Returns once the final (non-1xx) reply headers are in, or the
  // exchange failed. Cancelling ctx aborts at once, also while the body is read; the error then
  // carries ctx's error (Is(kCanceled) or Is(kDeadlineExceeded)). Other failures read like Go's
  // url.Error: `Post "http://host/path": <what went wrong>`.
  base::Result<ClientResponse> RoundTrip(const base::Context& ctx, const ClientRequest& req);

  struct Loop;  // internal

 private:
  TransportOptions options_;
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<DirectPool> direct_;  // plain HTTP without a proxy
  std::thread thread_;  // runs the multi loop; joined by the destructor
};

// Decides whether to follow a redirect to `next` after the requests in `via` (oldest first; the
// first request included). It may change `next` (say, pin its address). An error stops the
// chain and becomes the failure of Do.
using RedirectPolicy =
    std::function<base::Error(ClientRequest& next, const std::vector<ClientRequest>& via)>;

// Go's default: at most 10 redirects, then "stopped after 10 redirects".
base::Error DefaultRedirectPolicy(ClientRequest& next, const std::vector<ClientRequest>& via);

// Follows redirects itself: 301, 302 and 303 turn any method but GET and HEAD into GET without
// a body, 307 and 308 keep the method and the body; a redirect without Location is returned as
// the reply. Credential headers (IsCredentialHeader) are dropped for good once the chain moves
// to another origin (scheme, host or port).
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport, RedirectPolicy policy = DefaultRedirectPolicy);
  base::Result<ClientResponse> Do(const base::Context& ctx, ClientRequest req) const;

 private:
  std::shared_ptr<Transport> transport_;
  RedirectPolicy policy_;
};

// Headers that carry a secret and must not follow a redirect to another origin: Authorization,
// Proxy-Authorization, Cookie, Cookie2, X-Api-Key, and any name that speaks of a key, token,
// secret, password, session, credential or auth.
bool IsCredentialHeader(std::string_view key);

// ---- Addresses ----

// An IP address. IPv4 addresses, also those written mapped into IPv6 (::ffff:a.b.c.d), are
// held in their 4-byte form, as Go's To4 gives them.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  bool v4 = false;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};
// A literal IPv4 (dotted decimal, no leading zeros) or IPv6 address, without brackets or zone.
std::optional<IPAddr> ParseIP(std::string_view text);
bool IsLoopback(const IPAddr& ip);

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;        // the explicit port, or the scheme's default
  bool explicit_port = false;
  std::string url;     // the normalised address
};
// Parses an absolute address. Schemes other than http and https parse too (for policies that
// must refuse them by name); an address without "//" after its scheme does not.
base::Result<URLParts> ParseURL(std::string_view url);
// The scheme of an absolute reference ("HTTP" for "HTTP://x"), or "" for a relative one.
std::string_view URLScheme(std::string_view ref);
// A reference (a Location header) resolved against the address it came from.
base::Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// ---- Proxies, read the way Go's httpproxy reads the environment ----

struct ProxyConfig {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  bool cgi = false;         // REQUEST_METHOD is set: HTTP_PROXY is not trusted there

  static ProxyConfig FromEnvironment();
};

// The proxy address for a request to `url`, "" for a direct connection. https addresses use
// https_proxy, http ones http_proxy; a proxy without a scheme is http://. NO_PROXY holds
// comma-separated entries: "*", host names matching themselves and their subdomains (a leading
// "." or "*." matches subdomains only), IP addresses and CIDR ranges, each with an optional
// port. localhost and loopback addresses never use a proxy. An unusable proxy setting is an
// error.
base::Result<std::string> ProxyForURL(const ProxyConfig& config, std::string_view url);

}  // namespace mirefold::http
