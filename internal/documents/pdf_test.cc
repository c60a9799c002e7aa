/*
 * Checks PDF text reading from end to end: raw bytes are normalised, opened, and walked page by
 * page into text. Fixtures are built in memory by PDFWriter or document(), so a test states the
 * content operators and fonts it needs and reads no file from disk. Many tests are tables whose
 * wanted text follows from tracing text positions by hand, usually with F1 at size 12. A wanted
 * string often proves a position or a font choice indirectly, through a space, a line feed or a
 * letter that shows up. The last tests cover spending limits and damaged input, where empty or
 * partial text can be the right result.
 */
#include "internal/documents/pdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/documents/pdf_testing.h"

namespace mirefold::documents {
namespace {

using testing::document;
using testing::fontResources;
using testing::kHelvetica;
using testing::PDFWriter;

// The text of one page of pdf, or the opening failure's text.
std::string textOf(const std::string& pdf, int page = 0) {
  auto doc = openPDF(pdf);
  // The prefix turns a failed opening into an ordinary mismatch in the table tests, so the loop
  // goes on to the next case instead of dereferencing an error.
  if (!doc) return "error: " + doc.error().message();
  return (*doc)->pageText(page);
}

// Wraps content as the single page of a document whose resources name just F1, so a content that
// selects another name, such as F99, runs without a font dictionary.
std::string textOfContent(const std::string& content, std::string_view font = kHelvetica) {
  return textOf(document({content}, font));
}

TEST(NormalizePDF, FixUps) {
  struct Case {
    std::string name, in, want;
  };
  // Cutting after the last %%EOF also takes the line feed in front of the garbage, while a tail of
  // nothing but white space is kept whole. "%PDF-2.0" alone is 8 bytes and keeps its version,
  // because the header fix-ups need a ninth byte.
  const std::vector<Case> cases = {
      {"version 2.0 reads as 1.7", "%PDF-2.0\nrest", "%PDF-1.7\nrest"},
      {"space after the header becomes a line feed", "%PDF-1.4 rest", "%PDF-1.4\nrest"},
      {"carriage return after the header stays", "%PDF-1.4\rrest", "%PDF-1.4\rrest"},
      {"bytes after the last %%EOF are cut", "%PDF-1.4\nx%%EOF\ny%%EOF\ngarbage", "%PDF-1.4\nx%%EOF\ny%%EOF"},
      {"white space after %%EOF stays", "%PDF-1.4\nx%%EOF\r\n \t\v\f", "%PDF-1.4\nx%%EOF\r\n \t\v\f"},
      {"a clean file is unchanged", "%PDF-1.7\nbody\n%%EOF\n", "%PDF-1.7\nbody\n%%EOF\n"},
      {"no %%EOF at all", "%PDF-1.4\nbody", "%PDF-1.4\nbody"},
      {"fewer than 9 bytes", "%PDF-2.0", "%PDF-2.0"},
      {"not a PDF", "GIF89a 2.0 trailing%%EOF junk", "GIF89a 2.0 trailing%%EOF junk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizePDF(c.in), c.want) << c.name;
  }
}

// All three fix-ups apply to one input here: the version, the space after the header and the tail
// " junk". The input is compared with a copy afterwards, since callers may go on using their own
// bytes.
TEST(NormalizePDF, LeavesTheCallersBytes) {
  const std::string in = "%PDF-2.0 x%%EOF junk";
  const std::string copy = in;
  EXPECT_EQ(normalizePDF(in), "%PDF-1.7\nx%%EOF");
  EXPECT_EQ(in, copy);
}

TEST(Tidy, TrailingSpacesAndTabs) {
  // Spaces and tabs go when they stand before a line feed or at the very end. The two leading
  // spaces of "  c" stay, and so do line feeds, even at the end of the text.
  EXPECT_EQ(tidy("a \t\nb\t \n  c  "), "a\nb\n  c");
  EXPECT_EQ(tidy("\n \n"), "\n\n");
  EXPECT_EQ(tidy(""), "");
}

TEST(OpenPDF, Failures) {
  const std::string good = document({"BT /F1 12 Tf (Hello) Tj ET"});
  struct Case {
    std::string name, data, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "not a readable PDF"},
      {"short", "%PDF-1", "not a readable PDF"},
      {"not a PDF", "just some text that is long enough", "not a readable PDF"},
      {"header and nothing else", "%PDF-1.4\n%%EOF\n", "not a readable PDF"},
      {"needs a password", testing::encrypted(good, "letmein"), "the PDF is password protected"},
  };
  for (const auto& c : cases) {
    auto doc = openPDF(c.data);
    // Stops the test before error() is read from a document that did open.
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), c.want) << c.name;
  }
  // Callers can tell this failure apart by its kind as well as by its message, so the kind is
  // checked too.
  auto doc = openPDF(testing::encrypted(good, "letmein"));
  EXPECT_TRUE(doc.error().Is(kErrPasswordProtected));
}

