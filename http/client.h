// A client that follows redirects under a policy of the caller's choosing, over any transport,
// like Go's http.Client over an http.RoundTripper.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/round_tripper.h"

namespace mirefold::http {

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
  explicit Client(std::shared_ptr<RoundTripper> transport, RedirectPolicy policy = DefaultRedirectPolicy);
  base::Result<ClientResponse> Do(const base::Context& ctx, ClientRequest req) const;

 private:
  std::shared_ptr<RoundTripper> transport_;
  RedirectPolicy policy_;
};

// Headers that carry a secret and must not follow a redirect to another origin: Authorization,
// Proxy-Authorization, Cookie, Cookie2, X-Api-Key, and any name that speaks of a key, token,
// secret, password, session, credential or auth.
bool IsCredentialHeader(std::string_view key);

}  // namespace mirefold::http
