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
#include "tests/fakes/fakes.h"

// Runs the built binary as a child process and judges it from outside, by the lines on its pipes,
// its HTTP statuses, the files it leaves and its exit status. A typical test writes a settings
// file into a TempDir, starts Serve on it, and reads the address line before sending requests, so
// that nothing is asked of an engine that has not yet reported its port. It then ends the child
// with Signal or Wait and reads standard error last, because that read runs until the pipe closes.
// Waits have deadlines, so a hung child fails a test instead of blocking the run.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFileToken = "file-token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The status of a GET, 0 when nothing answered.
long get(int port, const std::string& path, const std::string& token = "") {
  mirefold::fakes::FetchOptions o;
  o.timeout_ms = 20000;
  // With no token the header is left out altogether, not sent empty; the /healthz checks rely on
  // being answered without one.
  if (!token.empty()) o.headers.push_back("Authorization: Bearer " + token);
  return mirefold::fakes::FetchOnce(mirefold::fakes::LoopbackURL(port, path), o).Answered();
}

// The status of a POST of a JSON body with the token, 0 when nothing answered.
long post(int port, const std::string& path, const std::string& token, const std::string& json) {
  mirefold::fakes::FetchOptions o;
  o.method = "POST";
  o.body = json;
  // The token travels in x-api-key here and as a Bearer header in get(), so the tests cover both
  // ways of presenting it.
  o.headers = {"x-api-key: " + token, "Content-Type: application/json"};
  o.timeout_ms = 20000;
  return mirefold::fakes::FetchOnce(mirefold::fakes::LoopbackURL(port, path), o).Answered();
}

