#include <atomic>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"
#include "internal/tools/tools_test_util.h"
#include "tests/fakes/tls.h"

namespace mirefold::tools {
namespace {

using fakes::TLSReply;
using fakes::TLSServer;
using testing::Symlink;
using testing::TempDir;
using testing::WriteFile;

TEST(Versions, ParseVersionTakesTheFirstVersion) {
  std::string longVersion = "1";  // 10 KB of version
  for (int i = 0; i < 5000; ++i) longVersion += ".1";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"codex-cli 0.45.1", "0.45.1"},
      {"2.0.14 (Claude Code)", "2.0.14"},
      {"rust-v0.46.0-alpha.2", "0.46.0-alpha.2"},
      {"v1.2", "1.2"},
      {"version 7", ""},
      {"", ""},
      {"x 1.2.3/../../x", "1.2.3"},
      {"12.3-rc.1 and 9.9.9", "12.3-rc.1"},
      {longVersion + " trailing", longVersion},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.want) << c.text.substr(0, 40);
}

TEST(Versions, CompareVersions) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.0", 1},
      {"v1.2", "1.2.0", 0},
      {"1.0.0-beta", "1.0.0", -1},
      {"1.0.0", "1.0.0-beta", 1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-rc.1", "1.0.0-rc.1.1", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"2.0", "10.0", -1},
      {"1.x", "1.2", 1},  // a number sorts below text
      {"18446744073709551615.0", "18446744073709551614.9", 1},
      {"0.45.0", "0.45.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Versions, ReleaseVersionAcceptsOnlyPublishedCodexCliTags) {
  struct Case {
    Release r;
    std::string want;  // empty: refused
  } cases[] = {
      {{"rust-v0.45.1", false, false, {}}, "0.45.1"},
      {{"rust-v0.46.0-alpha.1", false, false, {}}, ""},
      {{"rust-v0.46.0", false, true, {}}, ""},
      {{"rust-v0.46.0", true, false, {}}, ""},
      {{"v0.46.0", false, false, {}}, ""},
      {{"v../../x", false, false, {}}, ""},
      {{"rust-v../../x", false, false, {}}, ""},
  };
  for (const auto& c : cases) {
    base::Result<std::string> v = releaseVersion(c.r);
    if (c.want.empty()) {
      ASSERT_FALSE(v) << c.r.TagName;
      EXPECT_EQ(v.error().message(), "\"" + c.r.TagName + "\" isn't a Codex CLI release");
    } else {
      EXPECT_EQ(v.value_or(""), c.want);
    }
  }
}

// ---- detect over real links ----

struct DetectCase {
  std::string name;
  std::string tool;
  std::string found;  // relative to the test folder; "H/" is the home folder
  // Files ("f:path") and links ("l:path>target") made first, relative the same way.
  std::vector<std::string> setup;
  std::string method;
  std::string formula{}, brew{}, channel{};
};

TEST(Detect, InstallMethodsFromRealPaths) {
  const DetectCase cases[] = {
      {"native claude linked into the versions folder", "claude", "H/.local/bin/claude",
       {"f:H/.local/share/claude/versions/2.0.1", "l:H/.local/bin/claude>" "@/H/.local/share/claude/versions/2.0.1"},
       "native"},
      {"our codex through current", "codex", "H/.local/bin/codex",
       {"f:H/.local/share/mirefold/codex/versions/0.45.0/bin/codex",
        "l:H/.local/share/mirefold/codex/current>@/H/.local/share/mirefold/codex/versions/0.45.0",
        "l:H/.local/bin/codex>@/H/.local/share/mirefold/codex/current/bin/codex"},
       "github"},
      {"our codex tree reached through a link to it", "codex", "T/elsewhere/codex/current/bin/codex",
       {"f:T/elsewhere/codex/current/bin/codex", "l:H/.local/share/mirefold/codex>@/T/elsewhere/codex"},
       "github"},
      {"standalone codex", "codex", "H/.codex/packages/standalone/current/codex",
       {"f:H/.codex/packages/standalone/current/codex"}, "standalone"},
      {"claude in .claude/local", "claude", "H/.claude/local/claude", {"f:H/.claude/local/claude"}, "native"},
      {"npm before Homebrew", "codex", "T/opt/homebrew/bin/codex",
       {"f:T/opt/homebrew/lib/node_modules/@openai/codex/bin/codex.js",
        "l:T/opt/homebrew/bin/codex>../lib/node_modules/@openai/codex/bin/codex.js"},
       "npm"},
      {"another tool's npm package", "codex", "T/npm/bin/codex",
       {"f:T/npm/lib/node_modules/@anthropic-ai/claude-code/cli.js",
        "l:T/npm/bin/codex>../lib/node_modules/@anthropic-ai/claude-code/cli.js"},
       "unknown"},
      {"Homebrew cask", "codex", "T/opt/homebrew/bin/codex",
       {"f:T/opt/homebrew/Caskroom/codex/0.45.0/codex", "l:T/opt/homebrew/bin/codex>../Caskroom/codex/0.45.0/codex"},
       "brew", "codex", "T/opt/homebrew/bin/brew", "stable"},
      {"Homebrew cask on the latest channel", "claude", "T/opt/homebrew/bin/claude",
       {"f:T/opt/homebrew/Caskroom/claude-code@latest/2.0.1/claude",
        "l:T/opt/homebrew/bin/claude>../Caskroom/claude-code@latest/2.0.1/claude"},
       "brew", "claude-code@latest", "T/opt/homebrew/bin/brew", "latest"},
      {"Homebrew formula", "codex", "T/brew/bin/codex",
       {"f:T/brew/Cellar/codex/0.45.0/bin/codex", "l:T/brew/bin/codex>../Cellar/codex/0.45.0/bin/codex"},
       "brew", "codex", "T/brew/bin/brew", "stable"},
      {"plain file elsewhere", "claude", "T/usr/local/bin/claude", {"f:T/usr/local/bin/claude"}, "unknown"},
      {"claude exactly at .local/bin", "claude", "H/.local/bin/claude", {"f:H/.local/bin/claude"}, "native"},
      {"codex at .local/bin, not ours", "codex", "H/.local/bin/codex", {"f:H/.local/bin/codex"}, "unknown"},
      {"a link loop", "codex", "H/.local/bin/codex", {"l:H/.local/bin/codex>codex"}, "unknown"},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto abs = [&](std::string rel) {
      if (rel.starts_with("H/")) return t / ("home/" + rel.substr(2));
      if (rel.starts_with("T/")) return t / rel.substr(2);
      return rel;
    };
    for (const std::string& s : c.setup) {
      if (s.starts_with("f:")) {
        WriteFile(abs(s.substr(2)), "x", 0755);
      } else {
        size_t gt = s.find('>');
        std::string target = s.substr(gt + 1);
        if (target.starts_with("@/")) target = abs(target.substr(2));
        Symlink(target, abs(s.substr(2, gt - 2)));
      }
    }
    Manager m;
    m.Env.Home = t / "home";
    Detected d = m.detect(c.tool, abs(c.found));
    EXPECT_EQ(d.Method, c.method);
    EXPECT_EQ(d.Path, abs(c.found));
    EXPECT_EQ(d.Formula, c.formula);
    EXPECT_EQ(d.Brew, c.brew.empty() ? "" : abs(c.brew));
    EXPECT_EQ(d.Channel, c.channel);
  }
}

TEST(Env, Under) {
  Env e;
  struct Case {
    std::string_view path, root;
    bool want;
  } cases[] = {
      {"/a/b", "/a", true}, {"/a", "/a/", true}, {"/ab", "/a", false}, {"/x", "/", true},
      {"", "/a", false},    {"/a", "", false},   {"/a/b/", "/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(e.under(c.path, c.root), c.want) << c.path << " in " << c.root;
}

// ---- HTTPS rules ----

TEST(HTTPS, RedirectPolicy) {
  std::vector<http::ClientRequest> via(9);
  http::ClientRequest next;
  next.URL = "https://example.test/x";
  EXPECT_FALSE(httpsOnlyRedirects(next, via));
  via.resize(10);
  EXPECT_EQ(httpsOnlyRedirects(next, via).message(), "too many redirects");
  via.resize(1);
  next.URL = "http://user:secret@example.test/x";
  EXPECT_EQ(httpsOnlyRedirects(next, via).message(), "refusing redirect to http://user:xxxxx@example.test/x");
}

class HTTPSTest : public ::testing::Test {
 protected:
  TLSServer server;
  TempDir home;
  std::unique_ptr<Manager> m = testing::TestManager(server, home.path());
  base::Context ctx;
};

TEST_F(HTTPSTest, FollowsNineRedirectsAndRefusesTheTenth) {
  server.Route("/hop", [this](const fakes::RecordedRequest& r) {
    int left = std::stoi(r.query);
    if (left == 0) return TLSReply::Text(200, "done");
    return TLSReply::Redirect(302, server.url() + "/hop?" + std::to_string(left - 1));
  });
  EXPECT_EQ(m->get(ctx, server.url() + "/hop?9", "").value_or("failed"), "done");
  base::Result<std::string> r = m->get(ctx, server.url() + "/hop?10", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("too many redirects"), std::string::npos) << r.error().message();
}

TEST_F(HTTPSTest, RefusesPlainHTTP) {
  server.Route("/down", TLSReply::Redirect(302, "http://127.0.0.1:1/x"));
  base::Result<std::string> r = m->get(ctx, server.url() + "/down", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refusing redirect to http://127.0.0.1:1/x"), std::string::npos);
  base::Result<std::string> direct = m->get(ctx, "http://127.0.0.1:1/x", "");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "refusing non-https URL \"http://127.0.0.1:1/x\"");
  EXPECT_EQ(server.Requests("/down").size(), 1u);
}

TEST_F(HTTPSTest, HeadersStatusAndBodyLimit) {
  server.Route("/big", TLSReply::Text(200, std::string((4 << 20) + 100, 'a')));
  EXPECT_EQ(m->get(ctx, server.url() + "/big", "application/vnd.github+json").value_or("").size(), size_t{4} << 20);
  fakes::RecordedRequest r = server.Requests("/big").at(0);
  EXPECT_EQ(r.Header("User-Agent"), "mirefold");
  EXPECT_EQ(r.Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(r.Header("X-GitHub-Api-Version"), "2022-11-28");

  (void)m->get(ctx, server.url() + "/plain", "");  // only the request's headers matter here
  fakes::RecordedRequest plain = server.Requests("/plain").at(0);
  EXPECT_EQ(plain.Header("User-Agent"), "mirefold");
  EXPECT_FALSE(plain.HasHeader("X-GitHub-Api-Version"));

  base::Result<std::string> missing = m->get(ctx, server.url() + "/missing", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "127.0.0.1 answered 404 Not Found");
}

// ---- The newest version ----

TEST(CachedVersion, PeriodsOnAFakeClock) {
  base::FakeClock clock;
  Manager m;
  m.Now = [&] { return clock.Now(); };
  int calls = 0;
  std::string reply = "1.2.3";
  auto fetch = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    ++calls;
    if (reply.empty()) return base::Fail(base::Error::New("down"));
    return reply;
  };
  base::Context ctx;
  EXPECT_EQ(m.cachedVersion(ctx, "a", fetch), "1.2.3");
  clock.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  reply = "";
  EXPECT_EQ(m.cachedVersion(ctx, "a", fetch), "1.2.3");
  EXPECT_EQ(calls, 1);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(m.cachedVersion(ctx, "a", fetch), "");  // six hours on: asked again, and it failed
  EXPECT_EQ(calls, 2);
  reply = "1.2.4";
  clock.Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  EXPECT_EQ(m.cachedVersion(ctx, "a", fetch), "");  // the failure is remembered
  EXPECT_EQ(calls, 2);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(m.cachedVersion(ctx, "a", fetch), "1.2.4");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(m.cachedVersion(ctx, "b", fetch), "1.2.4");  // each address has its own entry
  EXPECT_EQ(calls, 4);

  reply = "no version here";  // an empty parse counts as a failure
  EXPECT_EQ(m.cachedVersion(ctx, "c", fetch), "");
  reply = "9.9.9";
  EXPECT_EQ(m.cachedVersion(ctx, "c", fetch), "");
  EXPECT_EQ(calls, 5);

  base::Context cancelled = base::Context::WithCancel(ctx);
  auto cancelling = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    cancelled.Cancel();
    return std::string("5.0.0");
  };
  EXPECT_EQ(m.cachedVersion(cancelled, "d", cancelling), "");
  EXPECT_EQ(m.cachedVersion(ctx, "d", fetch), "9.9.9");  // nothing was stored
}

class LatestTest : public HTTPSTest {
 protected:
  void Npm(std::string_view pkg, std::string_view tag, TLSReply reply) {
    server.Route("/npm/" + std::string(pkg) + "/" + std::string(tag), std::move(reply));
  }
  void GitHub(TLSReply reply) { server.Route("/api/repos/openai/codex/releases/latest", std::move(reply)); }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.path);
    return out;
  }
};

