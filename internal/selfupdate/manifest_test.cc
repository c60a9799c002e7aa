/*
 * Tests version parsing and ordering, the reading of update keys, and the path from signed bytes
 * to a checked manifest. The Verify tests make fresh key pairs and sign their own text, so no
 * stored signature has to be kept in step with the data. One of them breaks the signature, the key
 * or the bytes and expects kErrNotSigned; the other signs each manifest properly, so that what
 * fails is the content. Error texts are compared word for word, so a changed message in the code
 * needs the same change here.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_test_util.h"

namespace mirefold::selfupdate {
namespace {

using testing::KeyPair;

// Covers ParseVersion first, then Compare and Newer over the same pairs, to show where the two
// differ.
TEST(Version, ParseCompareNewer) {
  struct Case {
    const char* text;
    bool ok;
    int64_t major, minor, patch;
  };
  // The digit limit is tested from both sides: nine digits pass and ten fail. "V1.2" shows that
  // only a lower-case prefix is removed, and "vv1" that it is removed once.
  const Case cases[] = {
      {"1.2.3", true, 1, 2, 3},      {" v1.2 ", true, 1, 2, 0},      {"1.02", true, 1, 2, 0},
      {"7", true, 7, 0, 0},          {"0.2.1", true, 0, 2, 1},       {"123456789.0.0", true, 123456789, 0, 0},
      {"1.2.3.4", false, 0, 0, 0},   {"1.2.3-beta", false, 0, 0, 0}, {"V1.2", false, 0, 0, 0},
      {"1234567890", false, 0, 0, 0}, {"", false, 0, 0, 0},          {"v", false, 0, 0, 0},
      {"1..2", false, 0, 0, 0},      {"1.", false, 0, 0, 0},         {"vv1", false, 0, 0, 0},
      {"+1", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    VersionParts v = ParseVersion(c.text);
    EXPECT_EQ(v.OK, c.ok) << c.text;
    // The numbers are compared only for accepted texts; for the others OK alone is tested.
    if (c.ok) {
      EXPECT_EQ(v.Major, c.major) << c.text;
      EXPECT_EQ(v.Minor, c.minor) << c.text;
      EXPECT_EQ(v.Patch, c.patch) << c.text;
    }
  }
  struct Order {
    const char *a, *b;
    int cmp;
    bool newer;
  };
  // {"0.1", "x"} is the pair that separates the functions: Compare gives 1, yet Newer is false
  // because "x" is no version. {"0.2.1", "0.10"} would come out the other way if parts were
  // compared as text.
  const Order orders[] = {
      {"0.3.0", "0.2.1", 1, true},  {"0.2.1", "v0.2.1", 0, false}, {"1.2", "1.2.0", 0, false},
      {"0.2.1", "0.10", -1, false}, {"x", "0.1", -1, false},       {"0.1", "x", 1, false},
      {"x", "y", 0, false},         {"2", "1.99.99", 1, true},     {"1.0.10", "1.0.9", 1, true},
  };
  for (const Order& o : orders) {
    EXPECT_EQ(Compare(o.a, o.b), o.cmp) << o.a << " vs " << o.b;
    EXPECT_EQ(Newer(o.a, o.b), o.newer) << o.a << " vs " << o.b;
  }
}

// The accepted key has white space on both sides and must come back as the raw bytes.
TEST(PublicKey, ParsesOnly32ByteBase64) {
  KeyPair k;
  base::Result<std::string> ok = ParsePublicKey("  " + k.PublicBase64() + "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, k.Public());
  // 31 and 33 bytes are valid Base64 just beside the required length of 32. The last entry is a
  // real key encoded without its padding, which the standard decoding refuses.
  for (std::string bad : {std::string(""), std::string("not base64!"), base::Base64Encode(std::string(31, 'a')),
                          base::Base64Encode(std::string(33, 'a')), base::Base64Encode(k.Public(), base::Base64::kRawStd)}) {
    base::Result<std::string> r = ParsePublicKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "the update key isn't a base64 Ed25519 public key");
  }
  // This build carries no key: it says so rather than trusting anything.
  base::Result<std::string> built = PublicKey();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "this build has no update key");
}

// A manifest that passes every check. The "extra" member is there to show that unknown members are
// ignored.
constexpr char kGood[] =
    R"({"version":"0.3.0","notes":"Fixes.","files":{"linux-x86_64":{"url":"mirefold.zip","sha256":")"
    R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":10}},"extra":1})";

// Starts from one good manifest and signature, then changes one thing at a time.
TEST(Verify, SignatureOverTheExactBytes) {
  KeyPair k, other;
  const std::string good = kGood;
  // The added line break shows that white space around the signature is ignored.
  base::Result<Manifest> m = Verify(good, k.Sign(good) + "\n", k.Public());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "0.3.0");
  EXPECT_EQ(m->Notes, "Fixes.");
  ASSERT_EQ(m->Files.count("linux-x86_64"), 1u);
  EXPECT_EQ(m->Files.at("linux-x86_64").Size, 10);

  // A space after the opening brace leaves the JSON meaning the same but changes the bytes, so a
  // signature for one form must not pass for the other.
  const std::string reformatted = std::string(kGood).insert(1, " ");
  std::string sig64 = k.Sign(good);
  struct Case {
    const char* name;
    std::string manifest, signature, key;
  };
  // Lengths 63 and 65 lie on either side of the 64 bytes of an Ed25519 signature. In Base64 those
  // 64 bytes take 88 characters ending in "==", so cutting two off removes just the padding.
  const Case notSigned[] = {
      {"wrong key", good, k.Sign(good), other.Public()},
      {"signature of a re-formatted copy", good, k.Sign(reformatted), k.Public()},
      {"re-formatted manifest", reformatted, k.Sign(good), k.Public()},
      {"signature of the wrong length", good, base::Base64Encode(std::string(63, 'x')), k.Public()},
      {"signature too long", good, base::Base64Encode(std::string(65, 'x')), k.Public()},
      {"signature that is no Base64", good, "%%%%", k.Public()},
      {"empty signature", good, "", k.Public()},
      {"signature without padding", good, sig64.substr(0, sig64.size() - 2), k.Public()},
  };
  for (const Case& c : notSigned) {
    base::Result<Manifest> r = Verify(c.manifest, c.signature, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(kErrNotSigned)) << c.name << ": " << r.error().message();
  }
  // An empty key is reported as a missing key even though the signature is good, because Verify
  // tests the key length first.
  base::Result<Manifest> noKey = Verify(good, k.Sign(good), "");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "this build has no update key");
}

// Each manifest is signed with the matching key, so Verify gets past the signature and any failure
// comes from decodeManifest or Check.
TEST(Verify, ManifestContentIsChecked) {
  KeyPair k;
  const std::string digest(64, 'b');
  // Wraps one file entry in an otherwise valid manifest, so the entry is the only thing that can
  // be refused.
  auto file = [&](const std::string& body) { return R"({"version":"0.3.0","files":{"darwin-arm64":)" + body + "}}"; };
  struct Case {
    const char* name;
    std::string manifest;
    const char* want;  // empty: accepted
  };
  // Sizes 1073741824 and 1073741825 sit on both sides of the upper limit. The nested arrays do the
  // same for the parser's depth: 10,000 levels parse and fail only for not being an object, while
  // 10,001 are refused as invalid JSON.
  const Case cases[] = {
      {"no files at all", R"({"version":"0.3.0"})", ""},
      {"upper-case digest", file(R"({"url":"u","sha256":")" + std::string(64, 'B') + R"(","size":1})"), ""},
      {"largest size", file(R"({"url":"u","sha256":")" + digest + R"(","size":1073741824})"), ""},
      {"no version", R"({"files":{}})", "the update information has no usable version (\"\")"},
      {"four-part version", R"({"version":"0.2.1.0"})", "the update information has no usable version (\"0.2.1.0\")"},
      {"no address", file(R"({"sha256":")" + digest + R"(","size":1})"), "the darwin-arm64 download has no address"},
      {"63-digit digest", file(R"({"url":"u","sha256":")" + std::string(63, 'b') + R"(","size":1})"),
       "the darwin-arm64 download has no usable SHA-256"},
      {"digest that is no hex", file(R"({"url":"u","sha256":")" + std::string(64, 'g') + R"(","size":1})"),
       "the darwin-arm64 download has no usable SHA-256"},
      {"size 0", file(R"({"url":"u","sha256":")" + digest + R"(","size":0})"), "the darwin-arm64 download has no usable size"},
      {"size over 1 GiB", file(R"({"url":"u","sha256":")" + digest + R"(","size":1073741825})"),
       "the darwin-arm64 download has no usable size"},
      {"not JSON", "{", "the update information can't be read: invalid JSON"},
      {"version of the wrong kind", R"({"version":3})",
       "the update information can't be read: json: cannot unmarshal a non-text value into manifest.version"},
      {"size of the wrong kind", file(R"({"url":"u","sha256":")" + digest + R"(","size":"1"})"),
       "the update information can't be read: json: size is not a 64-bit integer"},
      {"nested 10,000 deep", std::string(10000, '[') + std::string(10000, ']'),
       "the update information can't be read: json: the document is not an object"},
      {"nested 10,001 deep", std::string(10001, '[') + std::string(10001, ']'),
       "the update information can't be read: invalid JSON"},
  };
  for (const Case& c : cases) {
    base::Result<Manifest> r = Verify(c.manifest, k.Sign(c.manifest), k.Public());
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
      // A content error must stay distinct from a signature error, since callers can tell them
      // apart with Is.
      EXPECT_FALSE(r.error().Is(kErrNotSigned)) << c.name;
    }
  }
}

}  // namespace
}  // namespace mirefold::selfupdate
