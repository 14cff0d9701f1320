// Finds secrets left in freed memory: while a FreedMemoryWatch lives, every
// block released through operator delete is searched for the watched texts
// before it goes back to the heap. Only a test binary that compiles
// freed_memory.cc (which replaces the global operator new and delete) may use
// it; memory that C libraries free with free() is not seen.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

namespace qv::testing {

class FreedMemoryWatch {
 public:
  static constexpr size_t kMaxTexts = 8;
  static constexpr size_t kMaxTextSize = 4096;

  // One watch at a time; at most kMaxTexts texts of at most kMaxTextSize bytes.
  explicit FreedMemoryWatch(const std::vector<std::string_view>& texts);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // How many freed blocks held texts[index] so far.
  size_t hits(size_t index) const;
};

}  // namespace qv::testing
