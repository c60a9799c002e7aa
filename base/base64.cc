#include "base/base64.h"

#include <array>
#include <cstdint>

namespace mirefold::base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap makeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = i;
  return m;
}

constexpr DecodeMap kStdDecode = makeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = makeDecodeMap(kURLAlphabet);

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64 form) {
  const char* alphabet = form == Base64::kRawURL ? kURLAlphabet : kStdAlphabet;
  const bool pad = form == Base64::kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    out += alphabet[v >> 6 & 0x3F];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

// Decodes quantum by quantum as Go's Encoding.decodeQuantum does: newlines are skipped anywhere,
// a short final quantum must be padded (standard form) or end the input (raw forms), and after
// the padding only newlines may follow. Bits left over in a short quantum are ignored.
std::optional<std::string> Base64Decode(std::string_view text, Base64 form) {
  const DecodeMap& dmap = form == Base64::kRawURL ? kURLDecode : kStdDecode;
  const bool padded = form == Base64::kStd;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    uint8_t quantum[4] = {};
    size_t dlen = 4;
    bool done = false;
    for (size_t j = 0; j < 4; ++j) {
      while (si < text.size() && IsNewline(text[si])) ++si;
      if (si == text.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return std::nullopt;  // a lone sextet, or missing padding
        dlen = j;
        done = true;
        break;
      }
      const char c = text[si++];
      const uint8_t v = dmap[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        quantum[j] = v;
        continue;
      }
      if (c != '=' || !padded) return std::nullopt;
      // Padding: allowed only as the third or fourth character of a quantum.
      if (j < 2) return std::nullopt;
      if (j == 2) {
        // "==" is required here; the second '=' may be preceded by newlines.
        while (si < text.size() && IsNewline(text[si])) ++si;
        if (si == text.size() || text[si] != '=') return std::nullopt;
        ++si;
      }
      while (si < text.size() && IsNewline(text[si])) ++si;
      if (si < text.size()) return std::nullopt;  // data after the padding
      dlen = j;
      done = true;
      break;
    }
    const uint32_t v = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 |
                       uint32_t{quantum[2]} << 6 | uint32_t{quantum[3]};
    out += static_cast<char>(v >> 16 & 0xFF);
    if (dlen >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (dlen == 4) out += static_cast<char>(v & 0xFF);
    if (done) return out;
  }
}

}  // namespace mirefold::base
