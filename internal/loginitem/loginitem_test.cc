/*
 * Checks the login file in three steps: its text byte for byte, its path for given environment
 * values, and then the switch itself on a real disk. The first two call functions whose results
 * depend only on their arguments, so both platforms' forms are tested everywhere. The switch tests
 * point HOME and XDG_CONFIG_HOME into a temporary folder first, which keeps the user's own login
 * file out of reach, and they use whichever form the platform selects.
 */
#include "internal/loginitem/loginitem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"

namespace mirefold::loginitem {
namespace {

namespace fs = std::filesystem;

// Spelled out in full, label included, instead of built from kLabel, so that a change to the label
// or to the white space shows up as a failure.
constexpr const char* kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>com.quenterra.mirefold</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n";
constexpr const char* kPlistTail =
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>ProcessType</key>\n"
    "\t<string>Interactive</string>\n"
    "\t<key>LimitLoadToSessionType</key>\n"
    "\t<string>Aqua</string>\n"
    "</dict>\n"
    "</plist>\n";

struct PlistCase {
  const char* name;
  std::string exe;
  std::string bundle;     // AppBundle
  std::string arguments;  // the <string> lines of ProgramArguments
};

class PlistTest : public ::testing::TestWithParam<PlistCase> {};

TEST_P(PlistTest, ExactBytes) {
  const PlistCase& c = GetParam();
  EXPECT_EQ(AppBundle(c.exe), c.bundle);
  EXPECT_EQ(Plist(c.exe), kPlistHead + c.arguments + kPlistTail);
}

INSTANTIATE_TEST_SUITE_P(
    Executables, PlistTest,
    ::testing::Values(
        PlistCase{"bundle", "/Applications/X.app/Contents/MacOS/x", "/Applications/X.app",
                  "\t\t<string>/usr/bin/open</string>\n\t\t<string>-a</string>\n"
                  "\t\t<string>/Applications/X.app</string>\n"},
        PlistCase{"macos_without_contents", "/opt/X.app/Other/MacOS/x", "",
                  "\t\t<string>/opt/X.app/Other/MacOS/x</string>\n"},
        PlistCase{"bundle_without_app_suffix", "/opt/X/Contents/MacOS/x", "",
                  "\t\t<string>/opt/X/Contents/MacOS/x</string>\n"},
        PlistCase{"plain", "/usr/local/bin/mirefold", "", "\t\t<string>/usr/local/bin/mirefold</string>\n"},
        PlistCase{"escaped", "/opt/a&b/<c>/'d\"/x", "",
                  "\t\t<string>/opt/a&amp;b/&lt;c&gt;/&#39;d&#34;/x</string>\n"},
        PlistCase{"escaped_bundle", "/Apps/R&D.app/Contents/MacOS/x", "/Apps/R&D.app",
                  "\t\t<string>/usr/bin/open</string>\n\t\t<string>-a</string>\n"
                  "\t\t<string>/Apps/R&amp;D.app</string>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DesktopCase {
  const char* name;
  std::string exe;
  std::string exec;  // the Exec line's value
};

class DesktopEntryTest : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(DesktopEntryTest, ExactBytes) {
  const DesktopCase& c = GetParam();
  EXPECT_EQ(DesktopEntry(c.exe),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=mirefold\n"
            "Exec=" + c.exec + "\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// The expected values are raw strings and show the file's bytes as they are: in the last row \n is
// a backslash and an n, not a line break. One backslash in the path becomes two inside the quotes
// and four in the file.
INSTANTIATE_TEST_SUITE_P(
    Executables, DesktopEntryTest,
    ::testing::Values(DesktopCase{"plain", "/usr/bin/mirefold", R"("/usr/bin/mirefold")"},
                      DesktopCase{"space", "/opt/my apps/mirefold", R"("/opt/my apps/mirefold")"},
                      // Quote-level escapes, then the string-level doubling of every backslash.
                      DesktopCase{"shell_characters", "/opt/\"a\"/`b`/$c/d\\e", R"("/opt/\\"a\\"/\\`b\\`/\\$c/d\\\\e")"},
                      DesktopCase{"field_code", "/opt/100%/x", R"("/opt/100%%/x")"},
                      DesktopCase{"control", "/opt/a\nb\tc", R"("/opt/a\nb\tc")"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
  const char* name;
  // nullptr stands for an unset variable, which is a different case from an empty one.
  const char* xdg;
  const char* home;
  std::string want;  // empty: a failure
};

TEST(DesktopPathTest, FollowsTheConfigurationFolder) {
  // An empty XDG value acts like an unset one and falls back to the home folder, but a relative
  // one fails even though a home is given.
  for (const PathCase& c : {
           PathCase{"xdg", "/x/cfg", "/home/u", "/x/cfg/autostart/com.quenterra.mirefold.desktop"},
           PathCase{"home", nullptr, "/home/u", "/home/u/.config/autostart/com.quenterra.mirefold.desktop"},
           PathCase{"empty_xdg", "", "/home/u", "/home/u/.config/autostart/com.quenterra.mirefold.desktop"},
           PathCase{"relative_xdg", "cfg", "/home/u", ""},
           PathCase{"neither", nullptr, nullptr, ""},
       }) {
    auto got = detail::DesktopPathFor(c.xdg, c.home);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  EXPECT_EQ(*detail::PlistPathFor("/Users/u"), "/Users/u/Library/LaunchAgents/com.quenterra.mirefold.plist");
  EXPECT_FALSE(detail::PlistPathFor(nullptr).has_value());
}

// Enable, Disable and Enabled on the platform's file, inside a private home.
class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mirefold-loginitem-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so `tmpl` holds the real folder
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // The tests compare exact modes, and the umask takes bits away from new files: under 077 the
    // file would come out as 0600 instead of 0644.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    // With an error code remove_all reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The path comes from the environment and is used unchecked, so this may be called only while
  // the variables from SetUp are in place.
  static std::string file() {
#ifdef __APPLE__
    return *PlistPath();
#else
    return *DesktopPath();
#endif
  }
  static std::string content(const std::string& exe) {
#ifdef __APPLE__
    return Plist(exe);
#else
    return DesktopEntry(exe);
#endif
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits: 0100644 becomes 0644.
    return st.st_mode & 07777;
  }

  fs::path dir_;
  mode_t oldUmask_ = 0;
};

TEST_F(SwitchTest, EnableWritesOnlyWhatChangedAndDisableIsIdempotent) {
  const std::string path = file();
  EXPECT_FALSE(Enabled());
  // An Error is true when something failed, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(Enable("/opt/one/mirefold"));
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(*base::ReadFile(path), content("/opt/one/mirefold"));
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(fs::path(path).parent_path().string()), 0755u);

  // Set the file's time back, so a rewrite would show whatever the clock's resolution.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(path, old);
  ASSERT_FALSE(Enable("/opt/one/mirefold"));
  // An equal time proves that the second Enable, given the same executable, did not write at all.
  EXPECT_EQ(fs::last_write_time(path), old);

  // The executable moved: the file is rewritten in place.
  ASSERT_FALSE(Enable("/opt/two/mirefold"));
  EXPECT_EQ(*base::ReadFile(path), content("/opt/two/mirefold"));
  EXPECT_NE(fs::last_write_time(path), old);

  ASSERT_FALSE(Disable());
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(fs::exists(path));
  // Nothing is left to delete, and that is still a success.
  EXPECT_FALSE(Disable());
  EXPECT_FALSE(Enabled());
}

TEST_F(SwitchTest, FailuresComeBackUnworded) {
  // A file where the folder should be.
  const std::string path = file();
  const std::string folder = fs::path(path).parent_path().string();
  // Only the parent is created as a folder; a plain file then takes the name that Enable needs for
  // its own folder.
  ASSERT_FALSE(base::MkdirAll(fs::path(folder).parent_path().string(), 0755));
  ASSERT_FALSE(base::WriteFile(folder, "", 0644));
  base::Error err = Enable("/opt/x");
  ASSERT_TRUE(err);
  // The message is the failed call, its path and the system's reason, with nothing added by
  // Enable.
  EXPECT_EQ(err.message(), "mkdir " + folder + ": not a directory");
  EXPECT_FALSE(Enabled());
  // Disable finds nothing to delete below a file: that is not a missing file.
  EXPECT_TRUE(Disable());

  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // With neither variable set there is no path, so both calls return that error and Enabled
  // answers false.
  EXPECT_TRUE(Enable("/opt/x"));
  EXPECT_TRUE(Disable());
  EXPECT_FALSE(Enabled());
}

TEST(ExeTest, IsThisProgram) {
  auto exe = Exe();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  // This is the name of the test binary, so renaming the build target means changing it here.
  EXPECT_EQ(fs::path(*exe).filename(), "loginitem_test");
  // Resolving the path again changes nothing, which shows that Exe had already followed every
  // link.
  EXPECT_EQ(*exe, fs::canonical(*exe).string());
}

}  // namespace
}  // namespace mirefold::loginitem
