// The document reader of one settings snapshot: the bytes of an attached document into text
// a model can read. A PaddleOCR layout-parsing server (self-hosted, or the gateway's
// "/layout-parsing") is asked first when one is configured and answers its probe; otherwise, or
// when it fails, the document is read here: text and JSON as they are, a PDF through its text
// layer with weak pages offered to the OCR engine, images through the OCR engine. Successful
// readings are cached by the SHA-256 of the bytes.
//
// Read never fails: every failure becomes a short phrase in DocumentOutput::Error, made to be
// quoted inside the engine's bracketed notice.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/hooks/hooks.h"
#include "internal/lru/lru.h"
#include "internal/upstream/client.h"

namespace mirefold::documents {

inline constexpr size_t kTextCap = 600 * 1024;  // bytes of text returned before the truncation note
inline constexpr int64_t kCacheEntries = 32;
inline constexpr int64_t kCacheBytes = 32LL << 20;
// The largest document read at all, and the largest PaddleOCR reply read: the backend
// client's whole-body limit.
inline constexpr int64_t kMaxDocumentBytes = 64LL << 20;

// The failure of an OCR engine that cannot run here.
inline const base::Sentinel kErrOCRUnavailable{"OCR is not available on this platform"};

// A local OCR engine.
class OCR {
 public:
  virtual ~OCR() = default;
  virtual base::Result<std::string> Image(const base::Context& ctx, std::string_view image,
                                          std::string_view mediaType) = 0;
  // The text of one page (counted from 0) of the whole PDF.
  virtual base::Result<std::string> PDFPage(const base::Context& ctx, std::string_view pdf, int index) = 0;
};

// The engine of this platform, which has none: both operations fail with kErrOCRUnavailable.
class UnavailableOCR final : public OCR {
 public:
  base::Result<std::string> Image(const base::Context& ctx, std::string_view image, std::string_view mediaType) override;
  base::Result<std::string> PDFPage(const base::Context& ctx, std::string_view pdf, int index) override;
};

// An opened PDF as the service reads it: page by page, on one task.
class TextLayer {
 public:
  virtual ~TextLayer() = default;
  virtual int pages() const = 0;
  // The page's text; never fails.
  virtual std::string pageText(int index) = 0;
  // The reader's work budget is used up: no further page would give text.
  virtual bool exhausted() const = 0;
};
// Opens a PDF from its bytes; the failure's text is quoted to the user as it is.
using OpenPDF = std::function<base::Result<std::unique_ptr<TextLayer>>(std::string_view bytes)>;
// The PDF reader of this build.
OpenPDF pdfTextLayer();

// How long the PaddleOCR exchanges may take and a probe is trusted.
struct PaddleTuning {
  base::Duration probeTTL = std::chrono::seconds(60);
  base::Duration probeTimeout = std::chrono::seconds(3);
  base::Duration readTimeout = std::chrono::seconds(300);  // one exchange, reading the reply included
};

// What New takes beyond the settings; tests replace these.
struct Options {
  const base::Clock* clock = &base::Clock::Real();  // must outlive the service
  std::shared_ptr<documents::OCR> ocr;              // null: UnavailableOCR
  OpenPDF openPDF;                                  // empty: pdfTextLayer()
  PaddleTuning paddle;
};

// The client of a PaddleOCR layout-parsing server.
class PaddleClient {
 public:
  PaddleClient(std::string endpoint, std::string key, upstream::Client client, const base::Clock& clock,
               PaddleTuning tuning);

  // Whether the server answered its last probe with a status below 500; a stored answer is
  // trusted for probeTTL.
  bool reachable(const base::Context& ctx);
  void remember(bool reachable, base::MonoTime at);
  // The page texts of a PDF or an image, trimmed, empty ones included. Failures carry a
  // PaddleError, or are kErrUnsupported for a media type the server does not take.
  base::Result<std::vector<std::string>> read(const base::Context& ctx, std::string_view data,
                                              std::string_view mediaType);

 private:
  struct Probe {
    bool reachable = false;
    base::MonoTime at;
  };

  const std::string key_;
  const std::string endpoint_;
  const upstream::Client client_;
  const base::Clock* const clock_;
  const PaddleTuning tuning_;
  // A leaf lock: held for one read or write, never across an exchange.
  std::mutex mu_;  // guards: probed_
  std::optional<Probe> probed_;
};

// A PaddleOCR failure: kind is "unreachable", "http", "server" or "empty".
struct PaddleError {
  std::string kind;
  int status = 0;
  std::string message;
  // "connection failed", "HTTP <status>", the message, "no text returned".
  std::string text() const;
};
inline const base::Sentinel kErrUnsupported{"unsupported"};

class Service final : public hooks::DocumentReader {
 public:
  // Use New.
  Service(std::string local, std::unique_ptr<PaddleClient> paddle, Options options);

  hooks::DocumentOutput Read(const base::Context& ctx, const hooks::DocumentInput& in) override;

  // The uncached reading, and the local one with the note of a failed PaddleOCR attempt.
  hooks::DocumentOutput extract(const base::Context& ctx, const hooks::DocumentInput& in);
  hooks::DocumentOutput readLocal(const base::Context& ctx, const hooks::DocumentInput& in, std::string_view note);

  std::string_view local() const { return local_; }
  bool hasPaddle() const { return paddle_ != nullptr; }

 private:
  const std::string local_;  // "ocr", "text" or "off"
  const std::unique_ptr<PaddleClient> paddle_;  // null: no server configured
  const std::shared_ptr<documents::OCR> ocr_;
  const OpenPDF openPDF_;
  lru::Cache<hooks::DocumentOutput> cache_{kCacheEntries, kCacheBytes};
};

// via and localOnly are the caller's to apply when it picks the endpoint; they are not used
// here. A blank endpoint means no PaddleOCR server (the key and client are then dropped); a
// missing client means upstream::DefaultClient(). A local mode other than "text" and "off"
// is "ocr".
std::shared_ptr<Service> New(std::string_view via, std::string_view endpoint, std::string_view local,
                             bool localOnly, std::string key, std::optional<upstream::Client> client,
                             Options options = {});

// The text cut at the cap (never inside a UTF-8 sequence) and followed by the truncation note,
// or unchanged when it fits.
std::string capped(std::string_view text, size_t cap);

}  // namespace mirefold::documents
