// A built program copied into a temporary folder updates itself from a loopback update server
// to a second build with a newer version: it checks, downloads, verifies, swaps itself, starts
// the new copy with the relaunch flag and ends; the new copy waits for the old process, removes
// the staging folder, and from then on answers `version` with the new number.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_test_util.h"
#include "tests/fakes/fakes.h"

namespace mirefold::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the program with its standard output in a file: the new copy that an update starts
// inherits it, so a pipe would stay open until that copy ends.
Outcome run(const std::string& program, const std::vector<std::string>& args) {
  const std::string outPath = fs::path(program).parent_path() / "stdout.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!::freopen(outPath.c_str(), "w", stdout)) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome r;
  // Reaping the old process at once is what lets the new copy see it gone.
  ::waitpid(pid, &r.status, 0);
  r.out = ReadAll(outPath);
  return r;
}

TEST(SelfUpdate, ACopiedBuildUpdatesItselfAndRelaunches) {
  testing::KeyPair key;
  testing::TempDir dir;
  const std::string exe = dir / "mirefold";
  fs::copy_file(PROBE_OLD, exe);
  fs::permissions(exe, fs::perms(0755));
  ASSERT_EQ(run(exe, {"version"}).out, "mirefold 0.2.1\n");

  const std::string archive =
      testing::MakeZip({{"mirefold", ReadAll(PROBE_NEW), testing::ZipEntry::kFile, 0755}});
  const std::string manifest = R"({"version":"0.3.0","files":{")" + std::string(BuildPlatform()) +
                               R"(":{"url":"mirefold-0.3.0.zip","sha256":")" + testing::Sha256Hex(archive) +
                               R"(","size":)" + std::to_string(archive.size()) + "}}}";
  fakes::Server server;
  server.Route("GET", "/update/manifest.json", fakes::Reply::Json(200, manifest));
  server.Route("GET", "/update/manifest.json.sig", fakes::Reply::Text(200, key.Sign(manifest)));
  server.Route("GET", "/update/mirefold-0.3.0.zip", fakes::Reply::Text(200, archive, "application/zip"));

  Outcome update = run(exe, {"update", server.url() + "/update/manifest.json", key.PublicBase64()});
  ASSERT_EQ(update.status, 0) << update.out;
  EXPECT_EQ(update.out, "restart  \n");
  // The new copy runs on its own now; it leaves its mark once it has cleaned up (the test's
  // own time limit bounds this wait).
  while (!fs::exists(dir / "relaunched")) ::usleep(10000);
  fs::remove(dir / "stdout.txt");
  EXPECT_EQ(ReadAll(dir / "relaunched"), "0.3.0 clean\n");
  EXPECT_FALSE(fs::exists(dir / ".mirefold-update"));
  EXPECT_EQ(run(exe, {"version"}).out, "mirefold 0.3.0\n");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
}

}  // namespace
}  // namespace mirefold::selfupdate
