// The text layer held against a real reader: poppler's pdftotext reads the same generated
// fixtures, and both must find the same words. Order and line breaks may differ (the walker
// follows the content's order, pdftotext its own layout analysis), so the words are compared
// as sorted lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "internal/documents/pdf.h"
#include "internal/documents/pdf_testing.h"

namespace mirefold::documents {
namespace {

using testing::fontResources;
using testing::PDFWriter;

// Words of text, with the Latin ligature characters spelt out, sorted.
std::vector<std::string> words(std::string_view text) {
  std::string spelt;
  while (!text.empty()) {
    auto [r, w] = base::DecodeRune(text);
    // Drops at least one byte each turn, so a zero width from the decoder cannot stall the loop.
    text.remove_prefix(w == 0 ? 1 : w);
    switch (r) {
      case 0xFB00: spelt += "ff"; break;
      case 0xFB01: spelt += "fi"; break;
      case 0xFB02: spelt += "fl"; break;
      case 0xFB03: spelt += "ffi"; break;
      case 0xFB04: spelt += "ffl"; break;
      default:
        if (base::IsSpace(r)) {
          // Every space IsSpace knows becomes a plain one, because the extraction below works byte
          // by byte and would not split at a multi-byte space.
          spelt += ' ';
        } else {
          base::AppendRune(spelt, r);
        }
    }
  }
  std::vector<std::string> out;
  std::istringstream in(spelt);
  for (std::string w; in >> w;) out.push_back(w);
  // Duplicates stay in the list, so a word that one side finds twice and the other once still
  // counts as a difference.
  std::sort(out.begin(), out.end());
  return out;
}

// A failed opening comes back as text, so it shows up as a word mismatch in the test. The line
// break after each page keeps its last word apart from the next page's first.
std::string ours(const std::string& pdf) {
  auto doc = openPDF(pdf);
  if (!doc) return "error: " + doc.error().message();
  std::string all;
  for (int p = 0; p < (*doc)->pages(); ++p) all += (*doc)->pageText(p) + "\n";
  return all;
}

// pdftotext's text of pdf, or nothing when the program is missing.
std::optional<std::string> reference(const std::string& pdf) {
  if (access("/usr/bin/pdftotext", X_OK) != 0) return std::nullopt;
  // mkstemp writes the final name over the X's, so this has to be a writable array.
  char path[] = "/tmp/mirefold-pdf-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  (void)!write(fd, pdf.data(), pdf.size());
  close(fd);
  // The lone dash sends the text to standard output, where the pipe below reads it.
  std::string cmd = std::string("/usr/bin/pdftotext -q -enc UTF-8 ") + path + " - 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

TEST(Reference, WordsAgreeWithPdftotext) {
  struct Case {
    std::string name, pdf;
  };
  std::vector<Case> cases;
  // The line breaks exist only as moves: T* goes down by the leading, from 700 to 686, and the
  // next Td from there to 658.
  cases.push_back({"lines by Td and T*",
                   testing::document({"BT /F1 12 Tf 14 TL 72 700 Td (The quick brown fox) Tj T* (jumps over the lazy dog.) Tj "
                                      "0 -28 Td (A second paragraph, with punctuation!) Tj ET",
                                      "BT /F1 10 Tf 72 700 Td (Page two holds) Tj 0 -12 Td (more words.) Tj ET"})});
  // TJ numbers are thousandths of the font size, subtracted from the position: at 12 points, 30
  // pulls back 0.36 and must not split "Kerned", while -250 opens a gap of 3 that must read as a
  // space.
  cases.push_back({"TJ spacing and kerning",
                   testing::document({"BT /F1 12 Tf 72 700 Td [(Ke) 30 (rned) -250 (words) -300 (apart)] TJ ET"})});
  // The doubled backslashes leave the octal escapes to the PDF string: \351 is byte 0xE9, é in
  // WinAnsi.
  cases.push_back({"WinAnsi accents",
                   testing::document({"BT /F1 12 Tf 72 700 Td (Caf\\351 cr\\350me br\\373l\\351e) Tj ET"},
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")});
  cases.push_back({"Differences",
                   testing::document({"BT /F1 12 Tf 72 700 Td (\\001nd \\002ow) Tj ET"},
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding << /Differences "
                                     "[1 /f_i 2 /f_l] >> >>")});
  {
    PDFWriter w;
    // The range maps codes 1 to 26 onto a to z, so 0x0008 gives h and 0x0017 gives w; the page's
    // codes read "hello world".
    int map = w.stream(
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
        "1 begincodespacerange <0000> <FFFF> endcodespacerange "
        "1 beginbfrange <0001> <001A> <0061> endbfrange 1 beginbfchar <0020> <0020> endbfchar endcmap end end");
    int cid = w.add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Sans /CIDSystemInfo << /Registry (Adobe) "
                    "/Ordering (Identity) /Supplement 0 >> /DW 500 >>");
    w.page("BT /F1 12 Tf 72 700 Td <00080005000C000C000F00200017000F0012000C0004> Tj ET",
           fontResources("<< /Type /Font /Subtype /Type0 /BaseFont /Sans /Encoding /Identity-H /DescendantFonts [" +
                         std::to_string(cid) + " 0 R] /ToUnicode " + std::to_string(map) + " 0 R >>"));
    cases.push_back({"Type0 with a ToUnicode map", w.finish()});
  }
  {
    PDFWriter w;
    // The form's dictionary names no resources, so F1 has to be found through the page that draws
    // it.
    int form = w.stream("BT /F1 12 Tf 72 600 Td (inside the form) Tj ET", "/Type /XObject /Subtype /Form /BBox [0 0 612 792]");
    w.page("BT /F1 12 Tf 72 700 Td (before the form) Tj ET /X Do",
           "<< /Font << /F1 " + std::string(testing::kHelvetica) + " >> /XObject << /X " + std::to_string(form) +
               " 0 R >> >>");
    cases.push_back({"a Form XObject", w.finish()});
  }
  bool ran = false;
  for (const auto& c : cases) {
    auto want = reference(c.pdf);
    // No reference text ends the loop; if that happens on the first case, the test is skipped.
    if (!want) break;
    ran = true;
    EXPECT_EQ(words(ours(c.pdf)), words(*want)) << c.name << "\nours: " << ours(c.pdf) << "\npdftotext: " << *want;
  }
  if (!ran) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
}

}  // namespace
}  // namespace mirefold::documents
