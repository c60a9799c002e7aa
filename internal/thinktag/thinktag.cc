#include "internal/thinktag/thinktag.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace mirefold::thinktag {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// Skips leading Unicode white space; an invalid byte is not white space and stops the skip.
std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (!base::IsSpace(r.Rune) || r.Width == 0) break;
    s.remove_prefix(r.Width);
  }
  return s;
}

// The largest k below the tag's length such that text ends with the tag's first k bytes.
size_t longestTagSuffix(std::string_view text, std::string_view tag) {
  for (size_t k = std::min(text.size(), tag.size() - 1); k > 0; --k) {
    if (text.ends_with(tag.substr(0, k))) return k;
  }
  return 0;
}

}  // namespace

std::vector<Segment> Filter::Process(std::string_view chunk) {
  // Only join when something was held back; the usual chunk is split in place.
  std::string joined;
  std::string_view text = chunk;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    pending_.clear();
    joined.append(chunk);
    text = joined;
  }

  std::vector<Segment> out;
  auto add = [&](std::string_view piece) { out.push_back(Segment{std::string(piece), inside_}); };

  while (!text.empty()) {
    if (!inside_ && !started_) {
      std::string_view rest = trimLeftSpace(text);
      if (rest.starts_with(kClose)) {
        // A stray closing tag before any answer: the reasoning was opened by the prompt.
        started_ = true;
        text = rest.substr(kClose.size());
        continue;
      }
      if (!rest.empty()) {
        if (rest.size() < kClose.size() && kClose.starts_with(rest)) {
          pending_ = std::string(text);
          return out;
        }
        started_ = true;
      }
    }

    std::string_view tag = inside_ ? kClose : kOpen;
    if (size_t p = text.find(tag); p != std::string_view::npos) {
      if (p > 0) add(text.substr(0, p));
      text.remove_prefix(p + tag.size());
      if (inside_) started_ = true;
      inside_ = !inside_;
      continue;
    }

    size_t k = longestTagSuffix(text, tag);
    if (k == 0) {
      add(text);
    } else {
      if (text.size() > k) add(text.substr(0, text.size() - k));
      pending_ = std::string(text.substr(text.size() - k));
    }
    break;
  }
  return out;
}

std::vector<Segment> Filter::Flush() {
  std::vector<Segment> out;
  if (!pending_.empty()) {
    out.push_back(Segment{std::move(pending_), inside_});
    pending_.clear();
  }
  return out;
}

Stripped Strip(std::string_view text) {
  if (std::string_view rest = trimLeftSpace(text); rest.starts_with(kClose)) {
    text = rest.substr(kClose.size());
  }
  Stripped r;
  while (!text.empty()) {
    size_t open = text.find(kOpen);
    if (open == std::string_view::npos) {
      r.Content += text;
      break;
    }
    r.Content += text.substr(0, open);
    std::string_view rem = text.substr(open + kOpen.size());
    size_t close = rem.find(kClose);
    if (close == std::string_view::npos) {
      r.Reasoning += rem;
      break;
    }
    r.Reasoning += rem.substr(0, close);
    text = rem.substr(close + kClose.size());
  }
  r.Content = std::string(base::TrimSpace(r.Content));
  return r;
}

}  // namespace mirefold::thinktag
