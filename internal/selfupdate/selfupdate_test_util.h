// What the self-updater's tests build for themselves: an Ed25519 key pair made at test time (or
// read from the file the build made it in), zip archives, digests and temporary folders.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"

namespace mirefold::selfupdate::testing {

// Makes signed update material for tests: a key pair signs text, the zip builder turns a list of
// entries into archive bytes, and the digest helper gives the lower-case hex a manifest carries.
// The file helpers write, read and stat what ends up in a temporary folder. KeyPair owns its
// OpenSSL key and can't be copied, since two owners would free it twice. TempDir deletes its
// folder at the end of its scope, so paths built from it are good for that long and no longer.
class KeyPair {
 public:
  KeyPair() {
    // The context serves the generation alone. key_ starts out null, which tells EVP_PKEY_keygen
    // to allocate the key itself.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  // The private key in a PEM file.
  explicit KeyPair(const std::string& pemPath) {
    if (FILE* f = std::fopen(pemPath.c_str(), "r")) {
      key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
    // A file that can't be opened and one without a readable key both leave key_ null and end
    // here.
    if (key_ == nullptr) throw std::runtime_error("no private key could be read from " + pemPath);
  }
  ~KeyPair() { EVP_PKEY_free(key_); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // The raw 32 bytes of an Ed25519 public key. n goes in as the room available and comes back as
  // the length written.
  std::string Public() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  std::string PublicBase64() const { return base::Base64Encode(Public()); }
  // The Base64 text of the signature over the bytes.
  std::string Sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest type has to be null and the whole message goes
    // through the one-shot call below.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    // An Ed25519 signature is 64 bytes, which makes 88 characters of Base64.
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    return base::Base64Encode(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half first: the byte 0xA5 gives "a5".
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct ZipEntry {
  std::string Name;
  std::string Content;   // a file's bytes, or a link's target
  enum Kind { kFile, kDir, kLink } Type = kFile;
  // Applies to files; folders get 0755 and links 0777 whatever is set here.
  int Mode = 0644;
};

// A zip (deflated) holding the entries in order, names written exactly as given.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::string out;
  // The callback appends each block to out, whose address travels as the client data. The
  // archive's last part is written on closing, so out is complete after archive_write_close and
  // not before.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.Name.c_str());
    if (e.Type == ZipEntry::kDir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.Type == ZipEntry::kLink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.Content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.Mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.Content.size()));
    }
    archive_write_header(a, entry);
    // A link has no body: its target already went into the header.
    if (e.Type == ZipEntry::kFile) archive_write_data(a, e.Content.data(), e.Content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Creates missing parent folders and replaces an existing file. The mode is set explicitly
// afterwards, because the one a new file gets depends on the umask.
inline void WriteFile(const std::string& path, const std::string& data, int mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The unnamed stream is destroyed at the end of this statement, so the data is written out and
  // the file closed before the mode changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that can't be opened reads as an empty string, just like an empty file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reports on a link itself, not its target. The mask keeps the setuid, setgid and sticky bits; -1
// means the path couldn't be examined.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirefold-selfupdate-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolves symbolic links in the temporary folder's own path, so that paths built here compare
    // equal to resolved ones.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal there, where the other would throw
    // out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace mirefold::selfupdate::testing
