/*
 * Tests the steps of the Codex release install one by one, mostly with tables of cases run through
 * a single loop. The digest and download tests talk to a local TLS server through a Manager built
 * on it, while the unpacking tests write small archives into a temporary folder and compare what
 * is on disk afterwards. Expected failures are compared by message, so rewording an error in the
 * code means changing the tables here. In several tables a marker such as "~" or "!" in the
 * expected text changes how a row is judged.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"
#include "internal/tools/tools_test_util.h"
#include "tests/fakes/tls.h"

namespace mirefold::tools {
namespace {

using fakes::TLSReply;
using fakes::TLSServer;
using testing::Entry;
using testing::Gzip;
using testing::Padded;
using testing::TarGz;
using testing::TempDir;
using testing::Tree;
using testing::UstarHeader;
using testing::WriteFile;

// Both are in lower case, the form the code returns, so rows that feed in upper-case digits still
// expect these.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(CodexRelease, Targets) {
  struct Case {
    std::string_view os, arch, want;
  } cases[] = {
      {"darwin", "arm64", "aarch64-apple-darwin"},
      {"darwin", "amd64", "x86_64-apple-darwin"},
      {"linux", "amd64", "x86_64-unknown-linux-musl"},
      {"linux", "arm64", "aarch64-unknown-linux-musl"},
      {"freebsd", "amd64", ""},
  };
  for (const auto& c : cases) {
    base::Result<std::string> t = codexTarget(c.os, c.arch);
    // An empty want marks a refusal. The message below is fixed to the freebsd row, so another
    // refused pair would need its own text.
    if (c.want.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), "Codex has no build for freebsd/amd64");
    } else {
      EXPECT_EQ(t.value_or(""), c.want);
    }
  }
}

// The package is listed twice with different URLs, and the second must win.
TEST(CodexRelease, AssetsTakeTheLastOfTheName) {
  Release r{"rust-v0.45.1", false, false,
            {{"codex-package-aarch64-apple-darwin.tar.gz", 1, "first", ""},
             {"codex-package_SHA256SUMS", 2, "sums", ""},
             {"codex-package-aarch64-apple-darwin.tar.gz", 3, "second", ""}}};
  base::Result<CodexAssets> a = codexAssets(r, "aarch64-apple-darwin");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Package.URL, "second");
  EXPECT_EQ(a->Sums.URL, "sums");
  // Removes the checksum list, the middle asset. The lookup must still succeed, with an empty URL
  // in its place.
  r.Assets.erase(r.Assets.begin() + 1);
  EXPECT_EQ(codexAssets(r, "aarch64-apple-darwin")->Sums.URL, "");
  base::Result<CodexAssets> none = codexAssets(r, "x86_64-apple-darwin");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the release rust-v0.45.1 has no codex-package-x86_64-apple-darwin.tar.gz");
}

// The refused rows each break one condition: 63 digits, a "g" among the digits, another
// algorithm's prefix, and no digest at all.
TEST(CodexRelease, Digests) {
  struct Case {
    std::string digest, want;
  } cases[] = {
      {"sha256:" + kDigestA, kDigestA},
      {"sha256:" + std::string(64, 'A'), kDigestA},
      {"sha256:" + std::string(63, 'a'), ""},
      {"sha256:" + std::string(63, 'a') + "g", ""},
      {"sha512:" + kDigestA, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Of(c.digest), c.want) << c.digest;
  // The well-known SHA-256 test value for "abc", which ties the hashing to the standard and not
  // just to itself.
  EXPECT_EQ(hexSum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Covers both name forms, a last line without a newline, a third field, and a digest one digit
// short. Where a name is listed twice, the first digest wins, unlike the assets of a release.
TEST(CodexRelease, SumFor) {
  const std::string name = "codex-package-x.tar.gz";
  struct Case {
    std::string list, want;
  } cases[] = {
      {kDigestA + "  " + name + "\n", kDigestA},
      {kDigestA + "  *" + name + "\r\n", kDigestA},
      {std::string(64, 'B') + " " + name, kDigestB},
      {kDigestA + "  " + name + " extra\n", ""},
      {std::string(63, 'a') + "  " + name + "\n", ""},
      {kDigestA + "  other.tar.gz\n" + kDigestB + "  " + name + "\n", kDigestB},
      {kDigestA + "  " + name + "\n" + kDigestB + "  " + name + "\n", kDigestA},
      {std::string(70000, 'x') + "\n" + kDigestA + "  " + name + "\n", ""},  // a line past 64 KiB ends the reading
  };
  for (const auto& c : cases) EXPECT_EQ(sumFor(c.list, name), c.want) << c.list.substr(0, 80);
}

// One write of the full 1000 bytes goes straight to 100% and prints nothing. Ten writes of 100
// print each step up to 90%. A size of 0 leaves nothing to compute a share of, so no line appears.
TEST(CodexRelease, PercentLines) {
  struct Case {
    int64_t size;
    std::vector<size_t> writes;
    std::vector<std::string> want;
  } cases[] = {
      {1000, {1000}, {}},
      {1000, std::vector<size_t>(10, 100),
       {"Downloaded 10%", "Downloaded 20%", "Downloaded 30%", "Downloaded 40%", "Downloaded 50%", "Downloaded 60%",
        "Downloaded 70%", "Downloaded 80%", "Downloaded 90%"}},
      {100, {5, 30, 64}, {"Downloaded 30%", "Downloaded 90%"}},
      {0, {500, 500}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    PercentWriter w(c.size, [&](const std::string& l) { got.push_back(l); });
    for (size_t n : c.writes) w.Write(std::string(n, 'x'));
    EXPECT_EQ(got, c.want);
  }
}

// ---- The checksum the download must have ----

class DigestTest : public ::testing::Test {
 protected:
  TLSServer server;
  TempDir home;
  // Must stay below server and home: members are initialised in the order they are declared, and
  // this one uses both. It is also destroyed before them.
  std::unique_ptr<Manager> m = testing::TestManager(server, home.path());
  base::Context ctx;
};

TEST_F(DigestTest, ExpectedDigestRules) {
  const std::string pkgName = "codex-package-x86_64-unknown-linux-musl.tar.gz";
  // In upper case on purpose, so the rows that use the list also show that the result is lowered
  // before it is compared and returned.
  const std::string goodList = std::string(64, 'A') + "  " + pkgName + "\n";
  // Only this path is served. The "/gone" row relies on the server answering 404 for anything
  // else.
  server.Route("/sums", TLSReply::Text(200, goodList));
  struct Case {
    std::string name;
    std::string assetDigest;
    std::string sumsURL;    // empty: no checksum list
    std::string sumsDigest;  // the list asset's own digest
    std::string want;       // the digest, or the message of the refusal
    bool mismatch = false;   // the refusal's cause is the checksum mismatch
  } cases[] = {
      {"asset digest alone", "sha256:" + kDigestB, "", "", kDigestB},
      {"neither", "", "", "", "Codex 0.45.1 publishes no checksum for " + pkgName + ", so mirefold won't install it.",
       true},
      {"the list, upper case", "", "/sums", "", kDigestA},
      {"list and asset agree", "sha256:" + std::string(64, 'A'), "/sums", "", kDigestA},
      {"list and asset disagree", "sha256:" + kDigestB, "/sums", "",
       "Codex's published checksums disagree about " + pkgName + ", so Codex wasn't installed.", true},
      {"the list's own digest is wrong", "", "/sums", "sha256:" + kDigestB,
       "Codex's checksum file didn't match its GitHub digest, so Codex wasn't installed.", true},
      {"the list's own digest is right", "", "/sums", "sha256:" + hexSum(goodList), kDigestA},
      {"the list cannot be fetched", "sha256:" + kDigestB, "/gone", "",
       "Couldn't download Codex's checksums from GitHub: 127.0.0.1 answered 404 Not Found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asset pkg{pkgName, 10, server.url() + "/pkg", c.assetDigest};
    // An empty URL stands for a release without a checksum list; adding the server's address would
    // turn it into a list that has to be fetched.
    Asset sums{"codex-package_SHA256SUMS", 10, c.sumsURL.empty() ? "" : server.url() + c.sumsURL, c.sumsDigest};
    std::expected<std::string, Error> got = m->expectedDigest(ctx, "0.45.1", pkg, sums);
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message, c.want);
      // Tells the two kinds of failure apart: a refusal over checksums carries the mismatch as its
      // cause, a failed fetch must not.
      EXPECT_EQ(got.error().Err.Is(kErrChecksumMismatch), c.mismatch);
    }
  }
}

// Each row pairs a reply with the size the release announces. The row with too much data sends
// over a megabyte, yet the file must stop at 1001 bytes, one past the announced 1000.
TEST_F(DigestTest, DownloadCopiesWhatWasAnnouncedAndNoMore) {
  const std::string body(1000, 'z');
  struct Case {
    std::string name;
    TLSReply reply;
    int64_t size;        // the asset's size
    std::string error;   // empty: success
    size_t onDisk;       // bytes in the file afterwards
    // The expected lines assume the body arrives in one read. Then 1000 of 1000 bytes jumps to
    // 100% and prints nothing, and 1000 of 2000 prints only 50%. A body split over several reads
    // could add lines.
    std::vector<std::string> lines;
  } cases[] = {
      {"exact", TLSReply::Text(200, body), 1000, "", 1000, {}},
      {"no size, no length", [&] {
         TLSReply r = TLSReply::Text(200, body);
         r.untilClose = true;
         return r;
       }(), 0, "", 1000, {}},
      {"the server sends more than the release says", TLSReply::Text(200, body + std::string(1 << 20, 'y')), 1000,
       "got 1001 of 1000 bytes", 1001, {}},
      {"the server sends less than the release says", TLSReply::Text(200, body), 2000, "got 1000 of 2000 bytes", 1000,
       {"Downloaded 50%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path gets a new reply each round, so the request stays the same and only the answer
    // differs.
    server.Route("/pkg", c.reply);
    std::vector<std::string> lines;
    const std::string dest = home / "download";
    base::Result<std::string> got =
        m->download(ctx, Asset{"p", c.size, server.url() + "/pkg", ""}, dest, [&](const std::string& l) {
          lines.push_back(l);
        });
    if (c.error.empty()) {
      EXPECT_EQ(got.value_or(""), hexSum(body));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Checked after failures too, because download leaves its partial file in place.
    struct stat st;
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.onDisk);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(lines, c.lines);
    // Without this the next round would truncate the old file and keep its mode, so the check for
    // 0600 would say nothing about a newly created one.
    std::filesystem::remove(dest);
  }

  // With an asset size of 0 the final byte count isn't checked, so the failure has to come from
  // reading a body that ends before its announced length.
  TLSReply shortReply = TLSReply::Text(200, body);
  shortReply.contentLength = 5000;  // announced, never sent
  server.Route("/pkg", shortReply);
  // The null callback is part of the test: 1000 of 5000 bytes is 20%, enough for a line, so
  // PercentWriter must notice there is nothing to call.
  EXPECT_FALSE(m->download(ctx, Asset{"p", 0, server.url() + "/pkg", ""}, home / "download", nullptr));
}

// ---- Unpacking ----

TEST(Unpack, SafeNames) {
  struct Case {
    std::string name, want;  // want "!" = refused
  } cases[] = {
      {"bin/codex", "bin/codex"}, {"./bin//codex", "bin/codex"}, {"bin/../bin/codex", "bin/codex"},
      {"bin/", "bin"},            {".", ""},                      {"./", ""},
      {"../x", "!"},              {"a/../../x", "!"},             {"..", "!"},
      {"/etc/passwd", "!"},       {"a\\b", "!"},                  {"C:x", "!"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = safeName(c.name);
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "unsafe path " + base::Quote(c.name) + " in the package");
    } else {
      // A wrongly refused name turns into "!", which no accepted row expects, so it shows up as a
      // failed comparison.
      EXPECT_EQ(got.value_or("!"), c.want) << c.name;
    }
  }
}

// Too long for a plain ustar header, which holds 155 bytes of prefix and 100 of name: the folder
// part has 156 characters and the file name 124. The archive therefore needs a pax record.
std::string LongName() { return "share/" + std::string(150, 'd') + "/" + std::string(120, 'f') + ".txt"; }

// The size rows sit on both sides of the limit. One byte over 4 GiB is refused from the header
// alone and leaves no file. The sizes 3 and 4 GiB - 3 add up to exactly the limit, so "big" is
// created and fails only because its data is missing.
TEST(Unpack, ArchivesBuiltInTheTest) {
  struct Case {
    std::string name;
    std::string archive;             // gzip-compressed tar bytes
    std::string error;               // empty: success; otherwise the failure's text (a prefix for "~...")
    // After a failure this lists what had been written by then: the hard link row keeps "a", the
    // entry before the link, and a cut-off file still appears by name.
    std::vector<std::string> tree;   // what the folder holds afterwards
  } cases[] = {
      {"a pax long name and modes", TarGz({{LongName(), "long"}, {"bin/codex", "x", '0', 0700}}), "",
       {"bin/", "bin/codex", "share/", "share/" + std::string(150, 'd') + "/", LongName()}},
      {"a symbolic link", TarGz({{"bin/codex", "", '2', 0777, "/bin/sh"}}),
       "unexpected entry \"bin/codex\" in the package (type 2)", {}},
      {"a hard link", TarGz({{"a", "data"}, {"b", "", '1', 0644, "a"}}),
       "unexpected entry \"b\" in the package (type 1)", {"a"}},
      {"climbing out", TarGz({{"../escape", "x"}}), "unsafe path \"../escape\" in the package", {}},
      {"an absolute name", TarGz({{"/tmp/escape", "x"}}), "unsafe path \"/tmp/escape\" in the package", {}},
      {"out and back in", TarGz({{"bin/", "", '5', 0755}, {"bin/../bin/codex", "x"}}), "", {"bin/", "bin/codex"}},
      {"dot entries are skipped", TarGz({{"./", "", '5', 0755}, {"./codex-package.json", "{}"}}), "",
       {"codex-package.json"}},
      {"a duplicate", TarGz({{"bin/codex", "one"}, {"bin/codex", "two"}}), "~open ", {"bin/", "bin/codex"}},
      {"an oversized header", Gzip(UstarHeader("big", '0', (int64_t{4} << 30) + 1) + std::string(1024, '\0')),
       "the package is too large", {}},
      {"exactly 4 GiB is allowed so far", Gzip(UstarHeader("small", '0', 3) + Padded("abc") +
                                              UstarHeader("big", '0', (int64_t{4} << 30) - 3)),
       "~", {"big", "small"}},
      {"a file announced larger than sent", Gzip(UstarHeader("short", '0', 5000) + Padded("only this")), "~",
       {"short"}},
      {"a file sent larger than announced",
       Gzip(UstarHeader("a", '0', 3) + Padded(std::string(700, 'q')) + std::string(1024, '\0')), "~", {"a"}},
      {"not gzip", UstarHeader("a", '0', 0) + std::string(1024, '\0'), "~", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, since files left from an earlier one would make the exclusive
    // open fail.
    TempDir t;
    WriteFile(t / "p.tar.gz", c.archive);
    base::Error err = extractTarGz(t / "p.tar.gz", t / "out");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else if (c.error.starts_with("~")) {
      // Needed before the prefix check: a bare "~" leaves an empty prefix, which even the message
      // of a success would match.
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.message().starts_with(c.error.substr(1))) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_EQ(Tree(t / "out"), c.tree);
  }
}

// The stored modes are 0700, 0600 and 0700, none of which may survive as they are. Owner-only
// execute is enough to give 0755, and a file without it gets 0644.
TEST(Unpack, FileModesFollowTheExecuteBit) {
  TempDir t;
  WriteFile(t / "p.tar.gz", TarGz({{"run", "x", '0', 0700}, {"doc", "x", '0', 0600}, {"d/", "", '5', 0700}}));
  ASSERT_FALSE(extractTarGz(t / "p.tar.gz", t / "out"));
  struct stat st;
  ASSERT_EQ(::stat((t / "out/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((t / "out/doc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((t / "out/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The rows follow the order of the checks: description present, readable, right target, right
// entry point, program there. The folder row shows that something at bin/codex isn't enough; it
// has to be a regular file.
TEST(Unpack, PackageCheck) {
  using testing::PackageJSON;
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"usable", testing::CodexPackage("0.45.1"), ""},
      {"no description", {{"bin/codex", "x", '0', 0755}}, "no codex-package.json"},
      {"a bad description", {{"codex-package.json", "{nope"}, {"bin/codex", "x"}}, "~codex-package.json: "},
      {"another target", {{"codex-package.json", PackageJSON("aarch64-apple-darwin")}, {"bin/codex", "x"}},
       "it is for aarch64-apple-darwin, not x86_64-unknown-linux-musl"},
      {"another entry point", {{"codex-package.json", PackageJSON(testing::kTarget, "bin/../codex")}, {"bin/codex", "x"}},
       "its entry point is \"bin/../codex\""},
      {"a folder at bin/codex", {{"codex-package.json", PackageJSON()}, {"bin/codex/", "", '5', 0755}}, "no bin/codex"},
      {"no program", {{"codex-package.json", PackageJSON()}}, "no bin/codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    WriteFile(t / "p.tar.gz", TarGz(c.entries));
    // Every archive here must unpack without error, so that a failure in the row can only come
    // from checkPackage.
    ASSERT_FALSE(extractTarGz(t / "p.tar.gz", t / "out"));
    base::Error err = checkPackage(t / "out", testing::kTarget);
    if (c.error.starts_with("~")) {
      EXPECT_TRUE(err.message().starts_with(c.error.substr(1))) << err.message();
    } else {
      // The usable row goes through here too: its expected text is empty, which matches the
      // message of an error that isn't set.
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(Unpack, RandomHex) {
  std::string a = randomHex(), b = randomHex();
  // Six random bytes, two digits each.
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal values by chance have odds of 1 in 2^48, so a failure here points to the random
  // source.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace mirefold::tools
