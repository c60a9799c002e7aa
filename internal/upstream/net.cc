#include "internal/upstream/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/text.h"

namespace mirefold::upstream {

Resolver SystemResolver() {
  return [](const std::string& host) -> base::Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return base::Fail(base::Error::New("lookup " + host + ": " + gai_strerror(rc)));
    }
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {0};
      const void* src = nullptr;
      if (ai->ai_family == AF_INET) {
        src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (inet_ntop(ai->ai_family, src, text, sizeof text) == nullptr) continue;
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    freeaddrinfo(res);
    return out;
  };
}

bool isPrivateAddr(const http::IPAddr& ip) {
  const auto& b = ip.Bytes;
  if (ip.V4) {
    if (b[0] == 0 || b[0] == 10 || b[0] == 127) return true;
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return true;  // 100.64.0.0/10
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    return b[0] >= 224;
  }
  bool zeroPrefix = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zeroPrefix && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                       // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;       // fe80::/10
  return b[0] == 0xFF;                                           // ff00::/8
}

HostCheck checkHost(std::string_view host, const Resolver& resolver) {
  HostCheck out;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string h = base::ToLower(host);
  if (h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local")) return out;
  if (std::optional<http::IPAddr> ip = http::ParseIP(h)) {
    out.isPrivate = isPrivateAddr(*ip);
    out.addresses.push_back(h);
    return out;
  }
  if (!resolver) return out;
  base::Result<std::vector<std::string>> addrs = resolver(h);
  if (!addrs || addrs->empty()) return out;
  for (const std::string& a : *addrs) {
    std::optional<http::IPAddr> ip = http::ParseIP(a);
    if (!ip || isPrivateAddr(*ip)) return out;
  }
  out.isPrivate = false;
  out.addresses = std::move(*addrs);
  return out;
}

bool IsPrivateHost(std::string_view host, const Resolver& resolver) {
  return checkHost(host, resolver).isPrivate;
}

bool IsPrivateHost(std::string_view host) {
  static const Resolver system = SystemResolver();
  return IsPrivateHost(host, system);
}

}  // namespace mirefold::upstream
