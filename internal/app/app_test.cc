/*
 * Exercises settings loading, the status line, engine starts and port moves, the provider check,
 * the login item and the probe cache against real files and loopback sockets. Loading tests put
 * chosen bytes in a temporary folder and compare the warning, the settings and what is left on
 * disk. Tests that run the application's engine use Fixture, which writes the settings before New
 * reads them and points the main model at a fake provider. A started engine has a background check
 * that may call OnChange, so a test recording those calls destroys the application before the
 * locals its callback uses.
 */
#include "internal/app/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "internal/app/app_testing.h"
#include "tests/fakes/fakes.h"

namespace mirefold::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app::testing;

constexpr const char* kToken = "file-token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
// The only model has the id "main"; passing another name, such as "missing", gives a file that
// loads well but has no usable main model.
std::string settingsJSON(int port, const std::string& backendURL, const std::string& main = "main") {
  return R"({"port": )" + std::to_string(port) + R"(, "accessToken": ")" + kToken +
         R"(", "backends": [{"id": "prov", "kind": "openai", "baseURL": ")" + backendURL +
         R"("}], "models": [{"id": "main", "backend": "prov", "upstream": "up"}], "roles": {"main": ")" + main +
         R"("}})";
}

// A provider whose model list answers 200, or 503 while it is down.
class Provider {
 public:
  // The route is in place before a test can learn the address, so the provider is up from the
  // first request on.
  Provider() { Up(); }
  // Up and Down register the same method and path, and the later reply takes the place of the
  // earlier one, so a test can switch the provider while the application runs.
  void Up() { server_.Route("GET", "/v1/models", fakes::Reply::Json(200, R"({"data":[{"id":"up"}]})")); }
  void Down() { server_.Route("GET", "/v1/models", fakes::Reply::Json(503, R"({"error":{"message":"down"}})")); }
  // The "/v1" belongs to the base URL: a request for its model list must land on the "/v1/models"
  // route above.
  std::string url() const { return server_.url() + "/v1"; }
  fakes::Server& server() { return server_; }

 private:
  fakes::Server server_;
};

// A settings file naming a main model on a provider of its own, and the application over it.
struct Fixture {
  // Members are initialised in the order they are declared, so the folder, the path and the
  // provider exist when this body runs. The file has to be written before New, which reads it. The
  // default port is one whose next port is free too, which the fallback test relies on.
  explicit Fixture(int port = portWithFreeSuccessor(), const std::string& main = "main") : port(port) {
    put(path, settingsJSON(port, provider.url(), main));
    app = New(path, {});
  }
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  Provider provider;
  const int port;
  // Declared last so that it is destroyed first: its background checks are joined while the
  // provider and the folder still exist.
  std::unique_ptr<App> app;
};

// ---- LoadSettings ------------------------------------------------------------------------

struct UnreadableCase {
  const char* name;
  std::string bytes;
};

class MoveAsideTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(MoveAsideTest, SetsTheFileAsideAndWritesDefaultsWithANewToken) {
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  const std::string aside = dir.file("mirefold.unreadable.json");
  put(path, GetParam().bytes);
  // Taken before LoadSettings runs, because afterwards the path holds fresh defaults and loading
  // it would give no error to compare with.
  const std::string firstFailure = config::Load(path).Err.message();

  LoadedSettings got = LoadSettings(path);
  EXPECT_EQ(got.Warning,
            "mirefold.json could not be read (" + firstFailure + "); it was moved to mirefold.unreadable.json.");
  EXPECT_EQ(slurp(aside), GetParam().bytes);
  EXPECT_EQ(got.Settings.AccessToken.size(), 43u);
  EXPECT_EQ(got.Settings.Port, config::kDefaultPort);
  // Reads the file now at the original path. Finding the same token there shows that the defaults
  // were written and not just kept in memory; otherwise the next start would make another token.
  config::LoadResult again = config::Load(path);
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.Settings.AccessToken, got.Settings.AccessToken);
}

