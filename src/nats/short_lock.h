// The lock of the client's queues, its write buffer and its message pool, and
// of the connection's own mutex on the publishing path. These locks are held
// only while a few pointers, counters and bytes move, never across a wait or
// any I/O.
#pragma once
#include <mutex>

#include "platform/result.h"
#include "platform/task.h"

namespace qv::nats {

// A cancelled task gets Canceled before it waits; otherwise the caller spins
// briefly, then blocks until the holder lets go. The task runtime's cancelable
// lock polls with yields and sleeps instead, and under a steady stream of
// publishes the flusher (or a subscription's reader) then lost nearly every
// round to the producers; a plain blocking lock would put the producer to
// sleep each time the flusher takes the buffer for a moment.
inline qv::Result<platform::Lock, platform::TaskError> lockShort(platform::Mutex& m) {
  if (platform::currentTaskCanceled()) return unexpected(platform::TaskError::Canceled);
  for (int spin = 0; spin < 100; ++spin) {
    if (m.try_lock()) return platform::Lock(m, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return platform::Lock(m);
}

}  // namespace qv::nats
