#include "client/apply/savepoint.h"

namespace qv::client {

Res<void> EventSavepoint::open() {
  if (!use_) return {};
  mark_ = held_.mark();
  if (auto r = st_.execSimple("SAVEPOINT qv_event"); !r) return fail(r.error());
  return {};
}

void EventSavepoint::rollback() {
  // Without a savepoint the event's writes stay, and so do its index changes.
  if (!use_) return;
  held_.undo(mark_);
  // A failure here leaves the transaction aborted; its commit then refuses.
  (void)st_.execSimple("ROLLBACK TO SAVEPOINT qv_event");
}

Res<void> EventSavepoint::release() {
  if (!use_) return {};
  auto r = st_.execSimple("RELEASE SAVEPOINT qv_event");
  if (r) return {};
  rollback();
  (void)st_.execSimple("RELEASE SAVEPOINT qv_event");
  return fail(r.error());
}

}  // namespace qv::client