TEST_F(LatestTest, CodexSources) {
  struct Case {
    std::string name;
    std::string method;
    std::string release;  // the GitHub document; empty: 404
    std::string npm;      // the registry's body; empty: 404
    std::string want;
    std::vector<std::string> asked;
  } cases[] = {
      {"GitHub answers", "github", R"({"tag_name":"rust-v0.46.0","assets":[]})", R"({"version":"0.45.0"})", "0.46.0",
       {"/api/repos/openai/codex/releases/latest"}},
      {"a hyphenated tag leaves it to npm", "github", R"({"tag_name":"rust-v0.47.0-alpha.1"})",
       R"({"version":"0.46.1"})", "0.46.1",
       {"/api/repos/openai/codex/releases/latest", "/npm/@openai/codex/latest"}},
      {"a pre-release leaves it to npm", "github", R"({"tag_name":"rust-v0.47.0","prerelease":true})",
       R"({"version":"0.46.1"})", "0.46.1",
       {"/api/repos/openai/codex/releases/latest", "/npm/@openai/codex/latest"}},
      {"a draft leaves it to npm", "github", R"({"tag_name":"rust-v0.47.0","draft":true})", R"({"version":"0.46.1"})",
       "0.46.1", {"/api/repos/openai/codex/releases/latest", "/npm/@openai/codex/latest"}},
      {"a climbing tag leaves it to npm", "github", R"({"tag_name":"v../../x"})", R"({"version":"0.46.1"})", "0.46.1",
       {"/api/repos/openai/codex/releases/latest", "/npm/@openai/codex/latest"}},
      {"npm installs ask npm first", "npm", R"({"tag_name":"rust-v0.46.0"})", R"({"version":"0.45.2"})", "0.45.2",
       {"/npm/@openai/codex/latest"}},
      {"registry JSON that is not JSON", "npm", "", "<html>oops</html>", "", {"/npm/@openai/codex/latest",
       "/api/repos/openai/codex/releases/latest"}},
      {"release JSON that is not JSON", "github", "{\"tag_name\":", "", "",
       {"/api/repos/openai/codex/releases/latest", "/npm/@openai/codex/latest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitHub(c.release.empty() ? TLSReply::Text(404, "") : TLSReply::Json(200, c.release));
    Npm("@openai/codex", "latest", c.npm.empty() ? TLSReply::Text(404, "") : TLSReply::Json(200, c.npm));
    auto fresh = testing::TestManager(server, home.path());  // an empty cache
    size_t before = server.Requests().size();
    EXPECT_EQ(fresh->latest(ctx, "codex", c.method, ""), c.want);
    std::vector<std::string> paths = Paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()), c.asked);
  }
}

