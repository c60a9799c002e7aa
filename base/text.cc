#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace mirefold::base {
namespace {

struct CaseRange {
  char32_t lo;
  char32_t hi;
  uint32_t stride;  // 1: every code point in [lo, hi]; 2: every other one, starting at lo
  int32_t delta;
};

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

#include "base/unicode_tables.inc"

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr unsigned char kRuneSelf = 0x80;
constexpr char kLowerHex[] = "0123456789abcdef";

template <size_t N>
char32_t mapRune(const CaseRange (&table)[N], char32_t r) {
  // The last range whose lo <= r.
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const CaseRange& cr) { return v < cr.lo; });
  if (it == std::begin(table)) return r;
  --it;
  if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + it->delta);
}

char32_t simpleLower(char32_t r) {
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return mapRune(kLowerRanges, r);
}

char32_t simpleFold(char32_t r) {
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return mapRune(kFoldRanges, r);
}

template <size_t N>
bool inRanges(const RuneRange (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return r <= it->hi;
}

bool isPrint(char32_t r) {
  if (r < kRuneSelf) return r >= 0x20 && r < 0x7F;
  return inRanges(kPrintRanges, r);
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that the lead byte b announces, assuming it is well formed;
// 1 for a byte that cannot start a sequence.
size_t sequenceLength(unsigned char b) {
  if (b < 0xC2) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 1;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < kRuneSelf) return {b0, 1};
  const size_t n = sequenceLength(b0);
  if (n == 1 || s.size() < n) {
    // A truncated sequence is still invalid as a whole; Go reports width 1 either way.
    return {kRuneError, 1};
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  // The second byte's accepted range excludes overlong forms, surrogates and values past
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  if (n == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (!IsContinuation(b2)) return {kRuneError, 1};
  if (n == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  const auto b3 = static_cast<unsigned char>(s[3]);
  if (!IsContinuation(b3)) return {kRuneError, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 |
                                (b3 & 0x3F)),
          4};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.Rune == kRuneError && d.Width == 1) return false;
    i += d.Width;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.Rune == kRuneError && d.Width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.Width));
    }
    i += d.Width;
  }
  return out;
}

namespace {
bool isSpaceSeparator(char32_t r) {
  return r == '\t' || r == 0x20 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}
}  // namespace

std::string_view TrimSpaceSeparators(std::string_view s) {
  // Forward decoding only: the end is the end of the last rune that is no separator, so a
  // broken byte stays in place.
  size_t begin = 0;
  while (begin < s.size()) {
    DecodedRune d = DecodeRune(s.substr(begin));
    if (!isSpaceSeparator(d.Rune)) break;
    begin += d.Width;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    i += d.Width;
    if (!isSpaceSeparator(d.Rune)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool IsLetter(char32_t r) {
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z');
  return inRanges(kLetterRanges, r);
}

bool IsDigit(char32_t r) {
  if (r < kRuneSelf) return r >= '0' && r <= '9';
  return inRanges(kDigitRanges, r);
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  if (r >= 0x2000 && r <= 0x200A) return true;
  switch (r) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpace(d.Rune)) break;
    start += d.Width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character: at most three continuation bytes before a
    // lead byte; anything else is taken one byte at a time, as Go's DecodeLastRune does.
    size_t begin = end - 1;
    size_t limit = end >= start + 4 ? end - 4 : start;
    while (begin > limit && IsContinuation(static_cast<unsigned char>(s[begin]))) --begin;
    DecodedRune d = DecodeRune(s.substr(begin, end - begin));
    if (begin + d.Width != end) d = {kRuneError, 1};
    if (!IsSpace(d.Rune)) break;
    end -= d.Width;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < kRuneSelf) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, simpleLower(d.Rune));
    i += d.Width;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = DecodeRune(a.substr(i));
    const DecodedRune rb = DecodeRune(b.substr(j));
    i += ra.Width;
    j += rb.Width;
    // Invalid bytes decode to U+FFFD on both sides and so compare equal, as in Go.
    if (ra.Rune == rb.Rune) continue;
    if (simpleFold(ra.Rune) != simpleFold(rb.Rune)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string_view CutAtBoundary(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (i + d.Width > n) break;
    i += d.Width;
  }
  return s.substr(0, i);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.Rune == kRuneError && d.Width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t r = d.Rune;
    i += d.Width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpaceTab(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string ErrnoText(int code) {
  char buf[256];
  std::string text = strerror_r(code, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace mirefold::base
