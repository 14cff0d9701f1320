// Whether a queued write was ever handed to a publish, kept in the replica
// (_qvx_unsent lists those never handed over): a write that never left the
// process can have no verdict, and only such a write may be called lost when
// its table or tenant goes. The record that a write may be sent is committed
// before any byte of it leaves, so a crash in between can only leave a write
// waiting for a verdict, never have one the server applied called lost.
//
// A write the flush right after it sends at once is recorded as possibly
// sent by the write's own transaction (the usual case costs the publish no
// statement); any other is recorded as never sent, and leaves the list in a
// commit of its own just before its first publish.
#include "client/bookkeeping.h"
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {

Res<void> SyncClient::loadUnsent() {
  if (outbox_sends.loaded) return {};
  return guardAlloc([&]() -> Res<void> {
    if (auto r = ensureUnsent(*st); !r) return r;
    // What a discard or settle left behind (deleted with its outbox row
    // only when this process knew it unsent).
    if (auto r = st->query("DELETE FROM _qvx_unsent WHERE msg_id NOT IN (SELECT msg_id FROM _quorvane_outbox)"); !r) {
      return fail(r.error());
    }
    auto rows = st->query("SELECT msg_id FROM _qvx_unsent");
    if (!rows) return fail(rows.error());
    for (const storage::Row& row : *rows) {
      if (!row.empty() && row[0].tag() == storage::Value::Tag::Text) outbox_sends.unpublished.emplace(row[0].bytes());
    }
    outbox_sends.loaded = true;
    return {};
  });
}

bool SyncClient::flushSendsAtOnce() {
  return serverAnswering() && wall_ms() >= hold_until_ms && !outbox_sends.no_stream;
}

Res<void> SyncClient::keepUnsent(storage::Storage& on, std::string_view msg_id) {
  return guardAlloc([&]() -> Res<void> {
    const storage::Value id = storage::Value::text(std::string(msg_id));
    if (auto r =
            on.query("INSERT INTO _qvx_unsent (msg_id) VALUES (?) ON CONFLICT (msg_id) DO NOTHING", std::span(&id, 1));
        !r) {
      return fail(r.error());
    }
    return {};
  });
}

Res<void> SyncClient::forgetUnsent(storage::Storage& on, std::string_view msg_id) {
  if (outbox_sends.unpublished.count(std::string(msg_id)) == 0) return {};
  return guardAlloc([&]() -> Res<void> {
    const storage::Value id = storage::Value::text(std::string(msg_id));
    if (auto r = on.query("DELETE FROM _qvx_unsent WHERE msg_id = ?", std::span(&id, 1)); !r) return fail(r.error());
    return {};
  });
}

Res<void> SyncClient::handOver(std::string_view msg_id) {
  const std::string id(msg_id);
  if (outbox_sends.ahead == id) {
    outbox_sends.ahead.reset();
  } else if (outbox_sends.unpublished.count(id) != 0) {
    if (auto r = forgetUnsent(*st, id); !r) return r;
  }
  outbox_sends.unpublished.erase(id);
  return {};
}

void SyncClient::neverSent(std::string_view msg_id) {
  try {
    outbox_sends.unpublished.emplace(msg_id);
    if (outbox_sends.ahead == msg_id) outbox_sends.ahead.reset();
    // Left as it is, the replica says "perhaps sent": a later process would
    // only wait for the verdict.
    if (auto r = keepUnsent(*st, msg_id); !r) {
      log::info(log::Scope::Libqv, "outbox: {s} not recorded as unsent ({s})",
                {msg_id, log::Arg::error(r.error().name())});
    }
  } catch (const std::bad_alloc&) {
    // The same: the replica's record errs toward "perhaps sent".
  }
}

void SyncClient::settleAhead() {
  if (!outbox_sends.ahead) return;
  const std::string id = std::move(*outbox_sends.ahead);
  outbox_sends.ahead.reset();
  // Gone from the outbox already (settled as lost): nothing to record.
  if (outbox_sends.unpublished.count(id) != 0) neverSent(id);
}

}  // namespace qv::client
