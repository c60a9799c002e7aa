/*
 * Checks the decoding of PDF strings from the smallest piece up to whole documents. Glyph names,
 * base encodings, UTF-16 and CMaps are tried first on their own, then makeDecoder on hand-filled
 * FontFacts, and last real documents written in memory and read back with openPDF and pageText.
 * Most tests walk a table of cases and print the failing case with the mismatch.
 */
#include "internal/documents/pdf_font.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/documents/pdf.h"
#include "internal/documents/pdf_testing.h"

namespace mirefold::documents {
namespace {

// Takes ints, so values from 0x80 up can be listed without a narrowing error, and zero bytes are
// kept where a C string literal would end.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(GlyphText, Names) {
  struct Case {
    std::string name, want;
  };
  // Covers the three routes of a component: the list, the "uni" groups and the "u" form. Names
  // that fit none of them must come back empty, not as a replacement character.
  const std::vector<Case> cases = {
      {"A", "A"},
      {"quoteright", "\u2019"},
      {"Euro", "\u20AC"},
      {"eacute", "\u00E9"},
      {"Omega", "\u2126"},
      {"fi", "\uFB01"},
      {"uni0041", "A"},
      {"uni00410042", "AB"},
      {"uni20AC", "\u20AC"},
      {"uniD800", ""},       // a surrogate is no character
      {"uni004", ""},        // not a whole group of four
      {"uni00G1", ""},
      {"u1F600", "\U0001F600"},
      {"u0041", "A"},
      {"u110000", ""},       // past the last code point
      {"uDFFF", ""},
      {"a.sc", "a"},         // a suffix names a variant of the same character
      {"f_f_i", "ffi"},
      {"T_h.liga", "Th"},
      {"f_uni0069", "fi"},
      {".notdef", ""},
      {"g123", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glyphText(c.name), c.want) << c.name;
  }
}

TEST(EncodingChar, BaseEncodings) {
  struct Case {
    BaseEncoding base;
    int code;
    char32_t want;
  };
  // Besides ordinary codes the table picks those where the encodings differ: 0x27 is a curly quote
  // in Standard and a straight one in WinAnsi. The rows that want 0 are unset codes, and kNone,
  // which has no table.
  const std::vector<Case> cases = {
      {BaseEncoding::kStandard, 'A', 'A'},       {BaseEncoding::kStandard, 0x27, 0x2019},
      {BaseEncoding::kStandard, 0x60, 0x2018},   {BaseEncoding::kStandard, 0xAE, 0xFB01},
      {BaseEncoding::kStandard, 0xE8, 0x0141},   {BaseEncoding::kStandard, 0x80, 0},
      {BaseEncoding::kWinAnsi, 0x27, '\''},      {BaseEncoding::kWinAnsi, 0x80, 0x20AC},
      {BaseEncoding::kWinAnsi, 0x93, 0x201C},    {BaseEncoding::kWinAnsi, 0xE9, 0x00E9},
      {BaseEncoding::kWinAnsi, 0x81, 0},         {BaseEncoding::kWinAnsi, 0xA0, ' '},
      {BaseEncoding::kMacRoman, 0x8E, 0x00E9},   {BaseEncoding::kMacRoman, 0xD5, 0x2019},
      {BaseEncoding::kMacRoman, 0xDE, 0xFB01},   {BaseEncoding::kMacRoman, 0xA5, 0x2022},
      {BaseEncoding::kNone, 'A', 0},             {BaseEncoding::kStandard, 0x1F, 0},
  };
  for (const auto& c : cases) {
    // The enum class has no stream output of its own, so it is printed as its number.
    EXPECT_EQ(encodingChar(c.base, static_cast<uint8_t>(c.code)), c.want) << static_cast<int>(c.base) << " " << c.code;
  }
}

TEST(UTF16, ToUTF8) {
  struct Case {
    std::string name, in, want;
  };
  // The lone high surrogate is followed by a plain "A", which shows that the unit after a broken
  // pair is not swallowed.
  const std::vector<Case> cases = {
      {"one unit", bytes({0x00, 0x41}), "A"},
      {"surrogate pair", bytes({0xD8, 0x3D, 0xDE, 0x00}), "\U0001F600"},
      {"lone high surrogate", bytes({0xD8, 0x3D, 0x00, 0x41}), "\uFFFDA"},
      {"lone low surrogate", bytes({0xDE, 0x00}), "\uFFFD"},
      {"one byte is a code point", bytes({0x41}), "A"},
      {"odd trailing byte dropped", bytes({0x00, 0x41, 0x42}), "A"},
      {"several code points", bytes({0x00, 0x66, 0x00, 0x69}), "fi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16ToUTF8(c.in), c.want) << c.name;
  }
}

// Mixes code lengths of one, two and three bytes with each form of destination. The three-byte
// range can never match, as its first byte 00 already fits <00> <7F>. The two ranges of the first
// bfrange section overlap at 0x8100 and 0x8101, and the array has one element fewer than its range
// has codes.
constexpr std::string_view kMixedCMap = R"(
/CIDInit /ProcSet findresource begin
12 dict begin
begincmap
/CMapName /Test def
3 begincodespacerange
<00> <7F>
<8000> <FFFF>
<000000> <000000>
endcodespacerange
4 beginbfchar
<41> <0058>
<8001> <D83DDE00>
<8002> <006600660069>
<8003> /eacute
endbfchar
2 beginbfrange
<8100> <8102> <0061>
<80FF> <8101> [<0031> <0032>]
endbfrange
1 beginbfrange
<9000> <90FF> <00FF>
endbfrange
endcmap
CMapName currentdict /CMap defineresource pop
end
end
)";

TEST(CMap, Forms) {
  CMap map = CMap::parse(kMixedCMap);
  struct Case {
    std::string name;
    uint32_t code;
    std::optional<std::string> want;
  };
  // For 0x9001 the offset 1 is added to 00FF, which must give 0100 and not 0000. The wanted
  // nullopt differs from an empty string: the map does not hold the code at all.
  const std::vector<Case> cases = {
      {"bfchar", 0x41, "X"},
      {"bfchar with a surrogate pair", 0x8001, "\U0001F600"},
      {"bfchar with a ligature of three", 0x8002, "ffi"},
      {"bfchar with a glyph name", 0x8003, "\u00E9"},
      // The array form holds 0x80FF and 0x8100 only; where it reaches it wins over the range
      // from a start value, which gives the codes beyond.
      {"bfrange array", 0x80FF, "1"},
      {"bfrange array over a start-value range", 0x8100, "2"},
      {"bfrange from a start value", 0x8101, "b"},
      {"bfrange from a start value, last code", 0x8102, "c"},
      {"a start value carries into the next byte", 0x9001, "\u0100"},
      {"missing code", 0x42, std::nullopt},
      {"past a range", 0x8103, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map.lookup(c.code), c.want) << c.name;
  }
}

TEST(CMap, CodespaceSplitsCodes) {
  CMap map = CMap::parse(kMixedCMap);
  struct Case {
    std::string name, raw;
    std::vector<std::pair<uint32_t, int>> want;
  };
  const std::vector<Case> cases = {
      {"one-byte codes", "AB", {{0x41, 1}, {0x42, 1}}},
      {"two-byte codes", bytes({0x80, 0x01, 0x41}), {{0x8001, 2}, {0x41, 1}}},
      {"a shorter range matches first", bytes({0x00, 0x00, 0x00}), {{0x00, 1}, {0x00, 1}, {0x00, 1}}},
      {"outside every range: the shortest length", bytes({0x7F, 0x80}), {{0x7F, 1}, {0x80, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<uint32_t, int>> got;
    // Steps by the length that next returns, as the Type0 decoder does.
    for (size_t pos = 0; pos < c.raw.size();) {
      auto code = map.next(c.raw, pos, 2);
      got.push_back(code);
      pos += static_cast<size_t>(code.second);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Without codespace ranges the default length decides, and a short tail is one code.
  CMap none = CMap::parse("beginbfchar <0041> <0041> endbfchar");
  // The third byte is there to show that only two are taken.
  EXPECT_EQ(none.next(bytes({0x00, 0x41, 0x07}), 0, 2), (std::pair<uint32_t, int>{0x41, 2}));
  // One byte is left at position 2, so the length is cut from 2 to 1.
  EXPECT_EQ(none.next(bytes({0x00, 0x41, 0x07}), 2, 2), (std::pair<uint32_t, int>{0x07, 1}));
}

TEST(CMap, FourByteCodesAndHugeRanges) {
  // The widest range possible. It must stay a single entry; a map that spelt out each code would
  // need four thousand million of them.
  CMap map = CMap::parse(
      "1 begincodespacerange <00000000> <FFFFFFFF> endcodespacerange "
      "1 beginbfrange <00000000> <FFFFFFFF> <0020> endbfrange");
  // The four-byte codespace overrules the default length of 2.
  EXPECT_EQ(map.next(bytes({0x00, 0x00, 0x00, 0x21}), 0, 2), (std::pair<uint32_t, int>{0x21, 4}));
  // 0x20 plus the offset 0x21 is 0x41.
  EXPECT_EQ(map.lookup(0x21), "A");
  // 0020 plus 0xFFFFFFFF leaves 1F in the last byte and 00 in the first, and the rest of the carry
  // is dropped.
  EXPECT_EQ(map.lookup(0xFFFFFFFF), utf16ToUTF8(bytes({0x00, 0x1F})));  // wraps within two bytes
}

TEST(MakeDecoder, SimpleFonts) {
  struct Case {
    std::string name;
    FontFacts facts;
    std::string raw, want;
  };
  FontFacts winAnsi;
  winAnsi.subtype = "TrueType";
  winAnsi.base = BaseEncoding::kWinAnsi;
  FontFacts macRoman;
  macRoman.subtype = "Type1";
  macRoman.base = BaseEncoding::kMacRoman;
  FontFacts diffs;
  diffs.subtype = "Type1";
  diffs.base = BaseEncoding::kWinAnsi;
  // Leaves out "e", so that code must still come from WinAnsi. The unknown name on "d" must give
  // nothing, not the "d" of the base encoding.
  diffs.differences = {{'a', "Aacute"}, {'b', "uni263A"}, {'c', "f_f"}, {'d', "nosuchglyph"}};
  FontFacts type1;
  type1.subtype = "Type1";
  FontFacts trueType;
  trueType.subtype = "TrueType";
  FontFacts toUnicode;
  toUnicode.subtype = "Type1";
  // The map below covers the same code, so "X" in the result can only come from ToUnicode.
  toUnicode.differences = {{'a', "B"}};
  toUnicode.toUnicode = "beginbfchar <61> <0058> endbfchar";
  // Keeps the Differences of the copy, so "a" reads as "B" from there while "b" reads as "Y" from
  // the map, although the map writes its code as 0062.
  FontFacts twoByteMap = toUnicode;
  twoByteMap.toUnicode = "beginbfchar <0062> <0059> endbfchar";
  const std::vector<Case> cases = {
      {"WinAnsi", winAnsi, bytes({'a', 0x80, 0x93, 0xE9, 0x81}), "a\u20AC\u201C\u00E9"},
      {"MacRoman", macRoman, bytes({0x8E, 0xD5}), "\u00E9\u2019"},
      {"Differences over the base", diffs, "abcde", "\u00C1\u263Aff" "e"},
      {"Type1 without Encoding reads as Standard", type1, "it's", "it\u2019s"},
      {"TrueType without Encoding reads as WinAnsi", trueType, "it's\x80", "it's\u20AC"},
      {"ToUnicode wins over Differences", toUnicode, "ab", "Xb"},
      {"a two-byte ToUnicode entry reaches a one-byte code", twoByteMap, "ab", "BY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeDecoder(c.facts)->decode(c.raw), c.want) << c.name;
  }
}

TEST(MakeDecoder, Type0Fonts) {
  struct Case {
    std::string name;
    std::string encoding;
    std::optional<std::string> toUnicode;
    std::string raw, want;
  };
  // The codespace says one byte a code while the entries have two, so a decoder that followed it
  // under Identity-H would find none of them. The space inside <D83D DE00> must be skipped.
  const std::string identityMap =
      "begincodespacerange <00> <FF> endcodespacerange "
      "beginbfchar <0102> <0048> <0103> <0069> endbfchar beginbfrange <0200> <0201> [<D83D DE00> <00660066>] endbfrange";
  // In the odd-byte case the last 0x01 becomes code 1, which the map lacks, so it adds nothing. In
  // the last case 0x41 fits the one-byte range, while 0x80 does not and is read together with the
  // byte after it.
  const std::vector<Case> cases = {
      {"Identity-H: two bytes a code whatever the codespace", "Identity-H", identityMap,
       bytes({0x01, 0x02, 0x01, 0x03, 0x02, 0x00, 0x02, 0x01}), "Hi\U0001F600ff"},
      {"Identity-V", "Identity-V", identityMap, bytes({0x01, 0x02}), "H"},
      {"unmapped codes give nothing", "Identity-H", identityMap, bytes({0x00, 0x05, 0x01, 0x02}), "H"},
      {"no ToUnicode gives nothing", "Identity-H", std::nullopt, bytes({0x00, 0x41}), ""},
      {"an odd last byte", "Identity-H", identityMap, bytes({0x01, 0x02, 0x01}), "H"},
      {"another encoding uses the map's codespace", "", "begincodespacerange <00> <7F> <8000> <FFFF> endcodespacerange "
                                                       "beginbfchar <41> <0041> <8080> <00E9> endbfchar",
       bytes({0x41, 0x80, 0x80}), "A\u00E9"},
  };
  for (const auto& c : cases) {
    FontFacts f;
    f.subtype = "Type0";
    f.encodingName = c.encoding;
    f.toUnicode = c.toUnicode;
    EXPECT_EQ(makeDecoder(f)->decode(c.raw), c.want) << c.name;
  }
}

// Each kind of font in a real document, decoded through the reader.
TEST(FontsInDocuments, Decoded) {
  using testing::fontResources;
  using testing::PDFWriter;
  struct Case {
    std::string name, font, shown, want;
  };
  // The shown strings are PDF literals with octal escapes, the backslash doubled for C++: 351 is
  // 0xE9, 223 is 0x93 and 216 is 0x8E. Differences starts at code 1, so f_i is code 1 and uni00DF
  // is code 2.
  const std::vector<Case> cases = {
      {"WinAnsi by name", "<< /Subtype /TrueType /BaseFont /A /Encoding /WinAnsiEncoding >>", "(caf\\351 \\223q\\224)",
       "caf\u00E9 \u201Cq\u201D"},
      {"MacRoman by name", "<< /Subtype /Type1 /BaseFont /B /Encoding /MacRomanEncoding >>", "(caf\\216)", "caf\u00E9"},
      {"Standard by name", "<< /Subtype /Type1 /BaseFont /C /Encoding /StandardEncoding >>", "(it's)", "it\u2019s"},
      {"Differences with a base", "<< /Subtype /Type1 /BaseFont /D /Encoding << /BaseEncoding /WinAnsiEncoding "
                                  "/Differences [1 /f_i /uni00DF] >> >>",
       "(\\001\\002x)", "fi\u00DFx"},
      {"an unknown encoding name falls back", "<< /Subtype /Type1 /BaseFont /E /Encoding /NoSuchEncoding >>", "(it's)",
       "it\u2019s"},
  };
  for (const auto& c : cases) {
    // A new document for each case, so no font is carried over from the one before.
    PDFWriter w;
    w.page("BT /F1 12 Tf " + c.shown + " Tj ET", fontResources(c.font));
    auto doc = openPDF(w.finish());
    // Ends the test on a failed open, since the next line dereferences the result.
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ((*doc)->pageText(0), c.want) << c.name;
  }
  PDFWriter w;
  // The map is written first because its object number goes into the font's ToUnicode reference
  // below.
  int map = w.flateStream(
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
      "1 begincodespacerange <0000> <FFFF> endcodespacerange "
      "2 beginbfchar <0001> <0048> <0002> <00690021> endbfchar endcmap end end");
  w.page("BT /F1 12 Tf <00010002> Tj ET",
         fontResources("<< /Type /Font /Subtype /Type0 /BaseFont /F /Encoding /Identity-H /ToUnicode " +
                       std::to_string(map) + " 0 R /DescendantFonts [] >>"));
  auto doc = openPDF(w.finish());
  ASSERT_TRUE(doc);
  // Code 0001 gives "H" and code 0002 gives the two characters "i!", so two codes make three
  // characters.
  EXPECT_EQ((*doc)->pageText(0), "Hi!");
}

}  // namespace
}  // namespace mirefold::documents
