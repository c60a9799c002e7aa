// libFuzzer target over the whole text layer: any input either fails to open with one of the
// three opening failures, or opens, and every page's text then comes back tidied (no line ends
// in a space or a tab), within the work budget. Nothing may crash, hang, print or draw a
// sanitizer report on the way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/documents/pdf.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirefold::documents;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A smaller budget than the service's keeps each run short; the limits work the same way.
  Budget budget;
  budget.operators = 200'000;
  budget.forms = 1'000;
  budget.contentBytes = 16 << 20;
  auto doc = openPDF(in, budget);
  if (!doc) {
    const auto& err = doc.error();
    if (!err.Is(kErrNotReadable) && !err.Is(kErrPasswordProtected) && !err.Is(kErrEncryptionUnsupported)) {
      fail("an opening failure that is none of the three", err.message());
    }
    return 0;
  }
  for (int p = 0; p < (*doc)->pages() && p < 64; ++p) {
    std::string text = (*doc)->pageText(p);
    std::string_view rest = text;
    while (true) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) fail("a line ends in white space", text);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return 0;
}
