/*
 * Unpacks small archives into a temporary folder and checks both the returned error and what is
 * left on disk. The archives come from MakeZip, except one that is assembled byte by byte because
 * its headers must lie about the size. The tests share one setup: write the archive, create the
 * folder "new" beside it, then unpack into "new", so that a climbing entry would show up next to
 * "new". extractZip covers the ordinary path, and extractZipLimited takes a byte limit small
 * enough to be reached in a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/selfupdate/selfupdate_test_util.h"

namespace mirefold::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::MakeZip;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteFile;
using testing::ZipEntry;

TEST(ExtractZip, UnpacksFilesFoldersAndInsideLinks) {
  TempDir d;
  WriteFile(d / "update.zip", MakeZip({
                                  {"Example.app/", "", ZipEntry::kDir},
                                  {"Example.app/Contents/MacOS/example", "program", ZipEntry::kFile, 0755},
                                  {"Example.app/Contents/Info.plist", "plist", ZipEntry::kFile, 0600},
                                  {"Example.app/Contents/Current", "MacOS", ZipEntry::kLink},
                                  {"./Example.app//Contents/./Resources/r", "r", ZipEntry::kFile, 0644},
                              }));
  // The target exists before unpacking starts, as it does in installWith, which makes it first.
  fs::create_directory(d / "new");
  base::Error err = extractZip(d / "update.zip", d / "new");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadAll(d / "new/Example.app/Contents/MacOS/example"), "program");
  // The modes come out normalised, not copied: 0755 stays 0755, while the 0600 of Info.plist
  // becomes 0644.
  EXPECT_EQ(ModeOf(d / "new/Example.app/Contents/MacOS/example"), 0755);
  EXPECT_EQ(ModeOf(d / "new/Example.app/Contents/Info.plist"), 0644);
  EXPECT_EQ(fs::read_symlink(d / "new/Example.app/Contents/Current"), "MacOS");
  // The entry name holds "./", "//" and "/./", yet lands at the plain path. Resources has no
  // folder entry of its own, so parents must be made on the way.
  EXPECT_EQ(ReadAll(d / "new/Example.app/Contents/Resources/r"), "r");
}

TEST(ExtractZip, RefusesWhatWouldLeaveTheFolder) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    // Matched as a substring, so the rest of the error may change without breaking the table.
    const char* want;  // part of the error
  };
  const Case cases[] = {
      {"absolute name", {{"/tmp/evil", "x"}}, "refused entry name"},
      {"climbing name", {{"a/../../evil", "x"}}, "refused entry name"},
      {"name that is only a climb", {{"..", "x"}}, "refused entry name"},
      {"absolute link", {{"link", "/etc", ZipEntry::kLink}}, "refused link"},
      {"climbing link", {{"link", "../outside", ZipEntry::kLink}}, "refused link"},
      // Alone each looks harmless, together they would climb: "here" is the folder itself, so
      // "here/.." is its parent.
      {"link through a link", {{"here", ".", ZipEntry::kLink}, {"up", "here/..", ZipEntry::kLink}}, "refused link"},
      {"file over an earlier link", {{"f", "target", ZipEntry::kLink}, {"f", "x"}}, "file exists"},
      {"file twice", {{"f", "1"}, {"f", "2"}}, "file exists"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps a file left by one case from causing "file exists" in the
    // next.
    TempDir d;
    WriteFile(d / "update.zip", MakeZip(c.entries));
    fs::create_directory(d / "new");
    base::Error err = extractZip(d / "update.zip", d / "new");
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.name << ": " << err.message();
    // From "new", the name a/../../evil goes into a, back to "new", then up to the temporary
    // folder, so an escape would appear as "evil" right here.
    EXPECT_FALSE(fs::exists(d / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(d / "outside")) << c.name;
  }
}

// Two different failures are covered: a file that opens but isn't an archive, and a path with no
// file behind it.
TEST(ExtractZip, RefusesWhatIsNoZip) {
  TempDir d;
  WriteFile(d / "update.zip", "this is not a zip archive at all");
  fs::create_directory(d / "new");
  EXPECT_TRUE(extractZip(d / "update.zip", d / "new"));
  EXPECT_TRUE(extractZip(d / "missing.zip", d / "new"));
}

// A stored zip whose one entry announces 0xFFFFFFF0 bytes (just under 4 GiB) but holds ten.
std::string lyingZip() {
  // Low byte first, as the zip format wants: le32 of 0x04034b50 appends 50 4b 03 04.
  auto le16 = [](std::string& s, uint16_t v) { s += char(v & 0xff), s += char(v >> 8); };
  auto le32 = [&](std::string& s, uint32_t v) { le16(s, uint16_t(v & 0xffff)), le16(s, uint16_t(v >> 16)); };
  const std::string name = "mirefold", data = "0123456789";
  const uint32_t big = 0xFFFFFFF0u;
  std::string z;
  // The local header takes 30 bytes. Both its size fields, compressed and uncompressed, carry the
  // false size.
  le32(z, 0x04034b50), le16(z, 20), le16(z, 0), le16(z, 0), le16(z, 0), le16(z, 0);
  le32(z, 0), le32(z, big), le32(z, big), le16(z, uint16_t(name.size())), le16(z, 0);
  z += name + data;
  // Must be taken before the central directory is appended: 30 header bytes, 8 of name and 10 of
  // data give offset 48.
  uint32_t central = uint32_t(z.size());
  // The central directory repeats the false size, so a reader finds the same claim in both places.
  le32(z, 0x02014b50), le16(z, 20), le16(z, 20), le16(z, 0), le16(z, 0), le16(z, 0), le16(z, 0);
  le32(z, 0), le32(z, big), le32(z, big), le16(z, uint16_t(name.size())), le16(z, 0), le16(z, 0);
  le16(z, 0), le16(z, 0), le32(z, 0), le32(z, 0);
  z += name;
  // 46 fixed bytes plus the 8 of the name make 54.
  uint32_t centralSize = uint32_t(z.size()) - central;
  le32(z, 0x06054b50), le16(z, 0), le16(z, 0), le16(z, 1), le16(z, 1), le32(z, centralSize), le32(z, central), le16(z, 0);
  return z;
}

TEST(ExtractZip, BadArchivesFillNoDisk) {
  TempDir d;
  fs::create_directory(d / "new");
  WriteFile(d / "huge-header.zip", lyingZip());
  // With the real limit the lie shows as a truncated entry; under a smaller one it is refused
  // before a byte is written.
  EXPECT_TRUE(extractZip(d / "huge-header.zip", d / "new"));
  // Whether a partial file stays behind is left open; a missing one counts as 0. What matters is
  // that less than 1 MiB reached the disk.
  EXPECT_LT(fs::exists(d / "new/mirefold") ? fs::file_size(d / "new/mirefold") : 0, 1u << 20);
  // Starts over with an empty folder, since a leftover from the first attempt would spoil the
  // is_empty check below.
  fs::remove_all(d / "new");
  fs::create_directory(d / "new");
  // The limit is 1 GiB, well below the announced 4294967280 bytes, so the header alone is enough
  // to refuse.
  base::Error err = extractZipLimited(d / "huge-header.zip", d / "new", uint64_t{1} << 30);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("announces 4294967280 bytes"), std::string::npos) << err.message();
  EXPECT_TRUE(fs::is_empty(d / "new"));

  // A bomb: 64 MiB of zeros deflate to a few dozen KiB, and the limit stops the writing.
  WriteFile(d / "bomb.zip", MakeZip({{"a", std::string(32 << 20, '\0')}, {"b", std::string(32 << 20, '\0')}}));
  EXPECT_LT(fs::file_size(d / "bomb.zip"), 1u << 20);
  fs::remove_all(d / "new");
  fs::create_directory(d / "new");
  // Either entry alone (32 MiB) fits under 40 MiB. The limit is passed only when the sizes are
  // added up across entries.
  err = extractZipLimited(d / "bomb.zip", d / "new", 40 << 20);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("more than"), std::string::npos) << err.message();
  uint64_t written = 0;
  // Folders count as 0, so the sum is the file content that was written before the stop.
  for (const auto& e : fs::recursive_directory_iterator(d / "new")) written += e.is_regular_file() ? e.file_size() : 0;
  EXPECT_LE(written, uint64_t{40} << 20);
}

}  // namespace
}  // namespace mirefold::selfupdate
