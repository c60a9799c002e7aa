// Run 3: garbage on the socket. Each case does its damage to an in-process engine and, while
// the bad connection is still open, checks that a new client gets its model list promptly;
// some cases also check what the engine did with the bad connection itself. Connections that
// the engine may keep (a body that never comes, a reply that is never read) stay open until
// every case has run, and a last check runs with all of them open. At the end every one is
// closed and the engine's threads and descriptors must come back to their start level.
#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "bench/load/harness.h"
#include "internal/messages/handler.h"

namespace mirefold::bench {

namespace {

using std::chrono::milliseconds;

// How long a new client may take for its reply while garbage is on other connections.
constexpr auto kPrompt = milliseconds(1000);

// What the engine did with a bad connection, read until it ended or the deadline.
struct Reaction {
  int status = 0;      // of the first reply, 0 when none came
  int replies = 0;     // status lines seen
  bool ended = false;  // FIN or reset from the engine
  bool reset = false;
  double after_s = 0;  // when it ended, from `since`
  std::string first_statuses;

  std::string text() const {
    std::string s = status != 0 ? fmt::format("reply {}", first_statuses) : "no reply";
    if (!ended) return s + ", connection still open";
    return fmt::format("{}, then {} after {:.2f} s", s, reset ? "reset" : "closed", after_s);
  }
};

Reaction await(Socket& s, Clock::time_point since, Clock::time_point deadline) {
  Reaction r;
  std::string seen;
  char buf[16384];
  for (;;) {
    ssize_t k = s.Recv(buf, sizeof buf, deadline);
    if (k == -2) break;
    if (k <= 0) {
      r.ended = true;
      r.reset = k < 0;
      r.after_s = std::chrono::duration<double>(Clock::now() - since).count();
      break;
    }
    // Only the status lines matter: keep just enough bytes to find one cut across two reads.
    seen.append(buf, static_cast<size_t>(k));
    size_t counted = 0;
    for (size_t at = seen.find("HTTP/1.1 "); at != std::string::npos; at = seen.find("HTTP/1.1 ", at + 9)) {
      if (at + 12 > seen.size()) break;
      int st = std::atoi(seen.substr(at + 9, 3).c_str());
      if (r.replies == 0) r.status = st;
      if (r.replies < 4) r.first_statuses += (r.replies ? "," : "") + std::to_string(st);
      ++r.replies;
      counted = at + 12;
    }
    seen.erase(0, counted);
    if (seen.size() > 11) seen.erase(0, seen.size() - 11);
  }
  return r;
}

void setSendTimeout(Socket& s, milliseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string randomBytes(size_t n, uint32_t seed, bool printable) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  constexpr std::string_view kText = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ:/-\r\n";
  for (char& c : out) {
    uint32_t v = gen();
    c = printable ? kText[v % kText.size()] : static_cast<char>(v & 0xff);
  }
  return out;
}

struct Env {
  int port = 0;
  milliseconds header_timeout{};
  std::vector<Socket> held;
  std::vector<std::jthread> threads;

  // Per case.
  std::vector<std::string> next;
  bool next_ok = true;
  std::vector<std::string> problems;

  // A new client's model list, which must come promptly.
  void CheckNext() {
    const Clock::time_point t0 = Clock::now();
    base::Result<Socket> c = Socket::Connect(port);
    if (!c) {
      next_ok = false;
      next.push_back("next client: " + c.error().message());
      return;
    }
    Reader r{&*c, {}};
    base::Error err = c->SendAll(GetRequest("/v1/models", kToken));
    base::Result<Response> resp = err ? base::Result<Response>(base::Fail(err)) : ReadResponse(r, t0 + kPrompt);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!resp) {
      next_ok = false;
      next.push_back(fmt::format("next client: {} after {:.1f} ms", resp.error().message(), ms));
    } else if (resp->status != 200 || !resp->body.starts_with("{\"data\":[")) {
      next_ok = false;
      next.push_back(fmt::format("next client: status {} after {:.1f} ms", resp->status, ms));
    } else {
      next.push_back(fmt::format("next client: 200 in {:.1f} ms", ms));
    }
  }

  void Expect(bool ok, std::string what) {
    if (!ok) problems.push_back(std::move(what));
  }
  Socket Connect(int rcvbuf = 0) {
    base::Result<Socket> c = Socket::Connect(port, rcvbuf);
    if (!c) {
      problems.push_back(c.error().message());
      return Socket();
    }
    setSendTimeout(*c, milliseconds(5000));
    return std::move(*c);
  }
};

std::string post(std::string_view extra_headers) {
  return fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\n{}\r\n",
      kToken, extra_headers);
}

