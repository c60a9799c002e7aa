// Proxies, read from the environment the way Go's httpproxy reads it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "http/url.h"

namespace mirefold::http {

struct ProxyConfig {
  std::string HTTPProxy;   // HTTP_PROXY, else http_proxy
  std::string HTTPSProxy;  // HTTPS_PROXY, else https_proxy
  std::string NoProxy;     // NO_PROXY, else no_proxy
  bool CGI = false;         // REQUEST_METHOD is set: HTTP_PROXY is not trusted there

  static ProxyConfig FromEnvironment();
};

// The proxy address for a request to `url`, "" for a direct connection. https addresses use
// https_proxy, http ones http_proxy; a proxy without a scheme is http://. NO_PROXY holds
// comma-separated entries: "*", host names matching themselves and their subdomains (a leading
// "." or "*." matches subdomains only), IP addresses and CIDR ranges, each with an optional
// port. localhost and loopback addresses never use a proxy. An unusable proxy setting is an
// error.
base::Result<std::string> ProxyForURL(const ProxyConfig& config, std::string_view url);
// The same for an address parsed already.
base::Result<std::string> ProxyForParts(const ProxyConfig& config, const URLParts& url);

}  // namespace mirefold::http
