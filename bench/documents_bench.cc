// What a document costs a Messages request: the same request through the Messages handler
// without a document, with a 2 MiB PDF read for the first time, and with that PDF answered from
// the document cache; and the cache lookup alone (the SHA-256 of the bytes).
//
// The first reading goes to a loopback PaddleOCR fake until the PDF text layer is in this build
// (the service's stand-in reader reports every PDF unreadable, and a failure is never cached).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "http/testing.h"
#include "internal/core/env.h"
#include "internal/documents/service.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/messages/handler.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/frontends.h"

namespace {

using namespace mirefold;

constexpr size_t kPDFBytes = 2u << 20;

std::string pdfBytes(uint64_t variant) {
  std::string b = "%PDF-1.7\n%" + std::to_string(variant) + "\n";
  b.resize(kPDFBytes, 'x');
  return b;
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
  fakes::PaddleOCRServer paddle;
  std::shared_ptr<const core::Env> env;

  Rig() {
    config::Config cfg;
    cfg.Backends = {fakes::BackendOf("local", "openai", chat.BaseURL(), "")};
    cfg.Models = {fakes::ChatModel("main", "local", "up")};
    cfg.Roles.Main = "main";
    hooks::Hooks h;
    h.Documents = documents::New("", paddle.Endpoint(), "ocr", false, "", upstream::NewClient());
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
  fakes::PaddleOCRServer paddle;
  auto s = documents::New("", paddle.Endpoint(), "ocr", false, "", upstream::NewClient());
  const hooks::DocumentInput in{pdfBytes(0), "application/pdf", ""};
  (void)s->Read(base::Context::Background(), in);
  for (auto _ : state) benchmark::DoNotOptimize(s->Read(base::Context::Background(), in));
}
BENCHMARK(BM_CacheHitAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
