#include "base/random.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mirefold::base {

namespace {

// One generator for the whole process, chained to OpenSSL's primary one. RAND_bytes draws from
// a generator of the calling thread's own, which OpenSSL sets up on the thread's first draw at
// many times the cost of a later draw; with a thread per connection every new connection would
// pay that for its first id. Where this generator cannot be had, draws fall back to RAND_bytes.
// Like OpenSSL's own, it reseeds itself in a forked child.
class Shared {
 public:
  Shared() {
    EVP_RAND* kind = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    if (kind == nullptr) return;
    ctx_ = EVP_RAND_CTX_new(kind, RAND_get0_primary(nullptr));
    EVP_RAND_free(kind);
    if (ctx_ == nullptr) return;
    char cipher[] = "AES-256-CTR";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_END};
    if (EVP_RAND_instantiate(ctx_, 0, 0, nullptr, 0, params) != 1) {
      EVP_RAND_CTX_free(ctx_);
      ctx_ = nullptr;
      return;
    }
    OSSL_PARAM query[] = {OSSL_PARAM_construct_size_t(OSSL_RAND_PARAM_MAX_REQUEST, &max_), OSSL_PARAM_END};
    if (EVP_RAND_CTX_get_params(ctx_, query) != 1) max_ = 0;
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Held across a fork, so that the child never inherits it locked by a thread it does not have.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // False when the generator is not there or failed.
  bool fill(unsigned char* p, size_t n) {
    if (ctx_ == nullptr || max_ == 0) return false;
    std::lock_guard lock(mu_);
    while (n > 0) {
      const size_t chunk = std::min(n, max_);
      if (EVP_RAND_generate(ctx_, p, chunk, 0, 0, nullptr, 0) != 1) return false;
      p += chunk;
      n -= chunk;
    }
    return true;
  }

 private:
  EVP_RAND_CTX* ctx_ = nullptr;
  size_t max_ = 0;
  std::mutex mu_;  // guards: every draw from ctx_
};

// Never destroyed: ids may still be drawn while static objects are.
Shared& theShared() {
  static Shared* const shared = [] {
    auto* s = new Shared;
    pthread_atfork([] { theShared().lock(); }, [] { theShared().unlock(); }, [] { theShared().unlock(); });
    return s;
  }();
  return *shared;
}

void fromOpenSSL(unsigned char* p, size_t n) {
  if (theShared().fill(p, n)) return;
  while (n > 0) {
    // RAND_bytes takes an int count.
    const int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      std::fprintf(stderr, "mirefold: the cryptographic random source failed (OpenSSL error %lu)\n",
                   ERR_get_error());
      std::abort();
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

// Every draw from OpenSSL costs locking and bookkeeping whatever it returns, and a request takes
// a few random bytes for each id it makes. Small draws are therefore served from a pool per
// thread, filled from the shared generator a kilobyte at a time. A forked child must
// not hand out the bytes its parent will also use, so a fork empties every pool.
constexpr size_t kPoolBytes = 1024;
constexpr size_t kPooledDraw = 256;  // larger draws go to OpenSSL directly
std::atomic<uint64_t> forkCount{0};

struct Pool {
  unsigned char bytes[kPoolBytes];
  size_t used = kPoolBytes;
  uint64_t forks = 0;
};

void draw(unsigned char* p, size_t n) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local Pool pool;
  const uint64_t forks = forkCount.load(std::memory_order_relaxed);
  if (pool.forks != forks) {
    pool.forks = forks;
    pool.used = kPoolBytes;
  }
  if (kPoolBytes - pool.used < n) {
    fromOpenSSL(pool.bytes, kPoolBytes);
    pool.used = 0;
  }
  std::memcpy(p, pool.bytes + pool.used, n);
  // Bytes handed out are not kept.
  OPENSSL_cleanse(pool.bytes + pool.used, n);
  pool.used += n;
}

}  // namespace

void FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  if (n <= kPooledDraw) {
    draw(p, n);
  } else {
    fromOpenSSL(p, n);
  }
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0) FillRandom(out.data(), n);
  return out;
}

uint64_t RandomBelow(uint64_t n) {
  if (n <= 1) return 0;
  // Rejection sampling: accept only values below the largest multiple of n that fits, so every
  // residue is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (true) {
    uint64_t v;
    FillRandom(&v, sizeof v);
    if (v < limit) return v % n;
  }
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mirefold::base
