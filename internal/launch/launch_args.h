// What the launch-argument test programs print: the environment as NAME=VALUE, then an empty
// field, then the arguments, every field ending with a NUL byte, so no value needs escaping.
#pragma once

#include <cstdio>
#include <string>

#include "internal/launch/launch.h"

namespace mirefold::launch {

// Prints the command, or its failure on standard error; the program's exit status.
inline int PrintCommand(const base::Result<Command>& cmd) {
  if (!cmd) {
    std::fprintf(stderr, "%s\n", cmd.error().message().c_str());
    return 1;
  }
  std::string out;
  for (const auto& v : cmd->Env) out += v.Name + "=" + v.Value + '\0';
  out += '\0';
  for (const auto& arg : cmd->Args) out += arg + '\0';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace mirefold::launch
