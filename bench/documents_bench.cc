// What a document costs a Messages request: the same request through the Messages handler
// without a document, with a 2 MiB PDF read for the first time, and with that PDF answered from
// the document cache; and the cache lookup alone (the SHA-256 of the bytes).
//
// The PDF is a real one of about 2 MiB (pages of text, made by the tests' PDF writer), read by the
// build's own text layer; no OCR service is configured.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "http/testing.h"
#include "internal/core/env.h"
#include "internal/documents/pdf_testing.h"
#include "internal/documents/service.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/messages/handler.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/frontends.h"

namespace {

using namespace mirefold;

constexpr size_t kPDFBytes = 2u << 20;

// A document of about 2 MiB: two pages of text and a large embedded file stream, as a report
// with an attachment would carry. The variant is a comment after the end, so every variant has
// other bytes (another cache key) and the same text.
std::string pdfBytes(uint64_t variant) {
  static const std::string base = [] {
    documents::testing::PDFWriter w;
    const std::string fonts = documents::testing::fontResources(documents::testing::kHelvetica);
    w.page("BT /F1 12 Tf 72 700 Td (The quarterly figures show forty-two widgets sold.) Tj ET", fonts);
    w.page("BT /F1 12 Tf 72 700 Td (Signed, the board.) Tj ET", fonts);
    std::string blob(kPDFBytes, '\0');
    uint32_t x = 2463534242u;
    for (char& c : blob) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    w.stream(blob, "/Type /EmbeddedFile");
    return w.finish();
  }();
  return base + "%" + std::to_string(variant) + "\n";
}

std::string requestBody(const std::string* pdf) {
  std::string content = R"([{"type":"text","text":"Summarise the report."}])";
  if (pdf != nullptr) {
    content = R"([{"type":"document","title":"report.pdf","source":{"type":"base64","media_type":"application/pdf","data":")" +
              base::Base64Encode(*pdf) + R"("}},{"type":"text","text":"Summarise the report."}])";
  }
  return R"({"model":"main","max_tokens":64,"messages":[{"role":"user","content":)" + content + "}]}";
}

struct Rig {
  fakes::OpenAIBackend chat;
  std::shared_ptr<const core::Env> env;

  Rig() {
    config::Config cfg;
    cfg.Backends = {fakes::BackendOf("local", "openai", chat.BaseURL(), "")};
    cfg.Models = {fakes::ChatModel("main", "local", "up")};
    cfg.Roles.Main = "main";
    hooks::Hooks h;
    h.Documents = documents::New("", "", "text", true, "", upstream::NewClient());
    env = fakes::FrontEndEnv(cfg, std::make_shared<hooks::NopLog>(), h,
                             core::Tuning{base::Duration::zero(), std::chrono::seconds(30), 256 << 20});
  }

  void send(benchmark::State& state, const std::string& body) {
    http::ResponseRecorder w;
    http::Request r = fakes::Post("/v1/messages");
    messages::Handle(env, w, r, body);
    if (w.Status() != 200) state.SkipWithError(("status " + std::to_string(w.Status())).c_str());
  }
};

void BM_MessagesWithoutDocument(benchmark::State& state) {
  Rig rig;
  const std::string body = requestBody(nullptr);
  for (auto _ : state) rig.send(state, body);
}
BENCHMARK(BM_MessagesWithoutDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MessagesPDFFirstRead(benchmark::State& state) {
  Rig rig;
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string pdf = pdfBytes(++n);
    const std::string body = requestBody(&pdf);
    state.ResumeTiming();
    rig.send(state, body);
  }
}
BENCHMARK(BM_MessagesPDFFirstRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MessagesPDFCached(benchmark::State& state) {
  Rig rig;
  const std::string pdf = pdfBytes(0);
  const std::string body = requestBody(&pdf);
  rig.send(state, body);  // fills the cache
  for (auto _ : state) rig.send(state, body);
}
BENCHMARK(BM_MessagesPDFCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheHitAlone(benchmark::State& state) {
  auto s = documents::New("", "", "text", true, "", upstream::NewClient());
  const hooks::DocumentInput in{pdfBytes(0), "application/pdf", ""};
  (void)s->Read(base::Context::Background(), in);
  for (auto _ : state) benchmark::DoNotOptimize(s->Read(base::Context::Background(), in));
}
BENCHMARK(BM_CacheHitAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
