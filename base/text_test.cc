#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mirefold::base {
namespace {

using namespace std::string_literals;

TEST(DecodeRuneTest, MatchesGoDecoding) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\x00z"s, 0, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes wide
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf0\x9f\x98\x80rest", 0x1F600, 4},
      // Invalid: each reports one byte.
      {"\x80", kRuneError, 1},                // lone continuation
      {"\xc0\x80", kRuneError, 1},            // overlong NUL
      {"\xc1\xbf", kRuneError, 1},            // overlong
      {"\xe0\x80\x80", kRuneError, 1},        // overlong three-byte
      {"\xe0\x9f\xbf", kRuneError, 1},        // overlong three-byte
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},    // overlong four-byte
      {"\xed\xa0\x80", kRuneError, 1},        // surrogate U+D800
      {"\xed\xbf\xbf", kRuneError, 1},        // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kRuneError, 1},    // beyond U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},            // truncated
      {"\xf0\x9f\x98", kRuneError, 1},        // truncated
      {"\xe2\x82x", kRuneError, 1},           // continuation missing
      {"\xf0\x9f\x98x", kRuneError, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.Rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.Width, c.width) << Quote(c.in);
  }
}

TEST(AppendRuneTest, EncodesAndReplacesInvalidCodePoints) {
  struct Case {
    char32_t rune;
    std::string out;
  };
  const Case cases[] = {
      {'A', "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "x" + c.out) << std::hex << static_cast<uint32_t>(c.rune);
  }
  // Every valid encoding decodes back to the same rune.
  for (char32_t r : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                     0x10000u, 0x10FFFFu}) {
    std::string out;
    AppendRune(out, r);
    const DecodedRune d = DecodeRune(out);
    EXPECT_EQ(d.Rune, r);
    EXPECT_EQ(d.Width, out.size());
  }
}

TEST(ValidUTF8Test, ValidationAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", true, "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd"},
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
      // Each bad byte becomes its own replacement character.
      {"\xe2\x82", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"x\xc0\x80y", false, "x\xef\xbf\xbd\xef\xbf\xbdy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed) << Quote(c.in);
  }
}

