/*
 * Checks planning, staging, swapping, relaunching and cleaning up, mostly against real files in
 * temporary folders. A Layout sets up an old copy with its plan; the usual course is then Prepare,
 * a placeholder archive at DownloadPath, and Install with a fake extractor that writes the new
 * files. Failures come from replaced file operations, and the main check after them is that "old
 * program" is still where it was. The relaunch tests work on argument lists and fake services,
 * while the last ones start or inspect real processes. Both the darwin and the linux rules are run
 * by passing the system's name to PlanFor.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/selfupdate/selfupdate_test_util.h"

namespace mirefold::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteFile;

const UserError& userOf(const base::Error& err) {
  static const UserError kNone{"<no UserError>", ""};
  const UserError* u = base::As<UserError>(err);
  return u != nullptr ? *u : kNone;
}

// Needs no files, because PlanFor works on the path's text. The sentences are compared in full, so
// a change of wording has to be made here as well.
TEST(PlanFor, PathsAndRefusals) {
  base::Result<Plan> mac = PlanFor("darwin", "/Applications/Example.app/Contents/MacOS/example");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->System, "darwin");
  EXPECT_EQ(mac->AppPath, "/Applications/Example.app");
  EXPECT_EQ(mac->AppDir, "/Applications");
  EXPECT_EQ(mac->StageDir, "/Applications/.mirefold-update");
  EXPECT_EQ(mac->DownloadPath, "/Applications/.mirefold-update/update.zip");
  // The old bundle keeps its own name under "old", so it can be moved back as it is.
  EXPECT_EQ(mac->OldPath, "/Applications/.mirefold-update/old/Example.app");

  base::Result<Plan> lin = PlanFor("linux", "/home/u/bin/mirefold");
  ASSERT_TRUE(lin);
  EXPECT_EQ(lin->AppPath, "/home/u/bin/mirefold");
  EXPECT_EQ(lin->AppDir, "/home/u/bin");
  EXPECT_EQ(lin->StageDir, "/home/u/bin/.mirefold-update");
  EXPECT_EQ(lin->DownloadPath, "/home/u/bin/.mirefold-update/update.zip");
  EXPECT_EQ(lin->OldPath, "/home/u/bin/.mirefold-update/old/mirefold");

  const char kDev[] = "This copy of mirefold isn't an app (it's a development build), so it can't update itself.";
  const char kTranslocated[] =
      "macOS is running mirefold from a temporary copy, so it can't update itself. Drag mirefold onto Applications, "
      "open it from there, then update.";
  const char kPackaged[] =
      "This copy of mirefold was installed by the system's package manager, so it doesn't update itself. Update it "
      "through the package manager instead.";
  struct Case {
    const char *system, *exe, *want;
  };
  // Each development build row breaks the bundle shape in one place: no bundle at all, a folder
  // without .app, bin instead of MacOS, Stuff instead of Contents. The translocated row has the
  // right shape and is refused for its location.
  const Case cases[] = {
      {"darwin", "/home/u/build/mirefold", kDev},
      {"darwin", "/Applications/Example/Contents/MacOS/example", kDev},
      {"darwin", "/Applications/Example.app/Contents/bin/example", kDev},
      {"darwin", "/Applications/Example.app/Stuff/MacOS/example", kDev},
      {"darwin", "/private/var/folders/x/AppTranslocation/1234/d/Example.app/Contents/MacOS/example", kTranslocated},
      {"linux", "/usr/bin/mirefold", kPackaged},
      {"linux", "/usr/local/bin/mirefold", kPackaged},
      {"linux", "relative/mirefold", "mirefold couldn't find where it's running from."},
  };
  for (const Case& c : cases) {
    base::Result<Plan> p = PlanFor(c.system, c.exe);
    ASSERT_FALSE(p) << c.exe;
    EXPECT_EQ(userOf(p.error()).Message, c.want) << c.exe;
    // These refusals have no technical cause behind them, so no detail may appear.
    EXPECT_EQ(userOf(p.error()).Detail, "") << c.exe;
  }
}

// The row with "/Volumes" alone marks the edge of the disk image rule: without a folder below it,
// the general sentence applies.
TEST(NotWritable, Wording) {
  const base::Error cause = base::Error::New("permission denied");
  struct Case {
    const char *dir, *want;
  };
  const Case cases[] = {
      {"/Volumes/Installer",
       "mirefold is running from the disk image, so it can't update itself. Drag mirefold onto Applications, eject "
       "the disk image, open mirefold from Applications, then update."},
      {"/Volumes",
       "mirefold can't update itself because the folder it's in (/Volumes) isn't writable. Move mirefold to "
       "Applications (or another folder of your own), open it from there, and try again."},
      {"/opt/tools",
       "mirefold can't update itself because the folder it's in (/opt/tools) isn't writable. Move mirefold to "
       "Applications (or another folder of your own), open it from there, and try again."},
  };
  for (const Case& c : cases) {
    // A bare plan is enough, because the wording depends on AppDir alone.
    Plan p;
    p.AppDir = c.dir;
    base::Error err = notWritable(p, cause);
    EXPECT_EQ(userOf(err).Message, c.want);
    EXPECT_EQ(userOf(err).Detail, "permission denied");
    // The full message is the sentence with the cause in brackets after it.
    EXPECT_EQ(err.message(), std::string(c.want) + " (permission denied)");
  }
}

// A running copy laid out in a temporary folder, with the archive's content made by a fake
// unpacker.
struct Layout {
  // Owns the folder that plan and exe point into, so keep the Layout for as long as either is
  // used.
  TempDir dir;
  Plan plan;
  std::string exe;
};

Layout darwinLayout() {
  Layout l;
  l.exe = l.dir / "Example.app/Contents/MacOS/example";
  // The content "old program" is the marker that later checks look for to see which copy stands at
  // a path.
  WriteFile(l.exe, "old program", 0755);
  // Dereferenced without a check, as the path built above has the shape PlanFor accepts.
  l.plan = *PlanFor("darwin", l.exe);
  return l;
}

Layout linuxLayout() {
  Layout l;
  l.exe = l.dir / "mirefold";
  WriteFile(l.exe, "old program", 0755);
  l.plan = *PlanFor("linux", l.exe);
  return l;
}

// Stands in for the unzipper: it ignores the archive's content and writes the given files below
// dest. The list is captured by value because the returned function is called after this one has
// ended.
ExtractFunc newBundle(std::vector<std::pair<std::string, std::string>> files) {
  return [files](const std::string& archive, const std::string& dest) -> base::Error {
    // Makes the fake fail if Install passes a path other than the one the test wrote the archive
    // to.
    if (!fs::exists(archive)) return base::Error::New("no archive at " + archive);
    for (const auto& [name, data] : files) WriteFile(dest + "/" + name, data, 0755);
    return {};
  };
}

// The full course on darwin, from staging to clean-up. The old bundle holds four things beside its
// executable, and each has its own expected fate: the two json files are carried, notes.txt gives
// way to the new one, and the subfolder stays behind.
TEST(Install, DarwinBundleSwapsAndCarriesSettings) {
  Layout l = darwinLayout();
  const std::string macos = l.dir / "Example.app/Contents/MacOS";
  // This file switches the carrying on. It is written with 0644 so that the 0600 expected further
  // down shows the mode is set by the copy, not taken over.
  WriteFile(macos + "/mirefold.json", "{\"port\":1}", 0644);
  WriteFile(macos + "/mirefold.unreadable.json", "junk", 0644);
  WriteFile(macos + "/notes.txt", "old notes", 0644);
  fs::create_directories(macos + "/subfolder");
  ASSERT_FALSE(Prepare(l.plan));
  EXPECT_EQ(ModeOf(l.plan.StageDir) & 0777, 0755);
  // Written after Prepare, which would have deleted it together with an earlier staging folder.
  WriteFile(l.plan.DownloadPath, "zip", 0600);
  base::Error err = Install(l.plan, newBundle({{"Example.app/Contents/MacOS/example", "new program"},
                                              {"Example.app/Contents/MacOS/notes.txt", "new notes"}}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadAll(l.exe), "new program");
  // The old path is the whole bundle, so the program is looked up inside it.
  EXPECT_EQ(ReadAll(l.plan.OldPath + "/Contents/MacOS/example"), "old program");
  EXPECT_EQ(ReadAll(macos + "/mirefold.json"), "{\"port\":1}");
  EXPECT_EQ(ModeOf(macos + "/mirefold.json"), 0600);
  EXPECT_EQ(ReadAll(macos + "/mirefold.unreadable.json"), "junk");
  EXPECT_EQ(ModeOf(macos + "/mirefold.unreadable.json"), 0600);
  EXPECT_EQ(ReadAll(macos + "/notes.txt"), "new notes");  // the new bundle's own file stays
  EXPECT_FALSE(fs::exists(macos + "/subfolder"));         // folders are not carried
  // A successful install removes the archive and the unpack folder but leaves the old copy, which
  // goes with Cleanup.
  EXPECT_FALSE(fs::exists(l.plan.DownloadPath));
  EXPECT_FALSE(fs::exists(l.plan.StageDir + "/new"));
  ASSERT_FALSE(Cleanup(l.plan));
  EXPECT_FALSE(fs::exists(l.plan.StageDir));
}

// other.txt would be copied if mirefold.json stood beside it. Without that file nothing may move
// over.
TEST(Install, DarwinWithoutSettingsCarriesNothing) {
  Layout l = darwinLayout();
  WriteFile(l.dir / "Example.app/Contents/MacOS/other.txt", "x");
  ASSERT_FALSE(Prepare(l.plan));
  WriteFile(l.plan.DownloadPath, "zip");
  ASSERT_FALSE(Install(l.plan, newBundle({{"Example.app/Contents/MacOS/example", "new"}})));
  EXPECT_FALSE(fs::exists(l.dir / "Example.app/Contents/MacOS/other.txt"));
}

TEST(Install, LinuxSwapsTheExecutableAndKeepsTheFolder) {
  Layout l = linuxLayout();
  WriteFile(l.dir / "mirefold.json", "{}", 0600);
  ASSERT_FALSE(Prepare(l.plan));
  WriteFile(l.plan.DownloadPath, "zip", 0600);
  // The archive's file has a different name on purpose: it has to end up under the running copy's
  // name.
  ASSERT_FALSE(Install(l.plan, newBundle({{"mirefold-linux-x86_64", "new program"}})));
  EXPECT_EQ(ReadAll(l.exe), "new program");
  EXPECT_EQ(ModeOf(l.exe), 0755);
  EXPECT_EQ(ReadAll(l.plan.OldPath), "old program");
  // The settings are untouched because only the executable is swapped, not the folder around it.
  EXPECT_EQ(ReadAll(l.dir / "mirefold.json"), "{}");
}

// Install must find exactly one unit at the top level. Zero and two are both refused, and the
// detail gives the number found, which shows what was counted.
TEST(FindBundle, CountsOnlyTopLevelUnits) {
  struct Case {
    const char* name;
    bool darwin;
    std::vector<std::pair<std::string, std::string>> files;
    const char* wantDetail;
  };
  const Case cases[] = {
      {"two bundles", true, {{"A.app/Contents/MacOS/a", "1"}, {"B.app/Contents/MacOS/b", "2"}}, "2 .app bundles in the zip"},
      {"bundle one folder deeper", true, {{"dist/A.app/Contents/MacOS/a", "1"}}, "0 .app bundles in the zip"},
      {"a file named like a bundle", true, {{"A.app", "1"}}, "0 .app bundles in the zip"},
      {"two executables", false, {{"a", "1"}, {"b", "2"}}, "2 executables in the zip"},
      {"executable one folder deeper", false, {{"dist/mirefold", "1"}}, "0 executables in the zip"},
  };
  for (const Case& c : cases) {
    Layout l = c.darwin ? darwinLayout() : linuxLayout();
    ASSERT_FALSE(Prepare(l.plan));
    WriteFile(l.plan.DownloadPath, "zip");
    base::Error err = Install(l.plan, newBundle(c.files));
    EXPECT_EQ(userOf(err).Message, "The update doesn't contain the mirefold app.") << c.name;
    EXPECT_EQ(userOf(err).Detail, c.wantDetail) << c.name;
    // The count is checked before the first rename, so the running copy hasn't moved.
    EXPECT_EQ(ReadAll(l.exe), "old program") << c.name;
  }
  // One bundle at the top passes the count but has no Contents/MacOS, so the refusal comes from
  // the folder check and its detail names the missing path.
  Layout l = darwinLayout();
  ASSERT_FALSE(Prepare(l.plan));
  WriteFile(l.plan.DownloadPath, "zip");
  base::Error err = Install(l.plan, newBundle({{"A.app/Contents/Resources/x", "1"}}));
  EXPECT_EQ(userOf(err).Message, "The update doesn't contain the mirefold app.");
  EXPECT_NE(userOf(err).Detail.find("Contents/MacOS"), std::string::npos) << userOf(err).Detail;
}

// File operations that fail once a chosen call of a chosen kind is reached.
struct Failing {
  // Compared with the names that the constructor passes to hit, such as "rename" or "mkdirAll". A
  // misspelt one matches nothing and lets every call through.
  std::string op;
  std::string pathPart;  // the call fails when its (first) path holds this text
  int skip = 0;          // matching calls to let through first
  FileOps ops;
  // Wraps the real operations: a call that matches is refused with EACCES, the others go to the
  // real one.
  explicit Failing(std::string o, std::string part, int s = 0) : op(std::move(o)), pathPart(std::move(part)), skip(s) {
    FileOps real = realFileOps();
    // Keeps a pointer to this object, and ops holds copies of the lambda. A copied or moved
    // Failing would still count on the first one, so use it where it was built.
    auto hit = [this](const char* kind, const std::string& path) {
      if (op != kind || path.find(pathPart) == std::string::npos) return false;
      // With skip at 1, the first match passes and takes it to 0, and the second fails. From then
      // on the count keeps falling, so later matches fail too.
      return skip-- <= 0;
    };
    auto refuse = [](const std::string& path) { return osError("injected", path, EACCES); };
    ops.createProbe = [=](const std::string& p) { return hit("createProbe", p) ? refuse(p) : real.createProbe(p); };
    ops.remove = [=](const std::string& p) { return hit("remove", p) ? refuse(p) : real.remove(p); };
    ops.removeAll = [=](const std::string& p) { return hit("removeAll", p) ? refuse(p) : real.removeAll(p); };
    ops.mkdirAll = [=](const std::string& p, mode_t m) { return hit("mkdirAll", p) ? refuse(p) : real.mkdirAll(p, m); };
    // The source path alone decides. That lets a row refuse the move out of /new/ while the move
    // back out of /old/ still works.
    ops.rename = [=](const std::string& a, const std::string& b) { return hit("rename", a) ? refuse(a) : real.rename(a, b); };
    ops.chmod = [=](const std::string& p, mode_t m) { return hit("chmod", p) ? refuse(p) : real.chmod(p, m); };
  }
};

// Walks through the update one step at a time, in about the order the steps run. Whatever fails,
// the user gets the sentence for that step and the old program is still at its path.
TEST(Install, AFailureAtEachStepLeavesTheRunningCopy) {
  struct Case {
    const char* name;
    bool darwin;
    const char* op;
    const char* pathPart;
    // Zero in these rows, so the first matching call fails.
    int skip;
    const char* wantMessage;
  };
  const Case cases[] = {
      {"probe cannot be created", false, "createProbe", ".mirefold-write-check-", 0, "mirefold can't update itself because"},
      {"probe cannot be removed", false, "remove", ".mirefold-write-check-", 0, "mirefold can't update itself because"},
      {"old staging cannot be removed", false, "removeAll", ".mirefold-update", 0,
       "An earlier update left files mirefold can't remove next to the app."},
      {"staging cannot be made", false, "mkdirAll", ".mirefold-update", 0, "mirefold can't update itself because"},
      {"unpack folder cannot be made", false, "mkdirAll", "/new", 0, "The update couldn't be unpacked next to the app."},
      {"executable bit cannot be set", false, "chmod", "/new/", 0, "The update couldn't be unpacked."},
      {"old folder cannot be made", false, "mkdirAll", "/old", 0, "The update couldn't be prepared next to the app."},
      {"running copy cannot move aside", false, "rename", "/mirefold", 0,
       "The system didn't let mirefold move itself aside to make room for the new version."},
      {"running bundle cannot move aside", true, "rename", "Example.app", 0,
       "macOS didn't let mirefold move itself aside to make room for the new version."},
      {"new copy cannot move in", false, "rename", "/new/", 0, "The system didn't let mirefold put the new version in place."},
      {"new bundle cannot move in", true, "rename", "/new/", 0, "macOS didn't let mirefold put the new version in place."},
  };
  for (const Case& c : cases) {
    Layout l = c.darwin ? darwinLayout() : linuxLayout();
    ExtractFunc extract = c.darwin ? newBundle({{"Example.app/Contents/MacOS/example", "new program"}})
                                   : newBundle({{"mirefold", "new program"}});
    Failing f(c.op, c.pathPart, c.skip);
    base::Error err = prepareWith(l.plan, f.ops);
    // Some rows already fail while preparing. The others go on to the install with the same
    // operations, and both kinds of error meet in the checks below.
    if (!err) {
      WriteFile(l.plan.DownloadPath, "zip");
      err = installWith(l.plan, extract, f.ops);
    }
    ASSERT_TRUE(err) << c.name;
    // Only the beginning is compared, because the sentence about a folder that isn't writable goes
    // on with the temporary path.
    EXPECT_TRUE(userOf(err).Message.starts_with(c.wantMessage)) << c.name << ": " << userOf(err).Message;
    EXPECT_NE(userOf(err).Detail.find("permission denied"), std::string::npos) << c.name << ": " << userOf(err).Detail;
    // For the two rows where the new copy can't move in, the old one had already been moved aside,
    // so this also shows that it was put back.
    EXPECT_EQ(ReadAll(l.exe), "old program") << c.name;
  }
}

TEST(Install, FailedRollbackSaysWhereTheOldCopyIs) {
  Layout l = linuxLayout();
  // The new copy cannot move in, and moving the old one back fails too.
  FileOps ops = realFileOps();
  FileOps real = realFileOps();
  // Tells the three renames apart by their source: out of /new/ is the swap, out of OldPath is the
  // way back, and the remaining one moves the running copy aside and is really carried out. It
  // refers to l and real, which must outlive it.
  ops.rename = [&](const std::string& a, const std::string& b) -> base::Error {
    if (a.find("/new/") != std::string::npos) return osError("rename", a, EXDEV);
    if (a == l.plan.OldPath) return osError("rename", a, EACCES);
    return real.rename(a, b);
  };
  ASSERT_FALSE(Prepare(l.plan));
  WriteFile(l.plan.DownloadPath, "zip");
  base::Error err = installWith(l.plan, newBundle({{"mirefold", "new"}}), ops);
  EXPECT_EQ(userOf(err).Message, "The update couldn't be put in place, and mirefold couldn't put itself back. Move " +
                                     l.plan.OldPath + " back to " + l.plan.AppDir + " to get it back.");
  // The first failure leads and the one from restoring follows, so both causes can be read from
  // one message.
  EXPECT_TRUE(userOf(err).Detail.starts_with("rename " + l.plan.StageDir + "/new/mirefold: ")) << userOf(err).Detail;
  EXPECT_NE(userOf(err).Detail.find("; restoring: rename " + l.plan.OldPath), std::string::npos) << userOf(err).Detail;
  EXPECT_EQ(ReadAll(l.plan.OldPath), "old program");  // where the message says it is
}

TEST(Install, ExtractorFailureIsReported) {
  Layout l = linuxLayout();
  ASSERT_FALSE(Prepare(l.plan));
  // No archive is written, since this extractor fails without looking at its arguments.
  base::Error err = Install(l.plan, [](const std::string&, const std::string&) { return base::Error::New("bad zip"); });
  EXPECT_EQ(userOf(err).Message, "The update couldn't be unpacked.");
  EXPECT_EQ(userOf(err).Detail, "bad zip");
  EXPECT_EQ(ReadAll(l.exe), "old program");
}

// Takes write permission from the real folder instead of injecting a refusal, so the probe file
// itself is put to the test. The permission is given back before the checks, so the temporary
// folder can be removed at the end.
TEST(Prepare, ReadOnlyFolderGivesTheNotWritableSentence) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; the injected refusals cover it";
  Layout l = linuxLayout();
  ::chmod(l.dir.path().c_str(), 0555);
  base::Error err = Prepare(l.plan);
  ::chmod(l.dir.path().c_str(), 0755);
  EXPECT_TRUE(userOf(err).Message.starts_with("mirefold can't update itself because the folder it's in (" + l.dir.path()));
  EXPECT_EQ(ReadAll(l.exe), "old program");
}

// Leftovers of both kinds, an old copy and an unpacked new one, must be gone afterwards.
TEST(Prepare, RemovesAnEarlierStagingFolder) {
  Layout l = linuxLayout();
  WriteFile(l.plan.StageDir + "/old/mirefold", "older");
  WriteFile(l.plan.StageDir + "/new/x", "x");
  ASSERT_FALSE(Prepare(l.plan));
  EXPECT_TRUE(fs::is_empty(l.plan.StageDir));
  // The write check puts its probe into the app's folder, not the staging folder, so that is where
  // a forgotten one would lie.
  for (const auto& e : fs::directory_iterator(l.dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".mirefold-write-check-")) << e.path();
  }
}

// Compares the commands as data; nothing is started and the paths need not exist.
TEST(Relaunch, Commands) {
  Plan mac = *PlanFor("darwin", "/Applications/Example.app/Contents/MacOS/example");
  Command c = Relaunch(mac, 4321);
  EXPECT_EQ(c.Program, "/usr/bin/open");
  EXPECT_EQ(c.Args, (std::vector<std::string>{"-n", "/Applications/Example.app", "--args", "--update-relaunch-wait=4321"}));
  Plan lin = *PlanFor("linux", "/opt/m/mirefold");
  c = Relaunch(lin, 4321);
  EXPECT_EQ(c.Program, "/opt/m/mirefold");
  EXPECT_EQ(c.Args, (std::vector<std::string>{"--update-relaunch-wait=4321"}));
}

TEST(StripRelaunch, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    // What goes in, and what is left once the flag has been taken out.
    Args in, out;
    int pid;
    bool seen;
  };
  // Bad values still count as seen and still leave the arguments, just with id 0. The last two
  // rows only resemble the flag: one has an X where the "=" belongs, the other a single dash, and
  // both stay.
  const Case cases[] = {
      {{}, {}, 0, false},
      {{"serve", "x.json"}, {"serve", "x.json"}, 0, false},
      {{"--update-relaunch-wait=4321"}, {}, 4321, true},
      {{"a", "--update-relaunch-wait=12", "b"}, {"a", "b"}, 12, true},
      {{"--update-relaunch-wait=abc"}, {}, 0, true},
      {{"--update-relaunch-wait"}, {}, 0, true},
      {{"--update-relaunch-wait="}, {}, 0, true},
      {{"--update-relaunch-wait=0"}, {}, 0, true},
      {{"--update-relaunch-wait=-5"}, {}, 0, true},
      {{"--update-relaunch-wait=+7"}, {}, 7, true},
      {{"--update-relaunch-wait=5", "--update-relaunch-wait=6"}, {}, 6, true},
      {{"--update-relaunch-wait=5", "--update-relaunch-wait=x"}, {}, 5, true},
      {{"--update-relaunch-wait=99999999999"}, {}, 0, true},
      {{"--update-relaunch-waitX"}, {"--update-relaunch-waitX"}, 0, false},
      {{"-update-relaunch-wait=5"}, {"-update-relaunch-wait=5"}, 0, false},
  };
  for (const Case& c : cases) {
    Stripped s = StripRelaunch(c.in);
    EXPECT_EQ(s.Args, c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(s.Pid, c.pid) << ::testing::PrintToString(c.in);
    EXPECT_EQ(s.Seen, c.seen) << ::testing::PrintToString(c.in);
  }
}

// Uses fake services that record their calls, so the order of decisions can be tested without a
// second process or real waiting.
TEST(AfterRelaunch, WaitsOnlyForAnotherProcessAndCleansOnlyAfterAFlag) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in, out;
    int waitedFor;  // 0: no wait
    bool cleaned;
  };
  // The same number as in the third row, which stands for a flag naming the process itself: no
  // wait, but still a clean-up.
  const int self = 777;
  const Case cases[] = {
      {{"serve"}, {"serve"}, 0, false},
      {{"--update-relaunch-wait=4321", "serve"}, {"serve"}, 4321, true},
      {{"--update-relaunch-wait=777"}, {}, 0, true},
      {{"--update-relaunch-wait=abc"}, {}, 0, true},
      {{"--update-relaunch-wait"}, {}, 0, true},
  };
  for (const Case& c : cases) {
    int waited = 0;
    base::Duration limit{};
    bool cleaned = false;
    RelaunchServices svc{self,
                         [&](int pid, base::Duration d) {
                           waited = pid;
                           limit = d;
                           return false;  // still alive after the limit: the clean-up runs all the same
                         },
                         [&] { cleaned = true; }};
    EXPECT_EQ(afterRelaunchWith(c.in, svc), c.out);
    EXPECT_EQ(waited, c.waitedFor);
    // The limit is set only when a wait took place; otherwise it keeps its initial zero.
    if (c.waitedFor != 0) {
      EXPECT_EQ(limit, std::chrono::seconds(30));
    }
    EXPECT_EQ(cleaned, c.cleaned);
  }
}

TEST(WaitForExit, SeesAnEndedProcess) {
  pid_t child = ::fork();
  // _exit ends the child without running the exit handlers and buffered output it inherited from
  // the test program.
  if (child == 0) ::_exit(0);
  // The child is reaped before the check. Until then it would remain as a zombie, and its id would
  // still exist.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(platformWaitForExit(child, std::chrono::seconds(30)));
  // A live process (this one) is still there once the limit is gone.
  EXPECT_FALSE(platformWaitForExit(static_cast<int>(::getpid()), base::Duration{0}));
}

// A program that can't be started must come back as an error to the caller, as it is otherwise on
// its own and could tell nobody.
TEST(StartDetached, ReportsAProgramThatCannotStart) {
  base::Error err = startDetached("/nonexistent/mirefold", {"--update-relaunch-wait=1"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no such file or directory"), std::string::npos) << err.message();
  TempDir d;
  // Written by the started shell, so its content proves that the program really ran and got its
  // arguments.
  const std::string marker = d / "started";
  EXPECT_FALSE(startDetached("/bin/sh", {"-c", "echo ok > " + marker}));
  // The released program runs on its own; wait for its mark (bounded by the test's own timeout).
  while (ReadAll(marker) != "ok\n") ::usleep(10000);
}

TEST(RunningExe, IsThisTestProgram) {
  base::Result<std::string> exe = RunningExe();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  // The name of the test binary is part of the check; renaming the build target means changing it
  // here.
  EXPECT_EQ(fs::path(*exe).filename(), "selfupdate_test");
}

}  // namespace
}  // namespace mirefold::selfupdate