TEST_F(LatestTest, ClaudeChannelFromItsOwnSettings) {
  struct Case {
    std::string name;
    std::string settings;  // empty: no file
    std::string method, brewChannel;
    TLSReply channelReply;
    std::string want;
    std::vector<std::string> asked;
  } cases[] = {
      {"no settings: latest", "", "native", "", TLSReply::Text(200, "2.0.20\n"), "2.0.20",
       {"/claude-code-releases/latest"}},
      {"stable in settings", R"({"autoUpdatesChannel":"stable"})", "native", "", TLSReply::Text(200, "2.0.10"),
       "2.0.10", {"/claude-code-releases/stable"}},
      {"malformed settings", "{autoUpdatesChannel", "unknown", "", TLSReply::Text(200, "2.0.20"), "2.0.20",
       {"/claude-code-releases/latest"}},
      {"an HTML page leaves it to npm's stable tag", R"({"autoUpdatesChannel":"stable"})", "native", "",
       TLSReply::Text(200, "<html>maintenance</html>", "text/html"), "2.0.9",
       {"/claude-code-releases/stable", "/npm/@anthropic-ai/claude-code/stable"}},
      {"npm installs follow npm's latest", R"({"autoUpdatesChannel":"stable"})", "npm", "",
       TLSReply::Text(200, "2.0.10"), "2.0.21", {"/npm/@anthropic-ai/claude-code/latest"}},
      {"a Homebrew cask's channel", "", "brew", "stable", TLSReply::Text(200, "2.0.10"), "2.0.10",
       {"/claude-code-releases/stable"}},
  };
  Npm("@anthropic-ai/claude-code", "stable", TLSReply::Json(200, R"({"version":"2.0.9"})"));
  Npm("@anthropic-ai/claude-code", "latest", TLSReply::Json(200, R"({"version":"2.0.21"})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home / ".claude");
    if (!c.settings.empty()) WriteFile(home / ".claude/settings.json", c.settings);
    server.Route("/claude-code-releases/stable", c.channelReply);
    server.Route("/claude-code-releases/latest", c.channelReply);
    auto fresh = testing::TestManager(server, home.path());
    size_t before = server.Requests().size();
    EXPECT_EQ(fresh->latest(ctx, "claude", c.method, c.brewChannel), c.want);
    std::vector<std::string> paths = Paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(before), paths.end()), c.asked);
  }
}