// The file is still encrypted, with an owner password set, but an empty user password means it
// opens without asking for one.
TEST(OpenPDF, EmptyUserPasswordReadsAsUsual) {
  const std::string pdf = testing::encrypted(document({"BT /F1 12 Tf (Hello) Tj ET"}), "");
  EXPECT_EQ(textOf(pdf), "Hello");
}

TEST(OpenPDF, PagesAndMissingPages) {
  auto doc = openPDF(document({"BT /F1 12 Tf (one) Tj ET", "BT /F1 12 Tf (two) Tj ET"}));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->pages(), 2);
  EXPECT_EQ((*doc)->pageText(0), "one");
  EXPECT_EQ((*doc)->pageText(1), "two");
  // Page numbers start at 0, so with two pages both 2 and -1 lie outside. They read as empty text
  // and are no error.
  EXPECT_EQ((*doc)->pageText(2), "");
  EXPECT_EQ((*doc)->pageText(-1), "");
}

TEST(OpenPDF, NormalisedBeforeOpening) {
  std::string pdf = document({"BT /F1 12 Tf (Hello) Tj ET"});
  std::string v2 = pdf;
  // Bytes 5 to 7 are the "1.4" after "%PDF-". The replacement has the same length, so the offsets
  // in the cross-reference table still point at their objects.
  v2.replace(5, 3, "2.0");
  EXPECT_EQ(textOf(v2), "Hello");
  EXPECT_EQ(textOf(pdf + "trailing junk that is not white space"), "Hello");
}

// With the identity text matrix and size 12 (so h = 12), where the second string starts
// relative to the end of the first (at x = 6: one byte of width 500) decides the separator.
TEST(TextWalker, SpacingAndLineDecisions) {
  struct Case {
    std::string name;
    double dx, dy;  // start of B relative to the end of A
    std::string want;
  };
  // Cases come in pairs around a limit. To the right a space starts between 1 and 2 units, to the
  // left beyond 24, which is 2 h, and a new line between 7 and 8 units up or down. In the last
  // case both a gap and a drop are present, and one line feed is written without a space.
  const std::vector<Case> cases = {
      {"1 unit right: no space", 1, 0, "AB"},
      {"2 units right: a space", 2, 0, "A B"},
      {"20 units left: no space", -20, 0, "AB"},
      {"exactly 2 h left: no space", -24, 0, "AB"},
      {"25 units left: a space", -25, 0, "A B"},
      {"7 units down: same line", 0, -7, "AB"},
      {"8 units down: a new line", 0, -8, "A\nB"},
      {"8 units up: a new line", 0, 8, "A\nB"},
      {"a new line wins over a space", 5, -20, "A\nB"},
  };
  for (const auto& c : cases) {
    // A is drawn at x = 100 and is 500 / 1000 * 12 = 6 wide, so it ends at 106 and dx counts from
    // there. For dx = -25 B starts at 81.
    std::string content = "BT /F1 12 Tf 1 0 0 1 100 700 Tm (A) Tj 1 0 0 1 " + std::to_string(106 + c.dx) + " " +
                          std::to_string(700 + c.dy) + " Tm (B) Tj ET";
    EXPECT_EQ(textOfContent(content), c.want) << c.name;
  }
}