// Holds a loopback port (the system's choice) while it lives.
class Occupied {
 public:
  Occupied() {
    // Close-on-exec keeps a spawned child from inheriting the socket, which would hold the port
    // after this object is gone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind lets the system pick the port; getsockname below then
    // overwrites the struct with the real one.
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

// The temporary closes its socket as the function returns: the caller gets a number that was just
// free, not a reservation.
int freePort() { return Occupied().port(); }

// Declare it before the Serve that uses it. Locals are destroyed in reverse order, so the child is
// gone before its directory is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs this writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "mirefold-e2e-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as "", so comparing with expected text also checks that the
// file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is written out before a
// child is started on the file.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Names only the port and the token. With no model configured, the engine prints kNoMainModel
// after its address line.
std::string settingsFile(int port) {
  return std::string(R"({"port": )") + std::to_string(port) + R"(, "accessToken": ")" + kFileToken + R"("})";
}

// The binary as a child process, its standard output and error read through pipes.
class Serve {
 public:
  // env: extra "NAME=value" entries, replacing inherited ones of the same name; MIREFOLD_TOKEN
  // is dropped from the inherited ones.
  Serve(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2], err[2];
    // Close-on-exec drops all four pipe ends in the child at exec. The copies dup2 makes at 1 and
    // 2 do not carry the flag, so those are what the child keeps.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    args.insert(args.begin(), MIREFOLD_BINARY);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    auto overridden = [&env](const char* entry) {
      for (const auto& e : env) {
        const size_t eq = e.find('=');
        // Compares the name together with its '='. "DISPLAY=" is 8 characters, so it matches
        // "DISPLAY=:0" but neither "DISPLAYX=1" nor "WAYLAND_DISPLAY=x".
        if (std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      // 15 is the length of "MIREFOLD_TOKEN=". A token set in the developer's shell would
      // otherwise override the file's token and upset the 200 and 401 checks.
      if (std::strncmp(*e, "MIREFOLD_TOKEN=", 15) != 0 && !overridden(*e)) {
        envs.emplace_back(*e);
      }
    }
    for (auto& e : env) envs.push_back(e);
    // Pointers are taken only once envs is complete, because growing the vector can move its
    // strings.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, MIREFOLD_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed above, so the child's are the last ones and a read
    // reports the end of output once the child is gone.
    out_ = out[0];
    err_ = err[0];
  }
  ~Serve() {
    // A reaped pid may belong to another process by now, so it is not signalled again. The pid_ >
    // 0 test matters too: kill(-1) addresses every process the user may signal. A child that
    // outlasted Wait still has exited_ false and is killed here.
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
    // One deadline covers the whole line; output trickling in does not extend it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // The buffer is searched before reading, as one read can bring several lines: from "a\nb\n"
      // this call returns "a" and the next returns "b" without touching the pipe.
      if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      // Text after the last newline stays in outBuf_ and is not returned as a line.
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
    // 2000 rounds of 10 ms make the 20 s. WNOHANG returns 0 while the child runs, so each round
    // only looks.
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Tells the destructor that the child is already reaped. A second Wait would find no child
        // and return -1 after the full 20 s, so call it once.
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
    // Ends at the end of the pipe, or at the 5 s deadline if something still holds the write end.
    while (readSome(err_, errBuf_, deadline)) {
    }
    return errBuf_;
  }

 private:
  // Appends one chunk of at most 4096 bytes. Timeout, end of output and error all return false, so
  // callers cannot tell them apart.
  static bool readSome(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast truncates, so less than a millisecond left counts as expired. A negative value must
    // not reach poll, where it means waiting without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Zero is the end of output: poll also wakes when the writer has closed its end.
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

// The path is expected exactly as the test passed it, so the tests use absolute paths from
// TempDir.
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
  // Status 0 means the program handled the signal and returned; death by the signal's default
  // action would give -1.
  EXPECT_EQ(serve.Signal(GetParam().sig), 0);
  // Asked after the exit: 0 shows that nothing listens on the port any more.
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
  // Taken before the start, so the comparison at the end catches any rewrite of the file, not just
  // a changed token.
  const std::string before = readFile(file);
  Serve serve({"serve", file.string()}, {"MIREFOLD_TOKEN=env-token"});
  ASSERT_EQ(serve.Line(), addressLine(port, file));
  EXPECT_EQ(get(port, "/v1/models", "env-token"), 200);
  // The environment's token replaces the file's for this run; it is not accepted alongside it.
  EXPECT_EQ(get(port, "/v1/models", kFileToken), 401);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  EXPECT_EQ(readFile(file), before);
}

TEST(Serve, BusyConfiguredPortMovesToTheNextFreeOne) {
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  // Lives to the end of the test, so the configured port stays taken during the engine's whole
  // run.
  Occupied busy;
  writeFile(file, settingsFile(busy.port()));
  Serve serve({"serve", file.string()});
  std::optional<std::string> moved = serve.Line();
  ASSERT_TRUE(moved);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*moved, m, std::regex("mirefold: port (\\d+) was busy; using (\\d+)"))) << *moved;
  EXPECT_EQ(std::stoi(m[1]), busy.port());
  const int used = std::stoi(m[2]);
  // The replacement lies within the ten ports above the configured one: for 40000, anything from
  // 40001 to 40010.
  EXPECT_GT(used, busy.port());
  EXPECT_LE(used, busy.port() + 10);
  EXPECT_EQ(serve.Line(), addressLine(used, file));
  EXPECT_EQ(get(used, "/healthz"), 200);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
}

// Gives the port as digits, "" when the output ended, or a text quoting the unexpected line. The
// caller checks for digits and prints the value, so the failure explains itself.
std::string servedPort(Serve& serve) {
  std::optional<std::string> line = serve.Line();
  if (!line) return "";
  // Defaults: the default port, or a nearby one when that is taken on this machine.
  if (std::regex_match(*line, std::regex("mirefold: port \\d+ was busy; using \\d+"))) line = serve.Line();
  if (!line) return "";
  std::smatch m;
  if (!std::regex_match(*line, m, std::regex("mirefold engine on http://127\\.0\\.0\\.1:(\\d+) \\(settings .*\\)"))) {
    return "unexpected line: " + *line;
  }
  return m[1];
}

TEST(Serve, UnreadableSettingsAreSetAsideAndTheEngineStillServes) {
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  writeFile(file, "{not json");
  Serve serve({"serve", file.string()});
  const std::string port = servedPort(serve);
  // Checked before std::stoi, which throws on text without a number.
  ASSERT_TRUE(std::regex_match(port, std::regex("\\d+"))) << port;
  EXPECT_EQ(get(std::stoi(port), "/healthz"), 200);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  const std::string err = serve.Stderr();
  // Only the fixed start and end are compared; the reason between them is left open.
  EXPECT_THAT(err, ::testing::StartsWith("mirefold: mirefold.json could not be read (" + file.string() + ": "));
  EXPECT_THAT(err, ::testing::EndsWith("); it was moved to mirefold.unreadable.json.\n"));
  EXPECT_EQ(readFile(dir.path() / "mirefold.unreadable.json"), "{not json");
  // A fresh settings file with an access token now stands in the old place.
  EXPECT_THAT(readFile(file), ::testing::HasSubstr("\"accessToken\""));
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
  // Read here so that the next line on standard output can only come from the request.
  ASSERT_EQ(serve.Line(), kNoMainModel);
  const std::string body = R"({"model":"nowhere","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
  // 404 and not 401: the token was accepted and the unknown model was refused.
  EXPECT_EQ(post(port, "/v1/messages", kFileToken, body), 404);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  // Reading after the exit works because the pipe keeps what the child wrote. A matching line is
  // "[request] /v1/messages · nowhere · 404 · 3 ms".
  std::optional<std::string> line = serve.Line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(\[request\] /v1/messages · nowhere · 404 · \d+ ms)")))
      << *line;
}

constexpr const char* kUsage =
    "usage:\n"
    "  mirefold                      run the tray app\n"
    "  mirefold serve [config.json]  run the engine alone (Ctrl-C stops it)\n"
    "  mirefold version              print the version\n";

// Standard output is read line by line; these runs end by themselves.
std::string allOutput(Serve& serve) {
  // Line() strips the newline, so it is put back to compare the whole text. Reading to the end
  // first also keeps the child from blocking on a full pipe before Wait.
  std::string out;
  while (std::optional<std::string> line = serve.Line()) out += *line + "\n";
  return out;
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

class CommandLineTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineTest, PrintsAndExits) {
  const CommandCase& c = GetParam();
  Serve run(c.args);
  EXPECT_EQ(allOutput(run), c.out);
  EXPECT_EQ(run.Wait(), c.status);
  EXPECT_EQ(run.Stderr(), c.err);
}

// Must change together with the program's version.
const std::string kVersionLine = "mirefold 0.2.1\n";

// The first word decides: words after "help" are ignored, and a relaunch flag in front does not
// hide "version". Misuse of serve goes to standard error with status 2, leaving standard output
// empty.
INSTANTIATE_TEST_SUITE_P(
    Words, CommandLineTest,
    ::testing::Values(
        CommandCase{"help", {"help"}, kUsage, "", 0}, CommandCase{"h", {"-h"}, kUsage, "", 0},
        CommandCase{"single_dash_help", {"-help"}, kUsage, "", 0}, CommandCase{"double_dash_help", {"--help"}, kUsage, "", 0},
        CommandCase{"help_ignores_the_rest", {"help", "serve", "x"}, kUsage, "", 0},
        CommandCase{"version", {"version"}, kVersionLine, "", 0}, CommandCase{"v", {"-v"}, kVersionLine, "", 0},
        CommandCase{"single_dash_version", {"-version"}, kVersionLine, "", 0},
        CommandCase{"double_dash_version", {"--version"}, kVersionLine, "", 0},
        CommandCase{"relaunch_flag_removed_first", {"--update-relaunch-wait=2147483647", "version"}, kVersionLine, "", 0},
        CommandCase{"serve_two_files", {"serve", "a.json", "b.json"}, "", "usage: mirefold serve [config.json]\n", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Serve, AnEngineThatCannotStartEndsWithStatusOne) {
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  // 70000 is above 65535. The status is 1, which sets a failed start apart from the 2 of wrong
  // usage.
  writeFile(file, R"({"port": 70000, "accessToken": "t"})");
  Serve serve({"serve", file.string()});
  EXPECT_EQ(serve.Wait(), 1);
  EXPECT_EQ(serve.Stderr(), "mirefold: port 70000 is not between 1 and 65535\n");
}

struct TokenCase {
  const char* name;
  std::string value;
  std::string err;
};

class BlankTokenTest : public ::testing::TestWithParam<TokenCase> {};

// A blank variable neither replaces the file's token nor turns the check off. An empty value is
// passed over silently; one of spaces and tabs is reported.
TEST_P(BlankTokenTest, KeepsTheFilesToken) {
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  const int port = freePort();
  writeFile(file, settingsFile(port));
  Serve serve({"serve", file.string()}, {"MIREFOLD_TOKEN=" + GetParam().value});
  ASSERT_EQ(serve.Line(), addressLine(port, file));
  EXPECT_EQ(get(port, "/v1/models", kFileToken), 200);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  EXPECT_EQ(serve.Stderr(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BlankTokenTest,
    ::testing::Values(TokenCase{"empty", "", ""},
                      TokenCase{"spaces", "  \t ", "mirefold: MIREFOLD_TOKEN is blank; the settings' access token is used\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where no display can be opened, no argument (or an unknown word) runs the engine alone on
// the usual settings file instead of the desktop application, and says so.
class DesktopStartTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DesktopStartTest, RunsTheEngineAloneOnTheUsualFile) {
  TempDir dir;
  const fs::path file = dir.path() / "Quenterra" / "mirefold" / "mirefold.json";
  fs::create_directories(file.parent_path());
  const int port = freePort();
  writeFile(file, settingsFile(port));
  // The config folder is redirected so the developer's own settings are not touched. Empty display
  // variables replace inherited ones, so a desktop machine behaves like one without a display.
  Serve serve(GetParam(), {"XDG_CONFIG_HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(serve.Line(), addressLine(port, file));
  EXPECT_EQ(serve.Line(), kNoMainModel);
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  EXPECT_EQ(serve.Stderr(), "mirefold: no display is available; running the engine alone\n");
}

// In the second case the unknown first word decides, and the "serve" after it is not taken as the
// command.
INSTANTIATE_TEST_SUITE_P(Words, DesktopStartTest,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--foo", "serve"}),
                         [](const auto& info) { return info.param.empty() ? std::string("none") : std::string("unknown"); });

// A stream still open when the signal comes is cut after the grace time, and the exit is clean.
TEST(Serve, TermDuringARunningStreamEndsWithStatusZero) {
  mirefold::fakes::Server backend;
  backend.Route("POST", "/v1/chat/completions", [](const mirefold::fakes::RecordedRequest&, mirefold::fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Send("data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n");
    // Holds the stream open until the engine drops the connection. The 60 s limit is longer than
    // Signal's 20 s, so the stream does not end by itself in time to make the exit look clean.
    w.WaitClientGone(std::chrono::milliseconds(60000));
  });
  TempDir dir;
  const fs::path file = dir.path() / "mirefold.json";
  const int port = freePort();
  // The base URL ends in /v1, so the engine's call for model "main" lands on the route set above.
  writeFile(file, std::string(R"({"port": )") + std::to_string(port) + R"(, "accessToken": ")" + kFileToken +
                      R"(", "backends": [{"id": "b", "kind": "openai", "baseURL": ")" + backend.url() +
                      R"(/v1"}], "models": [{"id": "main", "backend": "b", "upstream": "up"}], "roles": {"main": "main"}})");
  Serve serve({"serve", file.string()});
  ASSERT_EQ(serve.Line(), addressLine(port, file));
  // The fetch blocks while the stream is open, so it needs its own thread. A jthread joins even
  // when the ASSERT below returns early, where a std::thread would terminate the program.
  std::jthread client([port] {
    mirefold::fakes::FetchOptions o;
    o.method = "POST";
    o.body = R"({"model":"main","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    o.headers = {std::string("Authorization: Bearer ") + kFileToken, "Content-Type: application/json"};
    o.timeout_ms = 60000;
    (void)mirefold::fakes::FetchOnce(mirefold::fakes::LoopbackURL(port, "/v1/chat/completions"), o);
  });
  // The signal must wait until the backend has the request, or there might be no running stream to
  // cut.
  ASSERT_TRUE(backend.WaitRequests(1, std::chrono::milliseconds(20000)));
  EXPECT_EQ(serve.Signal(SIGTERM), 0);
  client.join();
}

}  // namespace
