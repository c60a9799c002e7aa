// Run 4: a burst of large requests against `mirefold serve` as users run it, in a process of
// its own, so that the allocator and the settings the executable brings are the ones measured.
// The chat-completions provider runs in this process and answers every call with a short
// completion.
//
// Read the server's resident memory once it is idle after one small request; in each round send
// every client's large Messages request at once, check that all are answered, read the peak,
// then watch the resident memory while the server is idle again. The round passes when, within
// the settle time, it is back within the bound above the idle figure: memory that a burst leaves
// behind must not stay with a process that is idle.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "bench/load/harness.h"
#include "tests/fakes/fakes.h"

namespace mirefold::bench {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

double mib(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

// A Messages request of about `bytes` bytes: a conversation whose tool result holds numbered
// source lines full of characters that JSON escapes, as a coding agent sends.
std::string largeBody(size_t bytes) {
  std::string text;
  text.reserve(bytes + 256);
  for (int n = 1; text.size() < bytes; ++n) {
    // The text as JSON writes it: \u2192 is the arrow of numbered lines, \t a tab, \" a quote.
    text += fmt::format(R"({:6}\u2192\tif (s[i] == '\"') {{ out += \"\\\\\"; }} else {{ out += s[i]; }}\n)", n);
  }
  return fmt::format(
      R"({{"model":"model-0001","max_tokens":64,"messages":[{{"role":"user","content":"read the file"}},)"
      R"({{"role":"assistant","content":[{{"type":"tool_use","id":"toolu_1","name":"Read","input":{{"path":"a.cc"}}}}]}},)"
      R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"toolu_1","content":"{}"}}]}}]}})",
      text);
}

std::string post(std::string_view body) {
  return fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      kToken, body.size(), body);
}

// One request on a connection of its own; empty when it was answered 200 with a message.
std::string exchange(int port, const std::string& request, Clock::time_point deadline) {
  base::Result<Socket> sock = Socket::Connect(port);
  if (!sock) return sock.error().message();
  if (base::Error err = sock->SendAll(request)) return err.message();
  Reader r{&*sock, {}};
  base::Result<Response> resp = ReadResponse(r, deadline);
  if (!resp) return resp.error().message();
  if (resp->status != 200) return fmt::format("status {}: {}", resp->status, resp->body.substr(0, 200));
  if (resp->body.find("\"type\":\"message\"") == std::string::npos) return "not a message: " + resp->body.substr(0, 200);
  return {};
}

// Sets VmHWM back to the resident size now, so that the next peak is this round's.
void resetPeak(pid_t pid) {
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

}  // namespace

