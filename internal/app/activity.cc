#include "internal/app/activity.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "base/text.h"

namespace mirefold::app {

namespace {

// U+00B7 with a space on either side.
constexpr std::string_view kDot = " \u00b7 ";

// RFC 3339 in local time with up to nine fractional digits, trailing zeros dropped, and "Z"
// for a zero offset.
std::string rfc3339(base::TimePoint t) {
  const auto since = t.time_since_epoch();
  int64_t secs = std::chrono::floor<std::chrono::seconds>(since).count();
  int64_t nanos = (since - std::chrono::seconds(secs)).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace

std::string plural(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("{} {}", n, word);
  return fmt::format("{} {}s", n, word);
}

Description Describe(const hooks::Event& e) {
  if (e.Kind == "error") return {"error", e.Message, "error"};
  if (e.Kind == "request") {
    std::string level = "normal";
    if (e.Status >= 500) {
      level = "error";
    } else if (e.Status >= 400) {
      level = "warning";
    }
    return {"request", fmt::format("{}{}{}{}{}{}{} ms", e.Route, kDot, e.Model, kDot, e.Status, kDot, e.LatencyMS),
            level};
  }
  if (e.Kind == "decision") {
    std::string text = fmt::format("auto mode stage {}{}{}{}p(block) {:.2f}{}severity {}{}{} ms", e.Stage, kDot,
                                   e.Model, kDot, e.PBlock, kDot, e.Severity, kDot, e.LatencyMS);
    if (e.Fallback.empty()) return {"decision", std::move(text), "normal"};
    text += kDot;
    text += "fallback: ";
    text += e.Fallback;
    return {"decision", std::move(text), "warning"};
  }
  if (e.Kind == "document") {
    std::string text = fmt::format("{}{}{}", e.Name, kDot, plural(e.Pages, "page"));
    if (e.OCRPages > 0) text += fmt::format("{}{} read by OCR", kDot, e.OCRPages);
    return {"document", std::move(text), "normal"};
  }
  if (e.Kind == "websearch") {
    return {"search", fmt::format("web search {}{}{}", base::Quote(e.Query), kDot, plural(e.Results, "result")),
            "normal"};
  }
  return {e.Kind, e.Message.empty() ? e.Kind : e.Message, "normal"};
}

jsonx::Value Entry::ToJSON() const {
  jsonx::Object o;
  o.emplace("id", jsonx::Value(ID));
  o.emplace("time", jsonx::Value(rfc3339(Time)));
  o.emplace("kind", jsonx::Value(Kind));
  o.emplace("text", jsonx::Value(Text));
  o.emplace("level", jsonx::Value(Level));
  return jsonx::Value(std::move(o));
}

jsonx::Value EntriesJSON(const std::vector<Entry>& entries) {
  jsonx::Array a;
  a.reserve(entries.size());
  for (const Entry& e : entries) a.push_back(e.ToJSON());
  return jsonx::Value(std::move(a));
}

Activity::Activity(const base::Clock* clock) : clock_(clock != nullptr ? *clock : base::Clock::Real()) {}

void Activity::Record(const hooks::Event& e) {
  Description d = Describe(e);
  Entry entry;
  std::function<void(const Entry&)> notify;
  {
    std::lock_guard lk(mu_);
    entry = Entry{++counter_, clock_.Now(), std::move(d.Kind), std::move(d.Text), std::move(d.Level)};
    entries_.insert(entries_.begin(), entry);
    if (entries_.size() > kMaxEntries) entries_.resize(kMaxEntries);
    notify = onAppend_;
  }
  if (notify) notify(entry);
}

std::vector<Entry> Activity::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

void Activity::Clear() {
  std::lock_guard lk(mu_);
  std::vector<Entry>().swap(entries_);
}

void Activity::OnAppend(std::function<void(const Entry&)> fn) {
  std::lock_guard lk(mu_);
  onAppend_ = std::move(fn);
}

}  // namespace mirefold::app
