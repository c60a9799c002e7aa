#include "http/outgoing.h"

#include <string>
#include <utility>

#include "http/proxy.h"

namespace mirefold::http {

namespace {

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// Go's httpguts.ValidHeaderFieldValue: no control bytes but horizontal tab.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Go's transport refuses a header it could not send as it stands.
base::Error CheckHeader(const Header& header) {
  for (const auto& [key, values] : header) {
    if (!ValidToken(key)) return base::Error::New("net/http: invalid header field name " + base::Quote(key));
    for (const std::string& v : values) {
      if (!ValidHeaderValue(v)) {
        return base::Error::New("net/http: invalid header field value for " + base::Quote(key));
      }
    }
  }
  return {};
}

}  // namespace

base::Result<URLParts> CheckRequest(const ClientRequest& req, std::string_view method) {
  auto fail = [&](base::Error e) { return base::Fail(URLError(method, req.URL, std::move(e))); };
  if (!ValidToken(method)) {
    return fail(base::Error::New("net/http: invalid method " + base::Quote(method)));
  }
  base::Result<URLParts> parts = ParseURL(req.URL);
  if (!parts) return fail(parts.error());
  if (parts->Scheme != "http" && parts->Scheme != "https") {
    return fail(base::Error::New("unsupported protocol scheme " + base::Quote(parts->Scheme)));
  }
  if (parts->Host.empty()) return fail(base::Error::New("http: no Host in request URL"));
  if (base::Error err = CheckHeader(req.Header)) return fail(std::move(err));
  return parts;
}

base::Result<CheckedRequest> CheckRequestAndProxy(const base::Context& ctx, const ClientRequest& req) {
  CheckedRequest out;
  out.method = RequestMethod(req);
  base::Result<URLParts> parts = CheckRequest(req, out.method);
  if (!parts) return base::Fail(parts.error());
  base::Result<std::string> proxy = ProxyForParts(ProxyConfig::FromEnvironment(), *parts);
  if (!proxy) return base::Fail(URLError(out.method, req.URL, proxy.error()));
  if (ctx.Done()) return base::Fail(URLError(out.method, req.URL, ctx.Err()));
  out.parts = std::move(*parts);
  out.proxy = std::move(*proxy);
  return out;
}

}  // namespace mirefold::http
