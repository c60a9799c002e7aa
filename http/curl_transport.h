// Exchanges through one libcurl multi handle, driven by an epoll loop on a thread of its own,
// with libcurl's pooled connection cache: TLS (HTTP/2 where the server offers it), proxies, and
// the addresses the direct transport does not serve.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "http/round_tripper.h"
#include "http/url.h"

namespace mirefold::http {

struct CurlLoop;  // the transfer loop, in curl_transport.cc

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(TransportOptions options = {});
  // Transfers still running fail with "http: transport closed"; joins the loop's thread.
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // The proxy is read from the environment on every request (ProxyConfig::FromEnvironment).
  base::Result<ClientResponse> RoundTrip(const base::Context& ctx, const ClientRequest& req) override;

  // A request checked already (CheckRequest gave parts), through proxy ("" for none).
  base::Result<ClientResponse> Send(const base::Context& ctx, const ClientRequest& req, std::string_view method,
                                    const URLParts& parts, const std::string& proxy);

 private:
  const TransportOptions options_;
  std::shared_ptr<CurlLoop> loop_;
  std::thread thread_;  // runs the loop; joined by the destructor
};

}  // namespace mirefold::http
