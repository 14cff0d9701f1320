// qv_client_connect and the handle operations against a real nats-server,
// on SQLite, DuckDB and PostgreSQL replicas.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capi/client_fixture.h"
#include "capi/handle_table.h"
#include "capi/sync_box.h"
#include "core/grammar.h"
#include "jetstream/stderr_capture.h"
#include "platform/json.h"
#include "qvcore.h"
#include "storage/engines_fixture.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace qv::capi {
namespace {

using testing::exists;
using testing::lastError;

// Set for the whole run by the environment below, so the tests share one server; it is null before
// SetUp and after TearDown, and the fixture's options() reads it without a check.
qv::testing::NatsServer* server = nullptr;

class ServerEnvironment : public ::testing::Environment {
 public:
  // release() gives up the smart pointer's ownership, which is why TearDown has to delete the
  // server itself.
  void SetUp() override { server = qv::testing::NatsServer::start().release(); }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};
// Registered while statics are initialised, hence before the tests run. GoogleTest owns the
// environment and deletes it, so nothing here may.
const auto* const server_environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// GoogleTest builds a new fixture object for each test, so dir_ is a new folder each time and
// equal database names in two tests do not meet.
class Connect : public ::testing::Test {
 protected:
  // Options with the test server and a database in the test's folder.
  std::string options(json::Object extra, const std::string& db = "replica.db") {
    // The defaults go in first and extra is put over them by key, so a test can swap in its own
    // natsUrl, as those that dial port 1 do.
    json::Object o;
    o.append("natsUrl", json::Value(server->url()));
    o.append("dbPath", json::Value(dir_.file(db)));
    for (auto& m : extra) o.put(m.key, std::move(m.value));
    return json::toString(json::Value(std::move(o)));
  }
  // Members are copied, not moved, because the elements of an initializer_list are const.
  static json::Object with(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Object o;
    for (const auto& m : members) o.put(m.first, m.second);
    return o;
  }
  // The handle must be live, since what get() finds is dereferenced unchecked. A box of another
  // kind makes the reference cast throw std::bad_cast. Don't use the result after the handle is
  // closed.
  static client::SyncClient& clientOf(uint64_t handle) { return *dynamic_cast<SyncBox&>(*clients().get(handle)).c; }

  qv::testing::TempDir dir_{"qvconnect"};
};

// Runs one full life of a client per engine: connect, inspect the client behind the handle, call
// it from a second thread, close it, then check what the dead handle answers.
TEST_F(Connect, OpensAndClosesOnEveryEngine) {
  const std::string pg = storage::testing::freshPostgresUrl();
  struct Case {
    const char* name;
    json::Object extra;
    storage::Engine engine;
  };
  std::vector<Case> cases;
  cases.push_back({"sqlite", with({{"principal", "ann"}}), storage::Engine::sqlite});
  cases.push_back({"duckdb", with({{"engine", "duckdb"}, {"principal", "ann"}}), storage::Engine::duckdb});
  // The one case without a principal, so it also covers the plain "_INBOX" prefix checked below;
  // the two with "ann" expect "_INBOX.ann".
  cases.push_back({"postgres", with({{"dbUrl", pg}}), storage::Engine::postgres});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name goes into the file name, as in "r-duckdb", so that no engine opens a file made
    // by another.
    uint64_t h = qv_client_connect(options(std::move(c.extra), std::string("r-") + c.name).c_str());
    ASSERT_NE(h, 0u) << lastError();
    EXPECT_EQ(qv_last_error(), nullptr);
    EXPECT_EQ(qv_client_live(), 1);
    client::SyncClient& sc = clientOf(h);
    EXPECT_EQ(sc.st->engine(), c.engine);
    EXPECT_EQ(sc.ro->engine(), c.engine);
    // The marks fix the order of startup: database, grammar check, then dialling. The grammar
    // mismatch test below relies on it, as it expects a database file but no connection attempt.
    ASSERT_EQ(sc.startup.n, 3u);
    EXPECT_STREQ(sc.startup.marks[0].name, "db");
    EXPECT_STREQ(sc.startup.marks[1].name, "grammar");
    EXPECT_STREQ(sc.startup.marks[2].name, "dial");
    EXPECT_EQ(sc.cdc_public, "CDC_PUBLIC");
    EXPECT_EQ(sc.open_tenants, (std::vector<std::string>{"_default"}));
    EXPECT_EQ(sc.inbox_prefix, sc.opts.principal.empty() ? "_INBOX" : "_INBOX.ann");
    // Any thread may ask and wake while the client exists.
    int woke = -1, revoked = -1;
    std::thread other([&] {
      woke = qv_client_wake(h);
      revoked = qv_client_revoked(h);
    });
    // The two results are plain ints written by the other thread; the join is what makes reading
    // them afterwards well defined.
    other.join();
    EXPECT_EQ(woke, 0);
    EXPECT_EQ(revoked, 0);
    EXPECT_EQ(qv_client_close(h), 0);
    // A closed handle answers 1 to close and wake, but -1 to revoked, where 0 means not revoked
    // and 1 means revoked.
    EXPECT_EQ(qv_client_close(h), 1);
    EXPECT_EQ(qv_client_revoked(h), -1);
    EXPECT_EQ(qv_client_wake(h), 1);
    EXPECT_EQ(qv_client_live(), 0);
  }
}

