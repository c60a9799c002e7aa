#include "http/proxy.h"

#include <cstdlib>
#include <optional>

#include "base/text.h"

namespace mirefold::http {

namespace {

using base::TrimSpaceTab;

// Go's net.SplitHostPort.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // missing port, or too many colons
    host = std::string(hp.substr(1, end - 1));
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return false;  // too many colons
  }
  if (host.find_first_of("[]") != std::string::npos) return false;
  port = std::string(hp.substr(i + 1));
  if (port.find_first_of("[]") != std::string::npos) return false;
  return true;
}

struct CIDR {
  IPAddr net;
  int bits = 0;
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IPAddr> ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  // An IPv6-looking text that maps IPv4 is still an IPv6 network of 128 bits in Go's parser;
  // held in 4-byte form, its prefix counts from the mapped part.
  bool writtenV6 = s.substr(0, slash).find(':') != std::string_view::npos;
  int max = writtenV6 ? 128 : 32;
  if (bits > max) return std::nullopt;
  if (writtenV6 && ip->V4) {
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  return CIDR{*ip, bits};
}

bool CIDRContains(const CIDR& c, const IPAddr& ip) {
  if (c.net.V4 != ip.V4) return false;
  int full = c.bits / 8, rest = c.bits % 8;
  for (int i = 0; i < full; ++i) {
    if (c.net.Bytes[i] != ip.Bytes[i]) return false;
  }
  if (rest != 0) {
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((c.net.Bytes[full] & mask) != (ip.Bytes[full] & mask)) return false;
  }
  return true;
}

// Go's parseProxy: a value that is not an absolute address with a host is tried as http://.
// An unusable value means no proxy, as in Go.
std::string ParseProxy(std::string_view value) {
  std::string v(TrimSpaceTab(value));
  if (v.empty()) return {};
  if (!URLScheme(v).empty()) {
    base::Result<URLParts> p = ParseURL(v);
    if (p && !p->Host.empty()) return v;
  }
  std::string with = "http://" + v;
  base::Result<URLParts> p = ParseURL(with);
  if (p && !p->Host.empty()) return with;
  return {};
}

bool UseProxy(const ProxyConfig& cfg, const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  std::optional<IPAddr> ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;

  size_t start = 0;
  std::string_view list = cfg.NoProxy;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string p = base::AsciiLower(base::TrimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return false;
    if (std::optional<CIDR> c = ParseCIDR(p)) {
      if (ip && CIDRContains(*c, *ip)) return false;
      continue;
    }
    std::string phost, pport;
    if (SplitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;
      if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    } else {
      phost = p;
      pport.clear();
    }
    if (std::optional<IPAddr> pip = ParseIP(phost)) {
      if (ip && *pip == *ip && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool matchHost = false;
    if (phost.front() != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    if (host.ends_with(phost) || (matchHost && host == std::string_view(phost).substr(1))) {
      if (pport.empty() || pport == port) return false;
    }
  }
  return true;
}

std::string GetEnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lower);
  return v != nullptr ? v : "";
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.HTTPProxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  c.NoProxy = GetEnvAny("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  c.CGI = rm != nullptr && *rm != '\0';
  return c;
}

base::Result<std::string> ProxyForParts(const ProxyConfig& config, const URLParts& u) {
  std::string proxy;
  if (u.Scheme == "https") {
    proxy = ParseProxy(config.HTTPSProxy);
  } else if (u.Scheme == "http") {
    proxy = ParseProxy(config.HTTPProxy);
    if (!proxy.empty() && config.CGI) {
      return base::Fail(base::Error::New(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
    }
  }
  if (proxy.empty()) return std::string();
  if (!UseProxy(config, u.Host, std::to_string(u.Port))) return std::string();
  return proxy;
}

base::Result<std::string> ProxyForURL(const ProxyConfig& config, std::string_view url) {
  base::Result<URLParts> u = ParseURL(url);
  if (!u) return base::Fail(u.error());
  return ProxyForParts(config, *u);
}

}  // namespace mirefold::http
