// A small thread-safe least-recently-used cache keyed by text, bounded both by entry count and
// by total cost (a measure the user picks, such as the byte length of a cached text), and
// SHA256, which makes the keys from the bytes a result was computed from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace mirefold::lru {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal characters.
std::string SHA256(std::string_view bytes);

template <class V>
class Cache {
 public:
  // maxCost bounds the total and also any single entry.
  Cache(int64_t maxEntries, int64_t maxCost) : maxEntries_(maxEntries), maxCost_(maxCost) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores the value as the most recent entry and evicts the least recent ones until both
  // limits hold. A cost above maxCost is refused outright: whatever the key held stays, so a
  // too-large result never pushes out the entries that fit. cost must not be negative.
  void Put(std::string key, V value, int64_t cost) {
    std::lock_guard lock(mu_);
    if (cost > maxCost_) return;
    if (auto it = items_.find(key); it != items_.end()) {
      cost_ -= it->second->cost;
      order_.erase(it->second);
      items_.erase(it);
    }
    order_.push_front(Entry{std::move(key), std::move(value), cost});
    items_.emplace(std::string_view(order_.front().key), order_.begin());
    cost_ += cost;
    while (!order_.empty() && (static_cast<int64_t>(order_.size()) > maxEntries_ || cost_ > maxCost_)) {
      Entry& last = order_.back();
      cost_ -= last.cost;
      items_.erase(std::string_view(last.key));
      order_.pop_back();
    }
  }

  // The value and makes it the most recent entry, or nullopt; a miss changes nothing.
  std::optional<V> Get(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Entry {
    std::string key;
    V value;
    int64_t cost;
  };
  using List = std::list<Entry>;

  mutable std::mutex mu_;  // guards: cost_, order_, items_
  const int64_t maxEntries_;
  const int64_t maxCost_;
  int64_t cost_ = 0;
  List order_;  // most recently used first
  // Keys are views of the entries' own keys; list nodes do not move, so the views stay valid.
  std::unordered_map<std::string_view, typename List::iterator> items_;
};

}  // namespace mirefold::lru
