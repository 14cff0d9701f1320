// The live schema watch: at the start of each poll step, apply every
// descriptor change published since the last one, without blocking. The
// watch is started by the first schema pass, before its reads, so nothing
// put between that pass and the first poll is missed.
#include <memory>

#include "client/names.h"
#include "client/sync_client.h"
#include "jetstream/kv.h"
#include "nats/connection.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr uint64_t kEntryWaitNs = 1'000'000;  // the poll step waits no longer per entry

}  // namespace

Res<void> SyncClient::startSchemaWatch() {
  if (!t) return fail(Code::NotConnected);
  return guardAlloc([&]() -> Res<void> {
    auto bound = jetstream::kvBucket(t->js(), kv_schemas);
    if (!bound) return fail(bound.error());
    // The watcher keeps the handle's address: it lives on the heap first.
    auto kv = std::make_unique<jetstream::KV>(std::move(*bound));
    jetstream::WatchOptions options;
    options.updates_only = true;
    auto watch = kv->watchAll(options);
    if (!watch) return fail(watch.error());
    schema_watch.reset();
    schema_kv = std::move(kv);
    schema_watch = std::move(*watch);
    return {};
  });
}

Res<void> SyncClient::passAfterNewWatch() {
  auto r = syncSchemas();
  if (!r) {
    // What the pass did not read may have changed unwatched: the next poll
    // starts over rather than trust the new watch alone.
    schema_watch.reset();
    schema_kv.reset();
  }
  return r;
}

Res<void> SyncClient::drainSchemaWatch(std::vector<std::string>* changed, std::vector<std::string>* seeded) {
  if (!schema_watch) {
    // A poll already woken asks nothing it cannot wait for and a later poll
    // could not take up: each watch's consumer pushes to an inbox of its own.
    const nats::RequestScope* scope = nats::RequestScope::current();
    if (scope != nullptr && scope->wake().woken()) return fail(nats::Error::Interrupted);
    if (auto r = startSchemaWatch(); !r) return r;
    // A watch that starts after a pass has read the descriptors would miss
    // what was put in between: read them all again.
    if (schema_pass_ran) {
      if (auto r = passAfterNewWatch(); !r) return r;
    }
  }
  uint64_t applied = 0;
  for (;;) {
    auto next = schema_watch->next(jetstream::TimeoutValue::duration(kEntryWaitNs));
    if (!next) {
      const Error e(next.error());
      if (e.is("Timeout")) break;
      if (!e.is("ConsumerNotFound")) return unexpected(e);
      // The server dropped the watch's consumer (a long outage): it will
      // never deliver again. A new watch, then every descriptor read afresh.
      log::info(log::Scope::Libqv, "schema watch: {s} \xe2\x80\x94 watching anew and reading every schema", {e.name()});
      schema_watch.reset();
      schema_kv.reset();
      if (auto r = startSchemaWatch(); !r) return r;
      if (auto r = passAfterNewWatch(); !r) return r;
      break;
    }
    if (!*next) break;  // end of the current values; none with updates only
    auto step = guardAlloc([&]() -> Res<void> {
      const jetstream::KVEntry& entry = **next;
      if (entry.operation != jetstream::KVOperation::PUT) return {};
      const std::string key(entry.key);
      if (opts.follow_all) {
        if (auto r = follow(key); !r) return r;
      }
      if (!follows(followed, key)) return {};
      auto desc = json::parse(entry.value);
      if (!desc) return {};  // a malformed descriptor waits for its next put
      if (auto r = applyDescriptor(key, *desc); !r) {
        log::warning(log::Scope::Libqv, "{s}: live schema not applied: {s}", {printableName(key), r.error().name()});
        return {};
      }
      ++applied;
      return {};
    });
    if (!step) return step;
  }
  if (auto r = rereadSchemas(applied); !r) return r;
  if (applied > 0) retryHeld(changed);
  // An open gap whose next attempt has come asks for a pass too; asked
  // first, so that a pass due anyway sees which gaps a new chain made due.
  const bool gap_due = gapDue();
  if (reseed_pending || gap_due) {
    reseed_pending = false;
    if (auto r = runSeedingPass(seeded); !r) {
      log::info(log::Scope::Libqv, "re-seed after epoch move: {s} \xe2\x80\x94 {s}", {r.error().name(), st->errMsg()});
    }
  }
  return {};
}

Res<void> SyncClient::rereadSchemas(uint64_t& applied) {
  if (!t) return fail(Code::NotConnected);
  // Offline, a read would only cost the poll its time-out.
  if (schemas_unread.empty() || t->conn().getStatus() != nats::ConnectionStatus::connected) return {};
  return guardAlloc([&]() -> Res<void> {
    while (!schemas_unread.empty()) {
      const std::string table = schemas_unread.front();
      auto value = t->kvGet(kv_schemas, table);
      if (!value && Error(value.error()) == Code::OutOfMemory) return fail(Code::OutOfMemory);
      if (!value) return {};  // still unreadable: one wait per step, the next step tries again
      schemas_unread.erase(schemas_unread.begin());
      if (!*value) continue;  // none published: the watch brings the first put
      // As the watch does: a malformed descriptor waits for its next put.
      auto desc = json::parse(**value);
      if (!desc) continue;
      if (auto r = applyDescriptor(table, *desc); !r) {
        log::warning(log::Scope::Libqv, "{s}: live schema not applied: {s}", {printableName(table), r.error().name()});
        continue;
      }
      ++applied;
    }
    return {};
  });
}

Res<void> SyncClient::runSeedingPass(std::vector<std::string>* seeded) {
  if (seeding_pass_for_test) return seeding_pass_for_test(seeded);
  return gapAndSeed(seeded);
}

}  // namespace qv::client