// The engine must end a connection whose head is not complete by the header deadline.
void expectCutAtHeaderDeadline(Env& env, Socket& s, Clock::time_point since) {
  Reaction r = await(s, since, since + env.header_timeout + milliseconds(2000));
  env.Expect(r.ended, "the engine kept a connection past the header deadline: " + r.text());
  env.next.back() += "; bad connection: " + r.text();
}

// A malformed request must get a client-error reply and lose its connection.
void expectRefused(Env& env, Socket& s, int status) {
  const Clock::time_point t0 = Clock::now();
  Reaction r = await(s, t0, t0 + milliseconds(3000));
  if (status != 0) {
    env.Expect(r.status == status, fmt::format("expected {}, got {}", status, r.text()));
  } else {
    env.Expect(r.status == 0 || (r.status >= 400 && r.status < 500), "expected a 4xx reply or none, got " + r.text());
  }
  env.Expect(r.ended, "the engine kept the connection of a malformed request: " + r.text());
  env.CheckNext();
  env.next.back() += "; bad connection: " + r.text();
}

// Pipelined model-list requests, far more reply bytes than the socket buffers hold.
std::string pipelined(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += GetRequest("/v1/models", kToken);
  return out;
}

struct Case {
  std::string_view name;
  std::function<void(Env&)> run;
};

std::vector<Case> cases() {
  return {
      {"connection that sends nothing",
       [](Env& env) {
         const Clock::time_point t0 = Clock::now();
         Socket s = env.Connect();
         env.CheckNext();
         expectCutAtHeaderDeadline(env, s, t0);
       }},
      {"half a request head, then silence",
       [](Env& env) {
         Socket s = env.Connect();
         const Clock::time_point t0 = Clock::now();
         (void)s.SendAll("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthoriz");
         env.CheckNext();
         expectCutAtHeaderDeadline(env, s, t0);
       }},
      {"request head dripped a byte every 100 ms",
       [](Env& env) {
         Socket s = env.Connect();
         const int fd = s.fd();
         const Clock::time_point t0 = Clock::now();
         std::atomic<bool> stop{false};
         // The drip ends when the engine drops the connection, when told, or after 30 s.
         std::jthread drip([fd, &stop] {
           const std::string head = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(400, 's');
           for (size_t i = 0; i < head.size() && !stop.load(); ++i) {
             if (::send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) return;
             std::this_thread::sleep_for(milliseconds(100));
           }
         });
         std::this_thread::sleep_for(milliseconds(300));
         env.CheckNext();
         expectCutAtHeaderDeadline(env, s, t0);
         stop.store(true);
       }},
      {"one header of 2 MiB",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2u << 20, 'b') +
                         "\r\n\r\n");
         expectRefused(env, s, 431);
       }},
      {"request line of 2 MiB without an end",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll("GET /" + std::string(2u << 20, 'p'));
         expectRefused(env, s, 431);
       }},
      {"chunk size that is not hexadecimal",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll(post("Transfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n0\r\n\r\n");
         expectRefused(env, s, 400);
       }},
      {"chunk size beyond 64 bits",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll(post("Transfer-Encoding: chunked\r\n") + "1ffffffffffffffffffff\r\nhello\r\n0\r\n\r\n");
         expectRefused(env, s, 400);
       }},
      {"chunk longer than its size",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll(post("Transfer-Encoding: chunked\r\n") + "3\r\nhello world\r\n0\r\n\r\n");
         expectRefused(env, s, 400);
       }},
      {"chunked body cut off, then silence",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll(post("Transfer-Encoding: chunked\r\n") + "40\r\n{\"model\":");
         env.CheckNext();
         env.held.push_back(std::move(s));
       }},
      {"body shorter than its Content-Length, then silence",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll(post("Content-Length: 100000\r\n") + "{\"model\":\"model-0001\"");
         env.CheckNext();
         env.held.push_back(std::move(s));
       }},
      {"client that never reads a large reply",
       [](Env& env) {
         Socket s = env.Connect(4096);
         (void)s.SendAll(pipelined(200));
         // Let the engine fill every buffer between it and this socket and block in its write.
         std::this_thread::sleep_for(milliseconds(300));
         env.CheckNext();
         env.held.push_back(std::move(s));
       }},
      {"random bytes (64 KiB)",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll(randomBytes(64 << 10, 1, false));
         expectRefused(env, s, 0);
       }},
      {"random text ending in a blank line",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll(randomBytes(8 << 10, 2, true) + "\r\n\r\n");
         expectRefused(env, s, 0);
       }},
      {"random bytes after a good request",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll(GetRequest("/v1/models", kToken) + randomBytes(16 << 10, 3, false));
         const Clock::time_point t0 = Clock::now();
         Reaction r = await(s, t0, t0 + milliseconds(3000));
         env.Expect(r.status == 200, "the good request before the garbage got " + r.text());
         env.Expect(r.ended, "the engine kept the connection after garbage: " + r.text());
         env.CheckNext();
         env.next.back() += "; bad connection: " + r.text();
       }},
      {"reset in the middle of a request head",
       [](Env& env) {
         Socket s = env.Connect();
         (void)s.SendAll("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
         s.Reset();
         env.CheckNext();
       }},
      {"reset while the engine writes large replies",
       [](Env& env) {
         Socket s = env.Connect(4096);
         (void)s.SendAll(pipelined(50));
         char buf[1024];
         (void)s.Recv(buf, sizeof buf, Clock::now() + milliseconds(1000));
         s.Reset();
         env.CheckNext();
       }},
      {"1000 connections opened and dropped at once",
       [](Env& env) {
         for (int i = 0; i < 1000; ++i) {
           Socket s = env.Connect();
           if (i % 2 == 0) s.Reset();
         }
         env.CheckNext();
       }},
  };
}

}  // namespace

