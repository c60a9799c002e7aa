/*
 * Turns the raw bytes of a shown PDF string into UTF-8 text. makeDecoder parses the font's
 * ToUnicode stream, if there is one, into a CMap and picks one of two decoders. A simple font gets
 * a SimpleDecoder, whose 256 strings are worked out beforehand from the base encoding, the
 * Differences and the map. A Type0 font gets a Type0Decoder, which keeps the map and splits the
 * bytes into codes as it decodes. Decoding changes no state; the encoding and glyph name tables
 * are shared by all fonts and are constant once built.
 */
#include "internal/documents/pdf_font.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "base/text.h"

namespace mirefold::documents {
namespace {

using Table = std::array<char32_t, 256>;

// Printable ASCII, which all three base encodings share but for Standard's two quotes.
constexpr Table asciiTable() {
  // Zero-filled, so a code that no table sets reads as 0, which makeDecoder takes as "no text".
  Table t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = static_cast<char32_t>(c);
  return t;
}

constexpr Table standardTable() {
  Table t = asciiTable();
  t[0x27] = 0x2019;  // quoteright
  t[0x60] = 0x2018;  // quoteleft
  // Upper-half codes missing from this list stay 0; 0x80 is one of them.
  constexpr std::pair<uint8_t, char32_t> high[] = {
      {0xA1, 0x00A1}, {0xA2, 0x00A2}, {0xA3, 0x00A3}, {0xA4, 0x2044}, {0xA5, 0x00A5},
      {0xA6, 0x0192}, {0xA7, 0x00A7}, {0xA8, 0x00A4}, {0xA9, 0x0027}, {0xAA, 0x201C},
      {0xAB, 0x00AB}, {0xAC, 0x2039}, {0xAD, 0x203A}, {0xAE, 0xFB01}, {0xAF, 0xFB02},
      {0xB1, 0x2013}, {0xB2, 0x2020}, {0xB3, 0x2021}, {0xB4, 0x00B7}, {0xB6, 0x00B6},
      {0xB7, 0x2022}, {0xB8, 0x201A}, {0xB9, 0x201E}, {0xBA, 0x201D}, {0xBB, 0x00BB},
      {0xBC, 0x2026}, {0xBD, 0x2030}, {0xBF, 0x00BF}, {0xC1, 0x0060}, {0xC2, 0x00B4},
      {0xC3, 0x02C6}, {0xC4, 0x02DC}, {0xC5, 0x00AF}, {0xC6, 0x02D8}, {0xC7, 0x02D9},
      {0xC8, 0x00A8}, {0xCA, 0x02DA}, {0xCB, 0x00B8}, {0xCD, 0x02DD}, {0xCE, 0x02DB},
      {0xCF, 0x02C7}, {0xD0, 0x2014}, {0xE1, 0x00C6}, {0xE3, 0x00AA}, {0xE8, 0x0141},
      {0xE9, 0x00D8}, {0xEA, 0x0152}, {0xEB, 0x00BA}, {0xF1, 0x00E6}, {0xF5, 0x0131},
      {0xF8, 0x0142}, {0xF9, 0x00F8}, {0xFA, 0x0153}, {0xFB, 0x00DF},
  };
  for (auto [code, ch] : high) t[code] = ch;
  return t;
}

constexpr Table winAnsiTable() {
  Table t = asciiTable();
  // The zeros mark codes without a character: 0x81, 0x8D, 0x8F, 0x90 and 0x9D.
  constexpr char32_t c1[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88
      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98
  };
  for (int i = 0; i < 32; ++i) t[0x80 + i] = c1[i];
  // From 0xA0 up the code is its own code point. The two exceptions below must come after this
  // loop, or it would overwrite them.
  for (int c = 0xA0; c <= 0xFF; ++c) t[c] = static_cast<char32_t>(c);
  t[0xA0] = 0x20;  // the encoding's glyph there is "space"
  t[0xAD] = 0x2D;  // and "hyphen"
  return t;
}

constexpr Table macRomanTable() {
  Table t = asciiTable();
  // Indexed by code minus 0x80. In this half only 0xF0 is left unset, and 0xCA is a plain space.
  constexpr char32_t high[128] = {
      0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
      0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
      0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
      0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
      0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
      0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
      0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
      0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x2126, 0x00E6, 0x00F8,  // B8
      0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
      0x00BB, 0x2026, 0x0020, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
      0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
      0x00FF, 0x0178, 0x2044, 0x00A4, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
      0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
      0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
      0,      0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
      0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
  };
  for (int i = 0; i < 128; ++i) t[0x80 + i] = high[i];
  return t;
}

// Built at compile time, so they can be used from any static initialiser without regard to its
// order.
constexpr Table kStandard = standardTable();
constexpr Table kWinAnsi = winAnsiTable();
constexpr Table kMacRoman = macRomanTable();

struct GlyphEntry {
  std::string_view name;
  char32_t ch;
};
constexpr GlyphEntry kGlyphs[] = {
#include "internal/documents/glyph_names.inc"
};

// Built on the first call and kept until the process ends, so no exit-time destructor can pull it
// from under a caller. The keys are views into kGlyphs and copy no names.
const std::unordered_map<std::string_view, char32_t>& glyphTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, char32_t>();
    t->reserve(std::size(kGlyphs));
    // emplace leaves an existing key alone, so the first entry wins should a name appear twice.
    for (const auto& g : kGlyphs) t->emplace(g.name, g.ch);
    return t;
  }();
  return *table;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hex digits as a number; nothing when one is not a digit.
std::optional<uint32_t> hexNumber(std::string_view s) {
  // Overflow is not checked: the callers pass four to six digits, which fit easily. An empty
  // string would give 0.
  uint32_t v = 0;
  for (char c : s) {
    int h = hexValue(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

// Surrogates and values past 0x10FFFF are not characters and have no valid UTF-8 form.
bool scalar(uint32_t v) { return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF); }

// One component of a glyph name (between underscores).
void appendComponent(std::string& out, std::string_view c) {
  // The list is tried before the patterns below, so a listed name that happens to start with "u"
  // keeps its listed character. A component that fits nothing adds nothing.
  const auto& table = glyphTable();
  if (auto it = table.find(c); it != table.end()) {
    base::AppendRune(out, it->second);
    return;
  }
  // Whole groups of four digits only: "uni00410042" has eight and gives "AB". "uni004" fails here,
  // reaches the "u" form below and fails there too, as "n" is no hex digit.
  if (c.size() > 3 && c.starts_with("uni") && (c.size() - 3) % 4 == 0) {
    // Gathered apart from out, so one bad group drops the whole component instead of leaving half
    // of it.
    std::string text;
    for (size_t i = 3; i < c.size(); i += 4) {
      auto v = hexNumber(c.substr(i, 4));
      if (!v || !scalar(*v)) return;
      base::AppendRune(text, static_cast<char32_t>(*v));
    }
    out += text;
    return;
  }
  if (c.size() >= 5 && c.size() <= 7 && c[0] == 'u') {
    auto v = hexNumber(c.substr(1));
    if (v && scalar(*v)) base::AppendRune(out, static_cast<char32_t>(*v));
  }
}

// PDF token reading for CMaps: just enough of the syntax to find the map's sections.
class CMapTokens {
 public:
  // Keeps a view only: the text must outlive the tokens.
  explicit CMapTokens(std::string_view s) : s_(s) {}

  enum class Type { kEnd, kHex, kName, kWord, kArrayOpen, kArrayClose, kOther };
  struct Token {
    Type type = Type::kEnd;
    std::string value;  // bytes of a hex string, a name without its slash, a word
  };

  Token next() {
    skipSpace();
    Token t;
    // At the end of the text every further call gives kEnd again, which the loops in CMap::parse
    // rely on to stop.
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    // The dictionary bracket has to be tested before the single "<", or it would be read as a hex
    // string.
    if (c == '<' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
      pos_ += 2;
      t.type = Type::kOther;
    } else if (c == '>' ) {
      pos_ += pos_ + 1 < s_.size() && s_[pos_ + 1] == '>' ? 2 : 1;
      t.type = Type::kOther;
    } else if (c == '<') {
      t.type = Type::kHex;
      ++pos_;
      // The high digit waiting for its partner, or -1 between bytes.
      int pending = -1;
      while (pos_ < s_.size() && s_[pos_] != '>') {
        int h = hexValue(s_[pos_++]);
        if (h < 0) continue;  // white space inside hex strings is allowed
        if (pending < 0) {
          pending = h;
        } else {
          t.value.push_back(static_cast<char>(pending * 16 + h));
          pending = -1;
        }
      }
      // A missing last digit counts as 0: <414> gives the bytes 0x41 0x40.
      if (pending >= 0) t.value.push_back(static_cast<char>(pending * 16));
      if (pos_ < s_.size()) ++pos_;
    } else if (c == '[') {
      ++pos_;
      t.type = Type::kArrayOpen;
    } else if (c == ']') {
      ++pos_;
      t.type = Type::kArrayClose;
    } else if (c == '(') {
      skipLiteral();
      t.type = Type::kOther;
    } else if (c == '/') {
      ++pos_;
      t.type = Type::kName;
      t.value = regular();
    } else {
      t.type = Type::kWord;
      t.value = regular();
      if (t.value.empty()) {  // a stray delimiter such as ')' or '{'
        // regular() has moved past nothing, so without this step the same byte would be read
        // forever.
        ++pos_;
        t.type = Type::kOther;
      }
    }
    return t;
  }

 private:
  static bool delimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
  }
  static bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0';
  }
  void skipSpace() {
    while (pos_ < s_.size()) {
      if (space(s_[pos_])) {
        // The line end that stops a comment is left for the next turn, which takes it as white
        // space.
        ++pos_;
      } else if (s_[pos_] == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }
  std::string regular() {
    size_t start = pos_;
    while (pos_ < s_.size() && !space(s_[pos_]) && !delimiter(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // Starts on the opening bracket, so the first turn makes the depth 1; "(a(b)c)" goes 1, 2, 1, 0.
  // A backslash skips the byte after it, so "\)" closes nothing. A backslash at the very end
  // leaves pos_ one past the size, which the < and >= tests still read as the end.
  void skipLiteral() {
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Takes one to four bytes, big-endian. The length is lost: <61> and <0061> are both 0x61, so a map
// written with two-byte codes still serves a simple font.
std::optional<uint32_t> codeOf(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (unsigned char b : bytes) v = v << 8 | b;
  return v;
}

// The destination of a bfchar entry as UTF-8: UTF-16BE bytes, or a glyph name.
std::optional<std::string> destination(const CMapTokens::Token& t) {
  if (t.type == CMapTokens::Type::kHex) return utf16ToUTF8(t.value);
  if (t.type == CMapTokens::Type::kName) return glyphText(t.value);
  return std::nullopt;
}

// start + offset, the bytes read as one big-endian number.
std::string addOffset(std::string start, uint32_t offset) {
  // Adds from the last byte up: 00FF plus 1 leaves 00 and carries 1, giving 0100. The length never
  // grows, so a carry out of the first byte is dropped.
  uint64_t carry = offset;
  for (size_t i = start.size(); i-- > 0 && carry != 0;) {
    uint64_t v = static_cast<unsigned char>(start[i]) + carry;
    start[i] = static_cast<char>(v & 0xFF);
    carry = v >> 8;
  }
  return start;
}

// Decoding is one lookup a byte; codes without text hold an empty string.
class SimpleDecoder : public TextDecoder {
 public:
  explicit SimpleDecoder(std::array<std::string, 256> table) : table_(std::move(table)) {}
  std::string decode(std::string_view raw) const override {
    std::string out;
    out.reserve(raw.size());
    for (unsigned char b : raw) out += table_[b];
    return out;
  }

 private:
  std::array<std::string, 256> table_;
};

class Type0Decoder : public TextDecoder {
 public:
  Type0Decoder(CMap map, int fixedLength) : map_(std::move(map)), fixedLength_(fixedLength) {}
  std::string decode(std::string_view raw) const override {
    std::string out;
    size_t pos = 0;
    while (pos < raw.size()) {
      uint32_t code = 0;
      int length = 0;
      if (fixedLength_ > 0) {
        // An odd last byte is taken as a code of one byte, so nothing is read past the end.
        length = static_cast<int>(std::min<size_t>(fixedLength_, raw.size() - pos));
        for (int i = 0; i < length; ++i) code = code << 8 | static_cast<unsigned char>(raw[pos + i]);
      } else {
        // The length is at least 1, since bytes are left and CMap::parse stores no empty codespace
        // range; the loop therefore moves on each time.
        std::tie(code, length) = map_.next(raw, pos, 2);
      }
      pos += static_cast<size_t>(length);
      if (auto text = map_.lookup(code)) out += *text;
    }
    return out;
  }

 private:
  CMap map_;
  int fixedLength_;  // 2 for the Identity encodings; 0 when the map's codespace decides
};

}  // namespace

std::string utf16ToUTF8(std::string_view units) {
  std::string out;
  if (units.size() == 1) {
    base::AppendRune(out, static_cast<unsigned char>(units[0]));
    return out;
  }
  // Reads two bytes, so the caller must know that i + 1 is still inside.
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(units[i]) << 8 | static_cast<unsigned char>(units[i + 1]));
  };
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    char32_t u = unit(i);
    // i + 3 must be inside for the low half to be whole.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < units.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00: 0x3D shifted by 10 is 0xF400, the low half adds 0x200, and with 0x10000 that
        // makes U+1F600.
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Only the unpaired unit is replaced; the one after it is read afresh on the next turn.
    base::AppendRune(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

std::string glyphText(std::string_view name) {
  // The suffix goes before the split, so "T_h.liga" becomes "T_h" and then "Th". A name that
  // starts with a dot, such as ".notdef", is left empty.
  name = name.substr(0, name.find('.'));
  std::string out;
  while (!name.empty()) {
    size_t cut = name.find('_');
    appendComponent(out, name.substr(0, cut));
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  return out;
}

// The uint8_t keeps the index inside the tables. kNone gives 0 for each code, so makeDecoder
// replaces it with a real encoding first.
char32_t encodingChar(BaseEncoding base, uint8_t code) {
  switch (base) {
    case BaseEncoding::kStandard: return kStandard[code];
    case BaseEncoding::kWinAnsi: return kWinAnsi[code];
    case BaseEncoding::kMacRoman: return kMacRoman[code];
    case BaseEncoding::kNone: break;
  }
  return 0;
}

CMap CMap::parse(std::string_view text) {
  CMap m;
  CMapTokens tokens(text);
  using Type = CMapTokens::Type;
  // Only the three section words matter here; other tokens, the entry counts among them, are
  // passed over. A section ends at the first token that does not fit, normally its end word.
  for (auto t = tokens.next(); t.type != Type::kEnd; t = tokens.next()) {
    if (t.type != Type::kWord) continue;
    if (t.value == "begincodespacerange") {
      for (auto lo = tokens.next(); lo.type == Type::kHex; lo = tokens.next()) {
        auto hi = tokens.next();
        if (hi.type != Type::kHex) break;
        // Both tokens are already read, so skipping a bad pair leaves the next one aligned.
        if (lo.value.empty() || lo.value.size() > 4 || lo.value.size() != hi.value.size()) continue;
        Space s;
        s.length = static_cast<int>(lo.value.size());
        // The bound on the arrays is spelt out: GCC's -O3 does not carry it over from the check above.
        for (size_t i = 0; i < lo.value.size() && i < std::size(s.lo); ++i) {
          s.lo[i] = static_cast<uint8_t>(lo.value[i]);
          s.hi[i] = static_cast<uint8_t>(hi.value[i]);
        }
        m.spaces_.push_back(s);
      }
    } else if (t.value == "beginbfchar") {
      for (auto src = tokens.next(); src.type == Type::kHex; src = tokens.next()) {
        auto dst = destination(tokens.next());
        auto code = codeOf(src.value);
        if (!dst) break;
        // An unusable source code drops just its own entry. When a code comes twice, the later
        // text replaces the earlier.
        if (code) m.chars_[*code] = std::move(*dst);
      }
    } else if (t.value == "beginbfrange") {
      for (auto lo = tokens.next(); lo.type == Type::kHex; lo = tokens.next()) {
        auto hi = tokens.next();
        if (hi.type != Type::kHex) break;
        // Read before the range is judged, so that a bad range still uses up its three tokens.
        auto dst = tokens.next();
        auto first = codeOf(lo.value), last = codeOf(hi.value);
        bool usable = first && last && *first <= *last;
        if (dst.type == Type::kHex) {
          if (usable && !dst.value.empty()) m.ranges_.push_back(Range{*first, *last, std::move(dst.value)});
        } else if (dst.type == Type::kArrayOpen) {
          // One destination per code, in order; the array may be shorter than the range.
          uint64_t code = usable ? *first : 0;
          for (auto d = tokens.next(); d.type != Type::kArrayClose && d.type != Type::kEnd; d = tokens.next()) {
            auto text = destination(d);
            // The counter is 64 bits wide, so after 0xFFFFFFFF it passes the last code instead of
            // wrapping to 0. Elements beyond the range, or of an unusable one, are read and
            // dropped.
            if (usable && text && code <= *last) m.chars_[static_cast<uint32_t>(code)] = std::move(*text);
            // Counts elements without text too, or the ones after them would shift to the wrong
            // codes.
            ++code;
          }
        } else {
          break;
        }
      }
    }
  }
  // lookup searches by binary search and needs this order. Being stable, the sort keeps ranges
  // with the same lo in source order, and lookup then lands on the later one.
  std::stable_sort(m.ranges_.begin(), m.ranges_.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  return m;
}

std::pair<uint32_t, int> CMap::next(std::string_view raw, size_t pos, int defaultLength) const {
  size_t left = raw.size() - pos;
  auto value = [&](int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(raw[pos + i]);
    return std::pair<uint32_t, int>{v, n};
  };
  if (spaces_.empty()) return value(static_cast<int>(std::min<size_t>(defaultLength, left)));
  int shortest = 4;
  // Short lengths are tried first. Each byte must lie between its own bounds: with <8140> to
  // <9FFC>, 0x8220 is outside because 0x20 is below 0x40, though as a number it lies between.
  for (int n = 1; n <= 4 && static_cast<size_t>(n) <= left; ++n) {
    for (const Space& s : spaces_) {
      if (s.length != n) continue;
      bool inside = true;
      for (int i = 0; i < n && inside; ++i) {
        auto b = static_cast<uint8_t>(raw[pos + i]);
        inside = b >= s.lo[i] && b <= s.hi[i];
      }
      if (inside) return value(n);
    }
  }
  for (const Space& s : spaces_) shortest = std::min(shortest, s.length);
  // Bytes outside every range are taken as one code of the shortest length, so the rest of
  // the string stays in step.
  return value(static_cast<int>(std::min<size_t>(shortest, left)));
}

std::optional<std::string> CMap::lookup(uint32_t code) const {
  if (auto it = chars_.find(code); it != chars_.end()) return it->second;
  // Finds the first range that starts after the code; the one before it has the nearest start and
  // is the one tested. For 0x8102 in <8100> <8102> <0061> the offset is 2, which gives 0063, "c".
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code, [](uint32_t c, const Range& r) { return c < r.lo; });
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  if (code > it->hi) return std::nullopt;
  return utf16ToUTF8(addOffset(it->start, code - it->lo));
}

std::unique_ptr<TextDecoder> makeDecoder(const FontFacts& facts) {
  // Without ToUnicode the map is empty, and a Type0 font then decodes to nothing.
  CMap map = facts.toUnicode ? CMap::parse(*facts.toUnicode) : CMap();
  if (facts.subtype == "Type0") {
    bool identity = facts.encodingName == "Identity-H" || facts.encodingName == "Identity-V";
    return std::make_unique<Type0Decoder>(std::move(map), identity ? 2 : 0);
  }
  // A simple font: one byte a code. ToUnicode wins, then Differences, then the base encoding.
  // A font that names no base encoding most likely holds Standard when it is a Type 1 font,
  // and WinAnsi-like codes otherwise.
  BaseEncoding base = facts.base;
  if (base == BaseEncoding::kNone) {
    bool type1 = facts.subtype == "Type1" || facts.subtype == "MMType1" || facts.subtype == "Type3";
    base = type1 ? BaseEncoding::kStandard : BaseEncoding::kWinAnsi;
  }
  // Filled from the weakest source to the strongest, each step overwriting the one before; the
  // order of the three steps is what sets the precedence.
  std::array<std::string, 256> table;
  for (int c = 0; c < 256; ++c) {
    if (char32_t ch = encodingChar(base, static_cast<uint8_t>(c))) base::AppendRune(table[c], ch);
  }
  for (const auto& [code, name] : facts.differences) {
    // An unknown glyph name blanks the code rather than leaving the base encoding's character.
    // Codes outside 0 to 255 would miss the array and are skipped.
    if (code >= 0 && code < 256) table[code] = glyphText(name);
  }
  if (!map.empty()) {
    for (int c = 0; c < 256; ++c) {
      // Only codes the map holds are replaced; the others keep what the earlier steps gave them.
      if (auto text = map.lookup(static_cast<uint32_t>(c))) table[c] = std::move(*text);
    }
  }
  return std::make_unique<SimpleDecoder>(std::move(table));
}

}  // namespace mirefold::documents
