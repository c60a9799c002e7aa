/*
 * Reads addresses in two independent ways. ParseURL, ResolveReference and RedactURL hand the text
 * to libcurl's URL API, and ParseURL keeps its successful results in a process-wide cache behind a
 * mutex. SplitURL checks the syntax by hand, cutting off fragment, scheme and query before it
 * reads the authority and path, with unescape applying the rules of each part. URLHostname then
 * takes the host that SplitURL gives. URLError builds both its text and its payload from one
 * RedactURL result, so the two show the same address.
 */
#include "http/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "http/curl_init.h"

namespace mirefold::http {

namespace {

// Go's url.Error operation name: "Get", "Post", ...
std::string ErrorOp(std::string_view method) {
  // An empty method counts as GET. Otherwise the first byte stays as it is and the rest is
  // lowered: "DELETE" gives "Delete".
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  op += base::AsciiLower(method.substr(1));
  return op;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string text(url);
  CURLU* h = curl_url();
  if (h == nullptr) return text;
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* pw = nullptr;
    if (curl_url_get(h, CURLUPART_PASSWORD, &pw, 0) == CURLUE_OK && pw != nullptr) {
      // Only the presence of a password matters, so its text is freed unread.
      curl_free(pw);
      char* out = nullptr;
      if (curl_url_set(h, CURLUPART_PASSWORD, "***", 0) == CURLUE_OK &&
          curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK) {
        text = out;
      }
      curl_free(out);
    }
  }
  curl_url_cleanup(h);
  return text;
}

namespace {

std::string CurlPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  std::string out;
  // The text is copied before curl_free releases it. A missing part and a failed read both give
  // "".
  if (curl_url_get(h, part, &v, flags) == CURLUE_OK && v != nullptr) out = v;
  curl_free(v);
  return out;
}

// Parsing an address with libcurl costs microseconds, and a backend's address repeats on every
// request: parsed addresses are kept (the same text always parses the same way).
class ParsedCache {
 public:
  std::optional<URLParts> Find(const std::string& url) {
    std::lock_guard lk(mu_);
    auto it = map_.find(url);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& url, const URLParts& parts) {
    std::lock_guard lk(mu_);
    // A full cache is emptied at once instead of tracking age: with 512 entries held, the next Put
    // clears them and stores its own, so the map never grows past kMax.
    if (map_.size() >= kMax) map_.clear();
    // Two threads may both miss and parse the same text; emplace then keeps the first entry, which
    // equals the second.
    map_.emplace(url, parts);
  }

 private:
  static constexpr size_t kMax = 512;
  std::mutex mu_;  // guards: map_
  std::unordered_map<std::string, URLParts> map_;
};

ParsedCache& Parsed() {
  static ParsedCache* cache = new ParsedCache();  // never destroyed: used until exit
  return *cache;
}

base::Result<URLParts> ParseURLUncached(const std::string& text) {
  InitCurlOnce();
  CURLU* h = curl_url();
  if (h == nullptr) return base::Fail(base::Error::New("out of memory"));
  // The flag lets libcurl parse schemes it cannot transfer, so that a caller can still see and
  // refuse them by name.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return base::Fail(
        base::Error::New(fmt::format("parse {}: {}", base::Quote(text), curl_url_strerror(rc))));
  }
  URLParts parts;
  parts.URL = CurlPart(h, CURLUPART_URL);
  parts.Scheme = base::AsciiLower(CurlPart(h, CURLUPART_SCHEME));
  std::string host = CurlPart(h, CURLUPART_HOST);
  // libcurl gives an IPv6 host with its brackets; they come off here, so "[::1]" is held as "::1",
  // the form ParseIP takes.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  parts.Host = base::AsciiLower(host);
  std::string port = CurlPart(h, CURLUPART_PORT);
  parts.ExplicitPort = !port.empty();
  if (port.empty()) port = CurlPart(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.Port = port.empty() ? 0 : std::atoi(port.c_str());
  curl_url_cleanup(h);
  return parts;
}

}  // namespace

base::Error URLError(std::string_view method, std::string_view url, base::Error err) {
  URLFailure failure{ErrorOp(method), RedactURL(url)};
  // The text is put together before failure and err are moved into the payload. With no err it
  // ends after the quoted address.
  std::string text = failure.Op + " " + base::Quote(failure.URL);
  if (err) text += ": " + err.message();
  return base::Error::WithPayload(std::move(failure), std::move(text), std::move(err));
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IPAddr ip;
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    // The other 12 bytes stay zero, so the defaulted comparison of two IPv4 addresses depends on
    // their 4 bytes alone.
    std::memcpy(ip.Bytes.data(), &a, 4);
    ip.V4 = true;
    return ip;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  std::memcpy(ip.Bytes.data(), &a, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.Bytes.data(), kMapped, 12) == 0) {
    std::array<uint8_t, 16> v4{};
    std::memcpy(v4.data(), ip.Bytes.data() + 12, 4);
    ip.Bytes = v4;
    ip.V4 = true;
  }
  return ip;
}