TEST(IsSpaceTest, UnicodeWhiteSpaceOnly) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u2005', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F',
                     U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // The file and record separators (which some libraries call space), the zero-width space,
  // the Mongolian vowel separator and the byte-order mark are not white space.
  for (char32_t r : {U'\0', U'\x1C', U'\x1F', U'a', U'\u0084', U'\u00A1', U'\u180E', U'\u200B',
                     U'\u2060', U'\uFEFF', kRuneError}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(IsLetterDigitTest, GeneralCategoriesOfAnyScript) {
  // Latin, Greek, Cyrillic, Arabic, Devanagari, CJK, Hangul, a modifier letter, an astral letter.
  for (char32_t r : {U'a', U'Z', U'\u00E9', U'\u03A9', U'\u0416', U'\u0628', U'\u0915', U'\u6F22',
                     U'\uAC00', U'\u02B0', U'\U00010400'}) {
    EXPECT_TRUE(IsLetter(r)) << std::hex << static_cast<uint32_t>(r);
    EXPECT_FALSE(IsDigit(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // ASCII, Arabic-Indic, Devanagari, full-width and mathematical bold digits.
  for (char32_t r : {U'0', U'9', U'\u0663', U'\u0967', U'\uFF15', U'\U0001D7CE'}) {
    EXPECT_TRUE(IsDigit(r)) << std::hex << static_cast<uint32_t>(r);
    EXPECT_FALSE(IsLetter(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // Marks, other numbers (superscript two, Roman numeral, circled one), punctuation, symbols
  // and spaces are neither.
  for (char32_t r : {U' ', U'!', U'_', U'\u0301', U'\u00B2', U'\u2160', U'\u2460', U'\u00A0',
                     U'\u2014', U'\U0001F600', kRuneError}) {
    EXPECT_FALSE(IsLetter(r)) << std::hex << static_cast<uint32_t>(r);
    EXPECT_FALSE(IsDigit(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(TrimSpaceSeparatorsTest, TabsAndSpaceSeparatorsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\u00A0\u1680\u2000\u2005\u200A\u202F\u205F\u3000x y\u3000\t", "x y"},
      {"\nx\r\n", "\nx\r\n"},                // line breaks stay
      {"\u200Bx\u2028", "\u200Bx\u2028"},      // zero-width space and line separator are no Zs
      {" \xFF \xC3", "\xFF \xC3"},             // broken bytes stay where they are
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpaceSeparators(c.in), c.out) << c.in;
}

TEST(TrimSpaceTest, TrimsUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"abc", "abc"},
      {"  a b \r\n", "a b"},
      {"\u3000x\u00a0", "x"},
      {"\u0085\u2028\u2029", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\xff x \xff", "\xff x \xff"},
      {" x\xe3\x80", "x\xe3\x80"},     // a truncated U+3000 is not space
      {"\xc2 x", "\xc2 x"},            // a lone lead byte is not space either
      {" \xc2\xa0\xc2", "\xc2"},
      {"\xa0x", "\xa0x"},              // a lone continuation byte, not U+00A0
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << Quote(c.in);
}

TEST(ToLowerTest, SimpleUnicodeMappings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, World 123", "hello, world 123"},
      {"\xc3\x9cN\xc3\x8f", "\xc3\xbcn\xc3\xaf"},                    // ÜNÏ
      {"\xc4\xb0STANBUL", "istanbul"},                                  // U+0130 -> 'i'
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},        // no final-sigma rule
      {"\xe1\xba\x9e", "\xc3\x9f"},                                     // ẞ -> ß
      {"\xe2\x84\xaa", "k"},                                            // Kelvin sign
      {"\xe2\x84\xa6", "\xcf\x89"},                                     // Ohm sign -> ω
      {"\xc7\x85", "\xc7\x86"},                                         // titlecase Dž
      {"\xe2\x85\xab", "\xe2\x85\xbb"},                                 // Roman numeral twelve
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                         // Deseret
      {"\xc4\x80\xc4\x81\xc4\x82", "\xc4\x81\xc4\x81\xc4\x83"},       // alternating block
      {"\xc3\x9f\xc4\xb1", "\xc3\x9f\xc4\xb1"},                         // ß and dotless ı stay
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"A\xff" "B", "a\xef\xbf\xbd" "b"},                               // bad byte -> U+FFFD
      {"\xe2\x82" "A", "\xef\xbf\xbd\xef\xbf\xbd" "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.out) << Quote(c.in);
}

TEST(AsciiLowerTest, LeavesOtherBytesAlone) {
  EXPECT_EQ(AsciiLower("Content-TYPE"), "content-type");
  EXPECT_EQ(AsciiLower("\xc3\x9c" "AB\xff"), "\xc3\x9c" "ab\xff");
  EXPECT_TRUE(AsciiEqualFold("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_FALSE(AsciiEqualFold("chunked", "chunked "));
  // Only ASCII letters fold: a Kelvin sign is not a k here, unlike EqualFold.
  EXPECT_FALSE(AsciiEqualFold("\xe2\x84\xaa", "k"));
}

TEST(EqualFoldTest, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"Bearer", "bEARER", true},
      {"abc", "abd", false},
      {"a", "ab", false},
      {"ab", "a", false},
      {"@", "`", false},                                   // differ by 0x20 but are not letters
      {"\xcf\x83", "\xcf\x82", true},                      // σ ς
      {"\xce\xa3", "\xcf\x82", true},                      // Σ ς
      {"K", "\xe2\x84\xaa", true},                         // K and the Kelvin sign
      {"\xc3\x85", "\xe2\x84\xab", true},                  // Å and the Angstrom sign
      {"s", "\xc5\xbf", true},                             // long s
      {"\xc3\x9f", "\xe1\xba\x9e", true},                  // ß ẞ
      {"\xc3\x9f", "ss", false},                           // only simple folding
      {"\xc4\xb0", "i", false},                            // İ folds to nothing else
      {"\xc4\xb1", "I", false},                            // ı neither
      {"\xc7\x84", "\xc7\x85", true},                      // Ǆ ǅ
      {"\xc7\x85", "\xc7\x86", true},                      // ǅ ǆ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},      // Deseret
      {"\xe1\x8e\xa0", "\xea\xad\xb0", true},              // Cherokee Ꭰ ꭰ
      {"\xcd\x85", "\xce\x99", true},                      // ypogegrammeni and Ι
      {"\xff", "\xfe", true},                              // both decode to U+FFFD, as in Go
      {"\xff", "\xef\xbf\xbd", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << Quote(c.b) << " " << Quote(c.a);
  }
}

TEST(CutAtBoundaryTest, NeverSplitsASequence) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"hello", 0, ""},
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 99, "hello"},
      {"h\xc3\xa9llo", 1, "h"},
      {"h\xc3\xa9llo", 2, "h"},            // inside é
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"\xf0\x9f\x98\x80", 3, ""},
      {"\xf0\x9f\x98\x80", 4, "\xf0\x9f\x98\x80"},
      {"a\xff" "b", 2, "a\xff"},          // an invalid byte is a character of its own
      {"\xe2\x82", 1, "\xe2"},            // so is each byte of a truncated sequence
      {"ab\xe2\x82\xac", 4, "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutAtBoundary(c.in, c.n), c.out) << Quote(c.in) << " " << c.n;
  }
}

TEST(QuoteTest, MatchesStrconvQuote) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1f\x7f"s, R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"h\xc3\xa9llo \xe4\xb8\xad", "\"h\xc3\xa9llo \xe4\xb8\xad\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // a real U+FFFD prints
      {"e\xcc\x81", "\"e\xcc\x81\""},                     // combining marks print
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // emoji print
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},                        // only the ASCII space prints
      {"\xc2\xad", R"("\u00ad")"},                        // soft hyphen (Cf)
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xcd\xb8", R"("\u0378")"},                        // unassigned
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace mirefold::base
