/*
 * Gives the load runs what they share: a configuration and an engine started from it in the same
 * process, a child process that is spoken to in lines over its standard input and output, and the
 * runs' own command-line options. Settings feeds StartEngine, which reports the port that was
 * really bound. A Helper owns its child and both pipe ends from Spawn until its destructor has
 * reaped the child. Failures come back as base::Result or base::Error, except a malformed number
 * in Options::Int, which ends the process.
 */
#include "bench/load/harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace mirefold::bench {

config::Config Settings(std::string backend_url, int models) {
  config::Config c;
  // Port 0 lets the system pick a free port, so callers must use the one StartEngine returns.
  c.Port = 0;
  c.AccessToken = std::string(kToken);
  c.Backends.push_back(config::Backend{.ID = "fake",
                                       .Kind = "openai",
                                       .BaseURL = std::move(backend_url),
                                       .APIKey = "fake-key",
                                       .Recommended = std::nullopt});
  for (int i = 1; i <= models; ++i) {
    config::Model m;
    // Pads to at least four digits: 1 gives model-0001, the ID the runs put in their requests.
    m.ID = fmt::format("model-{:04}", i);
    m.BackendID = "fake";
    m.Upstream = "gpt-fake";
    m.ContextWindow = 200000;
    m.Vision = false;
    c.Models.push_back(std::move(m));
  }
  // With no models the main role stays unset, since front() on an empty vector is undefined.
  if (models > 0) c.Roles.Main = c.Models.front().ID;
  return c;
}

base::Result<RunningEngine> StartEngine(const config::Config& settings, core::Tuning tuning, engine::Handlers handlers,
                                        engine::Limits limits) {
  RunningEngine r;
  r.engine = engine::NewWithTuning(settings, nullptr, hooks::Factory{}, tuning, std::move(handlers), limits);
  if (base::Error err = r.engine->Start()) return base::Fail(err);
  // The port is known only once Start has bound the socket.
  r.port = r.engine->State().Port;
  return r;
}

// Has no body and ends with the blank line, so several can be joined into one pipelined send.
std::string GetRequest(std::string_view path, std::string_view token) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", path, token);
}

// ---- Helper ----

base::Result<std::unique_ptr<Helper>> Helper::Spawn(const std::vector<std::string>& args, std::string program) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps these ends out of the executed program and of children spawned later; a
  // stray copy of a write end would hold back end-of-file. The dup2 copies on 0 and 1 don't
  // inherit the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0)
    return base::Fail(base::Error::New(fmt::format("pipe: {}", std::strerror(errno))));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return base::Fail(base::Error::New(fmt::format("pipe: {}", std::strerror(errno))));
  }
  std::vector<std::string> argv_s{std::move(program)};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers refer into argv_s, which must not change from here on. Both are built before the
  // fork because allocating in the child could deadlock.
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Only async-signal-safe calls between fork and exec: the parent may have threads.
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::New(fmt::format("fork: {}", std::strerror(errno))));
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // A failed exec is not reported here: the child exits with 127 and the next ReadLine finds the
  // pipe at its end.
  std::unique_ptr<Helper> h(new Helper());
  h->pid_ = pid;
  h->in_ = to_child[1];
  h->out_ = from_child[0];
  return h;
}

// Closing the child's input first lets one that reads until end-of-file finish by itself. It gets
// about 5 s (500 waits of 10 ms) before SIGKILL.
Helper::~Helper() {
  if (in_ >= 0) ::close(in_);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// One read may bring several lines or part of one; pending_ keeps the rest between calls. A line
// already buffered is returned even when the deadline has passed.
base::Result<std::string> Helper::ReadLine(Clock::time_point deadline) {
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail(base::Error::New("the helper did not answer in time"));
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // After a timeout the loop goes round once more, and the deadline check above returns the
    // error.
    if (r <= 0) continue;
    char buf[512];
    ssize_t k = ::read(out_, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    // The burst run's drain thread compares this exact text to know when to stop.
    if (k <= 0) return base::Fail(base::Error::New("the helper ended"));
    pending_.append(buf, static_cast<size_t>(k));
  }
}

base::Error Helper::WriteLine(std::string_view line) {
  std::string l = std::string(line) + "\n";
  std::string_view rest = l;
  while (!rest.empty()) {
    ssize_t k = ::write(in_, rest.data(), rest.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Error::New(fmt::format("write to the helper: {}", std::strerror(errno)));
    // A pipe may take only part of the line, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

// ---- Options ----

base::Result<Options> Options::Parse(const std::vector<std::string>& args) {
  Options o;
  for (const std::string& a : args) {
    if (!a.starts_with("--") || a.size() == 2)
      return base::Fail(base::Error::New(fmt::format("unexpected argument {:?}", a)));
    // Splits at the first '=', so a value may contain more of them: --rounds=3 has it at index 8,
    // giving "rounds" and "3". A bare --name stores "1", and a repeated name keeps the last value.
    size_t eq = a.find('=');
    if (eq == std::string::npos) {
      o.values_[a.substr(2)] = "1";
    } else {
      o.values_[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
  }
  return o;
}

int64_t Options::Int(std::string_view name, int64_t fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  // Rejects a value without digits, such as an empty one, and one with trailing text: "10s" stops
  // at the 's'.
  if (end == it->second.c_str() || *end != '\0') {
    fmt::print(stderr, "engine_load: --{} wants a whole number, not {:?}\n", name, it->second);
    std::exit(2);
  }
  return v;
}

std::string Options::Text(std::string_view name, std::string fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

// Int and Text silently fall back when a name is absent, so a misspelt option shows up only
// through this list.
std::vector<std::string> Options::Unknown(const std::vector<std::string_view>& known) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) {
    bool found = false;
    for (std::string_view n : known) found = found || n == k;
    if (!found) out.push_back(k);
  }
  return out;
}

}  // namespace mirefold::bench
