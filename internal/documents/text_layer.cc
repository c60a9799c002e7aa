// The PDF reader behind the service. This build has no text layer of its own yet: every PDF
// is reported unreadable, so documents still reach PaddleOCR and every other path works.
#include "internal/documents/service.h"

namespace mirefold::documents {

OpenPDF pdfTextLayer() {
  return [](std::string_view) -> base::Result<std::unique_ptr<TextLayer>> {
    return base::Fail(base::Error::New("not a readable PDF"));
  };
}

}  // namespace mirefold::documents
