// The handle table, the purged ring and the table side of the exported
// client functions that need no sync client.
#include "capi/handle_table.h"

#include <filesystem>
#include <system_error>

#include "capi/frame.h"
#include "qvcore.h"

namespace qv::capi {

const char* errorName(HandleError e) {
  switch (e) {
    case HandleError::HandleTableFull:
      return "HandleTableFull";
    case HandleError::UnknownHandle:
      return "UnknownHandle";
    case HandleError::Revoked:
      return "Revoked";
  }
  // Reached only by a value outside the enumerators; leaving out a default label lets the compiler
  // warn when a new one is not handled.
  return "HandleError";
}

void SpinLock::lock() noexcept {
  // exchange returns the previous value, so true means another thread holds the lock and false
  // means this thread has just taken it.
  while (v_.exchange(true, std::memory_order_seq_cst)) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

// The release store makes the holder's writes visible to the thread whose exchange next reads
// false.
void SpinLock::unlock() noexcept { v_.store(false, std::memory_order_release); }

ClientBox* HandleTable::liveBox(uint64_t handle) const {
  uint32_t index = handleIndex(handle);
  // Must come before the array access, since the low 32 bits of a host's handle can hold any
  // number.
  if (index >= kSlots) return nullptr;
  const Slot& slot = slots_[index];
  // A stale handle fails on the generation: after slot 3 is freed once, the old handle still says
  // 1 while the slot says 2. A free slot whose generation does match gives its null ptr.
  return slot.generation == handleGeneration(handle) ? slot.ptr : nullptr;
}

Result<uint64_t, HandleError> HandleTable::insert(std::unique_ptr<ClientBox> box) {
  lock_.lock();
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (slots_[i].ptr != nullptr) continue;
    // The table owns the box from here on, until removeLocked takes it out.
    slots_[i].ptr = box.release();
    // Slot 2 in its first generation gives (1 << 32) | 2 = 4294967298.
    uint64_t handle = (static_cast<uint64_t>(slots_[i].generation) << 32) | i;
    lock_.unlock();
    return handle;
  }
  lock_.unlock();
  box.reset();  // torn down outside the lock
  return unexpected(HandleError::HandleTableFull);
}

ClientBox* HandleTable::get(uint64_t handle) {
  if (handleIndex(handle) >= kSlots) return nullptr;
  lock_.lock();
  ClientBox* box = liveBox(handle);
  lock_.unlock();
  return box;
}

HandleTable::Entry HandleTable::lookup(uint64_t handle) {
  Entry entry;
  if (handleIndex(handle) >= kSlots) return entry;
  lock_.lock();
  entry.box = liveBox(handle);
  // A copy of the shared pointer only counts up: no allocation under the lock.
  if (entry.box != nullptr) entry.gate = entry.box->gate;
  lock_.unlock();
  return entry;
}

ClientBox* HandleTable::removeLocked(uint64_t handle) {
  ClientBox* box = liveBox(handle);
  if (box == nullptr) return nullptr;
  // Marked under the same lock that empties the slot, so a lookup sees either a live box or none.
  box->gate->markGone();
  Slot& slot = slots_[handleIndex(handle)];
  slot.ptr = nullptr;
  // Moving the generation on makes every earlier handle to this slot stale before insert can reuse
  // it; the wrap goes to 1 so that handle 0 stays invalid.
  slot.generation = slot.generation == UINT32_MAX ? 1 : slot.generation + 1;
  return box;
}

std::unique_ptr<ClientBox> HandleTable::remove(uint64_t handle) {
  if (handleIndex(handle) >= kSlots) return nullptr;
  lock_.lock();
  ClientBox* box = removeLocked(handle);
  lock_.unlock();
  // Wrapped after the unlock, so the box's destructor runs in the caller and not under the spin
  // lock.
  return std::unique_ptr<ClientBox>(box);
}

void HandleTable::recordPurgeLocked(uint64_t handle) {
  // The ring overwrites its oldest entry: the 65th purge lands on index 0, and the handle stored
  // there is from then on reported as unknown instead of revoked.
  purged_[purged_next_ % kPurgedRing] = handle;
  ++purged_next_;
}

bool HandleTable::wasPurgedLocked(uint64_t handle) const {
  // Unused ring entries are 0, so without this test handle 0 would look purged until the ring had
  // filled.
  if (handle == 0) return false;
  for (uint64_t h : purged_) {
    if (h == handle) return true;
  }
  return false;
}

std::unique_ptr<ClientBox> HandleTable::purge(uint64_t handle) {
  lock_.lock();
  ClientBox* box = removeLocked(handle);
  // Only the call that really took the box out records it, so a repeated purge does not use up
  // another ring entry.
  if (box != nullptr) recordPurgeLocked(handle);
  lock_.unlock();
  return std::unique_ptr<ClientBox>(box);
}

void HandleTable::recordPurge(uint64_t handle) {
  lock_.lock();
  recordPurgeLocked(handle);
  lock_.unlock();
}

bool HandleTable::wasPurged(uint64_t handle) {
  lock_.lock();
  bool purged = wasPurgedLocked(handle);
  lock_.unlock();
  return purged;
}

int HandleTable::liveCount() {
  lock_.lock();
  int n = 0;
  for (const Slot& slot : slots_) n += slot.ptr != nullptr ? 1 : 0;
  lock_.unlock();
  return n;
}

int HandleTable::revokedState(uint64_t handle) {
  lock_.lock();
  // Read under the lock so a concurrent close cannot destroy the box meanwhile.
  ClientBox* box = liveBox(handle);
  // A live box answers for itself; the ring is consulted only once the handle no longer names one.
  int state = box != nullptr ? (box->revoked() ? 1 : 0) : (wasPurgedLocked(handle) ? 1 : -1);
  lock_.unlock();
  return state;
}

void HandleTable::setGenerationForTest(uint32_t index, uint32_t generation) {
  lock_.lock();
  slots_[index % kSlots].generation = generation == 0 ? 1 : generation;
  lock_.unlock();
}

HandleTable& clients() {
  // Constant-initialised and never destroyed: boxes left at exit stay alive.
  static constinit HandleTable table;
  return table;
}

char* goneJson(uint64_t handle) {
  return errJson(errorName(clients().wasPurged(handle) ? HandleError::Revoked : HandleError::UnknownHandle));
}

}  // namespace qv::capi

