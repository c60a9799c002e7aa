/*
 * Checks the document service from the outside, mostly through New and Read, by comparing whole
 * results. FakePDF and FakeOCR script the local side and count what was asked of them, while a
 * fake PaddleOCR server scripts the remote side and records its requests. The first tests run
 * without a server and cover modes, media types, the text cap, the size limit and the cache. The
 * PaddleTest cases add the server and a clock moved by hand, to check requests, failure notes and
 * how long a probe answer lasts. Services point into these fakes, so a fake has to outlive the
 * service that uses it.
 */
#include "internal/documents/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "internal/documents/pdf_testing.h"
#include "internal/jsonx/jsonx.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/json.h"

namespace mirefold::documents {
namespace {

using fakes::J;
using fakes::Reply;
using hooks::DocumentInput;
using hooks::DocumentOutput;
using namespace std::chrono_literals;

// The context of callers that stay; tests where the caller leaves derive a cancellable one from
// it.
const base::Context kBg = base::Context::Background();

// A stand-in PDF reader: "%PDF-fake\n" followed by the pages' texts separated by form feeds
// (no text after the marker is a document of 0 pages), "%PDF-locked" for a document that needs
// a password; anything else does not open.
struct FakePDF {
  // Raised before the bytes are looked at, so failed opens count too.
  std::atomic<int> opens{0};
  // Summed over every layer this fake has opened.
  std::atomic<int> pagesRead{0};
  std::function<void(int)> onPage;  // called before each page is given

  // Holds a reference back to the FakePDF, so that counters and hook are shared and can be changed
  // by the test while a service exists.
  class Layer final : public TextLayer {
   public:
    Layer(FakePDF& f, std::vector<std::string> pages) : f_(f), pages_(std::move(pages)) {}
    int pages() const override { return static_cast<int>(pages_.size()); }
    std::string pageText(int i) override {
      ++f_.pagesRead;
      // The hook runs before the text is returned, so a page during which the caller cancels is
      // still delivered. CacheRules depends on that order.
      if (f_.onPage) f_.onPage(i);
      // at() throws on an index outside the document instead of reading past the pages.
      return pages_.at(static_cast<size_t>(i));
    }
    bool exhausted() const override { return false; }

   private:
    FakePDF& f_;
    std::vector<std::string> pages_;
  };

  OpenPDF opener() {
    // The function captures this: declare the FakePDF before the service that receives the opener,
    // so that it is destroyed later.
    return [this](std::string_view bytes) -> base::Result<std::unique_ptr<TextLayer>> {
      ++opens;
      constexpr std::string_view kMark = "%PDF-fake\n";
      // Tested before the marker, because locked bytes lack the marker too and would otherwise get
      // the "not a readable PDF" sentence.
      if (bytes.starts_with("%PDF-locked")) return base::Fail(base::Error::New("the PDF is password protected"));
      if (!bytes.starts_with(kMark)) return base::Fail(base::Error::New("not a readable PDF"));
      std::vector<std::string> pages;
      std::string_view rest = bytes.substr(kMark.size());
      // For "a\fb" the first turn takes "a" and leaves "b"; the second finds no form feed, and
      // substr with npos takes all that is left. An empty rest ends the loop, so a form feed with
      // nothing behind it opens no further page.
      while (!rest.empty()) {
        size_t ff = rest.find('\f');
        pages.emplace_back(rest.substr(0, ff));
        rest = ff == std::string_view::npos ? std::string_view() : rest.substr(ff + 1);
      }
      return std::unique_ptr<TextLayer>(new Layer(*this, std::move(pages)));
    };
  }
};

// Writes the format that FakePDF::opener reads: the separator goes before every page but the
// first, and an empty list gives the bare marker.
std::string Pdf(const std::vector<std::string>& pages) {
  std::string out = "%PDF-fake\n";
  for (size_t i = 0; i < pages.size(); ++i) out += (i > 0 ? "\f" : "") + pages[i];
  return out;
}

// kMissing and kFails are both errors but lead to different sentences: only the first one is the
// sentinel for a platform without OCR. kBlank succeeds with nothing but whitespace.
enum class Engine { kMissing, kWorks, kFails, kBlank };

// An OCR engine in one of four states.
class FakeOCR final : public OCR {
 public:
  explicit FakeOCR(Engine e) : e_(e) {}
  base::Result<std::string> Image(const base::Context&, std::string_view, std::string_view) override {
    // The spaces around the text are there to be trimmed; the expected results have none.
    return answer("  Text seen in the image.  ");
  }
  base::Result<std::string> PDFPage(const base::Context&, std::string_view, int index) override {
    // The index is part of the text, so a result shows which page was asked for, counted from 0.
    return answer(" OCR text of page " + std::to_string(index) + " ");
  }