TEST(TextWalker, Positioning) {
  struct Case {
    std::string name, content, want;
  };
  // Gaps are measured from the end of the last string. In "abc d", abc runs from 72 to 90 and Td
  // puts d at 72 + 20 = 92, a gap of 2 and so a space. T* without leading returns to 72, only 6
  // left of the end at 78, which separates nothing. The three spaces before "a" get no fourth one
  // for the gap of 82. The last wanted string is split in two so that "b" is not taken as another
  // hex digit of \xBD.
  const std::vector<Case> cases = {
      {"Td down by 14 starts a line", "BT /F1 12 Tf 72 700 Td (Hello) Tj 0 -14 Td (World) Tj ET", "Hello\nWorld"},
      {"TD sets the leading for T*", "BT /F1 12 Tf 72 700 Td (a) Tj 0 -14 TD (b) Tj T* (c) Tj ET", "a\nb\nc"},
      {"TL and T*", "BT /F1 12 Tf 14 TL 72 700 Td (a) Tj T* (b) Tj ET", "a\nb"},
      {"T* without leading goes back to the line start", "BT /F1 12 Tf 72 700 Td (a) Tj T* (b) Tj ET", "ab"},
      {"' moves to the next line", "BT /F1 12 Tf 14 TL 72 700 Td (a) Tj (b) ' ET", "a\nb"},
      {"\" sets spacing and moves", "BT /F1 12 Tf 14 TL 72 700 Td (a) Tj 0 0 (b) \" ET", "a\nb"},
      {"Td is relative to the line start", "BT /F1 12 Tf 72 700 Td (abc) Tj 20 0 Td (d) Tj ET", "abc d"},
      {"Tm sets both matrices", "BT /F1 12 Tf 1 0 0 1 72 700 Tm (a) Tj 0 -20 Td (b) Tj ET", "a\nb"},
      {"BT resets the matrices", "BT /F1 12 Tf 72 700 Td (a) Tj ET BT 78 700 Td (b) Tj ET", "ab"},
      {"words of one line in separate strings", "BT /F1 12 Tf 72 700 Td (one) Tj 24 0 Td (two) Tj ET", "one two"},
      {"Tj with two operands is ignored", "BT /F1 12 Tf (a) (b) Tj (c) Tj ET", "c"},
      {"Tm with five operands is ignored", "BT /F1 12 Tf 1 0 0 1 0 Tm (a) Tj ET", "a"},
      {"Tf with one operand is ignored", "BT /F1 Tf (a) Tj ET", "a"},
      {"wrong kinds count as zero", "BT /F1 12 Tf (x) (y) Td (a) Tj ET", "a"},
      {"operators of the graphics state do not move text",
       "BT /F1 12 Tf 72 700 Td (a) Tj ET 1 0 0 1 0 -500 cm BT 72 700 Td (b) Tj ET", "ab"},
      {"spaces before visible text are written as they are", "BT /F1 12 Tf (   ) Tj 100 0 Td (a) Tj ET", "   a"},
      {"trailing spaces are tidied", "BT /F1 12 Tf (a  ) Tj 0 -20 Td (b) Tj ET", "a\nb"},
      {"U+0000 is skipped", "BT /F99 12 Tf (a\\000b) Tj ET", "ab"},
      {"invalid UTF-8 becomes U+FFFD without a decoder", "BT /F99 12 Tf (a\\377b) Tj ET", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOfContent(c.content), c.want) << c.name;
  }
}

TEST(TextWalker, TJSpacing) {
  struct Case {
    std::string name, content, want;
  };
  // A number n moves by -n / 1000 * size * scaling. So 2500 moves 30 to the left, more than the 24
  // allowed, and gives a space. With 50 Tz the move for -200 shrinks from 2.4 to 1.2 while the
  // limit for a space does not shrink along with it, so none is written.
  const std::vector<Case> cases = {
      {"-200 at size 12 moves 2.4: a space", "BT /F1 12 Tf [(A) -200 (B)] TJ ET", "A B"},
      {"-100 moves 1.2: none", "BT /F1 12 Tf [(A) -100 (B)] TJ ET", "AB"},
      {"kerning inside a word", "BT /F1 12 Tf [(W) 80 (ord)] TJ ET", "Word"},
      {"positive numbers move left", "BT /F1 12 Tf [(A) 2500 (B)] TJ ET", "A B"},
      {"horizontal scaling scales the move", "BT /F1 12 Tf 50 Tz [(A) -200 (B)] TJ ET", "AB"},
      {"other elements count as zero", "BT /F1 12 Tf [(A) /x [1] (B)] TJ ET", "AB"},
      {"not an array", "BT /F1 12 Tf (AB) TJ ET", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOfContent(c.content), c.want) << c.name;
  }
}

