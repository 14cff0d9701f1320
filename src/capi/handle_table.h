// The process-wide table of client handles and the ring of purged handles.
//
// A handle is (slot generation << 32) | slot index; it is live while its
// index is below 64, its generation equals the slot's and the slot holds a
// box. Generations start at 1 and skip 0 when they wrap, so 0 is never a
// live handle. The table owns the boxes it holds; remove() hands a box back
// to the caller, who destroys it after the lock is released. Boxes still in
// the table at process exit are not destroyed.
//
// Safe for concurrent use: one spin lock guards every slot and the purged
// ring. Nothing that blocks, allocates or logs runs under it, except the
// action of visit(), which may take a message queue's own mutex briefly
// (lock order: table lock, then queue mutex; never the reverse).
//
// A box taken out of the table has its gate marked gone in the same critical
// section, so no call that looks it up later can begin on it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "capi/client_box.h"
#include "platform/result.h"

namespace qv::capi {

enum class HandleError : uint8_t { HandleTableFull, UnknownHandle, Revoked };
const char* errorName(HandleError e);

// Test-and-set lock for critical sections of a handful of loads and stores.
class SpinLock {
 public:
  void lock() noexcept;
  void unlock() noexcept;

 private:
  std::atomic<bool> v_{false};
};

class HandleTable {
 public:
  static constexpr uint32_t kSlots = 64;
  static constexpr uint32_t kPurgedRing = 64;

  constexpr HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Stores the box in the lowest free slot and answers its handle. When all
  // slots are taken the box is destroyed (outside the lock) and the answer is
  // HandleTableFull.
  Result<uint64_t, HandleError> insert(std::unique_ptr<ClientBox> box);
  // The box of a live handle, else nullptr. The caller uses it without the
  // lock, which is safe only while nothing removes the handle meanwhile.
  ClientBox* get(uint64_t handle);
  // The box of a live handle with its gate, taken under the lock (the box is
  // null for any other handle). The box may be used only inside a successful
  // gate->enter(); the gate itself stays valid as long as the entry is held.
  struct Entry {
    ClientBox* box = nullptr;
    std::shared_ptr<CallGate> gate;
  };
  Entry lookup(uint64_t handle);
  // Runs action(box) under the lock; answers whether the handle was live.
  template <class Action>
  bool visit(uint64_t handle, Action&& action);
  // Frees the slot of a live handle and moves its generation on; answers the
  // box, now the caller's. Any other handle: nothing changes, nullptr.
  std::unique_ptr<ClientBox> remove(uint64_t handle);
  // remove() and recording the purge in one critical section, so no other
  // thread sees the handle as neither live nor revoked.
  std::unique_ptr<ClientBox> purge(uint64_t handle);
  void recordPurge(uint64_t handle);
  bool wasPurged(uint64_t handle);
  int liveCount();
  // 1 revoked, 0 not (live handle); 1 for a purged handle; -1 otherwise.
  int revokedState(uint64_t handle);

  void setGenerationForTest(uint32_t index, uint32_t generation);

 private:
  struct Slot {
    ClientBox* ptr = nullptr;  // owning; raw so that no destructor runs at exit
    uint32_t generation = 1;
  };
  // Requires lock_ held.
  ClientBox* liveBox(uint64_t handle) const;
  ClientBox* removeLocked(uint64_t handle);
  bool wasPurgedLocked(uint64_t handle) const;
  void recordPurgeLocked(uint64_t handle);

  SpinLock lock_;
  // Guarded by lock_:
  std::array<Slot, kSlots> slots_{};
  std::array<uint64_t, kPurgedRing> purged_{};
  uint64_t purged_next_ = 0;
};

// The process-wide table behind the exported client functions.
HandleTable& clients();

// The error reply for a handle that names no live client: {"error":"Revoked"}
// when it is in the purged ring, else {"error":"UnknownHandle"}. A result
// string (free with qv_free), NULL when memory runs out.
char* goneJson(uint64_t handle);

// Split of a handle into its parts.
inline uint32_t handleIndex(uint64_t h) { return static_cast<uint32_t>(h); }
inline uint32_t handleGeneration(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

template <class Action>
bool HandleTable::visit(uint64_t handle, Action&& action) {
  if (handleIndex(handle) >= kSlots) return false;
  lock_.lock();
  ClientBox* box = liveBox(handle);
  if (box != nullptr) action(*box);
  lock_.unlock();
  return box != nullptr;
}

}  // namespace qv::capi