int RunBurst(const Options& o) {
  const std::string program = o.Text("mirefold", "");
  const int clients = static_cast<int>(o.Int("clients", 32));
  const int64_t body_mib = o.Int("body-mib", 10);
  const int rounds = static_cast<int>(o.Int("rounds", 2));
  const int64_t settle_s = o.Int("settle-s", 10);
  const int64_t bound_mib = o.Int("bound-mib", 64);
  if (program.empty() || clients <= 0 || body_mib <= 0 || rounds <= 0 || settle_s <= 0 || bound_mib <= 0) {
    fmt::print("burst: --mirefold=PATH is needed; --clients, --body-mib, --rounds, --settle-s and --bound-mib "
               "must be above 0\n");
    return 2;
  }

  fakes::OpenAIBackend backend;
  const std::string completion = fakes::ChatCompletion("gpt-fake", "done");
  backend.SetChatHandler([&](const fakes::RecordedRequest&, fakes::Writer& w) { w.Json(200, completion); });

  char dir_template[] = "/tmp/engine-load-burst.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    fmt::print("burst: mkdtemp failed\n");
    return 1;
  }
  const std::filesystem::path dir(dir_template);
  struct RemoveDir {
    std::filesystem::path p;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove_dir{dir};
  const std::filesystem::path settings = dir / "settings.json";
  // A context window far above any body here, so that no request is refused for its size.
  std::ofstream(settings) << fmt::format(
      R"({{"port": 0, "accessToken": "{}", "backends": [{{"id": "fake", "kind": "openai", "baseURL": "{}", )"
      R"("apiKey": "fake-key"}}], "models": [{{"id": "model-0001", "backend": "fake", "upstream": "gpt-fake", )"
      R"("contextWindow": 100000000}}], "roles": {{"main": "model-0001"}}, "webSearch": {{"off": true}}}})",
      kToken, backend.BaseURL());

  base::Result<std::unique_ptr<Helper>> serve = Helper::Spawn({"serve", settings.string()}, program);
  if (!serve) {
    fmt::print("burst: {}\n", serve.error().message());
    return 1;
  }
  const pid_t pid = (*serve)->pid();
  struct Stop {
    pid_t pid;
    ~Stop() { ::kill(pid, SIGTERM); }  // before the helper's destructor waits for it
  } stop{pid};
  int port = 0;
  for (Clock::time_point d = Clock::now() + std::chrono::seconds(10); port == 0;) {
    base::Result<std::string> line = (*serve)->ReadLine(d);
    if (!line) {
      fmt::print("burst: mirefold serve printed no address: {}\n", line.error().message());
      return 1;
    }
    if (size_t at = line->find("http://127.0.0.1:"); at != std::string::npos) {
      port = std::atoi(line->c_str() + at + 17);
    }
  }
  // Its activity lines go to a pipe that nothing else reads.
  std::jthread drain([&](std::stop_token st) {
    while (!st.stop_requested()) {
      base::Result<std::string> line = (*serve)->ReadLine(Clock::now() + std::chrono::milliseconds(200));
      if (!line && line.error().message() == "the helper ended") return;
    }
  });

  const std::string request = post(largeBody(static_cast<size_t>(body_mib) << 20));
  const std::string small = post(R"({"model":"model-0001","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})");
  if (std::string err = exchange(port, small, Clock::now() + std::chrono::seconds(10)); !err.empty()) {
    fmt::print("burst: the first request failed: {}\n", err);
    return 1;
  }
  // Idle: the first connection's thread has had time to wait as a spare.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const ProcStat idle = ReadProcStat(pid);
  fmt::print("burst: mirefold serve (pid {}) on 127.0.0.1:{}; idle: RSS {:.1f} MiB, {} threads\n", pid, port,
             mib(idle.rss_kib), idle.threads);
  fmt::print("burst: {} clients at once, each with a {:.1f} MiB Messages request; bound: idle + {} MiB within {} s\n",
             clients, static_cast<double>(request.size()) / (1 << 20), bound_mib, settle_s);

  bool pass = true;
  for (int round = 1; round <= rounds; ++round) {
    resetPeak(pid);
    std::vector<std::string> errors(static_cast<size_t>(clients));
    std::latch ready(clients + 1);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    Clock::time_point t0;
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
          ready.arrive_and_wait();
          errors[static_cast<size_t>(i)] = exchange(port, request, deadline);
        });
      }
      t0 = Clock::now();
      ready.arrive_and_wait();
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const ProcStat peak = ReadProcStat(pid);
    backend.server().ClearRequests();
    const int failed = static_cast<int>(std::count_if(errors.begin(), errors.end(), [](auto& e) { return !e.empty(); }));

    // Idle again: where the resident size stands each second, and when it first came back.
    const Clock::time_point t_end = Clock::now();
    const int64_t bound_kib = idle.rss_kib + bound_mib * 1024;
    double back_after = -1;
    std::vector<int64_t> each_second;
    ProcStat now = peak;
    for (int tick = 1; tick <= settle_s * 10; ++tick) {
      std::this_thread::sleep_until(t_end + std::chrono::milliseconds(100 * tick));
      now = ReadProcStat(pid);
      if (back_after < 0 && now.rss_kib <= bound_kib) back_after = tick / 10.0;
      if (tick % 10 == 0) each_second.push_back(now.rss_kib);
    }
    std::string series;
    for (int64_t kib : each_second) series += fmt::format(" {:.0f}", mib(kib));
    fmt::print("burst: round {}: {} of {} answered in {:.2f} s; peak RSS {:.1f} MiB (+{:.1f} over idle)\n", round,
               clients - failed, clients, took, mib(peak.hwm_kib), mib(peak.hwm_kib - idle.rss_kib));
    fmt::print("burst: round {}: RSS (MiB) each second after it:{}; {}\n", round, series,
               back_after < 0 ? fmt::format("NOT within {} MiB of idle after {} s", bound_mib, settle_s)
                              : fmt::format("within {} MiB of idle after {:.1f} s", bound_mib, back_after));
    for (const std::string& e : errors) {
      if (!e.empty()) {
        fmt::print("burst: round {}: a request failed: {}\n", round, e);
        break;
      }
    }
    const bool round_pass = failed == 0 && (kSanitized || (back_after >= 0 && now.rss_kib <= bound_kib));
    if (kSanitized) fmt::print("burst: round {}: memory bound not checked: sanitizers inflate every allocation\n", round);
    fmt::print("burst: round {}: {}\n", round, round_pass ? "PASS" : "FAIL");
    pass = pass && round_pass;
  }
  fmt::print("burst: {}\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

}  // namespace mirefold::bench
