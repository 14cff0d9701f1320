// Growth by half again: large blocks are moved by the kernel's page remapping
// (glibc's realloc of a mapped block), so the text rarely needs a second copy
// of itself while it grows.
#include "platform/heap_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qv::platform {

HeapText::~HeapText() { std::free(data_); }

void HeapText::reserveFor(size_t needed) {
  if (needed < size_ || needed == SIZE_MAX) throw std::bad_alloc();
  if (needed + 1 <= capacity_) return;
  size_t grown = capacity_ + capacity_ / 2;
  if (grown < needed + 1) grown = needed + 1;
  if (grown < 256) grown = 256;
  auto* bigger = static_cast<char*>(std::realloc(data_, grown));
  if (bigger == nullptr) throw std::bad_alloc();
  data_ = bigger;
  capacity_ = grown;
}

void HeapText::append(std::string_view text) {
  if (text.empty()) return;
  reserveFor(size_ + text.size());
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

char* HeapText::release() noexcept {
  if (data_ == nullptr) {
    auto* empty = static_cast<char*>(std::malloc(1));
    if (empty != nullptr) empty[0] = '\0';
    return empty;
  }
  data_[size_] = '\0';
  // Gives back the room grown for text that never came.
  char* out = static_cast<char*>(std::realloc(data_, size_ + 1));
  if (out == nullptr) out = data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return out;
}

}  // namespace qv::platform
