// The per-handle client box as the handle table sees it.
//
// A box owns one client (its sync client, connection, tasks, databases and
// option strings) and is built completely before it enters the table.
// Destroying it tears all of that down and cannot fail; the table's users
// destroy a box only after its slot is cleared, the table lock released and
// the call running on it, if any, has left (retire, or a purge made by that
// call itself). The calls that use the client take turns through the box's
// gate. revoked() and wake() are called with the table lock held, from any
// thread, also while another thread runs a call on the same handle: they must
// not block, allocate or log (wake may take its queue's own mutex briefly);
// retire() calls end() the same way, without the table lock.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "capi/call_gate.h"
#include "storage/replica_lock.h"

namespace qv::capi {

class ClientBox {
 public:
  ClientBox() = default;
  ClientBox(const ClientBox&) = delete;
  ClientBox& operator=(const ClientBox&) = delete;
  virtual ~ClientBox() = default;

  // The client's revoked flag (an atomic byte read with relaxed ordering).
  virtual bool revoked() const noexcept = 0;
  // Ends a pull waiting on the client's tail inbox, if it has one.
  virtual void wake() noexcept = 0;
  // The client is closing: the running call ends what it asked of the server
  // and asks nothing more; as wake() otherwise.
  virtual void end() noexcept { wake(); }
  // The local database files that wiping the client deletes once the box is
  // destroyed.
  virtual std::vector<std::string> localFiles() const = 0;
  // Takes the lock that keeps other clients off the local files out of the
  // client, so that it outlasts the box: the files go before it lets them in.
  virtual storage::ReplicaLock takeReplicaLock() noexcept { return {}; }

  // Called by whoever removed the box from the table, before destroying it:
  // ends the call running on it and waits until that call has left.
  void retire() {
    gate->retire([this] { end(); });
  }

  // Shared with the calls that found the box; never null.
  const std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
};

}  // namespace qv::capi
