/*
 * Sends a request over the transport and follows redirects until a reply is final or something
 * fails: the transport, the Location or the policy. Across hops, Do keeps the current request, the
 * answered ones shown to the policy, and one header set that only loses entries. An old body is
 * drained a little and closed before the next request goes out.
 */
#include "http/client.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "http/url.h"

namespace mirefold::http {

namespace {

// Bodies of redirect replies are read up to this much so their connection can be reused.
constexpr size_t kRedirectDrain = 2048;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Origin(const URLParts& u) { return fmt::format("{}://{}:{}", u.Scheme, u.Host, u.Port); }

void DrainAndClose(Body& body) {
  char buf[kRedirectDrain];
  size_t total = 0;
  while (total < kRedirectDrain) {
    base::Result<size_t> r = body.Read(buf, kRedirectDrain - total);
    if (!r || *r == 0) break;
    total += *r;
  }
  (void)body.Close();  // the redirect is followed whatever the old body's end was
}

}  // namespace

bool IsCredentialHeader(std::string_view key) {
  std::string k = base::AsciiLower(key);
  static constexpr std::string_view kExact[] = {"authorization", "proxy-authorization", "cookie",
                                                "cookie2", "x-api-key", "www-authenticate"};
  for (std::string_view e : kExact) {
    if (k == e) return true;
  }
  // Matched anywhere in the lower-cased name: "key" catches x-goog-api-key, and "auth" also
  // catches a name like x-author.
  static constexpr std::string_view kParts[] = {"auth", "key", "token", "secret",
                                                "password", "session", "credential"};
  for (std::string_view p : kParts) {
    if (k.find(p) != std::string::npos) return true;
  }
  return false;
}

// The first redirect arrives with one request in `via`. The tenth finds 10 there and fails, so
// nine are followed and at most ten requests go out.
base::Error DefaultRedirectPolicy(ClientRequest&, const std::vector<ClientRequest>& via) {
  if (via.size() >= 10) return base::Error::New("stopped after 10 redirects");
  return {};
}

Client::Client(std::shared_ptr<RoundTripper> transport, RedirectPolicy policy)
    : transport_(std::move(transport)), policy_(std::move(policy)) {}

base::Result<ClientResponse> Client::Do(const base::Context& ctx, ClientRequest req) const {
  std::vector<ClientRequest> via;
  const std::string firstMethod = req.Method;
  std::optional<Header> carried;  // the headers that travel on, once there is a redirect
  ClientRequest cur = std::move(req);
  while (true) {
    base::Result<ClientResponse> res = transport_->RoundTrip(ctx, cur);
    if (!res) return res;
    ClientResponse resp = std::move(*res);
    std::string loc = resp.Header.Get("Location");
    if (!IsRedirect(resp.Status) || loc.empty()) return resp;

    base::Result<std::string> target = ResolveReference(cur.URL, loc);
    if (!target) {
      DrainAndClose(*resp.Body);
      return base::Fail(URLError(firstMethod, cur.URL,
                                 base::Error::New(fmt::format("failed to parse Location header {}: {}",
                                                              base::Quote(loc), target.error().message()))));
    }
    // Starts from defaults, so a switch to GET leaves the body out, and a pinned address is not
    // inherited: the policy must set it for each hop.
    ClientRequest next;
    next.URL = *target;
    if (resp.Status == 307 || resp.Status == 308) {
      next.Method = cur.Method;
      next.Body = cur.Body;
    } else {
      next.Method = (cur.Method == "GET" || cur.Method == "HEAD") ? cur.Method : "GET";
    }
    // Filled once, from the first request. Headers a policy adds to `next` last for that hop only,
    // and a dropped credential stays gone even if the chain returns to the first origin.
    if (!carried) carried = cur.Header;
    // A secret never travels to an origin it was not meant for.
    base::Result<URLParts> from = ParseURL(cur.URL);
    base::Result<URLParts> to = ParseURL(next.URL);
    if (!from || !to || Origin(*from) != Origin(*to)) {
      std::vector<std::string> drop;
      for (const auto& [key, values] : *carried) {
        if (IsCredentialHeader(key)) drop.push_back(key);
      }
      for (const std::string& key : drop) carried->Del(key);
    }
    next.Header = *carried;
    // `cur` is moved from here, so its method, body, headers and URL have to be read above.
    via.push_back(std::move(cur));
    if (base::Error err = policy_ ? policy_(next, via) : base::Error{}) {
      DrainAndClose(*resp.Body);
      return base::Fail(URLError(firstMethod, next.URL, std::move(err)));
    }
    DrainAndClose(*resp.Body);
    cur = std::move(next);
  }
}

}  // namespace mirefold::http