// The binary case passes its length, 7, because it contains a NUL byte at which a plain C string
// would end after four characters. The last case is valid JSON and fails only because the port is
// a string.
INSTANTIATE_TEST_SUITE_P(Contents, MoveAsideTest,
                         ::testing::Values(UnreadableCase{"not_json", "{not json"}, UnreadableCase{"empty", ""},
                                           UnreadableCase{"binary", std::string("\x89PNG\0\xff\xfe", 7)},
                                           UnreadableCase{"wrong_type", R"({"port": "eighty"})"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadSettingsTest, AHugeFileIsMovedAsideWhole) {
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);  // 100 MiB of NUL bytes, sparse
    ::close(fd);
  }
  // The inode and size are noted before the load so that they can be compared with the file set
  // aside.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  LoadedSettings got = LoadSettings(path);
  EXPECT_NE(got.Warning.find("it was moved to mirefold.unreadable.json."), std::string::npos) << got.Warning;
  struct stat after {};
  ASSERT_EQ(::stat(dir.file("mirefold.unreadable.json").c_str(), &after), 0);
  // An equal inode means the file was renamed: a copy would be a new file with an inode of its
  // own. The cost of setting a file aside therefore does not grow with its size.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
}

TEST(LoadSettingsTest, ASecondUnreadableFileReplacesTheFirstSetAside) {
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  put(path, "{first");
  ASSERT_FALSE(LoadSettings(path).Warning.empty());
  // Overwrites the defaults that the first load left at this path, so the second load meets an
  // unreadable file again while the name to move it to is already taken.
  put(path, "[second");
  ASSERT_FALSE(LoadSettings(path).Warning.empty());
  EXPECT_EQ(slurp(dir.file("mirefold.unreadable.json")), "[second");
  EXPECT_FALSE(config::Load(path).Err);
}

TEST(LoadSettingsTest, AReadableFileGivesNoWarning) {
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  put(path, R"({"port": 1234, "accessToken": ")" + std::string(kToken) + R"("})");
  LoadedSettings got = LoadSettings(path);
  EXPECT_EQ(got.Warning, "");
  EXPECT_EQ(got.Settings.Port, 1234);
  EXPECT_EQ(got.Settings.AccessToken, kToken);
  EXPECT_FALSE(fs::exists(dir.file("mirefold.unreadable.json")));
}

struct UnmovableCase {
  const char* name;
  // Set where the obstacle is a permission bit, which does not hold back a process running as
  // root.
  bool needsNonRoot;
  // Called once the unreadable file is in place; it must hinder the move but leave the file
  // readable, or the expected parse failure would become a read failure.
  std::function<void(const TempDir&)> block;
};

class UnmovableTest : public ::testing::TestWithParam<UnmovableCase> {};

