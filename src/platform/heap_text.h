// A text that grows on the C heap and is handed over as a NUL-terminated
// string the receiver frees with free(): the result strings of the exported
// functions, written in place instead of copied at the end.
//
// One thread at a time. append() throws std::bad_alloc when memory runs out,
// leaving the text as it was.
#pragma once
#include <cstddef>
#include <string_view>

namespace qv::platform {

class HeapText {
 public:
  HeapText() = default;
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  ~HeapText();

  void append(std::string_view text);
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // The text with its NUL, now the caller's (free() releases it); the empty
  // string when nothing was written, NULL only when memory runs out for that.
  // The HeapText is empty afterwards.
  char* release() noexcept;

 private:
  // Room for at least `needed` bytes and the NUL.
  void reserveFor(size_t needed);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes at data_, the NUL's included
};

}  // namespace qv::platform
