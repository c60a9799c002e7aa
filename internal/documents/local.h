// The local reader of one call; inside the documents module only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/documents/service.h"

namespace mirefold::documents {

struct Extracted {
  std::string text;
  int pages = 0;
  int ocrPages = 0;
  std::string via;  // "text", "pdf", "ocr" or "pdf+ocr"
};

// A failure's message is the sentence quoted to the user.
struct LocalExtractor {
  bool useOCR = false;  // the mode is "ocr"; turned off for the rest of a PDF once OCR is missing
  documents::OCR* ocr = nullptr;
  const OpenPDF& openPDF;
  size_t textCap = kTextCap;

  // By media type, compared exactly.
  base::Result<Extracted> extract(const base::Context& ctx, std::string_view data, std::string_view mediaType);
  base::Result<Extracted> extractPDF(const base::Context& ctx, std::string_view data);
  base::Result<Extracted> extractImage(const base::Context& ctx, std::string_view data, std::string_view mediaType);
};

}  // namespace mirefold::documents
