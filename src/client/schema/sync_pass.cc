// The schema sync pass: read every followed table's descriptor once and
// apply it, then create or complete the bookkeeping tables and replay held
// events once. Runs at every one-shot sync, at every join, and when the live
// watch had to be replaced.
#include "client/names.h"
#include "client/sync_client.h"
#include "jetstream/kv.h"
#include "platform/log.h"

namespace qv::client {

Res<void> SyncClient::refreshFollowed() {
  if (!t) return fail(Code::NotConnected);
  auto keys = t->kvKeys(kv_schemas);
  if (!keys) {
    log::info(log::Scope::Libqv, "schemas: keys not listed ({s}) \xe2\x80\x94 following what is known",
              {Error(keys.error()).name()});
    return {};
  }
  for (const std::string& key : *keys) {
    if (auto r = follow(key); !r) return r;
  }
  return {};
}

Res<void> SyncClient::syncSchemas() {
  if (!t) return fail(Code::NotConnected);
  // The watch starts before the reads: a descriptor put while they run
  // reaches the client through it (applying one twice changes nothing).
  // Should it not start, the next poll's watch step starts it and reads
  // everything again.
  if (!schema_watch) (void)startSchemaWatch();
  schema_pass_ran = true;
  if (opts.follow_all) {
    if (auto r = refreshFollowed(); !r) return r;
  }
  // A bucket that cannot be bound (missing, unreachable) is no sign that
  // every descriptor is missing: the pass fails rather than follow nothing.
  if (auto bound = jetstream::kvBucket(t->js(), kv_schemas); !bound) return fail(bound.error());
  // By index: applying a descriptor never changes the followed list, but a
  // reference into it would not survive one that did.
  for (size_t i = 0; i < followed.size(); ++i) {
    auto done = guardAlloc([&]() -> Res<void> {
      const std::string table = followed[i];
      auto value = t->kvGet(kv_schemas, table);
      if (!value && Error(value.error()) == Code::OutOfMemory) return fail(Code::OutOfMemory);
      // A read that failed says nothing about the descriptor: it counts as
      // missing, and the poll reads it again until a read succeeds (the
      // watch delivers only later changes).
      if (!value) {
        (void)appendUnique(schemas_unread, table);
      } else {
        std::erase(schemas_unread, table);
      }
      if (!value || !*value) {
        log::info(log::Scope::Libqv, "schema missing for {s}", {printableName(table)});
        return {};
      }
      auto desc = json::parse(**value);
      if (!desc) return fail(desc.error());
      return applyDescriptor(table, *desc);
    });
    if (!done) return done;
  }
  if (auto r = ensureBookkeeping(); !r) return r;
  retryHeld(nullptr);
  return {};
}

}  // namespace qv::client
