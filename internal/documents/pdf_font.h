// Turning the bytes of shown strings into text: ToUnicode maps, the simple fonts' encodings
// with their Differences and glyph names, and two-byte Type0 fonts. The reader gathers what a
// font dictionary says into FontFacts; everything here works on those plain facts, so it is
// tested without a document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mirefold::documents {

class TextDecoder {
 public:
  virtual ~TextDecoder() = default;
  // The UTF-8 text of a string's raw bytes; codes with no known text give nothing.
  virtual std::string decode(std::string_view raw) const = 0;
};

// The base encodings of simple fonts. kNone is a font that names none (or one we do not
// know); it falls back to what its kind of font most likely holds.
enum class BaseEncoding { kNone, kStandard, kWinAnsi, kMacRoman };

struct FontFacts {
  std::string subtype;                    // Type1, TrueType, Type0, ... ("" when missing)
  std::string encodingName;               // Encoding as a name (WinAnsiEncoding, Identity-H, ...)
  BaseEncoding base = BaseEncoding::kNone;  // from the name, or the dictionary's BaseEncoding
  std::vector<std::pair<int, std::string>> differences;  // code, glyph name
  std::optional<std::string> toUnicode;   // the ToUnicode stream's decoded bytes
};

// A ToUnicode map: codespace ranges split the bytes into codes, and bfchar and bfrange give
// each code its text. Ranges stay ranges, so a map stays as small as its source.
class CMap {
 public:
  // Parses the map's text; what cannot be read is skipped, never a failure.
  static CMap parse(std::string_view text);

  struct Range {
    uint32_t lo = 0, hi = 0;
    std::string start;  // UTF-16BE text of lo; each later code adds its offset to it
  };
  struct Space {
    int length = 1;  // bytes
    uint8_t lo[4] = {}, hi[4] = {};
  };

  // The next code of raw from position pos: its value and byte length. Without codespace
  // ranges every code is defaultLength bytes.
  std::pair<uint32_t, int> next(std::string_view raw, size_t pos, int defaultLength) const;
  // The UTF-8 text of a code, or nothing when the map does not hold it.
  std::optional<std::string> lookup(uint32_t code) const;
  bool empty() const { return chars_.empty() && ranges_.empty(); }
  const std::vector<Space>& spaces() const { return spaces_; }

 private:
  std::vector<Space> spaces_;
  std::unordered_map<uint32_t, std::string> chars_;  // UTF-8 text by code
  std::vector<Range> ranges_;                        // sorted by lo
};

// UTF-16BE to UTF-8, surrogate pairs joined; an unpaired surrogate becomes U+FFFD. A lone
// byte counts as a code point of its own.
std::string utf16ToUTF8(std::string_view units);

// The text of a glyph name: the Adobe Glyph List for New Fonts, the uniXXXX and uXXXX[XX]
// forms, ligature names joined with "_" and suffixes after "." dropped. Unknown gives "".
std::string glyphText(std::string_view name);

// The Unicode code point of a byte in a base encoding; 0 when the encoding leaves it unset.
char32_t encodingChar(BaseEncoding base, uint8_t code);

std::unique_ptr<TextDecoder> makeDecoder(const FontFacts& facts);

}  // namespace mirefold::documents
