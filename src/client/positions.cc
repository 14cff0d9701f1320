// Stream positions: the last applied sequence and the recorded creation time
// of each CDC stream, in _qvx_stream_seq. Nothing is cached: every read goes
// to the table, so a position written in a rolled-back transaction is gone.
#include "client/sync_client.h"

namespace qv::client {

Res<uint64_t> SyncClient::storedSeq(std::string_view stream) {
  return guardAlloc([&]() -> Res<uint64_t> {
    storage::Value params[] = {storage::Value::text(std::string(stream))};
    auto rows = st->query("SELECT last_seq FROM _qvx_stream_seq WHERE stream = ?", params);
    // A missing table is an error, never position 0: only a missing row is.
    if (!rows) return fail(rows.error());
    if (rows->empty() || rows->front().empty()) return uint64_t{0};
    // Sequences of 2^63 and above are stored in the signed column as their bits.
    return static_cast<uint64_t>(rows->front()[0].asInt());
  });
}

Res<void> SyncClient::persistSeq(std::string_view stream, uint64_t seq) {
  return guardAlloc([&]() -> Res<void> {
    storage::Value params[] = {storage::Value::text(std::string(stream)),
                               storage::Value::integer(static_cast<int64_t>(seq))};
    auto r = st->query(
        "INSERT INTO _qvx_stream_seq (stream, last_seq) VALUES (?, ?) ON CONFLICT(stream) DO UPDATE SET last_seq = "
        "excluded.last_seq",
        params);
    if (!r) return fail(r.error());
    ++positions_epoch;
    return {};
  });
}

Res<std::optional<std::string>> SyncClient::storedCreated(std::string_view stream) {
  return guardAlloc([&]() -> Res<std::optional<std::string>> {
    storage::Value params[] = {storage::Value::text(std::string(stream))};
    auto rows = st->query("SELECT created FROM _qvx_stream_seq WHERE stream = ?", params);
    if (!rows) return fail(rows.error());
    if (rows->empty() || rows->front().empty() || rows->front()[0].tag() != storage::Value::Tag::Text) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(rows->front()[0].bytes()));
  });
}

Res<void> SyncClient::persistCreated(std::string_view stream, std::string_view created) {
  return guardAlloc([&]() -> Res<void> {
    storage::Value params[] = {storage::Value::text(std::string(stream)), storage::Value::text(std::string(created))};
    auto r = st->query(
        "INSERT INTO _qvx_stream_seq (stream, last_seq, created) VALUES (?, 0, ?) ON CONFLICT(stream) DO UPDATE SET "
        "created = excluded.created",
        params);
    if (!r) return fail(r.error());
    ++positions_epoch;
    return {};
  });
}

}  // namespace qv::client
