/*
 * Exercises the file helpers against the real file system. The fixture gives each test its own
 * temporary folder and a known umask, and its helpers read content, modes and folder listings
 * without going through the code under test. Tests that change process-wide state, such as the
 * working folder, signal handling or the file size limit, put it back before asserting on the
 * result, since a failed ASSERT leaves the test body at once. CleanPath and IsNotExist need no
 * folder and are tested outside the fixture.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace mirefold::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mirefold-file-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so dir_ can be taken from tmpl only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A fixed umask makes the expected modes independent of the shell that runs the tests.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    // With an error_code, remove_all reports failure through it and does not throw out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }

  // Lists names one level deep; comparing the whole set also catches a temporary file left behind.
  std::set<std::string> Entries(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  std::string dir_;
  mode_t oldUmask_ = 0;
};

TEST_F(FileTest, AtomicWriteCreatesAndReplacesWithTheExactMode) {
  const std::string path = Path("settings.json");
  ::umask(077);  // the mode asked for holds whatever the umask
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. Under umask
  // 077 open alone would give 0600; the 0644 checked below comes from fchmod.
  ASSERT_FALSE(AtomicWriteFile(path, "first", 0644));
  EXPECT_EQ(Slurp(path), "first");
  EXPECT_EQ(ModeOf(path), 0644u);

  const std::string big(3 << 20, 'x');  // several write calls' worth
  // The file being replaced has 0644, so finding 0600 shows that the mode comes from the call and
  // not from the old file.
  ASSERT_FALSE(AtomicWriteFile(path, big, 0600));
  EXPECT_EQ(Slurp(path), big);
  EXPECT_EQ(ModeOf(path), 0600u);

  // Empty data must still replace the old content, although the write loop then makes no call.
  ASSERT_FALSE(AtomicWriteFile(path, "", 0600));
  EXPECT_EQ(Slurp(path), "");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"settings.json"});  // no temporary left
}

TEST_F(FileTest, AtomicWriteInTheCurrentFolder) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  // A name without a slash makes the folder ".", so the temporary file lands in the current
  // folder.
  const Error err = AtomicWriteFile("plain.txt", "data", 0600);
  // Restored before the assertions, so that a failure can't leave the process inside a folder that
  // TearDown deletes.
  fs::current_path(cwd);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Slurp(Path("plain.txt")), "data");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"plain.txt"});
}

TEST_F(FileTest, AtomicWriteFailureNamesThePathAndLeavesNothingBehind) {
  // The folder is missing: nothing can be created.
  const std::string missing = Path("nope/settings.json");
  Error err = AtomicWriteFile(missing, "x", 0600);
  ASSERT_TRUE(err);
  // The message names the target, not the randomly named temporary file that open was given.
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));

  // The rename fails (a folder stands at the path): the temporary file goes, the folder stays.
  const std::string blocked = Path("blocked");
  ASSERT_TRUE(fs::create_directory(blocked));
  // The inner folder lets the last check show that the contents of the blocking folder survive
  // too.
  ASSERT_TRUE(fs::create_directory(blocked + "/inner"));
  err = AtomicWriteFile(blocked, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("rename "), std::string::npos) << err.message();
  // The colon after the path ties the match to the rename's destination, which comes last in the
  // message.
  EXPECT_NE(err.message().find(blocked + ": "), std::string::npos) << err.message();
  ASSERT_NE(As<OSError>(err), nullptr);
  EXPECT_EQ(As<OSError>(err)->Path, blocked);
  EXPECT_FALSE(IsNotExist(err));
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"blocked"});
  EXPECT_EQ(Entries(blocked), std::set<std::string>{"inner"});
}

TEST_F(FileTest, AtomicWriteRefusedByPermissionsKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const std::string sub = Path("locked");
  ASSERT_TRUE(fs::create_directory(sub));
  const std::string path = sub + "/f";
  ASSERT_FALSE(AtomicWriteFile(path, "old", 0600));
  // Without write permission on the folder no temporary file can be created, so the call fails at
  // open. The mode is put back before the asserts so that TearDown can remove the folder.
  ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
  const Error err = AtomicWriteFile(path, "new", 0600);
  ::chmod(sub.c_str(), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + path + ": permission denied");
  EXPECT_EQ(Slurp(path), "old");
}

TEST_F(FileTest, AtomicWriteFailingMidWayKeepsTheOldFile) {
  const std::string path = Path("f");
  ASSERT_FALSE(AtomicWriteFile(path, "old", 0600));
  // A file size limit makes the write fail part of the way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  small.rlim_cur = 1024;
  // SIGXFSZ kills the process by default; when it is ignored, write fails with EFBIG instead.
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 4096 bytes against a limit of 1024: the first write can store only part, and WriteAll's next
  // one fails.
  const Error err = AtomicWriteFile(path, std::string(4096, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write " + path + ": file too large");
  EXPECT_EQ(Slurp(path), "old");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"f"});
}

TEST_F(FileTest, ReadFile) {
  const std::string path = Path("data.bin");
  // The explicit length keeps the zero byte, at which a plain C string would end.
  const std::string content("a\0b\xff", 4);
  ASSERT_FALSE(AtomicWriteFile(path, content, 0600));
  Result<std::string> got = ReadFile(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);

  // A file that reports no size (like those in /proc) is still read whole.
  got = ReadFile("/proc/self/status");
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("Name:"), std::string::npos);

  struct Case {
    std::string path;
    std::string message;
    bool notExist;
  };
  // The folder case fails at read and not at open, because opening a folder read-only succeeds. A
  // file used as a folder gives ENOTDIR, which IsNotExist must not accept.
  const Case cases[] = {
      {Path("missing"), "open " + Path("missing") + ": no such file or directory", true},
      {Path("data.bin/x"), "open " + Path("data.bin/x") + ": not a directory", false},
      {dir_, "read " + dir_ + ": is a directory", false},
  };
  for (const Case& c : cases) {
    got = ReadFile(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(IsNotExist(got.error()), c.notExist) << c.path;
  }
}

TEST_F(FileTest, MkdirAll) {
  const std::string deep = Path("a/b/c");
  ASSERT_FALSE(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  // Parents made along the way get the same mode as the last folder.
  EXPECT_EQ(ModeOf(Path("a")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);

  // Existing folders, trailing slashes and dot elements are fine.
  EXPECT_FALSE(MkdirAll(deep, 0700));
  EXPECT_FALSE(MkdirAll(Path("a/b/"), 0700));
  EXPECT_FALSE(MkdirAll(Path("a/b/c/."), 0700));
  EXPECT_FALSE(MkdirAll(Path("x//y///"), 0755));
  EXPECT_TRUE(fs::is_directory(Path("x/y")));
  EXPECT_EQ(ModeOf(Path("x/y")), 0755u);

  // The umask applies, as with mkdir.
  ::umask(077);
  ASSERT_FALSE(MkdirAll(Path("masked"), 0755));
  // 0755 with the bits of 077 removed leaves 0700.
  EXPECT_EQ(ModeOf(Path("masked")), 0700u);

  // A file in the way.
  ASSERT_FALSE(AtomicWriteFile(Path("file"), "", 0600));
  Error err = MkdirAll(Path("file"), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + Path("file") + ": not a directory");
  // The recursion climbs from "file/sub/deeper" to "file", where stat finds a regular file; that
  // error comes back unchanged, so it names "file" and not the path asked for.
  err = MkdirAll(Path("file/sub/deeper"), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + Path("file") + ": not a directory");
  ASSERT_NE(As<OSError>(err), nullptr);
  EXPECT_EQ(As<OSError>(err)->Code, ENOTDIR);
}

TEST_F(FileTest, WriteFileRewritesInPlace) {
  const std::string p = Path("in-place");
  ASSERT_FALSE(WriteFile(p, "first, longer text", 0644));
  EXPECT_EQ(ModeOf(p), 0644u);
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  ::chmod(p.c_str(), 0600);
  // The 0644 passed here has no effect, since open uses the mode only when it creates the file.
  ASSERT_FALSE(WriteFile(p, "second", 0644));
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  // The same file, truncated, with the mode it already had.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Slurp(p), "second");
  EXPECT_EQ(ModeOf(p), 0600u);

  Error err = WriteFile(Path("missing/f"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
}

TEST_F(FileTest, RenameAndRemove) {
  ASSERT_FALSE(WriteFile(Path("a"), "bytes", 0600));
  ASSERT_FALSE(Rename(Path("a"), Path("b")));
  EXPECT_EQ(Slurp(Path("b")), "bytes");
  EXPECT_FALSE(fs::exists(Path("a")));
  Error err = Rename(Path("a"), Path("c"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.message(), "rename " + Path("a") + " " + Path("c") + ": no such file or directory");

  ASSERT_FALSE(MkdirAll(Path("full/inside"), 0700));
  struct Case {
    const char* name;
    bool ok;
    int code;
  };
  // The order matters: "full" is tried while "inside" is still in it, and "inside" is removed only
  // afterwards. For "full", unlink fails first and the reported ENOTEMPTY comes from rmdir.
  for (const Case& c : {Case{"b", true, 0}, Case{"full", false, ENOTEMPTY}, Case{"full/inside", true, 0},
                        Case{"gone", false, ENOENT}}) {
    Error e = Remove(Path(c.name));
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.message();
    if (!c.ok) {
      ASSERT_NE(As<OSError>(e), nullptr) << c.name;
      EXPECT_EQ(As<OSError>(e)->Code, c.code) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(Path("full/inside")));
  EXPECT_TRUE(fs::exists(Path("full")));
}

TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The rows with ".." cover both rules: "/../x" drops it at the root, while "../../x" keeps both
  // because nothing comes before them to cancel.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"../../x", "../../x"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"/tmp/with space/", "/tmp/with space"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(IsNotExistTest, LooksThroughWrapping) {
  Result<std::string> got = ReadFile("/nonexistent-mirefold-test/file");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNotExist(got.error()));
  // Wrap adds no payload of its own, so the search goes on to the cause and finds the OSError
  // there.
  EXPECT_TRUE(IsNotExist(Error::Wrap("loading settings", got.error())));
  // The same words without a payload don't count: the errno value decides, never the text.
  EXPECT_FALSE(IsNotExist(Error::New("open x: no such file or directory")));
  EXPECT_FALSE(IsNotExist(Error()));
}

}  // namespace
}  // namespace mirefold::base
