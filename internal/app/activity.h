// How an event reads as one line of the activity log: its entry kind, its text and its level.
// The desktop application's activity list and the `serve` command's printed lines both use it,
// so the same words appear in either place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/hooks/hooks.h"

namespace mirefold::activity {

// The one-line reading of an event.
struct Description {
  std::string Kind;   // entry kind: "error", "request", "decision", "document", "search", or the event's own kind
  std::string Text;   // the line
  std::string Level;  // "normal", "warning" or "error"
};

// A pure function of the event.
Description Describe(const hooks::Event& e);

// "1 page", "0 pages", "2 pages": the word gets an "s" unless the count is exactly 1.
std::string Plural(int64_t n, std::string_view word);

}  // namespace mirefold::activity
