// `mirefold serve` as a process: what it prints, what it answers, how it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/curl.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFileToken = "file-token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The status of a GET, 0 when nothing answered.
long get(int port, const std::string& path, const std::string& token = "") {
  mirefold::fakes::FetchOptions o;
  o.timeout_ms = 20000;
  if (!token.empty()) o.headers.push_back("Authorization: Bearer " + token);
  return mirefold::fakes::FetchOnce(mirefold::fakes::LoopbackURL(port, path), o).Answered();
}

// The status of a POST of a JSON body with the token, 0 when nothing answered.
long post(int port, const std::string& path, const std::string& token, const std::string& json) {
  mirefold::fakes::FetchOptions o;
  o.method = "POST";
  o.body = json;
  o.headers = {"x-api-key: " + token, "Content-Type: application/json"};
  o.timeout_ms = 20000;
  return mirefold::fakes::FetchOnce(mirefold::fakes::LoopbackURL(port, path), o).Answered();
}

// Holds a loopback port (the system's choice) while it lives.
class Occupied {
 public:
  Occupied() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Occupied() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int freePort() { return Occupied().port(); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mirefold-e2e-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path path() const { return path_; }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string settingsFile(int port) {
  return std::string(R"({"port": )") + std::to_string(port) + R"(, "accessToken": ")" + kFileToken + R"("})";
}

// The binary as a child process, its standard output and error read through pipes.
class Serve {
 public:
  // env: extra "NAME=value" entries; MIREFOLD_TOKEN is dropped from the inherited ones.
  Serve(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    args.insert(args.begin(), MIREFOLD_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "MIREFOLD_TOKEN=", 15) != 0) {
        envs.emplace_back(*e);
      }
    }
    for (auto& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, MIREFOLD_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Serve() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output, without its newline; nullopt when the output ended or
  // 20 s passed.
  std::optional<std::string> Line() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (!readSome(out_, outBuf_, deadline)) return std::nullopt;
    }
  }

  // Sends the signal and waits (at most 20 s) for the exit status; -1 when it did not end.
  int Signal(int sig) {
    ::kill(pid_, sig);
    return Wait();
  }

  // The exit status; -1 when the process did not end within 20 s or was killed by a signal.
  int Wait() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // All of standard error; call after the process ended.
  std::string Stderr() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (readSome(err_, errBuf_, deadline)) {
    }
    return errBuf_;
  }

 private:
  static bool readSome(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  std::string errBuf_;
};

std::string addressLine(int port, const fs::path& settings) {
  return "mirefold engine on http://127.0.0.1:" + std::to_string(port) + " (settings " + settings.string() + ")";
}

constexpr const char* kNoMainModel = "mirefold: no main model is configured; requests will fail until one is";

struct SignalCase {
  const char* name;
  int sig;
};

class StopSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignalTest, PrintsTheAddressAnswersAndExitsCleanly) {
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  const int port = freePort();
  writeFile(file, settingsFile(port));
  Serve serve({"serve", file.string()});
  EXPECT_EQ(serve.Line(), addressLine(port, file));
  EXPECT_EQ(serve.Line(), kNoMainModel);
  EXPECT_EQ(get(port, "/healthz"), 200);
  EXPECT_EQ(serve.Signal(GetParam().sig), 0);
  EXPECT_EQ(get(port, "/healthz"), 0);
  EXPECT_EQ(serve.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(SignalCase{"term", SIGTERM}, SignalCase{"int", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Serve, TokenFromTheEnvironmentHoldsForTheRunAndIsNeverSaved) {
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  const int port = freePort();
  writeFile(file, settingsFile(port));
  const std::string before = readFile(file);
  Serve serve({"serve", file.string()}, {"MIREFOLD_TOKEN=env-token"});
  ASSERT_EQ(serve.Line(), addressLine(port, file));
  EXPECT_EQ(get(port, "/v1/models", "env-token"), 200);
  EXPECT_EQ(get(port, "/v1/models", kFileToken), 401);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  EXPECT_EQ(readFile(file), before);
}

TEST(Serve, BusyConfiguredPortMovesToTheNextFreeOne) {
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  Occupied busy;
  writeFile(file, settingsFile(busy.port()));
  Serve serve({"serve", file.string()});
  std::optional<std::string> moved = serve.Line();
  ASSERT_TRUE(moved);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*moved, m, std::regex("mirefold: port (\\d+) was busy; using (\\d+)"))) << *moved;
  EXPECT_EQ(std::stoi(m[1]), busy.port());
  const int used = std::stoi(m[2]);
  EXPECT_GT(used, busy.port());
  EXPECT_LE(used, busy.port() + 10);
  EXPECT_EQ(serve.Line(), addressLine(used, file));
  EXPECT_EQ(get(used, "/healthz"), 200);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
}

TEST(Serve, UnreadableSettingsWarnAndStillServe) {
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  writeFile(file, "{not json");
  Serve serve({"serve", file.string()});
  std::optional<std::string> line = serve.Line();
  ASSERT_TRUE(line);
  // Defaults: the default port, or a nearby one when that is taken on this machine.
  std::smatch m;
  if (std::regex_match(*line, std::regex("mirefold: port \\d+ was busy; using \\d+"))) line = serve.Line();
  ASSERT_TRUE(line);
  ASSERT_TRUE(std::regex_match(*line, m, std::regex("mirefold engine on http://127\\.0\\.0\\.1:(\\d+) \\(settings .*\\)")))
      << *line;
  EXPECT_EQ(get(std::stoi(m[1]), "/healthz"), 200);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  EXPECT_THAT(serve.Stderr(), ::testing::StartsWith("mirefold: Settings could not be read: "));
  EXPECT_EQ(readFile(file), "{not json");
}

// Event lines are printed behind the requests, but none is lost when the signal comes right
// after the request.
TEST(Serve, LogsEveryRequestUpToTheEnd) {
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  const int port = freePort();
  writeFile(file, settingsFile(port));
  Serve serve({"serve", file.string()});
  ASSERT_EQ(serve.Line(), addressLine(port, file));
  ASSERT_EQ(serve.Line(), kNoMainModel);
  const std::string body = R"({"model":"nowhere","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
  EXPECT_EQ(post(port, "/v1/messages", kFileToken, body), 404);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  std::optional<std::string> line = serve.Line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(\[request\] /v1/messages · nowhere · 404 · \d+ ms)")))
      << *line;
}

TEST(Serve, MoreThanOneArgumentIsAUsageError) {
  Serve serve({"serve", "a.json", "b.json"});
  EXPECT_EQ(serve.Wait(), 2);
  EXPECT_EQ(serve.Stderr(), "usage: mirefold serve [config.json]\n");
}

}  // namespace
