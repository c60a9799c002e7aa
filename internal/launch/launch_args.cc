// Test support for the real-client tests: prints what Build gives a tool for a launch, so that a
// test can run the real CLI with exactly those flags and environment.
//
//   launch_args TOOL PORT TOKEN MODEL [CONTEXT_WINDOW]
//
// Output: the environment as NAME=VALUE, then an empty field, then the arguments; every field
// ends with a NUL byte, so no value needs escaping. The model is configured under its own id,
// with the context window when one is given.
#include <cstdio>
#include <string>

#include "internal/launch/launch.h"
#include "internal/launch/launch_args.h"

int main(int argc, char** argv) {
  using namespace mirefold;
  if (argc < 5 || argc > 6) {
    std::fputs("usage: launch_args TOOL PORT TOKEN MODEL [CONTEXT_WINDOW]\n", stderr);
    return 2;
  }
  config::Config settings;
  settings.Roles.Main = argv[4];
  config::Model model;
  model.ID = argv[4];
  if (argc == 6) model.ContextWindow = std::stoll(argv[5]);
  settings.Models.push_back(model);
  launch::Context ctx;
  ctx.Config = &settings;
  ctx.Port = std::stoll(argv[2]);
  ctx.Token = argv[3];
  auto cmd = launch::Build(argv[1], ctx);
  return launch::PrintCommand(cmd);
}