bool IsLoopback(const IPAddr& ip) {
  if (ip.V4) return ip.Bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.Bytes == kOne;
}

std::string_view URLScheme(std::string_view ref) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < ref.size(); ++i) {
    char c = ref[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    // The result is a view into ref and lives no longer than its text. A slash before the colon
    // ends the search, so "/relative:path" has no scheme.
    if (i > 0 && c == ':') return ref.substr(0, i);
    return {};
  }
  return {};
}

base::Result<URLParts> ParseURL(std::string_view url) {
  std::string text(url);
  if (std::optional<URLParts> hit = Parsed().Find(text)) return *hit;
  base::Result<URLParts> parts = ParseURLUncached(text);
  // Failures are not kept, so a bad address is parsed again each time. The key is the text as
  // given, so two spellings of one address take two entries.
  if (parts) Parsed().Put(text, *parts);
  return parts;
}

base::Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  InitCurlOnce();
  std::string_view scheme = URLScheme(ref);
  // A non-web absolute address stays as written so that a policy can refuse it by its scheme
  // even when it has no "//" part (mailto:, javascript:).
  if (!scheme.empty() && !base::AsciiEqualFold(scheme, "http") && !base::AsciiEqualFold(scheme, "https")) {
    return std::string(ref);
  }
  std::string baseText(base), refText(ref);
  CURLU* h = curl_url();
  if (h == nullptr) return base::Fail(base::Error::New("out of memory"));
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, baseText.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(h, CURLUPART_URL, refText.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return base::Fail(base::Error::New(curl_url_strerror(rc)));
  }
  std::string out = CurlPart(h, CURLUPART_URL);
  curl_url_cleanup(h);
  return out;
}

// ---- Go's url.Parse syntax ----

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked c with isHex; other bytes give a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may hold unescaped.
bool hostByteOK(char c) {
  if (isAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

enum class Escape { kPath, kHost, kZone, kUserinfo, kFragment };

// Decodes the escapes of one URL part, or gives nothing when the part breaks the rules of its
// mode. Path, userinfo and fragment need only well-formed escapes; host and zone also limit the
// bytes.
std::optional<std::string> unescape(std::string_view s, Escape mode) {
  std::string out;
  out.reserve(s.size());
  const bool hostLike = mode == Escape::kHost || mode == Escape::kZone;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" at the end is refused, as is "%zz".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      const int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      const bool pct25 = s.substr(i, 3) == "%25";
      // In a host, escapes are only for bytes beyond ASCII (and "%25" in an IPv6 zone).
      if (mode == Escape::kHost && unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      // A zone may also escape a space or a byte that a host could hold plainly: "%41" passes, but
      // "%2F" is refused because "/" is not a host byte.
      if (mode == Escape::kZone && !pct25 && v != ' ' && v < 0x80 && !hostByteOK(static_cast<char>(v))) {
        return std::nullopt;
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    // Unescaped bytes from 0x80 up pass, so a host may hold raw UTF-8.
    if (hostLike && static_cast<unsigned char>(c) < 0x80 && !hostByteOK(c)) return std::nullopt;
    out += c;
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  // No port at all passes, and so does a lone ":" without digits.
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // "[fe80::1%25eth0]:80" is decoded in three pieces, "[fe80::1", "%25eth0" and "]:80", because
    // only the middle one follows the zone rules. Joined again they give "[fe80::1%eth0]:80".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Escape::kHost);
      auto b = unescape(host.substr(zone, close - zone), Escape::kZone);
      auto c = unescape(host.substr(close), Escape::kHost);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Escape::kHost);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<URLSyntax> SplitURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment goes first, so a "?" or ":" inside it is not taken for a query or scheme. It is
    // checked and then dropped.
    if (!unescape(rest.substr(hash + 1), Escape::kFragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  URLSyntax u;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.Scheme = base::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query is cut off without a look at its escapes, so a malformed one there does not refuse
    // the address.
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) return u;  // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" ends the userinfo, so "a@b@h" has the host "h". The userinfo is checked but not
    // returned.
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return std::nullopt;
      size_t colon = userinfo.find(':');
      if (!unescape(userinfo.substr(0, colon), Escape::kUserinfo)) return std::nullopt;
      if (colon != std::string_view::npos && !unescape(userinfo.substr(colon + 1), Escape::kUserinfo)) {
        return std::nullopt;
      }
    }
    u.Host = std::move(*host);
  }
  if (!unescape(rest, Escape::kPath)) return std::nullopt;
  return u;
}

std::string URLHostname(std::string_view host) {
  // The last colon counts only if a port follows: "[::1]:8080" loses ":8080", while in "[::1]" the
  // tail ":1]" is no port and stays. Both end as "::1".
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace mirefold::http
