// A request on its way out, as every transport sees it first: the checks made before anything
// is sent, and the header lines that go out. Internal to the transports.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/text.h"
#include "http/header.h"
#include "http/round_tripper.h"
#include "http/url.h"

namespace mirefold::http {

// Sent when the request names no User-Agent.
inline constexpr std::string_view kUserAgent = "mirefold";

// The request's method, GET when it names none.
inline std::string_view RequestMethod(const ClientRequest& req) {
  return req.Method.empty() ? std::string_view("GET") : std::string_view(req.Method);
}

// The checks Go's transport makes, in its order: the method is a token, the address parses
// with a scheme of http or https and a host, every header name is a token and no value holds a
// control byte. Gives the parsed address; failures are URLErrors.
base::Result<URLParts> CheckRequest(const ClientRequest& req, std::string_view method);

// A request checked, with the proxy it goes through.
struct CheckedRequest {
  std::string_view method;  // RequestMethod
  URLParts parts;
  std::string proxy;  // "" for none
};
// CheckRequest, then the proxy from the environment, then whether ctx is done already.
base::Result<CheckedRequest> CheckRequestAndProxy(const base::Context& ctx, const ClientRequest& req);

// Every line of a checked header that goes out, as emit(key, value) with the value trimmed
// (empty: sent as "Key:"). Host, Content-Length, Transfer-Encoding and Trailer are the
// transport's own. Returns whether the header names a User-Agent.
template <class Emit>
bool ForEachHeaderLine(const Header& header, Emit emit) {
  bool hasAgent = false;
  for (const auto& [key, values] : header) {
    if (base::AsciiEqualFold(key, "Host") || base::AsciiEqualFold(key, "Content-Length") ||
        base::AsciiEqualFold(key, "Transfer-Encoding") || base::AsciiEqualFold(key, "Trailer")) {
      continue;
    }
    bool agent = base::AsciiEqualFold(key, "User-Agent");
    hasAgent |= agent;
    for (const std::string& raw : values) {
      std::string_view v = base::TrimSpaceTab(raw);
      if (agent && v.empty()) continue;  // an empty User-Agent sends none, as in Go
      emit(std::string_view(key), v);
    }
  }
  return hasAgent;
}

}  // namespace mirefold::http
