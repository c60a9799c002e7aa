// Busy-waiting, bounded. Waiting for a reply from a nearby backend by sleeping costs a thread
// wake-up, which at the tail takes longer than the reply itself; spinning a little first avoids
// it, but only while the spinner has a processor to itself.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace mirefold::http {

// How long a waiter spins before it sleeps: a slow answer wastes at most this much processor
// time per wait.
inline constexpr auto kSpin = std::chrono::microseconds(150);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A waiter for a reply, counted while it lives, spinning or asleep. Only while fewer than a
// quarter of the processors this process may run on (at least one) have waiters may a new one
// spin: one that finds others waiting already is on a busy process, where a spinner would take
// the processor time that the requests being served need.
class SpinSlot {
 public:
  SpinSlot() : taken_(waiters().fetch_add(1, std::memory_order_relaxed) < slots()) {}
  ~SpinSlot() { waiters().fetch_sub(1, std::memory_order_relaxed); }
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  static int slots() {
    static const int n = [] {
      cpu_set_t set;
      int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 4;
      return std::max(1, cpus / 4);
    }();
    return n;
  }
  static std::atomic<int>& waiters() {
    static std::atomic<int> count{0};
    return count;
  }
  bool taken_;
};

}  // namespace mirefold::http
