#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"
#include "internal/tools/tools_test_util.h"
#include "tests/fakes/tls.h"

namespace mirefold::tools {
namespace {

using fakes::TLSReply;
using fakes::TLSServer;
using testing::Entry;
using testing::LinkTarget;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;

class ActivateTest : public ::testing::Test {
 protected:
  TLSServer server;
  TempDir t;
  std::string home = t / "home";
  std::unique_ptr<Manager> m = testing::TestManager(server, home);
  base::Context ctx;
  std::vector<std::string> lines;
  Progress progress = [this](const std::string& l) {
    if (!l.starts_with("Downloaded ")) lines.push_back(l);
  };

  std::string CodexDir() const { return home + "/.local/share/mirefold/codex"; }
  std::string Versions() const { return CodexDir() + "/versions"; }
  std::string Command() const { return home + "/.local/bin/codex"; }

  // Publishes a release whose package holds entries, with its digest on the asset.
  void Publish(std::string_view version, const std::vector<Entry>& entries, std::string tag = "") {
    std::string archive = testing::TarGz(entries);
    std::string path = "/pkg/" + std::string(version);
    server.Route(path, TLSReply::Text(200, archive, "application/octet-stream"));
    testing::ReleaseSpec r{tag.empty() ? "rust-v" + std::string(version) : tag, server.url() + path,
                           static_cast<int64_t>(archive.size()), "sha256:" + hexSum(archive)};
    server.Route("/api/repos/openai/codex/releases/latest", TLSReply::Json(200, testing::ReleaseJSON(r)));
  }
  void Publish(std::string_view version) { Publish(version, testing::CodexPackage(version)); }

  Error Install(std::string_view installed = "") {
    lines.clear();
    return m->installCodexRelease(ctx, installed, progress);
  }

  std::string Runs() {
    base::Result<std::string> v = readVersion(ctx, Command());
    return v ? *v : "fails: " + v.error().message();
  }

