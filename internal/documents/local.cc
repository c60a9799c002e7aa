// Reading a document here, without a server: text and JSON as they are, a PDF through its
// text layer with weak pages offered to the OCR engine, an image through the OCR engine.
#include "internal/documents/local.h"

#include <utility>

#include "base/text.h"

namespace mirefold::documents {
namespace {

// Pages with fewer characters than this are offered to the OCR engine.
constexpr size_t kWeakPageRunes = 20;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // At least one byte goes per step, so the loop ends even where the decoder reports a width of
    // zero.
    s.remove_prefix(std::max<size_t>(base::DecodeRune(s).Width, 1));
    ++n;
  }
  return n;
}

base::Error localError(std::string why) { return base::Error::New(std::move(why)); }

}  // namespace

// Parameters are not stripped from the type: "text/plain; charset=utf-8" passes by its prefix,
// while "application/json; charset=utf-8" ends as unsupported. Text comes back byte for byte,
// untrimmed, as one page with no OCR pages.
base::Result<Extracted> LocalExtractor::extract(const base::Context& ctx, std::string_view data,
                                                std::string_view mediaType) {
  if (mediaType == "application/pdf") return extractPDF(ctx, data);
  if (mediaType.size() > 5 && mediaType.starts_with("image/")) return extractImage(ctx, data, mediaType);
  if (mediaType.starts_with("text/") || mediaType == "application/json") {
    if (!base::ValidUTF8(data)) return base::Fail(localError("not valid UTF-8 text"));
    return Extracted{std::string(data), 1, 0, "text"};
  }
  return base::Fail(localError("unsupported document type " + std::string(mediaType)));
}

base::Result<Extracted> LocalExtractor::extractPDF(const base::Context& ctx, std::string_view data) {
  base::Result<std::unique_ptr<TextLayer>> opened = openPDF(data);
  if (!opened) return base::Fail(localError(opened.error().message()));
  TextLayer& doc = **opened;

  std::vector<std::string> kept;
  size_t total = 0;
  int ocrPages = 0;
  bool ocrMissing = false;
  // Both stops are checked between pages, so the page that used up the budget is still kept, and
  // pages gathered before a stop are returned as a normal result.
  for (int i = 0; i < doc.pages() && !ctx.Done() && !doc.exhausted(); ++i) {
    std::string text(base::TrimSpace(doc.pageText(i)));
    // The count is taken after trimming: 19 characters are offered to OCR, 20 are not.
    if (useOCR && runeCount(text) < kWeakPageRunes) {
      base::Result<std::string> seen = ocr->PDFPage(ctx, data, i);
      if (!seen) {
        if (seen.error().Is(kErrOCRUnavailable)) {
          // Later pages are then no longer offered, and ocrMissing keeps the reason for the
          // message at the end. Other OCR errors leave the page with its own text and OCR stays
          // on.
          useOCR = false;
          ocrMissing = true;
        }
      } else if (std::string_view t = base::TrimSpace(*seen); runeCount(t) > runeCount(text)) {
        // OCR wins only when strictly longer; at 12 characters against 12 the text layer stays.
        text = std::string(t);
        ++ocrPages;
      }
    }
    if (!text.empty()) {
      total += text.size();
      kept.push_back(std::move(text));
    }
    // The cap is tested after a whole page is added, so no page is cut and the total may pass it.
    // The total counts bytes, without the blank lines put between pages.
    if (total > textCap) break;
  }

  if (kept.empty()) {
    if (useOCR) return base::Fail(localError("no text found"));
    if (ocrMissing) {
      return base::Fail(
          localError("the PDF has no text layer (scanned) and this platform has no OCR yet; set up PaddleOCR"));
    }
    return base::Fail(localError("the PDF has no text layer (scanned); turn on OCR or set up PaddleOCR"));
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += kept[i];
  }
  // A page counted in ocrPages has text and so is also in kept. With three kept pages, three from
  // OCR give "ocr", one gives "pdf+ocr" and none gives "pdf".
  std::string via = ocrPages == 0 ? "pdf" : static_cast<size_t>(ocrPages) == kept.size() ? "ocr" : "pdf+ocr";
  // The page count is the document's own, including blank pages and those after an early stop.
  return Extracted{std::move(joined), doc.pages(), ocrPages, std::move(via)};
}

base::Result<Extracted> LocalExtractor::extractImage(const base::Context& ctx, std::string_view data,
                                                     std::string_view mediaType) {
  if (!useOCR) return base::Fail(localError("images need OCR (PaddleOCR, or OCR turned on)"));
  base::Result<std::string> seen = ocr->Image(ctx, data, mediaType);
  if (!seen) {
    if (seen.error().Is(kErrOCRUnavailable)) {
      return base::Fail(localError("images need OCR (PaddleOCR; this platform has no OCR yet)"));
    }
    return base::Fail(localError("not a readable image"));
  }
  std::string_view text = base::TrimSpace(*seen);
  if (text.empty()) return base::Fail(localError("no text found in the image"));
  return Extracted{std::string(text), 1, 1, "ocr"};
}

// This particular error is what lets extractPDF stop asking and extractImage name the missing
// engine instead of blaming the image.
base::Result<std::string> UnavailableOCR::Image(const base::Context&, std::string_view, std::string_view) {
  return base::Fail(kErrOCRUnavailable);
}

base::Result<std::string> UnavailableOCR::PDFPage(const base::Context&, std::string_view, int) {
  return base::Fail(kErrOCRUnavailable);
}

}  // namespace mirefold::documents
