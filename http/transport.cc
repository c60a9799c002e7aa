/*
 * Checks each request together with its proxy before anything is sent. A plain HTTP address that
 * SplitOrigin cannot reduce to an origin falls through to curl_.
 */
#include "http/transport.h"

#include <optional>
#include <string>

#include "http/outgoing.h"

namespace mirefold::http {

Transport::Transport(TransportOptions options) : curl_(options), direct_(options) {}

base::Result<ClientResponse> Transport::RoundTrip(const base::Context& ctx, const ClientRequest& req) {
  base::Result<CheckedRequest> checked = CheckRequestAndProxy(ctx, req);
  if (!checked) return base::Fail(checked.error());
  // c refers into checked, which stays in scope until Send returns.
  const CheckedRequest& c = *checked;
  if (c.parts.Scheme == "http" && c.proxy.empty()) {
    if (std::optional<OriginForm> origin = SplitOrigin(c.parts.URL)) {
      return direct_.Send(ctx, req, c.method, c.parts, *origin);
    }
  }
  return curl_.Send(ctx, req, c.method, c.parts, c.proxy);
}

}  // namespace mirefold::http
