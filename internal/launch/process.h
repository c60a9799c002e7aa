// Running a short-lived program and reading what it prints: the login shell's "command -v", the
// macOS helpers. Module-private.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace mirefold::launch::detail {

enum class Stderr : uint8_t {
  kDiscard,  // to the null device
  kMerge,    // into the captured output
};

struct RunSpec {
  std::vector<std::string> Argv;  // Argv[0] is a path; it is not looked up on PATH
  Stderr Errors = Stderr::kDiscard;
  // Zero: no limit. When it passes, the program's whole process group is killed.
  std::chrono::milliseconds Limit{0};
  // Only the last this many bytes of output are kept; the rest is read and dropped, so a
  // program that prints without end never blocks on a full pipe.
  size_t KeepBytes = 64 * 1024;
};

struct RunResult {
  base::Error Err;     // could not start, killed at the limit, or a non-zero exit
  bool Exited = false;  // ended by itself with status 0
  std::string Output;  // the kept tail of the output
};

// Runs the program with standard input on the null device, in a process group of its own. It
// returns once the program has ended (or the limit killed it), whoever else still holds its
// output open: what is left of its group is killed then, so nothing it started stays behind.
RunResult run(const RunSpec& spec);

}  // namespace mirefold::launch::detail