TEST_F(Connect, WakeEndsAPullWaitOnTheTailInboxFromAnotherThread) {
  uint64_t h = qv_client_connect(options({}).c_str());
  ASSERT_NE(h, 0u) << lastError();
  client::SyncClient& sc = clientOf(h);
  auto inbox = sc.t->js().pullInbox();
  ASSERT_TRUE(inbox);
  // The test puts a pull inbox into the client by hand, because the tail inbox is where the wake
  // has to find the wait it ends.
  sc.tail_inbox.reset(std::move(*inbox));
  const auto start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    // Gives the main thread time to enter the wait below, so that the wake meets a wait already in
    // progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(qv_client_wake(h), 0);
  });
  auto got = sc.tail_inbox->inbox_subscription->nextMsgTimeout(platform::Timeout::after(std::chrono::seconds(20)));
  // Joined before the close further down, so the waker can't use the handle after it is gone.
  waker.join();
  EXPECT_FALSE(got);  // ended as if its time had run out, long before it did
  // An empty result alone would also come from a wait that ran its full 20 seconds; the 10 second
  // bound tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(qv_client_close(h), 0);  // the inbox is ended with the client
}

TEST_F(Connect, APurgeRemovesTheHandleAndDeletesTheLocalFiles) {
  const std::string db = dir_.file("purged.db");
  uint64_t h = qv_client_connect(options(with({{"principal", "ann"}}), "purged.db").c_str());
  ASSERT_NE(h, 0u) << lastError();
  auto& box = dynamic_cast<SyncBox&>(*clients().get(h));
  // With no purge requested the call returns false and must leave the client in place, as box is
  // used again right after.
  EXPECT_FALSE(purgeIfAsked(h, box));  // not asked
  // Identity path and purge flag are set directly on the box and its client, so the purge runs
  // without an operator's message and has an identity file to delete.
  box.id_path = db + ".identity";
  qv::testing::writeFile(*box.id_path, "{}");
  box.c->purge_requested = true;
  // Capturing has to start before the purge, which writes its warning while it runs.
  jetstream::testing::StderrCapture err;
  // The handle leaves the table here, so the checks that follow go by the path and the handle
  // number and no longer touch box.
  EXPECT_TRUE(purgeIfAsked(h, box));
  EXPECT_TRUE(err.contains("warning(libqv): quorvane: 'ann' REVOKED with a purge by the operator")) << err.text();
  for (const char* suffix : {"", "-wal", "-shm", ".identity"}) EXPECT_FALSE(exists(db + suffix)) << suffix;
  // A purged handle still answers 1 after its removal, unlike a closed one, which answers -1.
  EXPECT_EQ(qv_client_revoked(h), 1);
  EXPECT_EQ(qv_client_live(), 0);
  // The caller owns the returned text and gives it back through qv_free.
  char* gone = goneJson(h);
  EXPECT_STREQ(gone, "{\"error\":\"Revoked\"}");
  qv_free(gone);
}