int RunFaults(const Options& o) {
  const auto header_timeout = milliseconds(o.Int("header-timeout-ms", 2000));
  const int models = static_cast<int>(o.Int("models", 1000));
  RaiseFileLimit(8192);

  core::Tuning tuning = engine::DefaultTuning();
  engine::Handlers handlers;
  handlers.Messages = messages::Handle;
  engine::Limits limits;
  limits.ReadHeaderTimeout = header_timeout;
  // The provider is never reached: every request here fails before it or asks for the list.
  base::Result<RunningEngine> running =
      StartEngine(Settings("http://127.0.0.1:9/v1", models), tuning, handlers, limits);
  if (!running) {
    fmt::print("faults: the engine did not start: {}\n", running.error().message());
    return 1;
  }
  Env env;
  env.port = running->port;
  env.header_timeout = header_timeout;
  env.CheckNext();
  if (!env.next_ok) {
    fmt::print("faults: the engine does not answer at all: {}\n", env.next.back());
    return 1;
  }
  env.next.clear();
  std::this_thread::sleep_for(milliseconds(700));  // the first connection's linger
  const ProcStat start = ReadProcStat();
  fmt::print("faults: engine on 127.0.0.1:{} with {} models, header timeout {} ms; start: {} threads, {} fds\n",
             env.port, models, header_timeout.count(), start.threads, start.fds);

  int passed = 0, failed = 0;
  auto report = [&](std::string_view name) {
    const bool ok = env.next_ok && env.problems.empty() && !env.next.empty();
    (ok ? passed : failed)++;
    std::string next;
    for (const std::string& n : env.next) next += (next.empty() ? "" : "; ") + n;
    fmt::print("  {} {:<52} {}\n", ok ? "ok  " : "FAIL", name, next.empty() ? "next client: not checked" : next);
    for (const std::string& p : env.problems) fmt::print("       problem: {}\n", p);
    env.next.clear();
    env.problems.clear();
    env.next_ok = true;
  };

  for (const Case& c : cases()) {
    c.run(env);
    report(c.name);
  }

  env.CheckNext();
  // Each kept connection still has the engine's thread, blocked in a read or a write.
  const ProcStat holding = ReadProcStat();
  env.Expect(holding.threads >= start.threads + static_cast<int>(env.held.size()),
             fmt::format("{} threads for {} kept connections", holding.threads - start.threads, env.held.size()));
  env.next.back() += fmt::format("; engine threads +{}", holding.threads - start.threads);
  report(fmt::format("with all {} kept connections above still open", env.held.size()));

  for (Socket& s : env.held) s.Reset();
  env.held.clear();
  const Clock::time_point t0 = Clock::now();
  ProcStat end;
  bool back = false;
  while (!back && Clock::now() < t0 + std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(20));
    end = ReadProcStat();
    back = end.threads <= start.threads && end.fds <= start.fds;
  }
  env.Expect(back, fmt::format("threads {} and fds {} after 10 s; at the start {} and {}", end.threads, end.fds,
                               start.threads, start.fds));
  env.next.push_back(fmt::format("{} threads, {} fds after {:.2f} s", end.threads, end.fds,
                                 std::chrono::duration<double>(Clock::now() - t0).count()));
  report("all closed: threads and fds back at the start level");

  running->engine->Stop();
  fmt::print("faults: {} passed, {} failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace mirefold::bench
