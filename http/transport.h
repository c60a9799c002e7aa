// The transport callers use: it picks, per request, one of the two that do the work. Plain
// HTTP without a proxy runs on the calling thread over a keep-alive pool of its own
// (DirectTransport); TLS and proxied requests go to the libcurl transfer loop (CurlTransport).
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "http/curl_transport.h"
#include "http/direct.h"
#include "http/round_tripper.h"

namespace mirefold::http {

// Every request's connection comes from a cache shared by the whole transport; HTTP/2 is used
// where a TLS server offers it. The proxy is read from the environment on every request
// (ProxyConfig::FromEnvironment, ProxyForURL).
class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportOptions options = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  base::Result<ClientResponse> RoundTrip(const base::Context& ctx, const ClientRequest& req) override;

 private:
  CurlTransport curl_;
  DirectTransport direct_;  // declared last: closed first
};

}  // namespace mirefold::http