// The file stays where it is, byte for byte; the token lives in memory until a save.
TEST_P(UnmovableTest, KeepsTheFileAndMakesATokenInMemory) {
  if (GetParam().needsNonRoot && ::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  put(path, "{not json");
  const std::string failure = config::Load(path).Err.message();
  // Comes after the file is written, since a folder made read-only earlier would refuse to have
  // the file created in it.
  GetParam().block(dir);

  LoadedSettings got = LoadSettings(path);
  EXPECT_EQ(got.Warning, "Settings could not be read: " + failure + ". Saving will replace them.");
  EXPECT_EQ(got.Settings.AccessToken.size(), 43u);
  EXPECT_EQ(slurp(path), "{not json");
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, UnmovableTest,
    ::testing::Values(UnmovableCase{"set_aside_name_is_a_full_folder", false,
                                    [](const TempDir& d) {
                                      // A file cannot be renamed over a folder, and the "keep"
                                      // folder inside stops the obstacle from being removed as an
                                      // empty one.
                                      ASSERT_FALSE(base::MkdirAll(d.file("mirefold.unreadable.json/keep"), 0700));
                                    }},
                      UnmovableCase{"read_only_folder", true,
                                    [](const TempDir& d) {
                                      // The parent of any name in the temporary folder is the
                                      // folder itself. Mode 0500 still allows reading and entering
                                      // it, but no entry can be created, renamed or removed.
                                      ASSERT_EQ(::chmod(fs::path(d.file("x")).parent_path().c_str(), 0500), 0);
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadSettingsTest, AnUnmovableFileIsReplacedByTheNextSaveWithTheTokenInMemory) {
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  put(path, "{not json");
  ASSERT_FALSE(base::MkdirAll(dir.file("mirefold.unreadable.json/keep"), 0700));
  std::unique_ptr<App> a = New(path, {});
  const std::string warning = a->LoadWarning();
  EXPECT_TRUE(warning.starts_with("Settings could not be read: ")) << warning;
  // Said once, in the activity log too.
  std::vector<Entry> entries = a->Activity->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "error");
  EXPECT_EQ(entries[0].Text, warning);

  const std::string token = a->Config().AccessToken;
  // The defaults name no usable main model, so this save writes the file without starting an
  // engine. The token made in memory must reach the disk unchanged, or clients given it would be
  // refused after a restart.
  a->saveSynced(a->Config());
  config::LoadResult saved = config::Load(path);
  ASSERT_FALSE(saved.Err) << saved.Err.message();
  EXPECT_EQ(saved.Settings.AccessToken, token);
}

struct ReadFailureCase {
  const char* name;
  // Puts something at the path that exists but cannot be read as a file, so the failure comes from
  // the system and not from the JSON parser.
  std::function<void(const std::string& path)> make;
  std::string reason;  // after "<op> <path>: "
};

class ReadFailureTest : public ::testing::TestWithParam<ReadFailureCase> {};

TEST_P(ReadFailureTest, RunsOnDefaultsAndMovesNothing) {
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  GetParam().make(path);
  LoadedSettings got = LoadSettings(path);
  EXPECT_TRUE(got.Warning.starts_with("Settings could not be read: ")) << got.Warning;
  // Only the end of the message is compared, from the path on; the name of the failed operation in
  // front of it is left open.
  EXPECT_TRUE(got.Warning.ends_with(path + ": " + GetParam().reason + ". Saving will replace them.")) << got.Warning;
  EXPECT_EQ(got.Settings.AccessToken.size(), 43u);
  EXPECT_EQ(got.Settings.Port, config::kDefaultPort);
  EXPECT_FALSE(fs::exists(dir.file("mirefold.unreadable.json")));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadFailureTest,
    ::testing::Values(ReadFailureCase{"directory",
                                      [](const std::string& p) { ASSERT_FALSE(base::MkdirAll(p, 0700)); },
                                      "is a directory"},
                      ReadFailureCase{"symlink_loop",
                                      [](const std::string& p) {
                                        // The link points to itself, so opening it fails however
                                        // often it is followed.
                                        ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0);
                                      },
                                      "too many levels of symbolic links"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- MakeStatus --------------------------------------------------------------------------

struct StatusCase {
  const char* name;
  // When false, the settings stay at the defaults, with no model for the main role to name.
  bool configured;
  bool running;
  int64_t enginePort;
  std::string errorText;
  bool starting;
  // No value means that the provider has not been checked yet, which counts as running and not as
  // unreachable.
  std::optional<bool> reachable;
  // The configured port that was found taken at the start, or 0 when there was none.
  int64_t busyPort;
  Status want;
};

class MakeStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(MakeStatusTest, FirstMatchingRow) {
  const StatusCase& c = GetParam();
  config::Config s = config::Default();
  s.Port = 18775;
  // A main model counts as usable through the whole chain: the role names the model, the model
  // names the provider, and both are in the lists.
  if (c.configured) {
    s.Backends.push_back(config::Backend{"prov", "openai", "http://127.0.0.1:1/v1", "", std::nullopt});
    s.Models.push_back(config::Model{"main", "prov", "up", {}, {}, {}, {}, {}});
    s.Roles.Main = "main";
  }
  Status got = MakeStatus(s, c.running, c.enginePort, c.errorText, c.starting, c.reachable, c.busyPort);
  EXPECT_EQ(got.Kind, c.want.Kind);
  EXPECT_EQ(got.Line, c.want.Line);
  EXPECT_EQ(got.Port, c.want.Port);
  EXPECT_EQ(got.Level, c.want.Level);
}

// Several rows also meet the conditions of later ones, to pin the order. The first is running,
// starting, failed and unreachable at once, yet gives "notConfigured" with the configured port
// 18775 and not the engine's 18776. The busy remark appears only when the busy port differs from
// the engine's, and not on the unreachable line. The last row is known unreachable, which has no
// effect while the engine is stopped.
INSTANTIATE_TEST_SUITE_P(
    Rows, MakeStatusTest,
    ::testing::Values(
        StatusCase{"not_configured", false, true, 18776, "x", true, false, 18775,
                   {"notConfigured", "Not configured — open Settings", 18775, "idle"}},
        StatusCase{"running_untested", true, true, 18775, "", false, std::nullopt, 0,
                   {"running", "Running on 127.0.0.1:18775 · main", 18775, "ok"}},
        StatusCase{"running_reachable_on_fallback", true, true, 18776, "", false, true, 18775,
                   {"running", "Running on 127.0.0.1:18776 · main (port 18775 was busy)", 18776, "ok"}},
        StatusCase{"running_busy_equals_engine_port", true, true, 18775, "", false, true, 18775,
                   {"running", "Running on 127.0.0.1:18775 · main", 18775, "ok"}},
        StatusCase{"unreachable", true, true, 18776, "", false, false, 18775,
                   {"backendUnreachable", "prov is unreachable · main", 18776, "error"}},
        StatusCase{"starting_before_failed", true, false, 0, "old failure", true, std::nullopt, 0,
                   {"starting", "Starting…", 18775, "warn"}},
        StatusCase{"failed", true, false, 0, "ports 18775–18785 are all in use", false, std::nullopt, 0,
                   {"failed", "Failed — ports 18775–18785 are all in use", 18775, "error"}},
        StatusCase{"stopped", true, false, 0, "", false, false, 0, {"stopped", "Stopped · main", 18775, "idle"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Engine control ----------------------------------------------------------------------

TEST(StartTest, DoesNothingWithoutAUsableMainModel) {
  Fixture f(portWithFreeSuccessor(), "missing");
  App* a = f.app.get();
  Changes changes;
  a->OnChange = [&] { changes.Hit(); };
  // An error converts to true when it holds a failure, so this passes for a start that did nothing
  // as well as for one that worked; the next line tells the two apart.
  EXPECT_FALSE(a->Start());
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(changes.Count(), 0);
  EXPECT_EQ(a->Status().Kind, "notConfigured");
  EXPECT_EQ(a->Status().Line, "Not configured — open Settings");
}

TEST(StartTest, BusyPortMovesToTheNextAndSavesFollowIt) {
  Fixture f;
  App* a = f.app.get();
  const int p = f.port;
  {
    // Holds the configured port only for this block, so it is free again by the time the saves
    // below are applied.
    Held busy(p);
    ASSERT_TRUE(busy.ok());
    ASSERT_FALSE(a->Start());
  }
  ASSERT_TRUE(a->Running());
  EXPECT_EQ(a->Engine().State().Port, p + 1);
  Status st = a->Status();
  EXPECT_EQ(st.Port, p + 1);
  EXPECT_TRUE(st.Line.ends_with(" (port " + std::to_string(p) + " was busy)")) << st.Line;
  std::vector<Entry> entries = a->Activity->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Kind, "notice");
  EXPECT_EQ(entries[0].Text, "Port " + std::to_string(p) + " was busy; the engine runs on " + std::to_string(p + 1) + ".");

  // A save that keeps the port leaves the engine where it is, though P is free again.
  config::Config next = a->Config();
  next.Models[0].Upstream = "other";
  // Called directly, so the live settings stay as they were. Both arguments name port P, and that
  // comparison decides: the engine already runs on P + 1 and is not moved back.
  EXPECT_EQ(a->applyEngine(a->Config(), next), "");
  EXPECT_EQ(a->Engine().State().Port, p + 1);
  EXPECT_TRUE(a->Status().Line.ends_with("was busy)")) << a->Status().Line;

  // A save naming a free port moves it there and forgets the busy one.
  const int q = portWithFreeSuccessor();
  config::Config moved = a->Config();
  moved.Port = q;
  a->saveSynced(moved);
  EXPECT_EQ(a->Engine().State().Port, q);
  // The engine now listens on the configured port itself, so the busy remark is gone.
  EXPECT_EQ(a->Status().Line, "Running on 127.0.0.1:" + std::to_string(q) + " · main");
  EXPECT_EQ(config::Load(f.path).Settings.Port, q);

  a->Stop();
  EXPECT_EQ(a->Status().Line, "Stopped · main");
}

TEST(StartTest, AllElevenPortsBusyFailsWithTheRange) {
  // Held before the fixture exists and until after it is gone, so none of the eleven ports, the
  // configured one and the ten above it, comes free during the test.
  HeldRange busy;
  Fixture f(busy.first());
  App* a = f.app.get();
  base::Error err = a->Start();
  const std::string want =
      "ports " + std::to_string(busy.first()) + "–" + std::to_string(busy.first() + 10) + " are all in use";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), want);
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(a->Status().Kind, "failed");
  EXPECT_EQ(a->Status().Line, "Failed — " + want);
  EXPECT_EQ(a->Status().Port, busy.first());
  // The engine's settings name the configured port again.
  EXPECT_EQ(a->Engine().Env()->Config.Port, busy.first());
  // Stopping keeps the failure on show.
  a->Stop();
  // The start error outlives Stop, and the "failed" row comes before "stopped".
  EXPECT_EQ(a->Status().Kind, "failed");
}

TEST(StartOnFreePortTest, NeverGoesAbove65535) {
  std::vector<std::unique_ptr<Held>> held;
  for (int p = 65530; p <= 65535; ++p) held.push_back(std::make_unique<Held>(p));  // taken by others counts too
  config::Config s = config::Default();
  s.Port = 65530;
  std::unique_ptr<engine::Engine> e = engine::New(s, nullptr, {});
  base::Result<int> got = StartOnFreePort(*e, s);
  ASSERT_FALSE(got.has_value());
  // Only the six ports 65530 to 65535 exist to be tried. The message still names the configured
  // port plus ten, 65540, because it gives the range by arithmetic and not by the ports looked at.
  EXPECT_EQ(got.error().message(), "ports 65530–65540 are all in use");
  EXPECT_FALSE(e->State().Running);
}

TEST(StartOnFreePortTest, APortOutOfRangeIsRefused) {
  // These must be refused before a socket sees them. Port 0 would let the system choose one, and
  // cut to 16 bits 65536 becomes 0 and 70000 becomes 4464.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{70000}}) {
    config::Config s = config::Default();
    s.Port = port;
    std::unique_ptr<engine::Engine> e = engine::New(s, nullptr, {});
    base::Result<int> got = StartOnFreePort(*e, s);
    ASSERT_FALSE(got.has_value()) << port;
    EXPECT_EQ(got.error().message(), "port " + std::to_string(port) + " is not between 1 and 65535");
    EXPECT_FALSE(e->State().Running) << port;
  }
}

TEST(StartTest, ASecondStartWhileOneRunsReturnsAtOnce) {
  Fixture f;
  App* a = f.app.get();
  std::vector<std::string> seen;
  bool nested = false;
  // The inner Start runs on the same thread, inside the outer one, which works only because
  // OnChange is called with no application lock held. The flag is set before the call so that a
  // later change does not start again.
  a->OnChange = [&] {
    seen.push_back(a->Status().Kind);
    if (!nested) {
      nested = true;
      // The first call comes while the first Start is under way.
      EXPECT_FALSE(a->Start());
    }
  };
  ASSERT_FALSE(a->Start());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "starting");
  EXPECT_EQ(seen[1], "running");
  f.app.reset();  // joins the background check, which still calls OnChange, before `seen` goes
}

TEST(CheckMainBackendTest, FlipsWithTheProviderAndCallsOnChangeOnlyOnAChange) {
  Fixture f;
  App* a = f.app.get();
  Provider& provider = f.provider;
  Changes changes;
  std::vector<std::string> kinds;
  // OnChange is called both from this thread and from the background check, so the list needs a
  // lock.
  std::mutex kindsMu;
  a->OnChange = [&] {
    // Status takes the application's lock: were OnChange called under it, this would hang.
    std::string kind = a->Status().Kind;
    {
      std::lock_guard lk(kindsMu);
      kinds.push_back(kind);
    }
    changes.Hit();
  };
  ASSERT_FALSE(a->Start());
  // "starting", "running", and the first check after the start.
  ASSERT_TRUE(changes.WaitFor(3));
  ASSERT_TRUE(provider.server().WaitRequests(1, 20000ms));
  EXPECT_EQ(a->Status().Kind, "running");

  struct Step {
    bool up;
    int changes;  // after the check
    const char* kind;
  };
  const base::Context ctx;
  int n = 3;
  // The count follows changes and not checks: up again after a good answer stays at 3, the first
  // failure makes 4, a second failure stays at 4, and the recovery makes 5.
  for (const Step& s : {Step{true, 3, "running"}, Step{false, 4, "backendUnreachable"},
                        Step{false, 4, "backendUnreachable"}, Step{true, 5, "running"}}) {
    if (s.up) {
      provider.Up();
    } else {
      provider.Down();
    }
    // Returns after the answer is recorded and OnChange has been called, so the count and the
    // status can be read at once.
    a->CheckMainBackend(ctx);
    n = s.changes;
    EXPECT_EQ(changes.Count(), n) << s.kind;
    EXPECT_EQ(a->Status().Kind, s.kind);
  }
  EXPECT_EQ(a->Status().Line, "Running on 127.0.0.1:" + std::to_string(a->Engine().State().Port) + " · main");
  f.app.reset();  // no task may call OnChange once the locals it uses are gone
  // With the background task joined, the list can be read without its lock. Its last two entries
  // are the failure and the recovery from the loop.
  EXPECT_EQ(kinds.back(), "running");
  EXPECT_EQ(kinds[kinds.size() - 2], "backendUnreachable");
}

TEST(CheckMainBackendTest, WatchChecksUntilTheContextEnds) {
  Fixture f;
  App* a = f.app.get();
  Provider& provider = f.provider;
  ASSERT_FALSE(a->Start());
  ASSERT_TRUE(provider.server().WaitRequests(1, 20000ms));  // the check after the start
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread watch([&] { a->Watch(ctx, 1ms); });
  // More requests than the one made after the start can only come from Watch. A failure here must
  // not leave the test early: the thread would be joined on the way out with its context never
  // cancelled, and the test would hang.
  EXPECT_TRUE(provider.server().WaitRequests(3, 20000ms));
  ctx.Cancel();
  // Returns only if Watch ends once its context is cancelled.
  watch.join();
}

TEST(CheckMainBackendTest, NothingHappensWhileStopped) {
  Fixture f;
  App* a = f.app.get();
  Provider& provider = f.provider;
  Changes changes;
  a->OnChange = [&] { changes.Hit(); };
  a->CheckMainBackend(base::Context());
  // The check asks nothing while the engine is stopped, so the provider sees no request at all.
  EXPECT_EQ(provider.server().RequestCount(), 0u);
  EXPECT_EQ(changes.Count(), 0);
  EXPECT_EQ(a->Status().Kind, "stopped");
}

TEST(ApplyEngineTest, UsableMainModelStartsAndStopsTheEngine) {
  Fixture f(portWithFreeSuccessor(), "missing");
  App* a = f.app.get();
  config::Config usable = a->Config();
  usable.Roles.Main = "main";
  // The settings in force until now had no usable main model, so this save has to start the engine
  // and not just pass on new settings.
  a->saveSynced(usable);
  EXPECT_TRUE(a->Running());
  EXPECT_EQ(a->Status().Kind, "running");
  config::Config unusable = usable;
  // The main role still names "main", but with no such model left the settings are unusable and
  // the save stops the engine.
  unusable.Models.clear();
  a->saveSynced(unusable);
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(a->Status().Kind, "notConfigured");
}

TEST(ApplyEngineTest, APortThatCannotBeOpenedKeepsTheOldOneWithAWarning) {
  Fixture f;
  App* a = f.app.get();
  const int p = f.port;
  ASSERT_FALSE(a->Start());
  // Port 0 lets the system pick a free port, so the number is read back through port().
  Held busy(0);
  config::Config next = a->Config();
  next.Port = busy.port();
  // Unlike a start, a move does not try the ports above a taken one: the engine keeps its old port
  // and the caller gets the warning as text.
  EXPECT_EQ(a->applyEngine(a->Config(), next),
            "Port " + std::to_string(busy.port()) + " is busy; the engine stays on " + std::to_string(p) + ".");
  EXPECT_EQ(a->Engine().State().Port, p);
  EXPECT_TRUE(a->Running());
}

// ---- Login item and probes ---------------------------------------------------------------

TEST(SyncLoginItemTest, FollowsTheSetting) {
  struct Case {
    const char* name;
    bool openAtLogin;
    bool exeFails;
    std::vector<std::string> calls;
    std::string err;
  };
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  // Without a main model the saves below start no engine, which keeps the cases to the login item
  // alone.
  put(path, R"({"accessToken": ")" + std::string(kToken) + R"("})");
  for (const Case& c : {Case{"off", false, false, {"disable"}, ""},
                        Case{"on", true, false, {"enable /opt/mirefold"}, ""},
                        Case{"on_without_exe", true, true, {}, "no executable"}}) {
    std::unique_ptr<App> a = New(path, {});
    auto item = std::make_shared<FakeLoginItem>();
    a->LoginItem = item;
    // Capturing the case by reference is sound because the application is destroyed at the end of
    // each round, before the list of cases.
    a->Exe = [&c]() -> base::Result<std::string> {
      if (c.exeFails) return base::Fail(base::Error::New("no executable"));
      return std::string("/opt/mirefold");
    };
    config::Config s = a->Config();
    s.Launch.OpenAtLogin = c.openAtLogin;
    a->saveSynced(s);
    base::Error err = a->SyncLoginItem();
    EXPECT_EQ(err.message(), c.err) << c.name;
    // Exactly one call is expected where there is any, so saving alone does not touch the login
    // item. Without an executable path the item is not called at all.
    EXPECT_EQ(item->calls, c.calls) << c.name;
  }
}

TEST(ProbeTest, ProbesAreKeptByProviderAndRenamed) {
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  put(path, R"({"accessToken": ")" + std::string(kToken) + R"("})");
  std::unique_ptr<App> a = New(path, {});
  Provider provider;
  const base::Context ctx;
  core::Probe got = a->Probe(ctx, config::Backend{"a", "anthropic", provider.url(), "", std::nullopt});
  EXPECT_TRUE(got.Reachable);
  // Nothing is expected to listen on port 1, so this probe fails; it is stored all the same, as
  // the count of two below shows.
  a->Probe(ctx, config::Backend{"b", "anthropic", "http://127.0.0.1:1/v1", "", std::nullopt});

  a->RenameProbe("nobody", "c");
  EXPECT_EQ(a->Probes().size(), 2u);
  a->RenameProbe("a", "b");  // replaces the entry under the new id
  std::map<std::string, core::Probe> probes = a->Probes();
  ASSERT_EQ(probes.size(), 1u);
  ASSERT_EQ(probes.count("b"), 1u);
  // The probe of "b" had failed, so a reachable entry under that id must be the one moved from
  // "a".
  EXPECT_TRUE(probes["b"].Reachable);
}

}  // namespace
}  // namespace mirefold::app
