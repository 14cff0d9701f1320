// The global operator new and delete of a test binary, with the watch of
// freed_memory.h looking into each block on its way out. Blocks come from
// malloc, so sanitizers still see every allocation and its release.
#include "support/freed_memory.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace qv::testing {
namespace {

// Fixed arrays, so that operator delete can read the watch without touching the heap.
struct WatchState {
  std::atomic<bool> active{false};
  size_t count = 0;
  size_t lengths[FreedMemoryWatch::kMaxTexts] = {};
  char texts[FreedMemoryWatch::kMaxTexts][FreedMemoryWatch::kMaxTextSize] = {};
  std::atomic<size_t> hits[FreedMemoryWatch::kMaxTexts] = {};
};
// Constant-initialised: operator delete may run before main and after exit.
constinit WatchState watch_state;

void inspect(void* block) {
  if (!block || !watch_state.active.load(std::memory_order_acquire)) return;
  // The usable size can exceed the size asked for, so the slack at the block's end is searched
  // too.
  size_t size = malloc_usable_size(block);
  for (size_t i = 0; i < watch_state.count; ++i) {
    // A block adds at most one hit per text, however often the text stands in it. The add is
    // atomic because several threads may delete at once.
    if (memmem(block, size, watch_state.texts[i], watch_state.lengths[i])) watch_state.hits[i].fetch_add(1);
  }
}

void* allocate(size_t size) {
  // malloc(0) may return null, which would pass for running out of memory.
  if (size == 0) size = 1;
  while (true) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    // The handler may free some memory, so malloc is tried again. The loop ends when malloc
    // succeeds, no handler is set or the handler throws.
    handler();
  }
}

void release(void* block) {
  // Searched before the free, since the block must not be read after it.
  inspect(block);
  std::free(block);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(const std::vector<std::string_view>& texts) {
  if (watch_state.active.load() || texts.size() > kMaxTexts) throw std::logic_error("FreedMemoryWatch misused");
  for (size_t i = 0; i < texts.size(); ++i) {
    // An empty text would match every block. A throw here leaves active false, so no watch is
    // running.
    if (texts[i].empty() || texts[i].size() > kMaxTextSize) throw std::logic_error("FreedMemoryWatch text size");
    memcpy(watch_state.texts[i], texts[i].data(), texts[i].size());
    watch_state.lengths[i] = texts[i].size();
    watch_state.hits[i] = 0;
  }
  watch_state.count = texts.size();
  // Set last and with release order, which pairs with the acquire load in inspect(): a thread that
  // sees active set also sees the texts, lengths and count.
  watch_state.active.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { watch_state.active.store(false, std::memory_order_release); }

size_t FreedMemoryWatch::hits(size_t index) const {
  return index < watch_state.count ? watch_state.hits[index].load() : 0;
}

}  // namespace qv::testing

void* operator new(size_t size) { return qv::testing::allocate(size); }
void* operator new[](size_t size) { return qv::testing::allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return qv::testing::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { qv::testing::release(p); }
void operator delete[](void* p) noexcept { qv::testing::release(p); }
// The size passed in is not needed, as inspect() asks malloc for it.
void operator delete(void* p, size_t) noexcept { qv::testing::release(p); }
void operator delete[](void* p, size_t) noexcept { qv::testing::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { qv::testing::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { qv::testing::release(p); }
