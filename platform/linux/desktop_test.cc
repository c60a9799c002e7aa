// The desktop shell with the real GTK, WebKitGTK and AppIndicator, on a virtual display with a
// session bus of its own (CTest runs this under xvfb-run and dbus-run-session). A small page of
// the test's own calls the bound methods through WebKit's script-message handler, and the test
// reads what it wrote back out of the document.
#include "platform/linux/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "base/file.h"
#include "internal/app/app.h"
#include "internal/gui/gui.h"
#include "internal/gui/parts.h"
#include "internal/icon/decode_test_util.h"
#include "internal/jsonx/jsonx.h"
#include "internal/webui/webui.h"
#include "tests/fakes/environ.h"

namespace mirefold::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls the bound methods as the real page does, keeps every answer in window.results and
// marks the document when all have come back.
constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<style>body{background:#f4f1ea;color:#123;font:16px sans-serif;margin:24px}h1{color:#a33}</style></head>
<body><h1>mirefold test page</h1><pre id="out"></pre><script>
const h = window.webkit.messageHandlers.mirefold;
const calls = [
  ["Load", []],
  ["Status", []],
  ["DeleteEverything", []],
  ["OpenURL", [1, 2]],
  ["OpenURL", ["x".repeat(50 * 1024 * 1024)]],
];
window.results = [];
window.events = [];
window.__mirefold = {emit(name, payload) { window.events.push([name, payload]); }};
(async () => {
  for (const [method, args] of calls) {
    try {
      window.results.push({method, result: JSON.parse(await h.postMessage({method, args}))});
    } catch (e) {
      window.results.push({method, error: String(e && e.message || e)});
    }
  }
  document.getElementById('out').textContent = JSON.stringify(window.results[0].result.status);
  document.body.dataset.done = 'yes';
})();
</script></body></html>)";

