#include "base/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mirefold::base {

namespace {

void FromOpenSSL(unsigned char* p, size_t n) {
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

// Every call of RAND_bytes costs microseconds of locking and bookkeeping whatever it returns,
// and a request takes a few random bytes for each id it makes. Small draws are therefore served
// from a pool per thread, filled from OpenSSL a kilobyte at a time. A forked child must
// not hand out the bytes its parent will also use, so a fork empties every pool.
constexpr size_t kPoolBytes = 1024;
constexpr size_t kPooledDraw = 256;  // larger draws go to OpenSSL directly
std::atomic<uint64_t> g_forks{0};

struct Pool {
  unsigned char bytes[kPoolBytes];
  size_t used = kPoolBytes;
  uint64_t forks = 0;
};

void Draw(unsigned char* p, size_t n) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local Pool pool;
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (pool.forks != forks) {
    pool.forks = forks;
    pool.used = kPoolBytes;
  }
  if (kPoolBytes - pool.used < n) {
    FromOpenSSL(pool.bytes, kPoolBytes);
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
    Draw(p, n);
  } else {
    FromOpenSSL(p, n);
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
