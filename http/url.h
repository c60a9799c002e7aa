// Addresses: IP literals, absolute URLs as the transport reads them, references resolved
// against them, the syntax check of Go's url.Parse, and the failure text that names an address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace mirefold::http {

// An IP address. IPv4 addresses, also those written mapped into IPv6 (::ffff:a.b.c.d), are
// held in their 4-byte form, as Go's To4 gives them.
struct IPAddr {
  std::array<uint8_t, 16> Bytes{};  // the first 4 for IPv4
  bool V4 = false;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};
// A literal IPv4 (dotted decimal, no leading zeros) or IPv6 address, without brackets or zone.
std::optional<IPAddr> ParseIP(std::string_view text);
bool IsLoopback(const IPAddr& ip);

struct URLParts {
  std::string Scheme;  // lower case
  std::string Host;    // lower case, IPv6 without brackets
  int Port = 0;        // the explicit port, or the scheme's default
  bool ExplicitPort = false;
  std::string URL;     // the normalised address
};
// Parses an absolute address the way the transport connects to it. Schemes other than http
// and https parse too (for policies that must refuse them by name); an address without "//"
// after its scheme does not.
base::Result<URLParts> ParseURL(std::string_view url);
// The scheme of an absolute reference ("HTTP" for "HTTP://x"), or "" for a relative one.
std::string_view URLScheme(std::string_view ref);
// A reference (a Location header) resolved against the address it came from.
base::Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// An address as Go's url.Parse splits it, nothing normalised: the scheme in lower case ("" for
// none) and the authority's host as written, port included and escapes decoded ("" when the
// address has no "//" authority). None for what url.Parse refuses: control bytes, bad escapes,
// a bad port, bytes a host may not hold, a first path segment with a colon and no scheme.
struct URLSyntax {
  std::string Scheme;
  std::string Host;
};
std::optional<URLSyntax> SplitURL(std::string_view raw);
// A URLSyntax host without its port or IPv6 brackets, as Go's URL.Hostname gives it.
std::string URLHostname(std::string_view host);

// The address as failure texts show it: a password in it becomes "***".
std::string RedactURL(std::string_view url);
// Go's url.Error: `Op "URL": err`, the address redacted. The error carries a URLFailure, so a
// caller that must not show the address can reach the failure inside it.
struct URLFailure {
  std::string Op;   // "Get", "Head", "Post", ...
  std::string URL;  // redacted
};
base::Error URLError(std::string_view method, std::string_view url, base::Error err);

}  // namespace mirefold::http
