#include "internal/activity/activity.h"

#include <fmt/format.h>

#include "base/text.h"

namespace mirefold::activity {

namespace {

// U+00B7 with a space on either side.
constexpr std::string_view kDot = " \u00b7 ";

}  // namespace

std::string Plural(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("{} {}", n, word);
  return fmt::format("{} {}s", n, word);
}

Description Describe(const hooks::Event& e) {
  if (e.Kind == "error") return {"error", e.Message, "error"};
  if (e.Kind == "request") {
    std::string level = "normal";
    if (e.Status >= 500) {
      level = "error";
    } else if (e.Status >= 400) {
      level = "warning";
    }
    return {"request", fmt::format("{}{}{}{}{}{}{} ms", e.Route, kDot, e.Model, kDot, e.Status, kDot, e.LatencyMS),
            level};
  }
  if (e.Kind == "decision") {
    std::string text = fmt::format("auto mode stage {}{}{}{}p(block) {:.2f}{}severity {}{}{} ms", e.Stage, kDot,
                                   e.Model, kDot, e.PBlock, kDot, e.Severity, kDot, e.LatencyMS);
    if (e.Fallback.empty()) return {"decision", std::move(text), "normal"};
    text += kDot;
    text += "fallback: ";
    text += e.Fallback;
    return {"decision", std::move(text), "warning"};
  }
  if (e.Kind == "document") {
    std::string text = fmt::format("{}{}{}", e.Name, kDot, Plural(e.Pages, "page"));
    if (e.OCRPages > 0) text += fmt::format("{}{} read by OCR", kDot, e.OCRPages);
    return {"document", std::move(text), "normal"};
  }
  if (e.Kind == "websearch") {
    return {"search", fmt::format("web search {}{}{}", base::Quote(e.Query), kDot, Plural(e.Results, "result")),
            "normal"};
  }
  return {e.Kind, e.Message.empty() ? e.Kind : e.Message, "normal"};
}

}  // namespace mirefold::activity
