// Version numbers, reading an update key and the signed manifest.
#include <openssl/evp.h>

#include <charconv>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "internal/selfupdate/selfupdate.h"

namespace mirefold::selfupdate {

namespace {

// The largest size Check accepts, itself included: 1073741824 bytes pass, 1073741825 do not.
constexpr int64_t kMaxDownload = int64_t{1} << 30;

base::Error decodeError(std::string_view what) {
  return base::Error::Wrap("the update information can't be read", base::Error::New(std::string(what)));
}

bool isVersion(std::string_view text) { return ParseVersion(text).OK; }

// Judges the form of the digest alone. Both letter cases pass and the text is kept as it came, so
// later comparisons have to allow for either case.
bool hexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The text member, "" when absent or null; an error for any other kind.
base::Result<std::string> textMember(const jsonx::Value& obj, std::string_view key, std::string_view where) {
  const jsonx::Value* v = jsonx::Member(obj, key);
  if (v == nullptr) return std::string();
  if (const std::string* s = v->string()) return *s;
  return base::Fail(base::Error::New(fmt::format("json: cannot unmarshal a non-text value into {}.{}", where, key)));
}

// Checks the kinds of the members it knows and ignores others; missing values and ranges are left
// to Manifest::Check. An absent text becomes "" and an absent size 0, so "{}" decodes here and is
// refused there for its version.
base::Result<Manifest> decodeManifest(std::string_view bytes) {
  base::Result<jsonx::Value> doc = jsonx::Parse(bytes);
  if (!doc) return base::Fail(decodeError("invalid JSON"));
  if (doc->object() == nullptr) return base::Fail(decodeError("json: the document is not an object"));
  Manifest m;
  base::Result<std::string> version = textMember(*doc, "version", "manifest");
  if (!version) return base::Fail(decodeError(version.error().message()));
  m.Version = *version;
  base::Result<std::string> notes = textMember(*doc, "notes", "manifest");
  if (!notes) return base::Fail(decodeError(notes.error().message()));
  m.Notes = *notes;
  const jsonx::Value* files = jsonx::Member(*doc, "files");
  if (files == nullptr) return m;
  const jsonx::Object* table = files->object();
  if (table == nullptr) return base::Fail(decodeError("json: files is not an object"));
  for (const auto& [key, value] : *table) {
    File f;
    // A null entry keeps its key with an empty File, which Check then refuses for its missing
    // address.
    if (value.IsNull()) {
      m.Files[key] = f;
      continue;
    }
    if (value.object() == nullptr) return base::Fail(decodeError("json: a file entry is not an object"));
    base::Result<std::string> url = textMember(value, "url", "file");
    if (!url) return base::Fail(decodeError(url.error().message()));
    base::Result<std::string> sum = textMember(value, "sha256", "file");
    if (!sum) return base::Fail(decodeError(sum.error().message()));
    f.URL = *url;
    f.SHA256 = *sum;
    if (const jsonx::Value* size = jsonx::Member(value, "size")) {
      std::optional<int64_t> n = jsonx::Int(size);
      if (!n) return base::Fail(decodeError("json: size is not a 64-bit integer"));
      f.Size = *n;
    }
    m.Files[key] = f;
  }
  return m;
}

}  // namespace

// " v1.2 " is trimmed, loses its "v" and gives 1, 2, 0. A refusal returns zeros with OK false,
// even when earlier parts were read.
VersionParts ParseVersion(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  VersionParts out;
  if (s.empty()) return out;
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('.', i);
    std::string_view part = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // The count test stands before the write to parts, so a fourth part is refused instead of
    // landing past the array. Nine digits keep a part at or below 999999999, so from_chars can't
    // overflow. In "1." the part after the dot is empty and refused here.
    if (count == 3 || part.empty() || part.size() > 9) return {};
    for (char c : part) {
      if (c < '0' || c > '9') return {};
    }
    std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    ++count;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return {parts[0], parts[1], parts[2], true};
}

// Parts compare as numbers, so 1.0.10 is above 1.0.9. A result of 0 can also mean that neither
// text is a version.
int Compare(std::string_view a, std::string_view b) {
  VersionParts x = ParseVersion(a), y = ParseVersion(b);
  if (!x.OK && !y.OK) return 0;
  if (!x.OK) return -1;
  if (!y.OK) return 1;
  const int64_t xs[] = {x.Major, x.Minor, x.Patch}, ys[] = {y.Major, y.Minor, y.Patch};
  for (int i = 0; i < 3; ++i) {
    if (xs[i] != ys[i]) return xs[i] < ys[i] ? -1 : 1;
  }
  return 0;
}

// The isVersion tests are needed because Compare also gives 1 for a version against a text that is
// none.
bool Newer(std::string_view a, std::string_view b) { return isVersion(a) && isVersion(b) && Compare(a, b) == 1; }

// Returns the 32 raw bytes, the form Verify takes as its key, not the Base64 text.
base::Result<std::string> ParsePublicKey(std::string_view text) {
  std::optional<std::string> key = base::Base64Decode(base::TrimSpace(text), base::Base64::kStd);
  if (!key || key->size() != 32) return base::Fail(base::Error::New("the update key isn't a base64 Ed25519 public key"));
  return *key;
}

// The map is walked in key order, so of several bad entries the one with the lowest key is
// reported.
base::Error Manifest::Check() const {
  if (!isVersion(Version)) {
    return base::Error::New(fmt::format("the update information has no usable version ({})", base::Quote(Version)));
  }
  for (const auto& [key, f] : Files) {
    if (f.URL.empty()) return base::Error::New(fmt::format("the {} download has no address", key));
    if (!hexDigest(f.SHA256)) return base::Error::New(fmt::format("the {} download has no usable SHA-256", key));
    if (f.Size < 1 || f.Size > kMaxDownload) return base::Error::New(fmt::format("the {} download has no usable size", key));
  }
  return {};
}

// The signature is checked before any JSON is parsed, so decodeManifest sees only bytes the key
// has signed. Signature failures give kErrNotSigned; a key of the wrong length, undecodable JSON
// and bad content each keep a message of their own.
base::Result<Manifest> Verify(std::string_view manifest, std::string_view signature, std::string_view key) {
  if (key.size() != 32) return base::Fail(base::Error::New("this build has no update key"));
  std::optional<std::string> sig = base::Base64Decode(base::TrimSpace(signature), base::Base64::kStd);
  if (!sig || sig->size() != 64) return base::Fail(base::Error(kErrNotSigned));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return base::Fail(base::Error(kErrNotSigned));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself, so OpenSSL wants no digest type here and the whole message
  // in one call. Results are compared with 1 because errors may be negative, which would count as
  // true.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
  // Both are freed before ok is looked at, so success and failure release them alike; a null ctx
  // is allowed here.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) return base::Fail(base::Error(kErrNotSigned));
  base::Result<Manifest> m = decodeManifest(manifest);
  if (!m) return m;
  if (base::Error err = m->Check()) return base::Fail(err);
  return m;
}

}  // namespace mirefold::selfupdate
