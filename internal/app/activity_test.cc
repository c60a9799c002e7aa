#include "internal/activity/activity.h"

#include <gtest/gtest.h>

#include <string>

namespace mirefold::activity {
namespace {

hooks::Event request(int status) {
  hooks::Event e;
  e.Kind = "request";
  e.Route = "/v1/messages";
  e.Model = "main";
  e.Status = status;
  e.LatencyMS = 812;
  return e;
}

struct DescribeCase {
  const char* name;
  hooks::Event event;
  Description want;
};

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTest, ReadsAsOneLine) {
  const DescribeCase& c = GetParam();
  Description got = Describe(c.event);
  EXPECT_EQ(got.Kind, c.want.Kind);
  EXPECT_EQ(got.Text, c.want.Text);
  EXPECT_EQ(got.Level, c.want.Level);
}

hooks::Event make(auto&& fill) {
  hooks::Event e;
  fill(e);
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    Events, DescribeTest,
    ::testing::Values(
        DescribeCase{"error", make([](auto& e) { e.Kind = "error"; e.Message = "engine: boom"; }),
                     {"error", "engine: boom", "error"}},
        DescribeCase{"error_empty", make([](auto& e) { e.Kind = "error"; }), {"error", "", "error"}},
        DescribeCase{"request_ok", request(200), {"request", "/v1/messages · main · 200 · 812 ms", "normal"}},
        DescribeCase{"request_zero", request(0), {"request", "/v1/messages · main · 0 · 812 ms", "normal"}},
        DescribeCase{"request_399", request(399), {"request", "/v1/messages · main · 399 · 812 ms", "normal"}},
        DescribeCase{"request_400", request(400), {"request", "/v1/messages · main · 400 · 812 ms", "warning"}},
        DescribeCase{"request_499", request(499), {"request", "/v1/messages · main · 499 · 812 ms", "warning"}},
        DescribeCase{"request_500", request(500), {"request", "/v1/messages · main · 500 · 812 ms", "error"}},
        DescribeCase{"decision",
                     make([](auto& e) {
                       e.Kind = "decision";
                       e.Stage = 2;
                       e.Model = "judge";
                       e.PBlock = 0.5;
                       e.Severity = 3;
                       e.LatencyMS = 41;
                     }),
                     {"decision", "auto mode stage 2 · judge · p(block) 0.50 · severity 3 · 41 ms", "normal"}},
        DescribeCase{"decision_fallback",
                     make([](auto& e) {
                       e.Kind = "decision";
                       e.Stage = 1;
                       e.Model = "judge";
                       e.PBlock = 0.125;
                       e.Fallback = "no logprobs";
                     }),
                     {"decision", "auto mode stage 1 · judge · p(block) 0.12 · severity 0 · 0 ms · fallback: no logprobs",
                      "warning"}},
        DescribeCase{"document_ocr",
                     make([](auto& e) {
                       e.Kind = "document";
                       e.Name = "report.pdf";
                       e.Pages = 3;
                       e.OCRPages = 2;
                     }),
                     {"document", "report.pdf · 3 pages · 2 read by OCR", "normal"}},
        DescribeCase{"document_one_page",
                     make([](auto& e) {
                       e.Kind = "document";
                       e.Name = "a.txt";
                       e.Pages = 1;
                     }),
                     {"document", "a.txt · 1 page", "normal"}},
        DescribeCase{"document_no_pages", make([](auto& e) { e.Kind = "document"; e.Name = "x"; }),
                     {"document", "x · 0 pages", "normal"}},
        DescribeCase{"search_quoted",
                     make([](auto& e) {
                       e.Kind = "websearch";
                       e.Query = "say \"hi\" \\ café\n";
                       e.Results = 1;
                     }),
                     {"search", "web search \"say \\\"hi\\\" \\\\ café\\n\" · 1 result", "normal"}},
        DescribeCase{"search_none", make([](auto& e) { e.Kind = "websearch"; e.Query = "q"; }),
                     {"search", "web search \"q\" · 0 results", "normal"}},
        DescribeCase{"notice", make([](auto& e) { e.Kind = "notice"; e.Message = "Port 1 was busy."; }),
                     {"notice", "Port 1 was busy.", "normal"}},
        DescribeCase{"other_empty", make([](auto& e) { e.Kind = "update"; }), {"update", "update", "normal"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirefold::activity