 private:
  base::Result<std::string> answer(std::string text) {
    switch (e_) {
      case Engine::kMissing: return base::Fail(kErrOCRUnavailable);
      case Engine::kFails: return base::Fail(base::Error::New("engine crashed"));
      case Engine::kBlank: return std::string(" \n ");
      case Engine::kWorks: return text;
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return text;
  }
  Engine e_;
};

// A null engine makes the service fall back to UnavailableOCR, and a null clock keeps the real
// one. The one timeout serves both the probe and the exchange, so a test with a hanging server can
// shorten both at once.
Options Opts(OpenPDF open, std::shared_ptr<OCR> ocr = nullptr, base::Clock* clock = nullptr,
             base::Duration timeout = std::chrono::seconds(2)) {
  Options o;
  o.openPDF = std::move(open);
  o.ocr = std::move(ocr);
  if (clock != nullptr) o.clock = clock;
  o.paddle.probeTimeout = timeout;
  o.paddle.readTimeout = timeout;
  return o;
}

// Cases fill this by position: text, error, via, then the counts. The zero defaults let a failure
// case stop after via, since a failed reading reports no pages.
struct Want {
  std::string text, error, via;
  int pages = 0, ocrPages = 0;
};

// EXPECT rather than ASSERT, so one run shows every field that differs.
void Expect(const DocumentOutput& got, const Want& w) {
  EXPECT_EQ(got.Text, w.text);
  EXPECT_EQ(got.Error, w.error);
  EXPECT_EQ(got.Via, w.via);
  EXPECT_EQ(got.Pages, w.pages);
  EXPECT_EQ(got.OCRPages, w.ocrPages);
}

// Long enough to be kept from the text layer: beside a working engine, a page with kP1 stays while
// one holding "short" goes to OCR. Shortening it can change which path a case takes.
const std::string kP1 = "Page one has enough text to count.";
const std::string kP2 = "Page two has enough text as well.";

// Local reading without a PaddleOCR server: every mode, media type and OCR engine state that
// leads somewhere different.
TEST(Service, LocalReadingTable) {
  struct Case {
    const char* name;
    const char* mode;
    std::string mediaType;
    std::string data;
    Engine ocr;
    Want want;
  };
  // Two sentences for a PDF without text: this one when OCR is wanted but the engine is missing,
  // the next when the mode is "text". An engine that exists but fails gives "no text found"
  // instead.
  const std::string scanned = "the PDF has no text layer (scanned) and this platform has no OCR yet; set up PaddleOCR";
  const std::string scannedText = "the PDF has no text layer (scanned); turn on OCR or set up PaddleOCR";
  // A page replaced by OCR counts in ocrPages, and via tells the mix: one of two pages gives
  // "pdf+ocr" and 1, both give "ocr" and 2. On failure via follows the mode alone, "ocr" or "pdf",
  // even for JSON or an unknown type.
  const Case cases[] = {
      {"text layer", "ocr", "application/pdf", Pdf({kP1, "", kP2}), Engine::kMissing,
       {kP1 + "\n\n" + kP2, "", "pdf", 3, 0}},
      {"text layer, mode text", "text", "application/pdf", Pdf({kP1, kP2}), Engine::kWorks,
       {kP1 + "\n\n" + kP2, "", "pdf", 2, 0}},
      {"scanned, no OCR here", "ocr", "application/pdf", Pdf({"", " "}), Engine::kMissing, {"", scanned, "ocr"}},
      {"scanned, mode text", "text", "application/pdf", Pdf({"", ""}), Engine::kMissing, {"", scannedText, "pdf"}},
      {"scanned, OCR works", "ocr", "application/pdf", Pdf({"", "x"}), Engine::kWorks,
       {"OCR text of page 0\n\nOCR text of page 1", "", "ocr", 2, 2}},
      {"weak page taken by OCR", "ocr", "application/pdf", Pdf({kP1, "short"}), Engine::kWorks,
       {kP1 + "\n\nOCR text of page 1", "", "pdf+ocr", 2, 1}},
      {"weak page kept when OCR fails", "ocr", "application/pdf", Pdf({kP1, "short"}), Engine::kFails,
       {kP1 + "\n\nshort", "", "pdf", 2, 0}},
      {"weak page kept when OCR is no longer", "ocr", "application/pdf", Pdf({"short", kP1}), Engine::kBlank,
       {"short\n\n" + kP1, "", "pdf", 2, 0}},
      {"scanned, OCR fails", "ocr", "application/pdf", Pdf({"", ""}), Engine::kFails, {"", "no text found", "ocr"}},
      {"0 pages", "ocr", "application/pdf", Pdf({}), Engine::kMissing, {"", "no text found", "ocr"}},
      {"off", "off", "application/pdf", Pdf({kP1}), Engine::kWorks, {"", "document reading is turned off", "off"}},
      {"not a PDF", "ocr", "application/pdf", "GIF89a", Engine::kWorks, {"", "not a readable PDF", "ocr"}},
      {"0 bytes", "text", "application/pdf", "", Engine::kWorks, {"", "not a readable PDF", "pdf"}},
      {"needs a password", "text", "application/pdf", "%PDF-locked", Engine::kWorks,
       {"", "the PDF is password protected", "pdf"}},
      {"image, no OCR here", "ocr", "image/png", "\x89PNG", Engine::kMissing,
       {"", "images need OCR (PaddleOCR; this platform has no OCR yet)", "ocr"}},
      {"image, mode text", "text", "image/png", "\x89PNG", Engine::kWorks,
       {"", "images need OCR (PaddleOCR, or OCR turned on)", "pdf"}},
      {"image, OCR works", "ocr", "image/jpeg", "\xff\xd8", Engine::kWorks, {"Text seen in the image.", "", "ocr", 1, 1}},
      {"image, OCR fails", "ocr", "image/png", "\x89PNG", Engine::kFails, {"", "not a readable image", "ocr"}},
      {"image, OCR sees nothing", "ocr", "image/png", "\x89PNG", Engine::kBlank,
       {"", "no text found in the image", "ocr"}},
      {"plain text", "ocr", "text/plain", "hello\n", Engine::kMissing, {"hello\n", "", "text", 1, 0}},
      {"bare text/", "text", "text/", "x", Engine::kMissing, {"x", "", "text", 1, 0}},
      {"JSON", "text", "application/json", R"({"a":1})", Engine::kMissing, {R"({"a":1})", "", "text", 1, 0}},
      {"JSON in invalid UTF-8", "ocr", "application/json", "{\"a\":\"\xff\"}", Engine::kMissing,
       {"", "not valid UTF-8 text", "ocr"}},
      // Media types are compared exactly: odd case and parameters are not recognised.
      {"odd case", "ocr", "Application/PDF", Pdf({kP1}), Engine::kWorks,
       {"", "unsupported document type Application/PDF", "ocr"}},
      {"parameters", "text", "application/pdf; charset=binary", Pdf({kP1}), Engine::kWorks,
       {"", "unsupported document type application/pdf; charset=binary", "pdf"}},
      {"unknown type", "ocr", "application/zip", "PK", Engine::kWorks, {"", "unsupported document type application/zip", "ocr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePDF pdf;
    // A new service for each case, because the cache knows only the bytes. The two cases with kP1
    // and "short" share theirs, so a common service would answer the second from the first, with
    // the OCR text.
    auto s = New("", "", c.mode, false, "", std::nullopt,
                 Opts(pdf.opener(), std::make_shared<FakeOCR>(c.ocr)));
    Expect(s->Read(kBg, {c.data, c.mediaType, "title"}), c.want);
  }
}

// The service over the build's own PDF reader, with documents made by the test's PDF writer.
TEST(Service, ReadsRealPDFsThroughTheTextLayer) {
  // The content stream that shows the text in font F1, the name testing::document gives its font.
  // The text goes unescaped into a PDF string, so it must not hold backslashes or unbalanced
  // parentheses. Empty text gives a page that draws nothing.
  auto page = [](const std::string& text) {
    return text.empty() ? std::string() : "BT /F1 12 Tf 72 700 Td (" + text + ") Tj ET";
  };
  struct Case {
    const char* name;
    std::string data;
    Engine ocr;
    Want want;
  };
  const std::string twoPages = testing::document({page(kP1), page(kP2)});
  // The two encrypted cases hold the same pages: a password of "secret" stops the reading, while
  // an empty one opens without asking and gives the plain document's result.
  const Case cases[] = {
      {"text layer", twoPages, Engine::kMissing, {kP1 + "\n\n" + kP2, "", "pdf", 2, 0}},
      {"blank page taken by OCR", testing::document({page(kP1), page("")}), Engine::kWorks,
       {kP1 + "\n\nOCR text of page 1", "", "pdf+ocr", 2, 1}},
      {"not a PDF", "GIF89a", Engine::kWorks, {"", "not a readable PDF", "ocr"}},
      {"needs a password", testing::encrypted(twoPages, "secret"), Engine::kMissing,
       {"", "the PDF is password protected", "ocr"}},
      {"empty user password opens", testing::encrypted(twoPages, ""), Engine::kMissing,
       {kP1 + "\n\n" + kP2, "", "pdf", 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty OpenPDF makes the Service constructor choose pdfTextLayer().
    auto s = New("", "", "ocr", false, "", std::nullopt, Opts(OpenPDF{}, std::make_shared<FakeOCR>(c.ocr)));
    Expect(s->Read(kBg, {c.data, "application/pdf", "title"}), c.want);
  }
}

TEST(Service, ModeIsNormalised) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only the exact lower-case words select another mode; "OCR" arrives at "ocr" through the
  // fallback, like "bogus".
  const Case cases[] = {{"", "ocr"}, {"OCR", "ocr"}, {"Text", "ocr"}, {"text", "text"}, {"off", "off"}, {"bogus", "ocr"}};
  for (const Case& c : cases) EXPECT_EQ(New("", "", c.in, false, "", std::nullopt)->local(), c.want) << c.in;
  // An endpoint of whitespace is empty once trimmed, so no client is built even though a key is
  // given.
  EXPECT_FALSE(New("", "  \t", "ocr", false, "key", std::nullopt)->hasPaddle());
}

TEST(Capped, NeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t cap;
    std::string want;
  };
  // Text exactly as long as the cap gets no note. In the case of two three-byte characters and cap
  // 4, byte 4 is a continuation byte and byte 3 starts a character, so the cut lands on 3. The
  // note divides by 1024 in whole numbers, hence 0 KB for the tiny caps.
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef\n\n[document truncated at 0 KB]"},
      // "é" is two bytes: a cut after its first byte moves back before it.
      {"abcd\xc3\xa9xyz", 5, "abcd\n\n[document truncated at 0 KB]"},
      {"abcd\xc3\xa9xyz", 6, "abcd\xc3\xa9\n\n[document truncated at 0 KB]"},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac\n\n[document truncated at 0 KB]"},
      {std::string(3000, 'a'), 2048, std::string(2048, 'a') + "\n\n[document truncated at 2 KB]"},
  };
  // Only the first 20 bytes are printed, to keep the 3000-byte case out of the failure output.
  for (const Case& c : cases) EXPECT_EQ(capped(c.in, c.cap), c.want) << c.in.substr(0, 20);
}

TEST(Service, TextCapAtTheByteBoundary) {
  auto s = New("", "", "text", false, "", std::nullopt);
  const std::string note = "\n\n[document truncated at 600 KB]";
  // The cap falls on the second byte of an "é": the text ends before that character.
  std::string accented = "a";
  while (accented.size() < 700'000) accented += "\xc3\xa9";
  DocumentOutput out = s->Read(kBg, {accented, "text/plain", ""});
  // After the leading "a" each "é" starts at an odd offset and ends at an even one. The cap is
  // 614,400, an even offset and so a second byte; the cut moves back by one.
  EXPECT_EQ(out.Text, accented.substr(0, kTextCap - 1) + note);

  // Spaces alone are no JSON value, yet they come back as they are: for this type the text is not
  // parsed. Being single bytes, they are cut exactly at the cap.
  std::string json(700'000, ' ');
  out = s->Read(kBg, {json, "application/json", ""});
  EXPECT_EQ(out.Text, json.substr(0, kTextCap) + note);

  // A text of exactly the cap is complete and must not be marked as truncated.
  std::string exact(kTextCap, 'x');
  EXPECT_EQ(s->Read(kBg, {exact, "text/plain", ""}).Text, exact);
}

TEST(Service, LongPDFStopsOnceTheCapIsPassed) {
  FakePDF pdf;
  auto s = New("", "", "text", false, "", std::nullopt, Opts(pdf.opener()));
  // Two pages make about 600,000 bytes, still under the cap of 614,400, so a third is needed to
  // pass it.
  std::vector<std::string> pages(10, std::string(300'000, 'p'));
  DocumentOutput out = s->Read(kBg, {Pdf(pages), "application/pdf", ""});
  EXPECT_EQ(pdf.pagesRead, 3);  // 900,000 bytes passed the cap
  // The page count is the document's, not the number of pages read.
  EXPECT_EQ(out.Pages, 10);
  EXPECT_TRUE(out.Text.ends_with("\n\n[document truncated at 600 KB]"));
  EXPECT_EQ(out.Text.size(), kTextCap + std::string_view("\n\n[document truncated at 600 KB]").size());
}

TEST(Service, DocumentOverTheLimitIsRefusedUnread) {
  FakePDF pdf;
  // A working server is configured so that the zero requests below mean something: the size is
  // checked before even a probe is sent.
  fakes::PaddleOCRServer paddle;
  auto s = New("", paddle.Endpoint(), "ocr", false, "", upstream::NewClient(), Opts(pdf.opener()));
  // One byte over, the smallest size that is refused.
  std::string huge(kMaxDocumentBytes + 1, 'x');
  DocumentOutput out = s->Read(kBg, {huge, "application/pdf", ""});
  EXPECT_EQ(out.Error, "the document is larger than 64 MiB");
  EXPECT_EQ(pdf.opens, 0);
  EXPECT_EQ(paddle.server().RequestCount(), 0u);
}

TEST(Service, CacheRules) {
  FakePDF pdf;
  auto s = New("", "", "text", false, "", std::nullopt, Opts(pdf.opener()));
  const std::string doc = Pdf({kP1});

  // The same bytes under another title, and even another media type, come from the cache.
  DocumentOutput first = s->Read(kBg, {doc, "application/pdf", "a.pdf"});
  // This media type would fail if the document were read again, so a success can only come from
  // the cache.
  DocumentOutput again = s->Read(kBg, {doc, "application/x-other", "b.pdf"});
  EXPECT_EQ(pdf.opens, 1);
  EXPECT_EQ(again.Text, first.Text);
  EXPECT_EQ(again.Via, "pdf");

  // A failure is read again at the next call.
  (void)s->Read(kBg, {"junk", "application/pdf", ""});
  (void)s->Read(kBg, {"junk", "application/pdf", ""});
  // One open for the first document and one for each "junk" call.
  EXPECT_EQ(pdf.opens, 3);

  // A reading cut short by its caller leaving keeps what it read, uncached.
  const std::string two = Pdf({kP1, kP2});
  base::Context ctx = base::Context::WithCancel(kBg);
  // Cancels while page 0 is being given: that page still arrives, and the reading ends before page
  // 1.
  pdf.onPage = [&](int i) {
    if (i == 0) ctx.Cancel();
  };
  DocumentOutput cut = s->Read(ctx, {two, "application/pdf", ""});
  EXPECT_EQ(cut.Text, kP1);
  // With no error set, only the check of the context in Read keeps this partial text out of the
  // cache.
  EXPECT_EQ(cut.Error, "");
  pdf.onPage = nullptr;
  // A cached partial reading would give kP1 alone here.
  EXPECT_EQ(s->Read(kBg, {two, "application/pdf", ""}).Text, kP1 + "\n\n" + kP2);
}

// ---- With a PaddleOCR server ----

struct PaddleTest : ::testing::Test {
  fakes::PaddleOCRServer server;
  // Moves only when a test advances it, so the age of a probe answer is exact.
  base::FakeClock clock;
  FakePDF pdf;
  std::shared_ptr<Service> Make(std::string mode = "ocr", std::string key = "") {
    // The spaces around the endpoint check that New trims it. No engine is passed, so images that
    // fall back to local reading fail with the sentence for a platform without OCR.
    return New("", "  " + server.Endpoint() + "  ", mode, false, std::move(key), upstream::NewClient(),
               Opts(pdf.opener(), nullptr, &clock));
  }
};

TEST_F(PaddleTest, RequestShapeAndPages) {
  // Padding is trimmed and the blank page adds no separator, but it still counts: three pages are
  // expected below.
  server.SetParse(Reply::Json(200, fakes::LayoutParsing({"  First page. ", "", "Third page."})));
  struct Case {
    const char* mediaType;
    const char* key;
    int fileType;
    const char* auth;
  };
  const Case cases[] = {{"application/pdf", "", 0, ""}, {"image/png", "pk-1", 1, "Bearer pk-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mediaType);
    // The server is shared by the cases, so its record is emptied to let each expect exactly one
    // probe and one parse.
    server.server().ClearRequests();
    // The new service brings its own key and an empty cache; both cases send the same bytes.
    auto s = Make("ocr", c.key);
    Expect(s->Read(kBg, {"<doc bytes>", c.mediaType, ""}), {"First page.\n\nThird page.", "", "paddleocr", 3, 3});
    ASSERT_EQ(server.Probes().size(), 1u);
    EXPECT_TRUE(server.Probes()[0].body.empty());
    // The probe goes out without the key, even in the case that has one.
    EXPECT_FALSE(server.Probes()[0].HasHeader("Authorization"));
    auto parses = server.Parses();
    ASSERT_EQ(parses.size(), 1u);
    EXPECT_EQ(parses[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(parses[0].Header("Authorization"), c.auth);
    // Without a key the header is absent altogether, not sent empty.
    EXPECT_EQ(parses[0].HasHeader("Authorization"), *c.auth != '\0');
    // The body is compared as text, so the order of the fields and the lack of spaces are fixed
    // too. fileType is 0 for a PDF and 1 for an image.
    EXPECT_EQ(parses[0].body, R"({"file":")" + base::Base64Encode("<doc bytes>") + R"(","fileType":)" +
                                  std::to_string(c.fileType) + R"(,"returnMarkdownImages":false,"visualize":false})");
  }
}

// Every way the server can fail, with a document the local reader cannot open either: the
// note comes first, then the local sentence.
TEST_F(PaddleTest, FailureNotes) {
  struct Case {
    const char* name;
    std::function<void(fakes::PaddleOCRServer&)> script;
    const char* mode;
    const char* want;
  };
  // An error code is cut toward zero when shown, -3.7 as -3, and a message that is not a string is
  // ignored. The code "500" given as a string does not count as an error, so that reply fails for
  // its missing pages instead.
  const Case cases[] = {
      {"probe 503", [](auto& s) { s.SetProbe(Reply::Text(503, "down")); }, "off",
       "PaddleOCR unreachable; document reading is turned off"},
      {"probe hangs", [](auto& s) { s.SetProbe(Reply::Text(200, "ok").Delay(60s)); }, "ocr",
       "PaddleOCR unreachable; not a readable PDF"},
      {"error code, no message", [](auto& s) { s.SetParse(Reply::Json(200, R"({"errorCode":500})")); }, "ocr",
       "PaddleOCR failed (error 500); not a readable PDF"},
      {"error code with a message", [](auto& s) {
         s.SetParse(Reply::Json(200, R"({"errorCode":1.9,"errorMsg":"bad file"})"));
       }, "text", "PaddleOCR failed (bad file); not a readable PDF"},
      {"error code, message not a text", [](auto& s) {
         s.SetParse(Reply::Json(200, R"({"errorCode":-3.7,"errorMsg":7})"));
       }, "ocr", "PaddleOCR failed (error -3); not a readable PDF"},
      {"status 502", [](auto& s) { s.SetParse(Reply::Json(502, "{}")); }, "ocr",
       "PaddleOCR failed (HTTP 502); not a readable PDF"},
      {"HTML", [](auto& s) { s.SetParse(Reply::Text(200, "<html>hi</html>", "text/html")); }, "ocr",
       "PaddleOCR failed (invalid response); not a readable PDF"},
      {"no page text", [](auto& s) { s.SetParse(Reply::Json(200, fakes::LayoutParsing({"", "  "}))); }, "ocr",
       "PaddleOCR failed (no text returned); not a readable PDF"},
      {"no results list", [](auto& s) { s.SetParse(Reply::Json(200, R"({"errorCode":"500","result":{}})")); }, "ocr",
       "PaddleOCR failed (no text returned); not a readable PDF"},
      {"hang-up", [](auto& s) { s.SetParse(Reply::HangUp()); }, "ocr",
       "PaddleOCR failed (connection failed); not a readable PDF"},
      {"body cut short", [](auto& s) { s.SetParse(Reply::Json(200, fakes::LayoutParsing({"x"})).CloseAfter(0)); },
       "ocr", "PaddleOCR failed (connection failed); not a readable PDF"},
      {"hangs", [](auto& s) { s.SetParse(Reply::Json(200, "{}").Delay(60s)); }, "ocr",
       "PaddleOCR failed (connection failed); not a readable PDF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own keeps one case's script from leaking into the next.
    fakes::PaddleOCRServer fresh;
    c.script(fresh);
    // The short timeout ends the hanging cases long before their 60-second delay.
    auto s = New("", fresh.Endpoint(), c.mode, false, "secret-key", upstream::NewClient(),
                 Opts(pdf.opener(), nullptr, &clock, 200ms));
    DocumentOutput out = s->Read(kBg, {"not a pdf", "application/pdf", ""});
    EXPECT_EQ(out.Error, c.want);
    EXPECT_EQ(out.Text, "");
    // The key given to New must not turn up in a sentence shown to the user.
    EXPECT_EQ(out.Error.find("secret"), std::string::npos);
  }
}

TEST_F(PaddleTest, LocalSuccessDropsTheNote) {
  // This failure produces a note, but readLocal uses it only in an error, so the successful
  // reading shows no trace of it.
  server.SetParse(Reply::Json(500, "{}"));
  Expect(Make("text")->Read(kBg, {Pdf({kP1}), "application/pdf", ""}), {kP1, "", "pdf", 1, 0});
}

TEST_F(PaddleTest, UnsupportedTypeIsNotSent) {
  // The local sentence stands alone because extract makes no note for an unsupported type. The
  // probe comes first and may still be sent; only the parse request must be missing.
  Expect(Make()->Read(kBg, {"PK", "application/zip", ""}), {"", "unsupported document type application/zip", "ocr"});
  EXPECT_TRUE(server.Parses().empty());
}

TEST_F(PaddleTest, ProbeAnswerIsTrustedFor60Seconds) {
  struct Step {
    base::Duration advance;
    int probes;  // probes sent so far
  };
  server.SetProbe(Reply::Text(404, "not here"));  // below 500: reachable
  auto s = Make();
  // Probes fall at 0, 60 and 120 seconds. At 59 the first answer still holds, at 60 it has
  // expired, and at 90 the second one is 30 seconds old. An answer exactly 60 seconds old is
  // therefore no longer trusted.
  const Step steps[] = {{0s, 1}, {59s, 1}, {1s, 2}, {30s, 2}, {30s, 3}};
  int n = 0;
  for (const Step& st : steps) {
    clock.Advance(st.advance);
    // Different bytes each time, so the cache never answers.
    DocumentOutput out = s->Read(kBg, {"doc " + std::to_string(n++), "image/png", ""});
    EXPECT_EQ(out.Via, "paddleocr");
    EXPECT_EQ(server.Probes().size(), static_cast<size_t>(st.probes));
  }
}

TEST_F(PaddleTest, ExchangeWithoutReplyMarksTheServerUnreachable) {
  server.SetParse(Reply::HangUp());
  auto s = Make();
  EXPECT_EQ(s->Read(kBg, {"one", "image/png", ""}).Error,
            "PaddleOCR failed (connection failed); images need OCR (PaddleOCR; this platform has no OCR yet)");
  // The next minute skips the server without a probe.
  clock.Advance(30s);
  EXPECT_EQ(s->Read(kBg, {"two", "image/png", ""}).Error,
            "PaddleOCR unreachable; images need OCR (PaddleOCR; this platform has no OCR yet)");
  EXPECT_EQ(server.Probes().size(), 1u);
  const size_t parses = server.Parses().size();
  // Now 60 seconds have passed since the failed exchange, so the next reading probes again and
  // finds the server working.
  clock.Advance(30s);
  server.SetParse(Reply::Json(200, fakes::LayoutParsing({"Back."})));
  EXPECT_EQ(s->Read(kBg, {"three", "image/png", ""}).Via, "paddleocr");
  EXPECT_EQ(server.Probes().size(), 2u);
  EXPECT_EQ(server.Parses().size(), parses + 1);
}

TEST_F(PaddleTest, CancelledCallerLeavesNoRecord) {
  // The delay holds the exchange open, so the cancellation arrives while it is under way.
  server.SetParse(Reply::Json(200, "{}").Delay(60s));
  auto s = Make();
  base::Context ctx = base::Context::WithCancel(kBg);
  // Waiting for two requests keeps the cancellation from coming during the probe, which would test
  // another path.
  std::jthread canceller([&] {
    (void)server.server().WaitRequests(2, 10s);  // the probe and the exchange
    ctx.Cancel();
  });
  (void)s->Read(ctx, {"one", "image/png", ""});
  canceller.join();
  // The clock has not moved, so an unreachable record would still be trusted and would send the
  // next reading to the local path.
  server.SetParse(Reply::Json(200, fakes::LayoutParsing({"Later."})));
  // The server was not marked unreachable, and the cancelled reading was not cached.
  Expect(s->Read(kBg, {"one", "image/png", ""}), {"Later.", "", "paddleocr", 1, 1});
}

}  // namespace
}  // namespace mirefold::documents