TEST(TextWalker, RotatedAndScaledMatrices) {
  struct Case {
    std::string name, content, want;
  };
  // At scale 2 the A is 12 wide and ends at 112, which makes 115 a gap of 3 and 116 a gap of 4.
  // The drop of 10 would break the line at h = 12 but does not at h = 24. With size 0 the A has no
  // width, so B lies 0.2 to the right, past a limit of 0.15 when h is 1.
  const std::vector<Case> cases = {
      // Scaled by 2: h = 24, so a gap of 3 (0.125 h) is no space and 4 (0.167 h) is one.
      {"scaled: small gap", "BT /F1 12 Tf 2 0 0 2 100 700 Tm (A) Tj 2 0 0 2 115 700 Tm (B) Tj ET", "AB"},
      {"scaled: word gap", "BT /F1 12 Tf 2 0 0 2 100 700 Tm (A) Tj 2 0 0 2 116 700 Tm (B) Tj ET", "A B"},
      {"scaled: drop of 10 is the same line", "BT /F1 12 Tf 2 0 0 2 100 700 Tm (A) Tj 2 0 0 2 112 690 Tm (B) Tj ET", "AB"},
      // Rotated a quarter turn: h = 12 from (c, d) = (-1, 0); the string advances along e.
      {"rotated: a line by y", "BT /F1 12 Tf 0 1 -1 0 100 700 Tm (A) Tj 0 1 -1 0 106 690 Tm (B) Tj ET", "A\nB"},
      {"negative size measures like positive", "BT /F1 -12 Tf 1 0 0 1 100 700 Tm (A) Tj 1 0 0 1 100 692 Tm (B) Tj ET",
       "A\nB"},
      {"zero size counts h as 1", "BT /F1 0 Tf 1 0 0 1 100 700 Tm (A) Tj 1 0 0 1 100.2 700 Tm (B) Tj ET", "A B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOfContent(c.content), c.want) << c.name;
  }
}

// The advance of a string, found from where a following string stops being separated: at the
// end plus 1 there is no space (1 < 1.8), at the end plus 2 there is one.
TEST(TextWalker, Widths) {
  struct Case {
    std::string name, font, before, raw;
    double advance;
  };
  const std::string toUnicodeAB = "/ToUnicode 9 0 R";  // set in the loop below
  // The advance is the sum of width / 1000 * 12 over the codes. [250 1000] gives 3 + 12 = 15, and
  // a code without a usable width adds 6. FirstChar -3 puts code 0 at index 3, so it takes 250,
  // while "b" falls past the array: 3 + 6 = 9. In the Type0 case three codes give 18, and 5 Tw
  // adds nothing although the middle code is 0x0020. Its length of 6 is passed explicitly because
  // the zero bytes would otherwise end the string at once.
  const std::vector<Case> cases = {
      {"no Widths: 500 a byte", std::string(kHelvetica), "", "ab", 12},
      {"Widths from FirstChar", "<< /Type /Font /Subtype /Type1 /BaseFont /X /FirstChar 97 /Widths [250 1000] >>", "",
       "ab", 15},
      {"a zero width counts 500", "<< /Type /Font /Subtype /Type1 /BaseFont /X /FirstChar 97 /Widths [0 1000] >>", "",
       "ab", 18},
      {"a byte past the array counts 500", "<< /Type /Font /Subtype /Type1 /BaseFont /X /FirstChar 97 /Widths [250] >>",
       "", "ab", 9},
      {"a byte below FirstChar counts 500", "<< /Type /Font /Subtype /Type1 /BaseFont /X /FirstChar 98 /Widths [250] >>",
       "", "ab", 9},
      {"a real width and a name", "<< /Type /Font /Subtype /Type1 /BaseFont /X /FirstChar 97 /Widths [250.5 /x] >>", "",
       "ab", 9.006},
      {"FirstChar not an integer counts 0", "<< /Type /Font /Subtype /Type1 /BaseFont /X /FirstChar 97.0 /Widths [250] >>",
       "", "a", 6},
      {"a negative FirstChar", "<< /Type /Font /Subtype /Type1 /BaseFont /X /FirstChar -3 /Widths [0 0 0 250] >>", "",
       std::string(1, '\0') + "b", 9},
      {"empty Widths", "<< /Type /Font /Subtype /Type1 /BaseFont /X /FirstChar 97 /Widths [] >>", "", "ab", 12},
      {"character spacing per byte", std::string(kHelvetica), "1 Tc", "ab", 14},
      {"word spacing per space byte", std::string(kHelvetica), "3 Tw", "a b", 21},
      {"horizontal scaling", std::string(kHelvetica), "50 Tz", "ab", 6},
      {"Type0: 500 per two bytes, no word spacing",
       "<< /Type /Font /Subtype /Type0 /BaseFont /Y /Encoding /Identity-H /ToUnicode 3 0 R >>", "5 Tw",
       std::string("\0a\0 \0b", 6), 18},
  };
  for (const auto& c : cases) {
    // The two probes together hold the real advance to a window from 0.8 below the stated one to
    // 0.2 above it. Either probe alone would also accept advances far off on one side.
    for (double extra : {1.0, 2.0}) {
      PDFWriter w;
      // Maps the two-byte codes 0000 to 00FF to the same Unicode values, so the Type0 case shows
      // the letters of raw.
      int cmap = w.stream(
          "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange "
          "1 beginbfrange <0000> <00FF> <0000> endbfrange endcmap");
      std::string font = c.font;
      std::string ref = std::to_string(cmap) + " 0 R";
      // The stream is the first object added after the two reserved ones, so its number is 3
      // already. The replacement keeps the reference right if that numbering changes.
      if (size_t at = font.find("3 0 R"); at != std::string::npos) font.replace(at, 5, ref);
      std::string raw;
      for (char ch : c.raw) {
        char buf[8];
        // Raw bytes go into a hex string, so zero bytes need no escaping. The cast keeps a byte
        // above 0x7F from being widened as a negative number, which would print more than two
        // digits.
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(ch));
        raw += buf;
      }
      // The second string starts at the advance plus extra; Z is a visible letter in every font
      // here (Type0 shows it as the code 0x005A).
      std::string z = font.find("Type0") != std::string::npos ? "<005A>" : "(Z)";
      // The first string starts at x = 0, so the second Tm can use the stated advance plus extra
      // as its position. For an advance of 15, Z stands at 16 and then at 17.
      w.page("BT /F1 12 Tf " + c.before + " 1 0 0 1 0 0 Tm <" + raw + "> Tj 1 0 0 1 " +
                 std::to_string(c.advance + extra) + " 0 Tm " + z + " Tj ET",
             fontResources(font));
      std::string text = textOf(w.finish());
      // Z is the last character, so a separator can only be the one before it. Searching the whole
      // text for a space would be fooled by the raw string "a b". The size check keeps size() - 2
      // from wrapping around.
      bool spaced = text.size() >= 2 && text[text.size() - 2] == ' ';
      EXPECT_EQ(spaced, extra == 2.0) << c.name << ": " << text;
    }
  }
}

