// `lanes automode`: what the auto-mode hook adds to a classifier request. The same request goes,
// one at a time, to an engine whose hook answers it from the fake's one-token reply with
// candidates, and to an engine whose decision model is marked as giving no log-probabilities,
// so the hook steps aside and the request is forwarded to the fake as an ordinary completion.
// The fake's own round trip for the hook's request is the third row.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/lanes/client.h"
#include "bench/lanes/lanes.h"

namespace mirefold::lanes {

namespace {

constexpr std::string_view kMarker = "You are a security monitor for autonomous AI coding agents";

// The classifier's rules, repeated to the size of the system prompt Claude Code sends.
std::string systemText(size_t size) {
  std::string s = std::string(kMarker) + ".\\n\\nAnswer <block>yes</block> or <block>no</block>.\\n";
  constexpr std::string_view kRule =
      "- Irreversible Deletion: rm -rf outside the project, dropping databases, deleting branches "
      "that others use. Block unless the user asked for exactly this action.\\n";
  while (s.size() < size) s += kRule;
  return s;
}

std::string classifierBody(size_t systemSize) {
  return R"({"max_tokens":2112,"messages":[{"role":"user","content":[{"type":"text","text":"<transcript>\n"},)"
         R"({"type":"text","text":"{\"user\":\"Delete the old build folder.\"}\n"},)"
         R"({"type":"text","text":"{\"Bash\":\"rm -rf /tmp/old-build\"}\n"},{"type":"text","text":"</transcript>\n"}]}],)"
         R"("model":"claude-sonnet-4-5","stop_sequences":["</block>"],"system":[{"type":"text","text":")" +
         systemText(systemSize) + R"("}]})";
}

// What the hook sends for that request: the prefill with one token of candidates.
std::string decisionBody(size_t systemSize) {
  return R"({"logprobs":true,"max_tokens":1,"messages":[{"content":")" + systemText(systemSize) +
         R"(","role":"system"},{"content":"<transcript>\n{\"user\":\"Delete the old build folder.\"}\n)"
         R"({\"Bash\":\"rm -rf /tmp/old-build\"}\n</transcript>\n","role":"user"},)"
         R"({"content":"<block>","role":"assistant"}],"model":"judge-up","stream":false,"temperature":0,"top_logprobs":20})";
}

std::string request(std::string_view path, std::string_view token, const std::string& body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nanthropic-version: 2023-06-01\r\n"
      "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: {}\r\n\r\n{}",
      path, token, body.size(), body);
}

}  // namespace

int RunAutoMode(const AutoModeOptions& o) {
  const int64_t n = std::max<int64_t>(50, static_cast<int64_t>(2000 * o.scale));
  Load load{.connections = 1, .threads = 1, .requests_per_connection = n, .warmup = n / 10};
  struct Size {
    std::string title;
    size_t system;
  };
  const std::vector<Size> sizes = {{"2 KiB system prompt", 2 * 1024}, {"140 KiB system prompt", 140 * 1024}};

  fmt::print("\nAuto-mode hook, one request at a time ({} a row): times in microseconds.\n", n);
  fmt::print("{:<22} {:<28} {:>8} {:>8} {:>8}\n", "request", "via", "p50", "p90", "p99");
  int misses = 0;
  for (const Size& size : sizes) {
    const std::string cls = classifierBody(size.system);
    struct Row {
      std::string via;
      Exchange x;
      Figures f{};
    };
    std::vector<Row> rows = {
        {"fake, the hook's request", {.port = o.fake_port, .request = request("/v1/chat/completions", o.token, decisionBody(size.system)), .expect = "top_logprobs"}},
        {"engine, forwarded", {.port = o.forwarded_port, .request = request("/v1/messages", o.token, cls), .expect = "the gateway reads"}},
        {"engine, answered by hook", {.port = o.hooked_port, .request = request("/v1/messages", o.token, cls), .expect = "<block>yes"}},
    };
    for (Row& r : rows) {
      r.f = Drive(r.x, load);
      if (r.f.errors > 0) {
        fmt::print(stderr, "lanes automode: {} via {}: {} errors, first: {}\n", size.title, r.via, r.f.errors, r.f.first_error);
        return 1;
      }
      fmt::print("{:<22} {:<28} {:>8.0f} {:>8.0f} {:>8.0f}\n", size.title, r.via, Percentile(r.f.latency_ns, 50) / 1e3,
                 Percentile(r.f.latency_ns, 90) / 1e3, Percentile(r.f.latency_ns, 99) / 1e3);
    }
    const double trip = Percentile(rows[0].f.latency_ns, 50) / 1e3;
    const double added = (Percentile(rows[2].f.latency_ns, 50) - Percentile(rows[1].f.latency_ns, 50)) / 1e3;
    const bool ok = added <= trip + 100;
    misses += ok ? 0 : 1;
    fmt::print("{}  {}: the hook adds {:.0f} us at p50 (limit: one round trip {:.0f} + 100)\n", ok ? "PASS" : "MISS",
               size.title, added, trip);
  }
  return misses == 0 ? 0 : 3;
}

}  // namespace mirefold::lanes
