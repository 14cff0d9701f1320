// A savepoint around one event inside an open transaction, so that a failed
// statement takes back that event whole and only it: on PostgreSQL any failed
// statement aborts the whole transaction, and every later statement of the
// batch would fail with it; on every engine an event's earlier statements (a
// key change's delete) must not stay when a later one is refused. Also takes
// back what the event did to the held-key index.
// One thread at a time (the storage's).
#pragma once
#include "client/apply/held_index.h"
#include "client/error.h"
#include "storage/storage.h"

namespace qv::client {

class EventSavepoint {
 public:
  // `use` false: every call does nothing (an engine without savepoints, or
  // one that keeps its transaction after a failed statement).
  EventSavepoint(storage::Storage& st, HeldIndex& held, bool use) : st_(st), held_(held), use_(use) {}
  EventSavepoint(const EventSavepoint&) = delete;
  EventSavepoint& operator=(const EventSavepoint&) = delete;

  // SAVEPOINT; its failure is the transaction's.
  Res<void> open();
  // Takes back everything since open() (nothing without a savepoint); the
  // savepoint stays for more work.
  void rollback();
  // RELEASE. When it fails (a statement whose failure the event ignored left
  // the transaction aborted), everything since open() is taken back and the
  // error returned; the transaction goes on.
  Res<void> release();

 private:
  storage::Storage& st_;
  HeldIndex& held_;
  bool use_;
  size_t mark_ = 0;
};

}  // namespace qv::client
