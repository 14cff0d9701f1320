// Construction, teardown and the cross-thread wake of the sync client.
#include "client/sync_client.h"

#include "client/switches.h"
#include "nats/connection.h"
#include "storage/replica_lock.h"

namespace qv::client {

Res<void> SyncClient::openDatabases() {
  using storage::Storage;
  // The connection string alone decides the engine; DuckDB is then never loaded.
  if (opts.db_url) {
    auto rw = Storage::openPostgres(opts.db_url->c_str(), false);
    if (!rw) return fail(rw.error());
    st = std::move(*rw);
    if (auto held = storage::lockSchema(*st); !held) return fail(held.error());
    auto read = Storage::openPostgres(opts.db_url->c_str(), true);
    if (!read) return fail(read.error());
    ro = std::move(*read);
    return {};
  }
  // Taken before the open: a second open of a DuckDB file in one process
  // would be a second database on the same file.
  auto held = storage::ReplicaLock::onFile(opts.db_path);
  if (!held) return fail(held.error());
  replica_lock = std::move(*held);
  if (opts.engine == storage::Engine::duckdb) {
    auto rw = Storage::openDuckdb(opts.db_path.c_str());
    if (!rw) return fail(rw.error());
    st = std::move(*rw);
    auto read = Storage::openDuckdbShared(*st);
    if (!read) return fail(read.error());
    ro = std::move(*read);
    return {};
  }
  // The read-write open creates a missing file, so the read-only one that
  // follows finds it even on the first start.
  auto rw = Storage::open(opts.db_path.c_str());
  if (!rw) return fail(rw.error());
  st = std::move(*rw);
  auto read = Storage::openReadOnly(opts.db_path.c_str());
  if (!read) return fail(read.error());
  ro = std::move(*read);
  return {};
}

Res<std::unique_ptr<SyncClient>> SyncClient::init(Options options) {
  return guardAlloc([&]() -> Res<std::unique_ptr<SyncClient>> {
    std::unique_ptr<SyncClient> c(new SyncClient());
    readSwitches();
    c->opts = std::move(options);
    c->followed = c->opts.tables;
    c->startup.start();
    // On any failure below the record's destructor closes what was opened,
    // in reverse order.
    if (auto r = c->openDatabases(); !r) return unexpected(r.error());
    c->ledger.watch(*c->st);
    c->ledger.setChecking(ledgerCheckEnabled());
    c->startup.mark("db");
    if (auto r = c->loadGrammar(); !r) return unexpected(r.error());
    c->startup.mark("grammar");
    c->inbox_prefix = c->opts.principal.empty() ? std::string("_INBOX") : "_INBOX." + c->opts.principal;

    jetstream::ConnectOptions connect;
    connect.url = c->opts.url;
    if (!c->opts.creds_path.empty()) connect.creds_path = c->opts.creds_path;
    if (!c->opts.creds.empty()) connect.creds = c->opts.creds;
    connect.inbox_prefix = c->inbox_prefix;
    connect.js_domain = c->opts.js_domain;
    connect.ca_file = c->opts.ca_file;
    // A poll waiting out a reconnection goes on as soon as the server is back.
    connect.reconnected = [client = c.get()] {
      client->connection_returns.fetch_add(1);
      client->woken.set();
    };
    auto transport = jetstream::Transport::connect(connect);
    if (connect.creds) enroll::wipe(*connect.creds);
    if (!transport) return fail(transport.error());
    c->t = std::move(*transport);
    c->startup.mark("dial");
    return c;
  });
}

Res<std::unique_ptr<SyncClient>> SyncClient::offlineForTest(Options options, std::unique_ptr<storage::Storage> rw) {
  return guardAlloc([&]() -> Res<std::unique_ptr<SyncClient>> {
    std::unique_ptr<SyncClient> c(new SyncClient());
    c->opts = std::move(options);
    c->followed = c->opts.tables;
    c->st = std::move(rw);
    c->ledger.watch(*c->st);
    if (auto r = c->loadGrammar(); !r) return unexpected(r.error());
    return c;
  });
}

void SyncClient::releaseHandles() {
  // Subscriptions end before the transport whose connection they use; pull
  // subscriptions before the shared inbox they borrow; the watcher before the
  // bucket handle it refers to.
  schema_watch.reset();
  schema_kv.reset();
  verdicts.reset();
  serve_subs.clear();
  pending.clear();
  dropTails();
  t.reset();
}

SyncClient::~SyncClient() {
  // Closing the handle is the host's last call on it: the replies it holds
  // have handed their outcomes over.
  handOverListed();
  releaseHandles();
  sent_at.clear();
  last_pending.clear();
  flows.clear();
  // On DuckDB the read connection borrows the writer's database: it goes first.
  ro.reset();
  st.reset();
}

bool SyncClient::serverAnswering() { return t != nullptr && t->conn().answering(); }

void SyncClient::end() noexcept {
  // Counted before the wake that has the waits look at it.
  end_count.fetch_add(1);
  wake();
}

void SyncClient::wake() noexcept {
  wake_count.fetch_add(1);
  woken.set();
  if (t != nullptr) t->conn().wakeRequests();
  if (jetstream::PullInbox* inbox = tail_inbox.get(); inbox != nullptr && inbox->inbox_subscription != nullptr) {
    inbox->inbox_subscription->messages.wake();
  }
}

}  // namespace qv::client
