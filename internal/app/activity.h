// The activity log: every event the engine, the front ends, the features, the application and
// the desktop shell record becomes one entry (kind, one-line text, level). The newest 200 stay
// in memory, newest first; nothing is written to disk.
//
// Describe, the reading of an event as one line, is a function of its own: the `serve` command
// prints every event with it too, so the same words appear in the activity list and on
// standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::app {

// The one-line reading of an event.
struct Description {
  std::string Kind;   // entry kind: "error", "request", "decision", "document", "search", or the event's own kind
  std::string Text;   // the line
  std::string Level;  // "normal", "warning" or "error"
};

// A pure function of the event.
Description Describe(const hooks::Event& e);

// "1 page", "0 pages", "2 pages": the word gets an "s" unless the count is exactly 1.
std::string plural(int64_t n, std::string_view word);

// One line of the log.
struct Entry {
  int64_t ID = 0;  // 1 for the first entry the log ever made, then one more each time
  base::TimePoint Time;
  std::string Kind;
  std::string Text;
  std::string Level;

  // {"id", "time" (RFC 3339 in local time, fractional seconds without trailing zeros),
  // "kind", "text", "level"}; every key is always written.
  jsonx::Value ToJSON() const;
};

// At most this many entries are kept; the oldest falls off.
inline constexpr size_t kMaxEntries = 200;

class Activity final : public hooks::EventLog {
 public:
  // clock: the time of each entry; the real clock when null. It must outlive the log.
  explicit Activity(const base::Clock* clock = nullptr);

  // Called from any task, also while the engine holds its own lock: the callback runs after
  // the log's lock is released, so it may read Entries, but it must not call into the engine.
  void Record(const hooks::Event& e) override;
  // A copy, newest first; never shares storage with the log.
  std::vector<Entry> Entries() const;
  // Drops every entry; ids go on where they were.
  void Clear();
  // The callback for each new entry (may be empty). Set by the desktop shell.
  void OnAppend(std::function<void(const Entry&)> fn);

 private:
  const base::Clock& clock_;
  mutable std::mutex mu_;  // guards: entries_, counter_, onAppend_; a leaf: nothing is taken under it
  std::vector<Entry> entries_;  // newest first
  int64_t counter_ = 0;
  std::function<void(const Entry&)> onAppend_;
};

// The same list as JSON: always an array, empty when there are no entries.
jsonx::Value EntriesJSON(const std::vector<Entry>& entries);

}  // namespace mirefold::app
