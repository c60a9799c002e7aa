#include "internal/app/activity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::app {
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

hooks::Event numbered(int i) {
  hooks::Event e;
  e.Kind = "notice";
  e.Message = "event " + std::to_string(i);
  return e;
}

TEST(ActivityTest, KeepsTheNewest200WithRisingIds) {
  Activity log;
  for (int i = 1; i <= 201; ++i) log.Record(numbered(i));
  std::vector<Entry> got = log.Entries();
  ASSERT_EQ(got.size(), kMaxEntries);
  EXPECT_EQ(got.front().ID, 201);
  EXPECT_EQ(got.front().Text, "event 201");
  EXPECT_EQ(got.back().ID, 2);
  EXPECT_EQ(got.back().Text, "event 2");
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].ID, got[i - 1].ID - 1);

  // Ids go on after Clear.
  log.Clear();
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_EQ(jsonx::String(EntriesJSON(log.Entries())), "[]");
  log.Record(numbered(0));
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries().front().ID, 202);
}

TEST(ActivityTest, EntriesIsACopy) {
  Activity log;
  log.Record(numbered(1));
  std::vector<Entry> got = log.Entries();
  got[0].Text = "changed";
  got.clear();
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].Text, "event 1");
}

TEST(ActivityTest, OnAppendRunsWithoutTheLogsLock) {
  Activity log;
  std::vector<int64_t> seen;
  // The callback reads the log: under the log's lock that would deadlock.
  log.OnAppend([&](const Entry& e) {
    seen.push_back(e.ID);
    EXPECT_EQ(log.Entries().front().ID, e.ID);
  });
  log.Record(numbered(1));
  log.Record(numbered(2));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

struct TimeCase {
  const char* name;
  const char* tz;
  int64_t nanos;  // after 2024-03-01T12:00:00Z
  const char* want;
};

TEST(ActivityTest, EntryJSONCarriesLocalTime) {
  const char* saved = std::getenv("TZ");
  std::string old = saved != nullptr ? saved : "";
  for (const TimeCase& c : {
           TimeCase{"utc_whole", "UTC", 0, "2024-03-01T12:00:00Z"},
           TimeCase{"utc_fraction", "UTC", 120000000, "2024-03-01T12:00:00.12Z"},
           TimeCase{"utc_nanos", "UTC", 1, "2024-03-01T12:00:00.000000001Z"},
           TimeCase{"east", "UTC-05:30", 0, "2024-03-01T17:30:00+05:30"},
           TimeCase{"west", "UTC+08", 0, "2024-03-01T04:00:00-08:00"},
       }) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    base::FakeClock clock(base::TimePoint(std::chrono::seconds(1709294400)) + std::chrono::nanoseconds(c.nanos));
    Activity log(&clock);
    hooks::Event e;
    e.Kind = "error";
    e.Message = "engine: boom";
    log.Record(e);
    EXPECT_EQ(jsonx::String(EntriesJSON(log.Entries())),
              std::string(R"([{"id":1,"kind":"error","level":"error","text":"engine: boom","time":")") + c.want +
                  R"("}])")
        << c.name;
  }
  if (saved != nullptr) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace mirefold::app
