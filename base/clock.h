// Injectable time. Rules that depend on time take a Clock so tests can move it by hand.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace mirefold::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;        // wall clock
  virtual MonoTime Monotonic() const = 0;   // for intervals
  // The process-wide real clock.
  static const Clock& Real();
};

// A clock that only moves when told to; safe to use from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{});
  TimePoint Now() const override;
  MonoTime Monotonic() const override;
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;  // guards: now_, mono_
  TimePoint now_;
  MonoTime mono_;
};

}  // namespace mirefold::base
