// The address classification behind the redirect guard: which hosts and addresses count as
// private (loopback, link-local, unique-local, the RFC 1918 and shared ranges, multicast and
// reserved space), and the resolver it asks about names.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/url.h"

namespace mirefold::upstream {

// Every address of a host name, as text. Tests put a table of their own in its place.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The platform resolver (getaddrinfo), with no deadline of its own.
Resolver SystemResolver();

// IPv4: 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16 and everything from
// 224.0.0.0 up; IPv6: ::, ::1, fc00::/7, fe80::/10, ff00::/8. Mapped IPv4 counts as IPv4.
bool isPrivateAddr(const http::IPAddr& ip);

// localhost and names under .localhost or .local, private literal addresses, and names that
// do not resolve, resolve to nothing, or resolve to any address that is private or unreadable.
bool IsPrivateHost(std::string_view host);
bool IsPrivateHost(std::string_view host, const Resolver& resolver);

// IsPrivateHost that also gives the addresses it checked (the literal itself, or every address
// of the name), so that a connection can be pinned to them.
struct HostCheck {
  bool isPrivate = true;
  std::vector<std::string> addresses;
};
HostCheck checkHost(std::string_view host, const Resolver& resolver);

}  // namespace mirefold::upstream
