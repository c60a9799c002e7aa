// The PDF text layer: fixing up the bytes before they are opened, opening, and the text of one
// page, read by walking its content's text operators. Inside the documents module only; the
// document service opens a document with openPDF, asks each page's text and drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "internal/documents/pdf_font.h"
#include "internal/documents/pdf_reader.h"

namespace mirefold::documents {

// The three failures of opening; their texts are quoted to the user as they are.
inline const base::Sentinel kErrNotReadable{"not a readable PDF"};
inline const base::Sentinel kErrPasswordProtected{"the PDF is password protected"};
inline const base::Sentinel kErrEncryptionUnsupported{"the PDF's encryption is not supported"};

// How much work one document may cost, whatever it holds. Form nesting is limited in depth
// only, so a few Forms that each draw the next ten times would otherwise multiply into years of
// work; a flate stream of a few kilobytes can inflate to gigabytes. Once any count is used up,
// reading stops with the text so far: the page being read ends there and later pages are empty.
struct Budget {
  int64_t operators = 5'000'000;           // content operators walked, Forms included
  int64_t forms = 10'000;                  // Form XObjects drawn
  size_t textBytes = 16 << 20;             // page text produced
  size_t contentBytes = size_t{256} << 20; // content and ToUnicode bytes decoded
};

// The fix-ups that let more files open: a 2.x header read as 1.7, the header's line ended, and
// anything but white space after the last %%EOF cut off. Data that is not a PDF is returned as
// it is.
std::string normalizePDF(std::string_view data);

// Lines without trailing spaces and tabs.
std::string tidy(std::string_view text);

// [a b c d e f], PDF's affine form.
struct Matrix {
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  static Matrix identity() { return {1, 0, 0, 1, 0, 0}; }
  // The translation [1 0 0 1 tx ty] times this matrix.
  void translate(double tx, double ty) {
    e += tx * a + ty * c;
    f += tx * b + ty * d;
  }
};

// What the walker keeps of one font.
struct PDFFont {
  std::unique_ptr<TextDecoder> enc;  // none when the font has no dictionary or it faulted
  bool type0 = false;
  int64_t first = 0;
  std::vector<double> widths;
};

struct TextState {
  const PDFFont* font = nullptr;
  double size = 0;
  double leading = 0;
  double hscale = 0;
  double charSp = 0;
  double wordSp = 0;
  Matrix tm;
  Matrix tlm;
};

// One opened document, read by one task.
class PDFDoc {
 public:
  int pages() const { return pages_; }
  // The page's text, tidied; "" for a page that does not exist. Never fails: a fault keeps the
  // text gathered before it.
  std::string pageText(int index);

  // Whether the work budget is used up, so that no further page is read.
  bool exhausted() const { return exhausted_; }

 private:
  friend base::Result<std::unique_ptr<PDFDoc>> openPDF(std::string_view bytes, const Budget& budget);
  friend class TextWalker;
  PDFDoc() = default;

  const PDFFont* font(const Value& resources, std::string_view name);

  std::string bytes_;  // the normalised document, which the reader reads in place
  std::unique_ptr<Reader> r_;
  int pages_ = 0;
  std::unordered_map<std::string, std::unique_ptr<PDFFont>> fonts_;  // by name "|" BaseFont
  Budget left_;
  bool exhausted_ = false;
};

// Normalises and opens; the error is one of the three values above.
base::Result<std::unique_ptr<PDFDoc>> openPDF(std::string_view bytes, const Budget& budget = {});

}  // namespace mirefold::documents
