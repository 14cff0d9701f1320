// A map that iterates in insertion order, for the client's per-table and
// per-stream state (the order is part of what reports and passes show).
// Look-ups are linear: these maps hold a client's tables or streams, a few
// dozen at most. Keys are compared byte for byte. One thread at a time.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::client {

template <class T>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, T>;

  T* find(std::string_view key) {
    for (auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  const T* find(std::string_view key) const { return const_cast<OrderedMap*>(this)->find(key); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Replaces the value of an existing key in place, else appends.
  T& put(std::string_view key, T value) {
    if (T* existing = find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    return entries_.emplace_back(std::string(key), std::move(value)).second;
  }
  // The value of the key, appended default-made when missing.
  T& at(std::string_view key) {
    if (T* existing = find(key)) return *existing;
    return entries_.emplace_back(std::string(key), T{}).second;
  }
  bool erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Removes the entry at `index` by moving the last entry into its place.
  void swapRemove(size_t index) {
    if (index + 1 != entries_.size()) entries_[index] = std::move(entries_.back());
    entries_.pop_back();
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace qv::client