  // The install tree holds no temporary names.
  void ExpectNoLeftovers() {
    for (const std::string& name : Tree(CodexDir())) {
      EXPECT_EQ(name.find("/."), std::string::npos) << name;
      EXPECT_FALSE(name.starts_with(".")) << name;
    }
  }
};

TEST_F(ActivateTest, FreshInstallLinksTheCommandThroughCurrent) {
  Publish("0.45.1");
  Error err = Install();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Looking up the latest Codex release on GitHub…",
                       "Downloading Codex 0.45.1 for x86_64-unknown-linux-musl (0 MB)…",
                       "Checking the download against the SHA-256 OpenAI published…",
                       "Unpacking…",
                       "Linked " + Command() + ".",
                       "Codex 0.45.1 is installed (" + Command() + ").",
                   }));
  EXPECT_EQ(LinkTarget(CodexDir() + "/current"), Versions() + "/0.45.1");
  EXPECT_EQ(LinkTarget(Command()), CodexDir() + "/current/bin/codex");
  EXPECT_EQ(LinkTarget(home + "/.local/bin/codex-code-mode-host"), CodexDir() + "/current/bin/codex-code-mode-host");
  EXPECT_EQ(Runs(), "0.45.1");
  EXPECT_EQ(Tree(Versions()).front(), "0.45.1/");
  ExpectNoLeftovers();
  struct stat st;
  ASSERT_EQ(::stat(Versions().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(m->detect("codex", Command()).Method, "github");
}

TEST_F(ActivateTest, UpToDateTouchesNothing) {
  Publish("0.45.0");
  ASSERT_FALSE(Install("0.45.0"));
  EXPECT_EQ(lines, (std::vector<std::string>{"Looking up the latest Codex release on GitHub…",
                                             "Codex is up to date (0.45.0)."}));
  ASSERT_FALSE(Install("0.46.0"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.local"));
  EXPECT_TRUE(server.Requests("/pkg/0.45.0").empty());
}

TEST_F(ActivateTest, VersionsKeepTheLastTwoAndNoLeftovers) {
  for (std::string_view v : {"0.45.1", "0.46.0"}) {
    Publish(v);
    ASSERT_FALSE(Install());
  }
  for (std::string_view junk : {"/.new-0123456789ab/x", "/.old-0123456789ab/x", "/.trash-0123456789ab/x"}) {
    WriteFile(Versions() + std::string(junk), "left");
  }
  Publish("0.47.0");
  ASSERT_FALSE(Install("0.46.0"));
  std::vector<std::string> top;
  for (const std::string& n : Tree(Versions())) {
    if (n.find('/') == n.size() - 1) top.push_back(n);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"0.46.0/", "0.47.0/"}));
  EXPECT_EQ(Runs(), "0.47.0");
}

TEST_F(ActivateTest, ReinstallingTheActiveVersion) {
  Publish("0.45.1");
  ASSERT_FALSE(Install());
  Publish("0.45.1", testing::CodexPackage("0.45.1", false));
  Error err = Install();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(LinkTarget(CodexDir() + "/current"), Versions() + "/0.45.1");
  EXPECT_FALSE(std::filesystem::exists(Versions() + "/0.45.1/bin/codex-code-mode-host"));
  EXPECT_EQ(Runs(), "0.45.1");
  ExpectNoLeftovers();

  // A reinstall of the active version that does not run puts the working copy back.
  Publish("0.45.1", testing::CodexPackage("9.9.9"));
  err = Install();
  EXPECT_EQ(err.Message, "Codex 0.45.1 was unpacked but doesn't run: it reports version 9.9.9.");
  EXPECT_EQ(LinkTarget(CodexDir() + "/current"), Versions() + "/0.45.1");
  EXPECT_EQ(Runs(), "0.45.1");
}

TEST_F(ActivateTest, AFailureAfterTheSwitchRestoresThePreviousVersion) {
  struct Case {
    std::string name;
    std::function<void(Manager&)> inject;
    std::vector<Entry> package;
    std::string message;  // "%C" stands for the Codex folder
  } cases[] = {
      {"the current link cannot be switched",
       [](Manager& m) { m.Link = [](const std::string&, const std::string&) { return base::Error::New("boom"); }; },
       testing::CodexPackage("0.46.0"), "Couldn't install Codex in %C/current: boom."},
      {"the command cannot be linked",
       [](Manager& m) { m.Exists = [](const std::string& p) { return !p.ends_with("/current/bin/codex") && exists(p); }; },
       testing::CodexPackage("0.46.0"), "Couldn't install Codex in %C/current/bin/codex: file does not exist."},
      {"the new version reports another version", nullptr, testing::CodexPackage("0.45.9"),
       "Codex 0.46.0 was unpacked but doesn't run: it reports version 0.45.9."},
      {"the new version fails", nullptr,
       {{"codex-package.json", testing::PackageJSON()}, {"bin/codex", "#!/bin/sh\nexit 7\n", '0', 0755}},
       "Codex 0.46.0 was unpacked but doesn't run: exit status 7."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    m = testing::TestManager(server, home);
    Publish("0.45.0");
    ASSERT_FALSE(Install());
    if (c.inject) c.inject(*m);
    Publish("0.46.0", c.package);
    Error err = Install("0.45.0");
    std::string want = c.message;
    if (size_t at = want.find("%C"); at != std::string::npos) want.replace(at, 2, CodexDir());
    EXPECT_EQ(err.Message, want);
    EXPECT_EQ(LinkTarget(CodexDir() + "/current"), Versions() + "/0.45.0");
    EXPECT_EQ(Runs(), "0.45.0");
  }
}

TEST_F(ActivateTest, RefusalsBeforeTheSwitchLeaveNothingBehind) {
  const std::string pkgName = "codex-package-x86_64-unknown-linux-musl.tar.gz";
  struct Case {
    std::string name;
    std::function<void()> setup;  // publishes the release
    std::string message;
    std::vector<std::string> tail{};
  } cases[] = {
      {"GitHub is down", [&] { server.Route("/api/repos/openai/codex/releases/latest", TLSReply::Text(503, "")); },
       "Couldn't reach GitHub to find the latest Codex release: 127.0.0.1 answered 503 Service Unavailable."},
      {"a climbing tag", [&] { Publish("0.46.0", testing::CodexPackage("0.46.0"), "v../../x"); },
       "GitHub's latest Codex release looks wrong: \"v../../x\" isn't a Codex CLI release."},
      {"no build for this computer",
       [&] {
         server.Route("/api/repos/openai/codex/releases/latest",
                      TLSReply::Json(200, R"({"tag_name":"rust-v0.46.0","assets":[]})"));
       },
       "Couldn't find Codex for this computer on GitHub: the release rust-v0.46.0 has no " + pkgName + "."},
      {"no checksum",
       [&] {
         testing::ReleaseSpec r{"rust-v0.46.0", server.url() + "/pkg/0.46.0", 10, ""};
         server.Route("/api/repos/openai/codex/releases/latest", TLSReply::Json(200, testing::ReleaseJSON(r)));
       },
       "Codex 0.46.0 publishes no checksum for " + pkgName + ", so mirefold won't install it."},
      {"the download is missing",
       [&] {
         Publish("0.46.0");
         server.Route("/pkg/0.46.0", TLSReply::Text(404, ""));
       },
       "Couldn't download Codex from GitHub: 127.0.0.1 answered 404 Not Found."},
      {"the checksum does not match",
       [&] {
         testing::ReleaseSpec r{"rust-v0.46.0", server.url() + "/pkg/0.46.0", 3, "sha256:" + std::string(64, 'A')};
         server.Route("/pkg/0.46.0", TLSReply::Text(200, "abc"));
         server.Route("/api/repos/openai/codex/releases/latest", TLSReply::Json(200, testing::ReleaseJSON(r)));
       },
       "The Codex download didn't match the checksum OpenAI published, so it wasn't installed.",
       {"expected " + std::string(64, 'a'), "got      " + hexSum("abc")}},
      {"a link in the package",
       [&] { Publish("0.46.0", {{"bin/codex", "", '2', 0777, "/bin/sh"}}); },
       "Couldn't unpack the Codex download: unexpected entry \"bin/codex\" in the package (type 2)."},
      {"a package that climbs out", [&] { Publish("0.46.0", {{"../../../../escape", "x"}}); },
       "Couldn't unpack the Codex download: unsafe path \"../../../../escape\" in the package."},
      {"a folder at bin/codex",
       [&] { Publish("0.46.0", {{"codex-package.json", testing::PackageJSON()}, {"bin/codex/", "", '5', 0755}}); },
       "The Codex download isn't a usable package: no bin/codex."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    m = testing::TestManager(server, home);
    c.setup();
    Error err = Install();
    EXPECT_EQ(err.Message, c.message);
    EXPECT_EQ(err.Tail, c.tail);
    ExpectNoLeftovers();
    EXPECT_FALSE(std::filesystem::exists(CodexDir() + "/current"));
    EXPECT_FALSE(std::filesystem::exists(t / "escape"));
    EXPECT_FALSE(std::filesystem::exists(home + "/.local/bin"));
  }
}

TEST_F(ActivateTest, TheCommandSlot) {
  struct Case {
    std::string name;
    std::function<void()> occupy;
    bool installs;
  } cases[] = {
      {"a regular file", [&] { WriteFile(Command(), "#!/bin/sh\n", 0755); }, false},
      {"a working link elsewhere", [&] {
         WriteFile(t / "other/codex", "#!/bin/sh\n", 0755);
         testing::Symlink(t / "other/codex", Command());
       }, false},
      {"a dangling link", [&] { testing::Symlink(t / "gone/codex", Command()); }, true},
      {"a link loop", [&] { testing::Symlink("codex", Command()); }, true},
      {"a relative link into our tree", [&] { testing::Symlink("../share/mirefold/codex/versions/0.1.0/bin/codex", Command()); },
       true},
  };
  Publish("0.46.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    m = testing::TestManager(server, home);
    c.occupy();
    size_t downloads = server.Requests("/pkg/0.46.0").size();
    Error err = Install();
    if (c.installs) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(Runs(), "0.46.0");
    } else {
      EXPECT_EQ(err.Message, Command() + " already exists and isn't mirefold's, so mirefold won't replace it.");
      EXPECT_EQ(server.Requests("/pkg/0.46.0").size(), downloads);
      EXPECT_FALSE(std::filesystem::exists(CodexDir()));
    }
  }

  // The companion program's slot is left alone when it is not ours.
  std::filesystem::remove_all(home);
  m = testing::TestManager(server, home);
  WriteFile(home + "/.local/bin/codex-code-mode-host", "mine");
  ASSERT_FALSE(Install());
  EXPECT_EQ(testing::ReadAll(home + "/.local/bin/codex-code-mode-host"), "mine");
}

TEST_F(ActivateTest, AHomeThatCannotBeWritten) {
  WriteFile(t / "file", "not a folder");
  home = t / "file/home";
  m = testing::TestManager(server, home);
  Publish("0.46.0");
  Error err = Install();
  EXPECT_EQ(err.Message, "Couldn't install Codex in " + CodexDir() + ": mkdir " + t / "file" + ": not a directory.");
}

TEST(Links, ReplaceSymlinkAndCleanVersions) {
  TempDir t;
  ASSERT_FALSE(replaceSymlink("/first", t / "link"));
  ASSERT_FALSE(replaceSymlink("/second", t / "link"));
  EXPECT_EQ(LinkTarget(t / "link"), "/second");
  EXPECT_EQ(Tree(t.path()), std::vector<std::string>{"link"});
  base::Error err = replaceSymlink("/x", t / "missing/link");
  EXPECT_TRUE(err.message().starts_with("symlink /x " + t / "missing/link.new-")) << err.message();

  for (std::string_view name : {"0.1.0/f", "0.2.0/f", "0.3.0/f", ".new-1/f", ".old-2/f", "odd/f"}) {
    WriteFile(t / ("versions/" + std::string(name)), "x");
  }
  WriteFile(t / "outside/f", "keep");
  testing::Symlink(t / "outside", t / "versions/alink");
  cleanVersions(t / "versions", "0.3.0", "0.2.0");
  EXPECT_EQ(Tree(t / "versions"), (std::vector<std::string>{"0.2.0/", "0.2.0/f", "0.3.0/", "0.3.0/f"}));
  EXPECT_EQ(testing::ReadAll(t / "outside/f"), "keep");
  cleanVersions(t / "nowhere", "0.3.0", "");
}

}  // namespace
}  // namespace mirefold::tools