gui::Assets testPage() {
  return [](std::string_view address) -> std::optional<gui::Asset> {
    if (address == "/" || address == "/index.html") return gui::Asset{"index.html", "text/html; charset=utf-8", kPage};
    return std::nullopt;
  };
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mirefold-desktop-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// Asks until the answer is wanted or the application is gone; a slow virtual display may take
// a while to load a web view, and nothing here measures how long.
template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 1200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Starts the program with the environment changed as given ("NAME=value"; "NAME=" empties),
// its standard error going to errPath when set.
pid_t startCopy(const std::vector<std::string>& changes, const std::string& errPath = "") {
  std::vector<std::string> env = fakes::EnvironWith(changes);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = MIREFOLD_EXE;
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errPath.empty()) posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program as a second copy and gives its exit status.
int runSecondCopy(const std::string& configHome) { return waitFor(startCopy({"XDG_CONFIG_HOME=" + configHome})); }

// The updater of the application under test, and of every copy it starts, asks loopback only.
class LoopbackUpdates : public testing::Environment {
 public:
  void SetUp() override { ::setenv("MIREFOLD_UPDATE_URL", "http://127.0.0.1:9/update/manifest.json", 1); }
};
const testing::Environment* const kLoopbackUpdates = testing::AddGlobalTestEnvironment(new LoopbackUpdates);

const std::vector<std::string> kWindows = {"settings",      "launch-claude", "install-claude",
                                           "launch-codex",  "install-codex", "update"};

// An application on settings with a usable main model, so that no window opens by itself at
// start, and a login item that touches nothing; null when the settings cannot be written.
std::unique_ptr<app::App> configuredApp(const std::string& path) {
  if (base::WriteFile(
          path,
          R"({"port": 0, "backends": [{"id": "prov", "kind": "openai", "baseURL": "http://127.0.0.1:9/v1"}],)"
          R"( "models": [{"id": "main", "backend": "prov", "upstream": "up"}], "roles": {"main": "main"}})",
          0600)) {
    return nullptr;
  }
  std::unique_ptr<app::App> a = app::New(path, {});
  struct NoLoginItem final : app::LoginItem {
    base::Error Disable() override { return {}; }
    base::Error Enable(const std::string&) override { return {}; }
    bool Enabled() override { return false; }
  };
  a->LoginItem = std::make_shared<NoLoginItem>();
  return a;
}

TEST(DesktopTest, StartsHiddenAnswersThePageAndShowsSettingsForASecondCopy) {
  ASSERT_TRUE(DisplayAvailable()) << "run under xvfb-run";
  TempDir dir;
  const std::string path = dir.path + "/mirefold.json";
  std::unique_ptr<app::App> a = configuredApp(path);
  ASSERT_TRUE(a);

  LinuxShell shell;
  std::thread driver;
  std::vector<std::string> failures;
  std::string results, location, png, events;
  std::map<std::string, bool> hiddenAtStart;
  bool shownBySecondCopy = false;
  int secondStatus = -2;

  gui::Listen listen = [&](gui::GUI& g, gui::Settings&) -> std::shared_ptr<void> {
    driver = std::thread([&] {
      // Whatever happens, the application ends.
      struct Quit {
        gui::GUI& g;
        ~Quit() { g.Quit(); }
      } quit{g};
      if (!eventually([&] {
            base::Result<std::string> done = shell.EvaluateForTest("settings", "document.body.dataset.done || ''");
            return done && *done == "\"yes\"";
          })) {
        failures.push_back("the page never finished its calls");
        return;
      }
      for (const auto& w : kWindows) {
        base::Result<bool> v = shell.VisibleForTest(w);
        hiddenAtStart[w] = v && !*v;
      }
      base::Result<std::string> r = shell.EvaluateForTest("settings", "JSON.stringify(window.results)");
      if (r) results = *r;
      // A page that tries to leave stays where it is.
      (void)shell.EvaluateForTest("settings", "location.href = 'https://example.invalid/'; 1");  // refused
      std::this_thread::sleep_for(200ms);  // time for a navigation to have begun, were it allowed
      base::Result<std::string> loc = shell.EvaluateForTest("settings", "location.href");
      if (loc) location = *loc;

      secondStatus = runSecondCopy(dir.path + "/config");
      shownBySecondCopy = eventually([&] {
        base::Result<bool> v = shell.VisibleForTest("settings");
        return v && *v;
      });
      base::Result<std::string> ev = shell.EvaluateForTest("settings", "JSON.stringify(window.events)");
      if (ev) events = *ev;
      // The shown window, drawn once it has a size.
      eventually([&] {
        base::Result<std::string> shot = shell.ScreenshotForTest("settings");
        if (shot) png = *shot;
        return !png.empty();
      });
    });
    return nullptr;
  };
  base::Error err = gui::Run(*a, shell, testPage(), "0.2.1", gui::AppParts{}, listen);
  if (driver.joinable()) driver.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(failures, std::vector<std::string>{});

  for (const auto& w : kWindows) EXPECT_TRUE(hiddenAtStart[w]) << w << " was visible at start";

  // The script's answer is the JSON text of a string that holds the results' JSON text.
  base::Result<jsonx::Value> outer = jsonx::Parse(results.empty() ? "null" : results);
  base::Result<jsonx::Value> got = jsonx::Parse(outer && outer->string() != nullptr ? *outer->string() : "null");
  ASSERT_TRUE(got && got->array() != nullptr) << results;
  const jsonx::Array& calls = *got->array();
  ASSERT_EQ(calls.size(), 5u) << results;
  EXPECT_EQ(jsonx::Str(jsonx::Get(calls[0], {"result", "path"})), path);
  EXPECT_EQ(jsonx::Str(jsonx::Get(calls[0], {"result", "platform", "os"})), "linux");
  EXPECT_FALSE(jsonx::Str(jsonx::Get(calls[1], {"result", "line"})).empty()) << results;
  EXPECT_EQ(jsonx::Str(jsonx::Get(calls[2], {"error"})), "mirefold has no method named \"DeleteEverything\".");
  EXPECT_EQ(jsonx::Str(jsonx::Get(calls[3], {"error"})), "OpenURL takes 1 argument, not 2.");
  EXPECT_TRUE(jsonx::Str(jsonx::Get(calls[4], {"error"})).starts_with("The call is too large")) << results;

  EXPECT_EQ(location, "\"mirefold://app/\"");
  EXPECT_EQ(secondStatus, 0);
  EXPECT_TRUE(shownBySecondCopy);
  // Opening Settings told the page. Status and tool events reach every window whenever the
  // application's background checks end, so only the one event is looked for among them.
  base::Result<jsonx::Value> eventsOuter = jsonx::Parse(events.empty() ? "null" : events);
  base::Result<jsonx::Value> eventList =
      jsonx::Parse(eventsOuter && eventsOuter->string() != nullptr ? *eventsOuter->string() : "null");
  ASSERT_TRUE(eventList && eventList->array() != nullptr) << events;
  std::vector<std::string> names;
  for (const jsonx::Value& e : *eventList->array()) names.emplace_back(jsonx::Str(jsonx::Get(e, {0})));
  EXPECT_THAT(names, ::testing::Contains("settings:open")) << events;

  // The screenshot is kept for a person to look at, and must show more than one colour.
  ASSERT_FALSE(png.empty());
  const std::string artifact = std::string(ARTIFACT_DIR) + "/desktop-settings.png";
  ASSERT_FALSE(base::WriteFile(artifact, png, 0644));
  icon::Decoded d = icon::DecodePNG(png);
  ASSERT_GT(d.Width, 100);
  ASSERT_GT(d.Height, 100);
  std::set<uint32_t> colours;
  for (const icon::RGBA& p : d.Pixels) colours.insert(uint32_t(p.R) << 16 | uint32_t(p.G) << 8 | p.B);
  EXPECT_GT(colours.size(), 2u) << "the screenshot " << artifact << " is blank";
}

// The page the program embeds loads in the web view from the shell's own scheme (its module
// script comes from the same origin) and draws the settings screen from a real Load.
TEST(DesktopTest, TheEmbeddedPageLoadsThroughTheShellsScheme) {
  ASSERT_TRUE(DisplayAvailable()) << "run under xvfb-run";
  if (!webui::Built()) GTEST_SKIP() << "this build embeds the placeholder page (no node)";
  TempDir dir;
  const std::string path = dir.path + "/mirefold.json";
  std::unique_ptr<app::App> a = configuredApp(path);
  ASSERT_TRUE(a);
  gui::Assets files = [](std::string_view address) -> std::optional<gui::Asset> {
    const webui::File* f = webui::Find(address);
    if (f == nullptr) return std::nullopt;
    return gui::Asset{f->Path, f->ContentType, f->Bytes};
  };
  gui::AppParts parts;
  gui::AddEditorParts(*a, parts);

  LinuxShell shell;
  std::thread driver;
  std::string drawn;
  gui::Listen listen = [&](gui::GUI& g, gui::Settings&) -> std::shared_ptr<void> {
    driver = std::thread([&] {
      struct Quit {
        gui::GUI& g;
        ~Quit() { g.Quit(); }
      } quit{g};
      (void)eventually([&] {
        base::Result<std::string> r = shell.EvaluateForTest(
            "settings", "document.body.innerText.includes('Providers') ? document.scripts[0].src : ''");
        if (r) drawn = *r;
        return r && *r != "\"\"";
      });
    });
    return nullptr;
  };
  base::Error err = gui::Run(*a, shell, files, "0.2.1", std::move(parts), listen);
  if (driver.joinable()) driver.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(drawn, "\"mirefold://app/assets/index.js\"");
}

// Without a session bus the first copy holds a lock file in the runtime folder, and a second
// copy says that mirefold runs already and ends without starting anything.
TEST(DesktopTest, WithoutASessionBusALockFileKeepsASecondCopyOut) {
  TempDir dir;
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.path + "/config", "XDG_RUNTIME_DIR=" + dir.path,
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.path + "/no-bus"};
  const std::string lock = dir.path + "/" + std::string(gui::kAppID) + ".lock";
  pid_t first = startCopy(env, dir.path + "/first.err");
  ASSERT_GT(first, 0);
  // The first copy holds the lock once taking it ourselves fails.
  const bool held = eventually([&] {
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return taken;
  });
  int second = -2;
  if (held) second = waitFor(startCopy(env, dir.path + "/second.err"));
  ::kill(first, SIGKILL);
  (void)waitFor(first);  // killed on purpose
  ASSERT_TRUE(held) << base::ReadFile(dir.path + "/first.err").value_or("");
  EXPECT_EQ(second, 0);
  EXPECT_EQ(base::ReadFile(dir.path + "/second.err").value_or(""), "mirefold is already running.\n");
}

}  // namespace
}  // namespace mirefold::platform