TEST_F(Connect, FailuresAnswerZeroWithTheirText) {
  struct Case {
    const char* opts;  // nullptr: NULL options
    std::string want;
  };
  // These strings go to the call as written, without the fixture's defaults. The "a.b" case names
  // a port with no server, yet expects the text about the principal, so that check has to come
  // before any dialling.
  const Case cases[] = {
      {nullptr, "qv_client_connect failed: NoOptions"},
      {"[]", "qv_client_connect failed: BadOptions"},
      {"{", "qv_client_connect failed: Syntax"},
      {R"({"principal":"a.b","natsUrl":"nats://127.0.0.1:1"})",
       "qv_client_connect failed: BadOptions: the principal holds \".\", \"*\", \">\" or \"/\""},
      {R"({"invite":"inv-x","credsPath":""})",
       "qv_client_connect failed: an invite needs `holletUrl`: the hollet that redeems it"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv_client_connect(c.opts), 0u);
    // A null pointer must not be streamed as a C string, hence the "NULL" label.
    EXPECT_EQ(lastError(), c.want) << (c.opts ? c.opts : "NULL");
  }
  // A server that is not there: the connection's error by name, and no file
  // but the created database left behind.
  EXPECT_EQ(qv_client_connect(options(with({{"natsUrl", "nats://127.0.0.1:1"}})).c_str()), 0u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // text is left open because it names the connection's own error.
  EXPECT_EQ(lastError().rfind("qv_client_connect failed: ", 0), 0u);
  EXPECT_EQ(qv_client_live(), 0);
}

// A replica file the process may not write: SQLite would open it for reading
// only, and the client would look healthy while every write failed.
TEST_F(Connect, AReplicaThatCannotBeWrittenFailsWithItsReason) {
  const std::string db = dir_.file("sealed.db");
  // The first connect creates the replica and closes it again, so there is a file to seal. The
  // second uses the same options, which leaves the lost write access as the only difference.
  const uint64_t first = qv_client_connect(options(with({{"principal", "ann"}}), "sealed.db").c_str());
  ASSERT_NE(first, 0u) << lastError();
  ASSERT_EQ(qv_client_close(first), 0);
  qv::testing::UnwritableFile sealed(db);
  // Where the file can't be made unwritable the case can't be set up, so the test is skipped, not
  // failed.
  if (!sealed.made()) GTEST_SKIP() << "this file system keeps the file writable";
  EXPECT_EQ(qv_client_connect(options(with({{"principal", "ann"}}), "sealed.db").c_str()), 0u);
  EXPECT_EQ(lastError(), "qv_client_connect failed: the replica database " + db +
                             " cannot be written: SQLite could open it for reading only");
  EXPECT_EQ(qv_client_live(), 0);
}

TEST_F(Connect, ThePrincipalFormsAnInboxPrefixOfAtMost64Bytes) {
  // "_INBOX." and 57 bytes fill the 64 the connection accepts.
  uint64_t h = qv_client_connect(options(with({{"principal", std::string(57, 'p')}}), "p57.db").c_str());
  ASSERT_NE(h, 0u) << lastError();
  // "_INBOX." is 7 bytes, so 57 more give exactly 64; the principal of 58 below would give 65 and
  // is refused.
  EXPECT_EQ(clientOf(h).inbox_prefix.size(), 64u);
  EXPECT_EQ(qv_client_close(h), 0);
  EXPECT_EQ(qv_client_connect(options(with({{"principal", std::string(58, 'p')}}), "p58.db").c_str()), 0u);
  EXPECT_EQ(lastError(), "qv_client_connect failed: InvalidInboxPrefix");
}

TEST_F(Connect, GrammarMismatchStopsBeforeTheServerAndLeavesNothingRunning) {
  // Warm-up: process-wide state (engine loaders, log, random) is made once.
  uint64_t warm = qv_client_connect(options({}).c_str());
  ASSERT_NE(warm, 0u) << lastError();
  qv_client_close(warm);
  // The baseline is taken after the warm-up client is closed, so one-time descriptors and threads
  // are already counted and only what the cases leave behind can show.
  const int fds = testing::openFds(), threads = testing::settledThreads();
  char own[64];
  const std::string hash(core::grammarHashHex(own));
  struct Case {
    std::string hash;
    bool ok;
  };
  // (An empty option counts as absent: no check at all.)
  const Case cases[] = {{"\t" + hash + "\n", true}, {"  ", false}, {"0" + hash.substr(1), false}};
  for (const Case& c : cases) {
    // A server that is not there: a mismatch must stop before dialling it.
    const std::string url = c.ok ? server->url() : "nats://127.0.0.1:1";
    uint64_t h = qv_client_connect(options(with({{"natsUrl", url}, {"grammarHash", c.hash}}), "g.db").c_str());
    if (c.ok) {
      ASSERT_NE(h, 0u) << lastError();
      qv_client_close(h);
    } else {
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(lastError(), "qv_client_connect failed: GrammarMismatch");
    }
  }
  EXPECT_TRUE(exists(dir_.file("g.db")));  // the database the open made stays
  EXPECT_EQ(testing::openFds(), fds);
  // Fewer threads than the baseline is fine, as one from the warm-up may still have ended; more is
  // not.
  EXPECT_LE(testing::settledThreads(threads), threads);  // none left running
}

TEST_F(Connect, JoinAndLeaveAnswerTheTenantListOrTheirError) {
  uint64_t h = qv_client_connect(options(with({{"principal", "ann"}}), "m.db").c_str());
  ASSERT_NE(h, 0u) << lastError();
  // Takes over the returned text, copies it and frees it, so each call can be checked in one line.
  // A null answer becomes "<null>", which equals none of the expected JSON texts.
  auto reply = [](char* text) {
    std::string out = text != nullptr ? text : "<null>";
    qv_free(text);
    return out;
  };
  EXPECT_EQ(reply(qv_client_join(h, nullptr)), R"({"error":"NullArgument"})");
  EXPECT_EQ(reply(qv_client_leave(h, nullptr)), R"({"error":"NullArgument"})");
  // A name with a dot is malformed by its form alone, while "zed" is well formed and is refused
  // for want of a stream.
  EXPECT_EQ(reply(qv_client_join(h, "a.b")), R"({"error":"TenantMalformed"})");
  EXPECT_EQ(reply(qv_client_join(h, "zed")), R"({"error":"JoinRefused"})");  // no such stream
  // Leaving a tenant that was never joined is no error; the answer is the list that remains, here
  // empty.
  EXPECT_EQ(reply(qv_client_leave(h, "zed")), R"({"tenants":[]})");
  EXPECT_EQ(qv_client_close(h), 0);
  // After the close the answer is still a JSON text to be freed, not null.
  EXPECT_EQ(reply(qv_client_join(h, "zed")), R"({"error":"UnknownHandle"})");
}

TEST_F(Connect, WipeDeletesExactlyTheReplicaFilesOfItsEngine) {
  const std::string pg = storage::testing::freshPostgresUrl();
  struct Case {
    const char* db;
    json::Object extra;
    std::vector<const char*> gone;  // suffixes of the database path
    std::vector<const char*> kept;
  };
  std::vector<Case> cases;
  // The ".wal" file is DuckDB's name for its log and not SQLite's, so this wipe must pass it by;
  // the next case is the reverse with "-wal" and "-shm". The identity file outlives every wipe,
  // whereas the purge above deletes it.
  cases.push_back({"w.sqlite", {}, {"", "-wal", "-shm"}, {".wal", ".identity"}});
  cases.push_back({"w.duckdb", with({{"engine", "duckdb"}}), {"", ".wal"}, {"-wal", "-shm", ".identity"}});
  // The replica lives in PostgreSQL, so nothing at the local path belongs to it and each local
  // file must stay.
  cases.push_back({"w.pg", with({{"dbUrl", pg}}), {}, {"", "-wal", "-shm", ".wal", ".identity"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.db);
    const std::string db = dir_.file(c.db);
    uint64_t h = qv_client_connect(options(std::move(c.extra), c.db).c_str());
    ASSERT_NE(h, 0u) << lastError();
    for (const char* suffix : {"-wal", "-shm", ".wal", ".identity"}) {
      // Only missing files are made up, so that those the open engine is using are not
      // overwritten.
      if (!exists(db + suffix)) qv::testing::writeFile(db + suffix, "x");
    }
    if (!exists(db)) qv::testing::writeFile(db, "x");
    EXPECT_EQ(qv_client_wipe(h), 0);
    // The first wipe also gives up the handle, so the second finds none and answers 1, as a second
    // close does.
    EXPECT_EQ(qv_client_wipe(h), 1);
    for (const char* suffix : c.gone) EXPECT_FALSE(exists(db + suffix)) << suffix;
    for (const char* suffix : c.kept) EXPECT_TRUE(exists(db + suffix)) << suffix;
  }
}

TEST_F(Connect, TheSixtyFifthHandleIsRefused) {
  std::vector<uint64_t> handles;
  // Fills the table with c0.db to c63.db, one file per client; c64.db below is then the
  // sixty-fifth and finds no slot.
  for (int i = 0; i < 64; ++i) {
    uint64_t h = qv_client_connect(options({}, "c" + std::to_string(i) + ".db").c_str());
    ASSERT_NE(h, 0u) << i << ": " << lastError();
    handles.push_back(h);
  }
  EXPECT_EQ(qv_client_connect(options({}, "c64.db").c_str()), 0u);
  EXPECT_EQ(lastError(), "qv_client_connect failed: HandleTableFull");
  EXPECT_EQ(qv_client_live(), 64);
  EXPECT_EQ(qv_client_close(handles[5]), 0);
  uint64_t again = qv_client_connect(options({}, "c65.db").c_str());
  ASSERT_NE(again, 0u) << lastError();
  EXPECT_NE(again, handles[5]);  // the same slot, another generation
  // The new handle replaces the closed one in the list, so the loop below closes 64 live handles
  // once each and expects 0 from every close.
  handles[5] = again;
  for (uint64_t h : handles) EXPECT_EQ(qv_client_close(h), 0);
  EXPECT_EQ(qv_client_live(), 0);
}

TEST_F(Connect, TwoHundredCyclesLeaveNoDescriptorOrThread) {
  // As in the grammar test, a first client is opened and closed so that one-time state is in the
  // baseline.
  uint64_t warm = qv_client_connect(options({}).c_str());
  ASSERT_NE(warm, 0u) << lastError();
  qv_client_close(warm);
  const int fds = testing::openFds(), threads = testing::settledThreads();
  for (int i = 0; i < 200; ++i) {
    // Every cycle opens the same replica.db, so each open after the first also meets the file that
    // the last close left.
    uint64_t h = qv_client_connect(options({}).c_str());
    ASSERT_NE(h, 0u) << i << ": " << lastError();
    ASSERT_EQ(qv_client_close(h), 0);
  }
  EXPECT_EQ(testing::openFds(), fds);
  EXPECT_LE(testing::settledThreads(threads), threads);  // none left running
}

// Run in a child process of its own, so that no earlier test has loaded
// DuckDB: with dbUrl the engine option is ignored and DuckDB never loads.
TEST_F(Connect, PostgresWinsOverDuckdbAndDuckdbIsNeverLoaded) {
  const std::string pg = storage::testing::freshPostgresUrl();
  qv::testing::SpawnOptions spawn;
  // The child runs the same binary, so its environment starts a server of its own; these variables
  // point it at the parent's server, database URL and folder instead.
  spawn.env = {"QV_CHILD_NATS=" + server->url(), "QV_CHILD_DBURL=" + pg, "QV_CHILD_DB=" + dir_.file("child.db")};
  auto child =
      qv::testing::ChildProcess::spawn({"/proc/self/exe", "--gtest_filter=Child.PostgresOnlyWithDbUrl"}, spawn);
  auto status = child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first; a child ended
  // by a signal fails here.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(Child, PostgresOnlyWithDbUrl) {
  const char* nats = std::getenv("QV_CHILD_NATS");
  // In an ordinary run the variable is unset and the test skips itself. Only this one is checked,
  // so whoever sets it must set the other two as well.
  if (nats == nullptr) GTEST_SKIP() << "runs as the child of another test";
  json::Object o;
  o.append("natsUrl", json::Value(nats));
  o.append("dbUrl", json::Value(std::getenv("QV_CHILD_DBURL")));
  o.append("dbPath", json::Value(std::getenv("QV_CHILD_DB")));
  // Asks for DuckDB along with a dbUrl, the conflict under test: PostgreSQL has to win.
  o.append("engine", json::Value("duckdb"));
  uint64_t h = qv_client_connect(json::toString(json::Value(std::move(o))).c_str());
  ASSERT_NE(h, 0u) << lastError();
  EXPECT_EQ(dynamic_cast<SyncBox&>(*clients().get(h)).c->st->engine(), storage::Engine::postgres);
  // /proc/self/maps lists the files mapped into this process, so a loaded DuckDB library would
  // appear there by name. It is read while the client is open, after every step of the connect
  // that could have loaded it.
  EXPECT_EQ(qv::testing::readFile("/proc/self/maps").find("libduckdb"), std::string::npos);
  EXPECT_EQ(qv_client_close(h), 0);
}

}  // namespace
}  // namespace qv::capi