// Differences renames code 97, so the letter shown tells which dictionary was used. Page 1 would
// show "y" if its own dictionary counted, and page 2 shows "z" because another BaseFont makes
// another entry.
TEST(TextWalker, FontsShareOneEntryByNameAndBaseFont) {
  // Two pages name F1 for different dictionaries with the same BaseFont: the first one built
  // decides for both, which the second page's Differences cannot change.
  PDFWriter w;
  w.page("BT /F1 12 Tf (a) Tj ET",
         fontResources("<< /Type /Font /Subtype /Type1 /BaseFont /Same /Encoding << /Differences [97 /x] >> >>"));
  w.page("BT /F1 12 Tf (a) Tj ET",
         fontResources("<< /Type /Font /Subtype /Type1 /BaseFont /Same /Encoding << /Differences [97 /y] >> >>"));
  w.page("BT /F1 12 Tf (a) Tj ET",
         fontResources("<< /Type /Font /Subtype /Type1 /BaseFont /Other /Encoding << /Differences [97 /z] >> >>"));
  auto doc = openPDF(w.finish());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->pageText(0), "x");
  EXPECT_EQ((*doc)->pageText(1), "x");
  EXPECT_EQ((*doc)->pageText(2), "z");
}

// A Form per name F0..F9: Fi shows "fi" and draws F(i+1).
std::string formChain(int forms, bool selfDrawing = false) {
  PDFWriter w;
  std::vector<int> numbers;
  // Numbers are taken before any body is written, because the Forms refer to the shared resources
  // and the resources refer to the Forms.
  for (int i = 0; i < forms; ++i) numbers.push_back(w.reserve());
  std::string xobjects = "<< ";
  for (int i = 0; i < forms; ++i) xobjects += "/X" + std::to_string(i) + " " + std::to_string(numbers[i]) + " 0 R ";
  xobjects += ">>";
  int res = w.add("<< /Font << /F1 " + std::string(kHelvetica) + " >> /XObject " + xobjects + " >>");
  for (int i = 0; i < forms; ++i) {
    // A chain ends at its last Form, which draws nothing. With selfDrawing there is no such end,
    // and just the depth limit stops the drawing.
    std::string next = selfDrawing ? "/X0 Do" : (i + 1 < forms ? "/X" + std::to_string(i + 1) + " Do" : "");
    // BT starts from the identity matrix, so Form i writes at y = -20 * (i + 1), 20 below the one
    // before, and gets its own line. A Form that draws itself returns to the same spot, 12 left of
    // the end of "f1", which is within 24 and gives no separator.
    std::string data = "BT /F1 12 Tf 0 " + std::to_string(-20 * (i + 1)) + " Td (f" + std::to_string(i + 1) +
                       ") Tj ET " + next;
    // The stream is written out by hand because stream() takes a new number, while this object
    // must fill the one reserved above.
    w.set(numbers[i], "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + std::to_string(res) +
                          " 0 R /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
  }
  w.page("BT /F1 12 Tf 0 700 Td (page) Tj ET /X0 Do", std::to_string(res) + " 0 R");
  return w.finish();
}

TEST(TextWalker, Forms) {
  struct Case {
    std::string name, pdf, want;
  };
  // The Form changes font, size, spacing, scaling and matrix and undoes none of it, in the middle
  // of the page's own text object.
  PDFWriter restore;
  int form = restore.stream("BT /F2 30 Tf 5 Tc 50 Tz 3 0 0 3 0 0 Tm (in) Tj ET",
                            "/Type /XObject /Subtype /Form /BBox [0 0 1 1]");
  restore.page("BT /F1 12 Tf 1 0 0 1 100 700 Tm (A) Tj /X Do (B) Tj ET",
               "<< /Font << /F1 " + std::string(kHelvetica) + " /F2 " + std::string(kHelvetica) +
                   " >> /XObject << /X " + std::to_string(form) + " 0 R >> >>");

  // The Form has no Resources entry, so its F1 can be found only through the page that draws it.
  PDFWriter inherit;
  int plain = inherit.stream("BT /F1 12 Tf (inherited) Tj ET", "/Type /XObject /Subtype /Form /BBox [0 0 1 1]");
  inherit.page("/X Do", "<< /Font << /F1 " + std::string(kHelvetica) + " >> /XObject << /X " +
                            std::to_string(plain) + " 0 R >> >>");

  // The Do between the two text objects must leave no trace. Both strings start at the origin, so
  // b begins 6 left of the end of a, and "ab" comes out unseparated.
  PDFWriter image;
  int img = image.stream("\xFF\xFF\xFF", "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8");
  image.page("BT /F1 12 Tf (a) Tj ET /Im Do BT /F1 12 Tf (b) Tj ET",
             "<< /Font << /F1 " + std::string(kHelvetica) + " >> /XObject << /Im " + std::to_string(img) + " 0 R >> >>");

  // The data claims to be deflated but is not. The Form gives no text, and the page must carry on
  // to "after".
  PDFWriter broken;
  int bad = broken.stream("not flate at all", "/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Filter /FlateDecode");
  broken.page("BT /F1 12 Tf 0 700 Td (before) Tj ET /X Do BT /F1 12 Tf 0 600 Td (after) Tj ET",
              "<< /Font << /F1 " + std::string(kHelvetica) + " >> /XObject << /X " + std::to_string(bad) + " 0 R >> >>");

  // The Form drawn by the page itself is at depth 1, so eight levels show f1 to f8 and the ninth
  // Do is passed over without ending the page.
  const std::vector<Case> cases = {
      {"nested to the limit", formChain(8), "page\nf1\nf2\nf3\nf4\nf5\nf6\nf7\nf8"},
      {"one past the limit is ignored", formChain(9), "page\nf1\nf2\nf3\nf4\nf5\nf6\nf7\nf8"},
      {"a Form that draws itself: depths 1 to 8", formChain(1, true), "page\nf1f1f1f1f1f1f1f1"},
      // After the Form the matrix before Do applies again, so B is back on A's line, which the
      // Form's text left: a line break. Kept in the Form's state, B would follow "in" directly.
      {"state is put back after the Form", restore.finish(), "A\nin\nB"},
      {"a Form without resources uses the current ones", inherit.finish(), "inherited"},
      {"an image XObject is no Form", image.finish(), "ab"},
      {"a broken Form ends alone", broken.finish(), "before\nafter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(c.pdf), c.want) << c.name;
  }
}

TEST(PageText, Faults) {
  struct Case {
    std::string name, pdf, want;
  };
  // The second stream cannot be inflated, and reading the page ends there: "third" is not shown
  // though its stream is intact. This differs from a broken Form, after which the page goes on.
  PDFWriter corrupt;
  int first = corrupt.stream("BT /F1 12 Tf 0 700 Td (first) Tj ET");
  int second = corrupt.stream("garbage that does not inflate", "/Filter /FlateDecode");
  int third = corrupt.stream("BT /F1 12 Tf 0 600 Td (third) Tj ET");
  corrupt.pageWith("/Contents [" + std::to_string(first) + " 0 R " + std::to_string(second) + " 0 R " +
                   std::to_string(third) + " 0 R] /Resources " + fontResources(kHelvetica));

  // The string opens in the first stream and closes in the second, so the streams must be joined
  // before they are split into tokens. Just the first is deflated, so each has to be decoded on
  // its own before that.
  PDFWriter array;
  int a = array.flateStream("BT /F1 12 Tf 0 700 Td (one");
  int b = array.stream(") Tj 0 -20 Td (two) Tj ET");
  array.pageWith("/Contents [" + std::to_string(a) + " 0 R " + std::to_string(b) + " 0 R] /Resources " +
                 fontResources(kHelvetica));

  PDFWriter noContents;
  noContents.pageWith("/Resources " + fontResources(kHelvetica));

  // The Resources sit on the page tree's root and the page has none. "Q" proves that the inherited
  // font was found, since without a font the byte would show as "a".
  PDFWriter inherited;
  inherited.setPagesEntries("/Resources " + fontResources("<< /Type /Font /Subtype /Type1 /BaseFont /X /Encoding << /Differences [97 /Q] >> >>"));
  int c = inherited.stream("BT /F1 12 Tf (a) Tj ET");
  inherited.pageWith("/Contents " + std::to_string(c) + " 0 R");

  PDFWriter unknownFilter;
  int u = unknownFilter.stream("BT /F1 12 Tf (a) Tj ET", "/Filter /NoSuchDecode");
  unknownFilter.pageWith("/Contents " + std::to_string(u) + " 0 R /Resources " + fontResources(kHelvetica));

  PDFWriter imageOnly;
  int img = imageOnly.stream("\x00\x00\x00", "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8");
  imageOnly.page("q 100 0 0 100 0 0 cm /Im Do Q", "<< /XObject << /Im " + std::to_string(img) + " 0 R >> >>");

  // Stray tokens must not remain as operands, because a Tj with two operands shows nothing. The
  // inline image data holds "(Tj) Tj", which would add text if it were read as content.
  const std::vector<Case> cases = {
      {"a corrupt second content stream keeps the first", corrupt.finish(), "first"},
      {"a string split across two streams of an array", array.finish(), "one\ntwo"},
      {"a page with no Contents", noContents.finish(), ""},
      {"resources inherited from the page tree", inherited.finish(), "Q"},
      {"a stream with an unknown filter", unknownFilter.finish(), ""},
      {"an image-only page", imageOnly.finish(), ""},
      {"a page with no text", document({"0 0 m 100 100 l S"}), ""},
      {"an unknown operator and stray tokens", document({"BT /F1 12 Tf ] >> } foo (a) Tj ET"}), "a"},
      {"inline image data is not content", document({"BI /W 1 /H 1 /BPC 8 /CS /G ID \x01(Tj) Tj\nEI BT /F1 12 Tf (a) Tj ET"}),
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(c.pdf), c.want) << c.name;
  }
}

TEST(Budget, FanOutFormBombEnds) {
  // Each of ten Forms draws the next ten times: 10^10 Form invocations without a budget.
  PDFWriter w;
  const int levels = 10;
  std::vector<int> numbers;
  for (int i = 0; i < levels; ++i) numbers.push_back(w.reserve());
  std::string xobjects;
  for (int i = 0; i < levels; ++i) xobjects += "/X" + std::to_string(i) + " " + std::to_string(numbers[i]) + " 0 R ";
  int res = w.add("<< /Font << /F1 " + std::string(kHelvetica) + " >> /XObject << " + xobjects + " >> >>");
  for (int i = 0; i < levels; ++i) {
    std::string data = "BT /F1 12 Tf (x) Tj ET";
    if (i + 1 < levels) {
      // Ten calls per Form on each level but the last make the work grow tenfold per level, while
      // the file itself stays small.
      for (int k = 0; k < 10; ++k) data += " /X" + std::to_string(i + 1) + " Do";
    }
    w.set(numbers[i], "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources " + std::to_string(res) +
                          " 0 R /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
  }
  w.page("/X0 Do", std::to_string(res) + " 0 R");
  w.page("BT /F1 12 Tf (later) Tj ET", std::to_string(res) + " 0 R");
  auto doc = openPDF(w.finish());
  ASSERT_TRUE(doc);
  // Serves just as the source of the default Form limit, since openPDF is called without a budget
  // here.
  Budget budget;
  std::string text = (*doc)->pageText(0);
  EXPECT_TRUE((*doc)->exhausted());
  // One "x" per Form drawn, and no more Forms than the budget allows.
  EXPECT_LE(std::count(text.begin(), text.end(), 'x'), budget.forms + 1);
  // The text gathered before the budget ran out is kept, not thrown away.
  EXPECT_GT(std::count(text.begin(), text.end(), 'x'), 0);
  // The budget belongs to the document, not to a page. Once spent, it leaves later pages empty,
  // even this plain one.
  EXPECT_EQ((*doc)->pageText(1), "");
}

TEST(Budget, EachLimitStopsReading) {
  const std::string pdf = document({"BT /F1 12 Tf (aaaa) Tj (bbbb) Tj (cccc) Tj ET", "BT /F1 12 Tf (next) Tj ET"});
  struct Case {
    std::string name;
    Budget budget;
    std::string page0, page1;
    bool exhausted;
  };
  // Each budget lowers one limit and keeps the defaults for the rest, so the cut can be traced to
  // that limit.
  Budget ops;
  ops.operators = 4;  // BT, Tf, Tj, Tj
  Budget text;
  text.textBytes = 10;
  Budget bytes;
  bytes.contentBytes = 10;
  // The text limit of 10 cuts inside a string: 4 + 4 bytes are used and "cc" fills the rest. The
  // content limit of 10 is smaller than the page's stream, and then nothing of it is shown, not
  // even a first part.
  const std::vector<Case> cases = {
      {"the default budget", Budget{}, "aaaabbbbcccc", "next", false},
      {"operators", ops, "aaaabbbb", "", true},
      {"text bytes", text, "aaaabbbbcc", "", true},
      {"decoded content bytes", bytes, "", "", true},
  };
  for (const auto& c : cases) {
    auto doc = openPDF(pdf, c.budget);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ((*doc)->pageText(0), c.page0) << c.name;
    EXPECT_EQ((*doc)->pageText(1), c.page1) << c.name;
    EXPECT_EQ((*doc)->exhausted(), c.exhausted) << c.name;
  }
}

// Hostile and damaged input: the outcome is always an error value or page text, never a
// crash, a hang or a print.
TEST(BadInput, NeverCrashes) {
  const std::string good = document({"BT /F1 12 Tf 72 700 Td (Hello) Tj ET"});
  // 100000 nested arrays would exhaust the stack of a reader that recurses once per level.
  // "(deep)" is given up, but the Tj after the array must still work.
  std::string deep = "BT /F1 12 Tf ";
  for (int i = 0; i < 100000; ++i) deep += '[';
  deep += "(deep)";
  for (int i = 0; i < 100000; ++i) deep += ']';
  deep += " TJ (after) Tj ET";
  std::string wrongOffsets = good;
  // Changes the first digit of the offset after the ten characters of "startxref\n". The table is
  // then not where the file says, yet the text must still be found.
  wrongOffsets.replace(wrongOffsets.find("startxref\n") + 10, 1, "9");
  // The first Tj sees 100001 operands and is ignored like one with two. The second shows that the
  // operands were cleared in between.
  std::string manyOperands = "BT /F1 12 Tf ";
  for (int i = 0; i < 100000; ++i) manyOperands += "1 ";
  manyOperands += "(x) Tj (ok) Tj ET";
  std::string hugeWidths = "<< /Type /Font /Subtype /Type1 /BaseFont /X /FirstChar 0 /Widths [";
  for (int i = 0; i < 100000; ++i) hugeWidths += "600 ";
  hugeWidths += "] >>";

  struct Case {
    std::string name, pdf;
    std::optional<std::string> want;  // the first page's text when it is known
  };
  // Cases without a wanted text may fail to open or give any text, as long as reading returns. In
  // the Differences case the 1.5 does not disturb the current code, so /b still lands on 97 and
  // "a" shows as "b".
  std::vector<Case> cases = {
      {"truncated to half", good.substr(0, good.size() / 2), std::nullopt},
      {"truncated before the trailer", good.substr(0, good.find("xref")), std::nullopt},
      {"wrong cross-reference offset", wrongOffsets, "Hello"},
      {"deep arrays", document({deep}), "after"},
      {"many operands", document({manyOperands}), "ok"},
      {"NaN-like and huge matrix numbers",
       document({"BT /F1 12 Tf 1e308 1e308 1e308 1e308 1e308 1e308 Tm (a) Tj -1e308 0 Td (b) Tj ET"}), std::nullopt},
      {"negative matrix", document({"BT /F1 -12 Tf -1 0 0 -1 -72 -700 Tm (a) Tj (b) Tj ET"}), "ab"},
      {"missing font dictionary", document({"BT /F7 12 Tf (a) Tj ET"}), "a"},
      {"font that is not a dictionary", document({"BT /F1 12 Tf (a) Tj ET"}, "42"), "a"},
      {"malformed CMap", document({"BT /F1 12 Tf (a) Tj ET"}, "<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 99 0 R >>"),
       ""},
      {"huge Widths", document({"BT /F1 12 Tf (a) Tj ET"}, hugeWidths), "a"},
      {"Differences of wrong kinds", document({"BT /F1 12 Tf (a) Tj ET"},
                                              "<< /Subtype /Type1 /Encoding << /Differences [(x) 97 1.5 /b [] -4 /c] >> >>"),
       "b"},
      {"recursive page tree", "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                              "2 0 obj << /Type /Pages /Kids [2 0 R] /Count 1 >> endobj\n"
                              "trailer << /Root 1 0 R >>\n%%EOF\n", std::nullopt},
  };
  PDFWriter badCMap;
  // Code 41 maps to 0058 through the array and shows as X. The array's entry for 42 is (x), not a
  // hex string, so B stays B. The reversed range, the lone <41> and the unfinished last section
  // must not spoil that.
  int cm = badCMap.stream("begincodespacerange <00> endcodespacerange beginbfchar <41> endbfchar "
                          "beginbfrange <FF> <00> <0041> <41> <42> [<0058> (x) /y] endbfrange beginbfchar <41");
  badCMap.page("BT /F1 12 Tf (AB) Tj ET",
               fontResources("<< /Subtype /Type1 /ToUnicode " + std::to_string(cm) + " 0 R >>"));
  cases.push_back({"CMap with broken sections", badCMap.finish(), "XB"});
  PDFWriter bomb;
  // 64 MiB of zeros inflate from a few kilobytes; the content allowance refuses them.
  int z = bomb.flateStream(std::string(64 << 20, ' ') + "BT /F1 12 Tf (a) Tj ET");
  bomb.pageWith("/Contents " + std::to_string(z) + " 0 R /Resources " + fontResources(kHelvetica));
  Budget small;
  small.contentBytes = 1 << 20;
  for (const auto& c : cases) {
    auto doc = openPDF(c.pdf);
    if (!doc) {
      EXPECT_EQ(doc.error().message(), "not a readable PDF") << c.name;
      // A case with a known text must open, so ending up here with one is a failure.
      EXPECT_FALSE(c.want) << c.name;
      continue;
    }
    // Pages are read even when their text is not checked, because returning from the call is what
    // is being tested.
    for (int p = 0; p < (*doc)->pages(); ++p) {
      std::string text = (*doc)->pageText(p);
      if (p == 0 && c.want) {
        EXPECT_EQ(text, *c.want) << c.name;
      }
    }
  }
  auto doc = openPDF(bomb.finish(), small);
  // Opening succeeds, and the allowance of 1 MiB counts only once the page's content is decoded.
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->pageText(0), "");
  EXPECT_TRUE((*doc)->exhausted());
}

}  // namespace
}  // namespace mirefold::documents
