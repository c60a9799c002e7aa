// The PDF reader behind the service: the text layer of pdf.h, seen through the service's
// narrow interface so that tests can stand in for it.
#include <memory>
#include <string>
#include <string_view>

#include "internal/documents/pdf.h"
#include "internal/documents/service.h"

namespace mirefold::documents {

namespace {

class PDFTextLayer final : public TextLayer {
 public:
  explicit PDFTextLayer(std::unique_ptr<PDFDoc> doc) : doc_(std::move(doc)) {}
  int pages() const override { return doc_->pages(); }
  std::string pageText(int index) override { return doc_->pageText(index); }
  bool exhausted() const override { return doc_->exhausted(); }

 private:
  std::unique_ptr<PDFDoc> doc_;
};

}  // namespace

OpenPDF pdfTextLayer() {
  return [](std::string_view bytes) -> base::Result<std::unique_ptr<TextLayer>> {
    base::Result<std::unique_ptr<PDFDoc>> doc = openPDF(bytes);
    if (!doc) return base::Fail(doc.error());
    return std::unique_ptr<TextLayer>(std::make_unique<PDFTextLayer>(std::move(*doc)));
  };
}

}  // namespace mirefold::documents
