// What the three runs share: an in-process engine on a loopback port, helper processes (this
// same program started with another command), and the command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bench/load/wire.h"
#include "internal/config/config.h"
#include "internal/core/env.h"
#include "internal/engine/engine.h"

namespace mirefold::bench {

// The token every in-process engine is created with.
inline constexpr std::string_view kToken = "load-run-token-0123456789abcdefghijklmnopqrs";

// Settings with one chat-completions provider at backend_url ("http://127.0.0.1:P/v1") and
// `models` models "model-0001"..., the first of them the main role, each with a configured
// context window and vision off so that no request probes the provider first.
config::Config Settings(std::string backend_url, int models);

// An engine created with NewWithTuning and started on a port the system chose.
struct RunningEngine {
  std::unique_ptr<engine::Engine> engine;
  int port = 0;
};
base::Result<RunningEngine> StartEngine(const config::Config& settings, core::Tuning tuning,
                                        engine::Handlers handlers = {}, engine::Limits limits = {});

// "GET <path> HTTP/1.1" with Host and the bearer token.
std::string GetRequest(std::string_view path, std::string_view token);

// This program started again with other arguments (or another program), its standard input and
// output on pipes. It is told to end by closing its input; the destructor does that and waits,
// killing it (by its pid) if it has not ended within five seconds.
class Helper {
 public:
  static base::Result<std::unique_ptr<Helper>> Spawn(const std::vector<std::string>& args,
                                                     std::string program = "/proc/self/exe");
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  // One line it printed (without the line feed), waiting until the deadline.
  base::Result<std::string> ReadLine(Clock::time_point deadline);
  base::Error WriteLine(std::string_view line);

 private:
  Helper() = default;
  pid_t pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::string pending_;
};

// --name=value options after the command; a bare --name counts as "1".
class Options {
 public:
  // Fails on an argument that is not of that form.
  static base::Result<Options> Parse(const std::vector<std::string>& args);
  int64_t Int(std::string_view name, int64_t fallback) const;
  std::string Text(std::string_view name, std::string fallback) const;
  // The names given that are not in known.
  std::vector<std::string> Unknown(const std::vector<std::string_view>& known) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Runs the named command; each gives the exit status (0 when every check passed).
int RunModels(const Options& o);
int RunStreams(const Options& o);
int RunFaults(const Options& o);
int RunBurst(const Options& o);
// The silent chat-completions provider for RunStreams (a helper process).
int RunSilentBackend(const Options& o);

}  // namespace mirefold::bench
