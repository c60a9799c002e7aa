// The PDF text layer against poppler's pdftotext on the same bytes: pages per second and MB/s
// (document bytes) of text extraction, on a generated 200-page text document and on PDFs that
// Debian packages ship. pdftotext runs as a process, so its start-up is measured on its own
// (a one-page document) and given beside it. Before the benchmarks the program prints, for each
// document, the peak memory our extraction adds and how many of pdftotext's words ours finds.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/documents/pdf.h"
#include "internal/documents/pdf_testing.h"

namespace {

using namespace mirefold::documents;

struct Doc {
  std::string name;
  std::string bytes;
  std::string path;  // a file holding the bytes, for pdftotext
  int pages = 0;
};

std::string generated() {
  testing::PDFWriter w;
  std::string widths = "[";
  for (int c = 32; c < 256; ++c) widths += std::to_string(250 + (c * 37) % 500) + " ";
  widths += "]";
  std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding /FirstChar 32 "
                     "/Widths " + widths + " >>";
  int res = w.add(testing::fontResources(font));
  const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do",
                         "eiusmod", "tempor", "incididunt", "ut", "labore", "et", "dolore", "magna", "aliqua"};
  unsigned seed = 1;
  for (int p = 0; p < 200; ++p) {
    std::string content = "BT /F1 10 Tf 12 TL 72 740 Td\n";
    for (int line = 0; line < 55; ++line) {
      content += "[";
      for (int k = 0; k < 12; ++k) {
        seed = seed * 1103515245 + 12345;
        content += "(" + std::string(words[(seed >> 16) % 19]) + ") " + ((seed >> 8) % 3 == 0 ? "-30 " : "") +
                   "-250 ";
      }
      content += "] TJ T*\n";
    }
    content += "ET";
    int c = w.flateStream(content);
    w.pageWith("/Contents " + std::to_string(c) + " 0 R /Resources " + std::to_string(res) + " 0 R");
  }
  return w.finish();
}

std::vector<Doc>& docs() {
  static std::vector<Doc> all;
  return all;
}

// Every page's text, kept apart as the document service keeps them until it joins them.
std::vector<std::string> extractPages(const std::string& bytes) {
  std::vector<std::string> pages;
  auto doc = openPDF(bytes);
  if (!doc) return pages;
  for (int p = 0; p < (*doc)->pages(); ++p) pages.push_back((*doc)->pageText(p));
  return pages;
}

std::string extractAll(const std::string& bytes, int* pages) {
  std::string text;
  auto all = extractPages(bytes);
  *pages = static_cast<int>(all.size());
  for (const auto& t : all) text += t + "\n";
  return text;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

std::map<std::string, int> wordCounts(const std::string& text) {
  std::map<std::string, int> m;
  std::istringstream in(text);
  for (std::string w; in >> w;) ++m[w];
  return m;
}

void BM_Ours(benchmark::State& state, const Doc* d) {
  size_t textBytes = 0;
  for (auto _ : state) {
    int pages = 0;
    std::string text = extractAll(d->bytes, &pages);
    textBytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * d->pages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d->bytes.size()));
  state.counters["text_KiB"] = static_cast<double>(textBytes) / 1024;
}

void BM_Pdftotext(benchmark::State& state, const Doc* d) {
  std::string cmd = "/usr/bin/pdftotext -q -enc UTF-8 " + d->path + " - 2>/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(run(cmd));
  state.SetItemsProcessed(state.iterations() * d->pages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d->bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> sources = {{"generated-200", generated()},
                                                              {"startup-1page", testing::document({"BT /F1 12 Tf (x) Tj ET"})}};
  for (const char* path : {"/usr/share/doc/libtasn1-doc/libtasn1.pdf",
                           "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string name = path;
    sources.emplace_back(name.substr(name.rfind('/') + 1), ss.str());
  }
  bool havePdftotext = access("/usr/bin/pdftotext", X_OK) == 0;
  for (auto& [name, bytes] : sources) {
    Doc d;
    d.name = name;
    d.bytes = bytes;
    d.path = "/tmp/mirefold-pdf-bench-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(d.path, std::ios::binary) << bytes;
    // Peak memory of one extraction, in a child process whose heap holds nothing freed yet
    // that the extraction could reuse unseen: the high-water mark is reset once the bytes are
    // loaded, so the figure is what reading adds, the page texts included.
    std::fflush(stdout);
    if (pid_t child = fork(); child == 0) {
      // The library's code and static tables count once per process, not per document: a
      // one-page document read first brings them in.
      (void)extractPages(testing::document({"BT /F1 12 Tf (x) Tj ET"}));
      std::ofstream("/proc/self/clear_refs") << "5";
      long before = statusKiB("VmRSS:");
      auto pages = extractPages(bytes);
      long peak = statusKiB("VmHWM:");
      size_t textBytes = 0;
      for (const auto& t : pages) textBytes += t.size();
      double limit = (4.0 * static_cast<double>(bytes.size()) + static_cast<double>(textBytes)) / 1024;
      std::printf("%-28s %4zu pages, %8zu bytes, text %8zu bytes, peak +%ld KiB (limit 4x document + text: %.0f KiB)\n",
                  name.c_str(), pages.size(), bytes.size(), textBytes, peak - before, limit);
      std::fflush(stdout);
      _exit(0);
    } else if (child > 0) {
      waitpid(child, nullptr, 0);
    }
    std::string text = extractAll(bytes, &d.pages);
    if (havePdftotext) {
      auto ref = wordCounts(run("/usr/bin/pdftotext -q -enc UTF-8 " + d.path + " - 2>/dev/null"));
      auto got = wordCounts(text);
      long total = 0, found = 0;
      for (const auto& [w, n] : ref) {
        total += n;
        auto it = got.find(w);
        if (it != got.end()) found += std::min(n, it->second);
      }
      std::printf("%-28s words: pdftotext %ld, found by ours %ld (%.1f%%)\n", name.c_str(), total, found,
                  total ? 100.0 * static_cast<double>(found) / static_cast<double>(total) : 100.0);
    }
    docs().push_back(std::move(d));
  }
  for (const Doc& d : docs()) {
    benchmark::RegisterBenchmark(("BM_Ours/" + d.name).c_str(), BM_Ours, &d)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (havePdftotext) {
      benchmark::RegisterBenchmark(("BM_Pdftotext/" + d.name).c_str(), BM_Pdftotext, &d)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const Doc& d : docs()) unlink(d.path.c_str());
  return 0;
}