extern "C" {

QV_EXPORT int qv_client_close(uint64_t handle) {
  // Taking the box out first settles a race between two closes: one gets the box, the other gets
  // nullptr and answers 1.
  std::unique_ptr<qv::capi::ClientBox> box = qv::capi::clients().remove(handle);
  if (box == nullptr) return 1;
  box->retire();
  box.reset();
  return 0;
}

QV_EXPORT int qv_client_wipe(uint64_t handle) {
  std::unique_ptr<qv::capi::ClientBox> box = qv::capi::clients().remove(handle);
  if (box == nullptr) return 1;
  box->retire();
  std::vector<std::string> files;
  try {
    files = box->localFiles();
  } catch (...) {
    files.clear();
  }
  // Moved out of the box so that the lock outlives the reset below and is still held while the
  // files are deleted.
  qv::storage::ReplicaLock lock = box->takeReplicaLock();
  box.reset();  // the databases are closed before their files go
  for (const auto& f : files) {
    std::error_code ec;
    // The error_code form does not throw, so a file that cannot be removed does not stop the loop.
    std::filesystem::remove(f, ec);
  }
  lock.release();  // and no other client opens them before
  return 0;
}

QV_EXPORT int qv_client_live(void) { return qv::capi::clients().liveCount(); }

QV_EXPORT int qv_client_revoked(uint64_t handle) { return qv::capi::clients().revokedState(handle); }

QV_EXPORT int qv_client_wake(uint64_t handle) {
  // The wake runs under the table lock, which keeps a concurrent close from taking the box away in
  // the middle of it.
  bool live = qv::capi::clients().visit(handle, [](qv::capi::ClientBox& box) { box.wake(); });
  return live ? 0 : 1;
}

}  // extern "C"
