// lanes: mirefold beside a plain reverse proxy and a peer gateway, every lane against the same
// scripted backend in one run. bench/lanes/run starts the processes; this program is the fake
// backend (`lanes fake`) and the load client that measures and prints the table (`lanes bench`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirefold::lanes {

// Text deltas in every streamed reply of the fake.
inline constexpr int kDeltas = 64;

struct FakeOptions {
  int port = 0;          // 0: the system picks; the port is printed on standard output
  int threads = 2;       // event loops, each accepting on the same port
  int64_t pace_us = 1000;  // between two deltas of a stream
  int64_t max_seconds = 1800;  // ends by itself after this long
};
// Runs the fake until max_seconds have passed (or a signal ends the process).
int RunFake(const FakeOptions& o);

struct BenchOptions {
  int fake_port = 0;
  int nginx_port = 0;     // 0: no relay floor
  int peer_port = 0;      // 0: no peer gateway
  int mirefold_port = 0;
  int mirefold_pid = 0;   // for its memory and threads, read from /proc
  std::string token;      // the bearer token every gateway is given
  std::string idle_log;   // output of `engine_load streams`, or empty
  int threads = 0;        // client event loops; 0: one per CPU this process may run on
  double scale = 1.0;     // multiplies every request count and duration (a quick look: 0.1)
  std::string only;       // comma-separated lane keys to run; empty: all
  bool skip_c1 = false;   // leave out the runs at concurrency 1 (to profile the others)
  int64_t pace_us = 1000;  // the fake's pace, to spread the starts of 64 streams over one interval
};
int RunBench(const BenchOptions& o);

struct AutoModeOptions {
  int fake_port = 0;
  int hooked_port = 0;     // an engine whose auto-mode hook answers from log-probabilities
  int forwarded_port = 0;  // an engine whose hook forwards every classifier request
  std::string token;       // the bearer token both engines are given
  double scale = 1.0;
};
// Measures what the hook adds to a classifier request; prints a table and PASS/MISS.
int RunAutoMode(const AutoModeOptions& o);

// Request bodies, the same bytes on every run. Sizes are exact.
// A Messages request as a coding agent sends it: system text, a tool, turns with tool calls
// and tool results holding source text; with an image block (base64 PNG of image_bytes raw
// bytes) in the last turn when image_bytes > 0.
std::string MessagesBody(std::string_view model, size_t size, bool stream, size_t image_bytes = 0);
// A chat-completions request with a system message and a few turns.
std::string ChatBody(std::string_view model, size_t size, bool stream);
// A Responses request with instructions and a few message items.
std::string ResponsesBody(std::string_view model, size_t size, bool stream);

}  // namespace mirefold::lanes
