// Test support for the real-client tests: prints the environment and the arguments that a
// launch from the application gives a tool, so that a test can run the real CLI with exactly
// those. The settings file is the application's; its engine is not started here, so the launch
// points at the configured port.
//
//   app_launch_args SETTINGS TOOL MODEL HEAVY BACKGROUND
//
// Output: the environment as NAME=VALUE, then an empty field, then the arguments; every field
// ends with a NUL byte, so no value needs escaping.
#include <cstdio>
#include <string>

#include "internal/app/app.h"
#include "internal/launch/launch_args.h"

int main(int argc, char** argv) {
  using namespace mirefold;
  if (argc != 6) {
    std::fputs("usage: app_launch_args SETTINGS TOOL MODEL HEAVY BACKGROUND\n", stderr);
    return 2;
  }
  std::unique_ptr<app::App> a = app::New(argv[1], {});
  app::LaunchOptions options{argv[3], argv[4], argv[5], ""};
  base::Result<app::LaunchSetup> setup = a->LaunchContext(options);
  if (!setup) {
    std::fprintf(stderr, "%s\n", setup.error().message().c_str());
    return 1;
  }
  base::Result<launch::Command> cmd = launch::Build(argv[2], setup->Context);
  return launch::PrintCommand(cmd);
}
