// A stand-in for the program's entry point in the self-update test, built twice with two
// version numbers. Like the real entry point it lets the updater finish a relaunch before
// anything else; then `version` prints the version, `update URL KEY` runs one check and one
// update job against the manifest at URL, and a start that carried the relaunch flag leaves a
// mark beside the executable saying which version started and whether the staging folder was
// gone by then.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/selfupdate/selfupdate.h"

namespace su = mirefold::selfupdate;

int main(int argc, char** argv) {
  std::vector<std::string> raw(argv + 1, argv + argc);
  const bool relaunched = su::StripRelaunch(raw).Seen;
  std::vector<std::string> args = su::AfterRelaunch(raw);
  if (relaunched) {
    mirefold::base::Result<std::string> exe = su::RunningExe();
    if (!exe) return 1;
    std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
    bool staged = std::filesystem::exists(dir / ".mirefold-update");
    std::ofstream(dir / "relaunched.tmp") << PROBE_VERSION << (staged ? " staged" : " clean") << "\n";
    std::filesystem::rename(dir / "relaunched.tmp", dir / "relaunched");
    return 0;
  }
  if (args.size() == 1 && args[0] == "version") {
    std::printf("mirefold %s\n", PROBE_VERSION);
    return 0;
  }
  if (args.size() == 3 && args[0] == "update") {
    mirefold::base::Result<std::string> key = su::ParsePublicKey(args[2]);
    if (!key) return 2;
    std::mutex mu;
    std::condition_variable cv;
    su::Options o;
    o.Current = PROBE_VERSION;
    o.ManifestURL = args[1];
    o.PublicKey = *key;
    o.OnChange = [&] {
      { std::lock_guard wake(mu); }  // a waiter between its test and its sleep still hears this
      cv.notify_all();
    };
    su::Updater u(o);
    su::State s = u.Check(mirefold::base::Context::Background());
    if (!s.Error.empty() || !s.Available) {
      std::fprintf(stderr, "check: %s\n", s.Error.c_str());
      return 3;
    }
    u.Start();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !u.State().Job.Running; });
    s = u.State();
    std::printf("%s %s %s\n", s.Job.Phase.c_str(), s.Job.Message.c_str(), s.Job.Detail.c_str());
    return s.Job.Phase == su::PhaseRestart ? 0 : 4;
  }
  return 2;
}
