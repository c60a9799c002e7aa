#include "http/transport.h"

#include <optional>
#include <string>

#include "http/outgoing.h"
#include "http/proxy.h"
#include "http/url.h"

namespace mirefold::http {

Transport::Transport(TransportOptions options) : curl_(options), direct_(options) {}

base::Result<ClientResponse> Transport::RoundTrip(const base::Context& ctx, const ClientRequest& req) {
  const std::string_view method = RequestMethod(req);
  base::Result<URLParts> parts = CheckRequest(req, method);
  if (!parts) return base::Fail(parts.error());
  base::Result<std::string> proxy = ProxyForParts(ProxyConfig::FromEnvironment(), *parts);
  if (!proxy) return base::Fail(URLError(method, req.url, proxy.error()));
  if (ctx.Done()) return base::Fail(URLError(method, req.url, ctx.Err()));

  if (parts->scheme == "http" && proxy->empty()) {
    if (std::optional<OriginForm> origin = SplitOrigin(parts->url)) {
      return direct_.Send(ctx, req, method, *parts, *origin);
    }
  }
  return curl_.Send(ctx, req, method, *parts, *proxy);
}

}  // namespace mirefold::http
