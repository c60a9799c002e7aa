/*
 * Turns an attached document's bytes into text, with one result struct carrying either text or an
 * error phrase. Read checks the size, then the cache, then calls extract, which prefers the
 * PaddleOCR server and passes a note on its failure to readLocal. That note surfaces only if the
 * local reading fails as well. New settles the mode and builds the server client before the
 * Service takes over the options.
 */
#include "internal/documents/service.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "internal/documents/local.h"

namespace mirefold::documents {
namespace {

// Gives for example "PaddleOCR unreachable; not a readable PDF"; without a note the sentence
// stands alone.
std::string joinNote(std::string_view note, std::string_view sentence) {
  if (note.empty()) return std::string(sentence);
  return std::string(note) + "; " + std::string(sentence);
}

// The comparison is exact, so "Text" becomes "ocr".
std::string normalMode(std::string_view local) {
  if (local == "off" || local == "text") return std::string(local);
  return "ocr";
}

}  // namespace

std::string capped(std::string_view text, size_t cap) {
  if (text.size() <= cap) return std::string(text);
  // text[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut moves
  // back, so the whole character goes.
  size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\n\n[document truncated at {} KB]", text.substr(0, cut), cap / 1024);
}

Service::Service(std::string local, std::unique_ptr<PaddleClient> paddle, Options options)
    : local_(std::move(local)),
      paddle_(std::move(paddle)),
      ocr_(options.ocr ? std::move(options.ocr) : std::make_shared<UnavailableOCR>()),
      openPDF_(options.openPDF ? std::move(options.openPDF) : pdfTextLayer()) {}

hooks::DocumentOutput Service::Read(const base::Context& ctx, const hooks::DocumentInput& in) {
  // A document of exactly 64 MiB still passes.
  if (static_cast<int64_t>(in.Data.size()) > kMaxDocumentBytes) {
    hooks::DocumentOutput out;
    out.Error = fmt::format("the document is larger than {} MiB", kMaxDocumentBytes >> 20);
    return out;
  }
  // Only the bytes form the key: a hit ignores the media type and title of the new call.
  std::string key = lru::SHA256(in.Data);
  if (std::optional<hooks::DocumentOutput> hit = cache_.Get(key)) return std::move(*hit);
  hooks::DocumentOutput out = extract(ctx, in);
  // A failure is tried again next time, and so is a reading that stopped because its caller left.
  if (out.Error.empty() && !ctx.Done()) cache_.Put(std::move(key), out, static_cast<int64_t>(out.Text.size()));
  return out;
}

hooks::DocumentOutput Service::extract(const base::Context& ctx, const hooks::DocumentInput& in) {
  std::string note;
  if (paddle_) {
    if (paddle_->reachable(ctx)) {
      base::Result<std::vector<std::string>> pages = paddle_->read(ctx, in.Data, in.MediaType);
      if (pages) {
        std::string joined;
        for (const std::string& p : *pages) {
          if (p.empty()) continue;
          if (!joined.empty()) joined += "\n\n";
          joined += p;
        }
        hooks::DocumentOutput out;
        out.Text = capped(joined, kTextCap);
        // Blank pages are left out of the text but still counted here.
        out.Pages = out.OCRPages = static_cast<int>(pages->size());
        out.Via = "paddleocr";
        return out;
      }
      // An unsupported media type leaves no note, so the user sees only the local sentence.
      if (!pages.error().Is(kErrUnsupported)) note = "PaddleOCR failed (" + pages.error().message() + ")";
    } else {
      note = "PaddleOCR unreachable";
    }
  }
  return readLocal(ctx, in, note);
}

hooks::DocumentOutput Service::readLocal(const base::Context& ctx, const hooks::DocumentInput& in,
                                         std::string_view note) {
  hooks::DocumentOutput out;
  // Checked after the server was tried: "off" stops local reading only.
  if (local_ == "off") {
    out.Error = joinNote(note, "document reading is turned off");
    out.Via = "off";
    return out;
  }
  LocalExtractor ex{.useOCR = local_ == "ocr", .ocr = ocr_.get(), .openPDF = openPDF_, .textCap = kTextCap};
  base::Result<Extracted> got = ex.extract(ctx, in.Data, in.MediaType);
  if (!got) {
    out.Error = joinNote(note, got.error().message());
    // On failure Via follows the mode, not the document type.
    out.Via = local_ == "ocr" ? "ocr" : "pdf";
    return out;
  }
  out.Text = capped(got->text, kTextCap);
  out.Pages = got->pages;
  out.OCRPages = got->ocrPages;
  out.Via = std::move(got->via);
  return out;
}

std::shared_ptr<Service> New(std::string_view /*via*/, std::string_view endpoint, std::string_view local,
                             bool /*localOnly*/, std::string key, std::optional<upstream::Client> client,
                             Options options) {
  std::unique_ptr<PaddleClient> paddle;
  if (std::string_view e = base::TrimSpace(endpoint); !e.empty()) {
    // The client keeps a reference to the clock, and the tuning is read before options is moved
    // below.
    paddle = std::make_unique<PaddleClient>(std::string(e), std::move(key),
                                            client ? std::move(*client) : upstream::DefaultClient(), *options.clock,
                                            options.paddle);
  }
  return std::make_shared<Service>(normalMode(local), std::move(paddle), std::move(options));
}

}  // namespace mirefold::documents
