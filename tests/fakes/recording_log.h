// An event log that keeps every event it is given, for tests of what a component records.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/hooks/hooks.h"

namespace mirefold::fakes {

class RecordingLog final : public hooks::EventLog {
 public:
  void Record(const hooks::Event& e) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    if (onRecord) onRecord(e);
  }

  std::vector<hooks::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::vector<hooks::Event> Of(std::string_view kind) const {
    std::lock_guard lock(mu_);
    std::vector<hooks::Event> out;
    for (const hooks::Event& e : events_) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

  // Runs after each event is kept, outside the log's lock; set it before the log is shared.
  std::function<void(const hooks::Event&)> onRecord;

 private:
  mutable std::mutex mu_;  // guards: events_
  std::vector<hooks::Event> events_;
};

}  // namespace mirefold::fakes