// ---- Status ----

TEST_F(LatestTest, StatusCases) {
  GitHub(TLSReply::Json(200, R"({"tag_name":"rust-v0.46.0"})"));
  server.Route("/claude-code-releases/latest", TLSReply::Text(200, "2.0.20"));
  WriteFile(home / "bin/claude", "#!/bin/sh\necho 2.0.14 '(Claude Code)'\n", 0755);
  WriteFile(home / "bin/codex", "#!/bin/sh\necho no idea\n", 0755);
  struct Case {
    std::string name, tool;
    std::optional<Found> found;
    Info want;
  } cases[] = {
      {"codex not installed", "codex", std::nullopt, {.Tool = "codex", .Latest = "0.46.0", .Method = "github"}},
      {"claude not installed", "claude", std::nullopt, {.Tool = "claude", .Latest = "2.0.20", .Method = "native"}},
      {"an alias", "claude", Found{},
       {.Tool = "claude", .Installed = true, .Method = "unknown",
        .Error = "Claude Code was found as a shell alias or function, so mirefold can't tell its version or update it."}},
      {"an older plain file", "claude", Found{home / "bin/claude", ""},
       {.Tool = "claude", .Installed = true, .Path = home / "bin/claude", .Version = "2.0.14", .Latest = "2.0.20",
        .UpdateAvailable = true, .CanUpdate = false, .Method = "unknown"}},
      {"an unreadable version", "codex", Found{home / "bin/codex", ""},
       {.Tool = "codex", .Installed = true, .Path = home / "bin/codex", .Latest = "0.46.0", .Method = "unknown",
        .Error = "Couldn't read the version of Codex at " + home / "bin/codex" + ": no version in \"no idea\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m->Find = [&](std::string_view) { return c.found; };
    Info got = m->Status(ctx, c.tool);
    EXPECT_EQ(got.Tool, c.want.Tool);
    EXPECT_EQ(got.Installed, c.want.Installed);
    EXPECT_EQ(got.Path, c.want.Path);
    EXPECT_EQ(got.Version, c.want.Version);
    EXPECT_EQ(got.Latest, c.want.Latest);
    EXPECT_EQ(got.UpdateAvailable, c.want.UpdateAvailable);
    EXPECT_EQ(got.CanUpdate, c.want.CanUpdate);
    EXPECT_EQ(got.Method, c.want.Method);
    EXPECT_EQ(got.Error, c.want.Error);
  }
}

}  // namespace
}  // namespace mirefold::tools
