// The host process killed with SIGKILL while it works, and a new one started
// on the same replica, again and again under a steady workload: the last
// host must find the replica equal to the deployment's model row for row,
// every write any of the hosts queued settled exactly once, and its outcome
// listed by a host: once, unless the host that listed it was killed before
// its next call (it then comes again, and only then).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/deployment_fixture.h"
#include "e2e/host_fixture.h"
#include "support/nats_server.h"

namespace qv::e2e {
namespace {

using namespace testing;
using qv::testing::TempDir;

// Lines appended to a file, each with one write(2), so that a reader in
// another process never sees half a line of a host that was killed.
class EventLog {
 public:
  explicit EventLog(const char* path) : fd_(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  ~EventLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void line(const std::string& text) {
    const std::string l = text + "\n";
    EXPECT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

 private:
  int fd_;
};

// The host of one cycle, run by HostKilled as a process of its own and
// killed there: it connects, syncs and polls, writing a task every other
// poll and flushing after every second write, and logs how far it got:
// "connected", "synced", "polled" when a poll returned, then "outcome MSGID
// OUTCOME" for each outcome it listed and "applied N"; "intent ID" before a
// write, "write ID MSGID" after it; "flushed N" after a flush that settled
// N writes, "settled-by-flush N" when N > 0.
TEST(HostChild, SyncsPollsAndWritesUntilKilled) {
  const char* options = std::getenv("QV_HOST_CHILD_OPTIONS");
  if (options == nullptr || std::getenv("QV_HOST_CHILD_STEP") != nullptr) {
    GTEST_SKIP() << "runs as the child of HostKilled";
  }
  const std::string tag = std::getenv("QV_HOST_CHILD_TAG");
  EventLog log(std::getenv("QV_HOST_CHILD_LOG"));
  Host host(options);
  ASSERT_TRUE(host.open());
  log.line("connected");
  const json::Value synced = host.sync();
  ASSERT_FALSE(isError(synced)) << json::toString(synced);
  log.line("synced");
  int writes = 0;
  // Bounds a child whose parent never kills it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    const json::Value reply = host.poll(50);
    if (!isError(reply)) {
      log.line("polled");
      for (const json::Value& o : reply.find("outcomes")->asArray()) {
        log.line("outcome " + o.find("msgId")->asString() + " " + o.find("outcome")->asString());
      }
      if (const int64_t n = intOf(reply, "applied"); n > 0) log.line("applied " + std::to_string(n));
    }
    if (round % 2 == 1 && writes < 8) {
      const std::string id = "acme-k" + tag + "-" + std::to_string(++writes);
      log.line("intent " + id);
      const std::string msg_id = msgIdOf(host.mutate("tasks", "insert", hostTaskKey(id), hostTaskValues()));
      log.line("write " + id + " " + msg_id);
      if (writes % 2 == 0) {
        // Settles what arrives within the wait: those outcomes are listed by a later poll.
        const int64_t settled = intOf(host.flush(2000), "settled");
        log.line((settled > 0 ? "settled-by-flush " : "flushed ") + std::to_string(settled));
      }
    }
  }
}

// The host of one step of the tests below, run as a process of its own: it
// connects and syncs, does its step, logs it and waits to be killed. "flush":
// writes a task ("write ID MSGID") and flushes until a flush settled it
// ("flushed"). "stale": logs "synced", waits for the file <log>.go, edits task
// acme-1 ("write ID MSGID") and flushes until a flush settled a stale verdict
// ("flushed"); it never polls. "poll": polls until a reply lists outcomes
// ("outcome MSGID OUTCOME" for each, then "listed"), "none" after 20 s.
TEST(HostChild, TakesOneStepThenWaitsToBeKilled) {
  const char* options = std::getenv("QV_HOST_CHILD_OPTIONS");
  const char* step = std::getenv("QV_HOST_CHILD_STEP");
  if (options == nullptr || step == nullptr) GTEST_SKIP() << "runs as the child of HostKilled";
  const std::string log_path = std::getenv("QV_HOST_CHILD_LOG");
  EventLog log(log_path.c_str());
  Host host(options);
  ASSERT_TRUE(host.open());
  const json::Value synced = host.sync();
  ASSERT_FALSE(isError(synced)) << json::toString(synced);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  if (std::string_view(step) == "flush") {
    const std::string msg_id = msgIdOf(host.mutate("tasks", "insert", hostTaskKey("acme-f1"), hostTaskValues()));
    log.line("write acme-f1 " + msg_id);
    while (intOf(host.flush(1000), "settled") == 0) ASSERT_LT(std::chrono::steady_clock::now(), end);
    log.line("flushed");
  } else if (std::string_view(step) == "stale") {
    log.line("synced");
    while (!std::filesystem::exists(log_path + ".go")) {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string msg_id =
        msgIdOf(host.mutate("tasks", "update", hostTaskKey("acme-1"), R"({"title":"Edited by the host"})"));
    log.line("write acme-1 " + msg_id);
    // Other writers' verdicts count as settled too: only the stale one will do.
    for (;;) {
      const json::Value flushed = host.flush(1000);
      const json::Value* verdicts = isError(flushed) ? nullptr : flushed.find("verdicts");
      if (verdicts != nullptr && intOf(*verdicts, "stale") > 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end);
    }
    log.line("flushed");
  } else {
    for (;;) {
      const json::Value reply = host.poll(100);
      const json::Value* outcomes = isError(reply) ? nullptr : reply.find("outcomes");
      if (outcomes != nullptr && !outcomes->asArray().empty()) {
        for (const json::Value& o : outcomes->asArray()) {
          log.line("outcome " + o.find("msgId")->asString() + " " + o.find("outcome")->asString());
        }
        log.line("listed");
        break;
      }
      if (std::chrono::steady_clock::now() > end) {
        log.line("none");
        break;
      }
    }
  }
  // No further call on the handle: the kill comes first.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// One reply's listing of a write's outcome, and whether the host made
// another call after that reply (the outcome was then handed over).
struct Listing {
  std::string outcome;
  bool handed = false;
};

// What the killed hosts logged, all together.
struct HostLogs {
  std::map<std::string, std::string> writes;             // task id -> msgId, for writes whose call returned
  std::set<std::string> cut_short;                       // task ids whose write call was killed
  std::map<std::string, std::vector<Listing>> outcomes;  // msgId -> listings, host after host
  int64_t applied = 0;

  void read(const std::string& text) {
    std::set<std::string> intents;
    std::vector<std::pair<std::string, size_t>> in_hand;  // listed by this host's last reply
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string what, a, b;
      words >> what >> a >> b;
      // Each of these is logged once a later call returned.
      if (what == "polled" || what == "write" || what == "flushed" || what == "settled-by-flush") {
        for (const auto& [msg_id, i] : in_hand) outcomes[msg_id][i].handed = true;
        in_hand.clear();
      }
      if (what == "intent") intents.insert(a);
      if (what == "write") {
        writes[a] = b;
        intents.erase(a);
      }
      if (what == "outcome") {
        outcomes[a].push_back(Listing{b});
        in_hand.emplace_back(a, outcomes[a].size() - 1);
      }
      if (what == "applied") applied += std::stoll(a);
    }
    cut_short.insert(intents.begin(), intents.end());
  }
};

// Where a kill lands, in turn: in the polls' applies, right after a write's
// local apply and publish (before its verdict is settled), in the sync's
// drain of what arrived while no host ran, inside a write call, and right
// after a flush settled a write (before a poll listed its outcome).
struct Moment {
  const char* name;
  const char* after;  // the log line to wait for
  int times;          // how many of them
  int max_delay_ms;   // then a pause of up to this, varied by cycle
};
constexpr Moment kMoments[] = {
    {"in a poll's apply", "applied ", 3, 23},
    {"after a write, before its verdict", "write ", 2, 0},
    {"in the sync", "connected", 1, 40},
    {"inside a write call", "intent ", 2, 3},
    {"after a flush settled a write", "settled-by-flush ", 1, 0},
};

// Whether the log holds `times` lines that begin with `after`.
bool logged(const std::string& log, const char* after, int times) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) times -= line.rfind(after, 0) == 0 ? 1 : 0;
  return times <= 0;
}

// A host of TakesOneStepThenWaitsToBeKilled, started with its step on the
// replica of `options` and killed by the test.
class StepHost {
 public:
  StepHost(const TempDir& logs, const std::string& options, const std::string& step)
      : log_path_(logs.file(step + ".log")), out_path_(logs.file(step + ".out")) {
    qv::testing::SpawnOptions spawn;
    spawn.stdout_path = out_path_;
    spawn.stderr_path = out_path_;
    spawn.env = {"QV_HOST_CHILD_OPTIONS=" + options, "QV_HOST_CHILD_LOG=" + log_path_, "QV_HOST_CHILD_STEP=" + step};
    child_ = qv::testing::ChildProcess::spawn(
        {"/proc/self/exe", "--gtest_filter=HostChild.TakesOneStepThenWaitsToBeKilled"}, spawn);
  }
  // Waits until the host logged a line beginning with `line`, or "none";
  // false after a minute.
  bool awaitLine(const char* line) {
    const bool seen = waitUntil(
        [&] {
          const std::string log = qv::testing::readFile(log_path_);
          return logged(log, line, 1) || logged(log, "none", 1);
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(seen) << line << ": " << qv::testing::readFile(out_path_);
    return seen;
  }
  // Lets a "stale" host go on to its edit.
  void go() const { qv::testing::writeFile(log_path_ + ".go", ""); }
  // Kills the host (it must not have ended by itself) and answers its log.
  std::string kill() {
    child_.signal(SIGKILL);
    const auto status = child_.wait();
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
        << "ended by itself: " << qv::testing::readFile(out_path_);
    return qv::testing::readFile(log_path_);
  }

 private:
  std::string log_path_, out_path_;
  qv::testing::ChildProcess child_;
};

// The message id a step host logged for its write of task `id`; empty when
// it logged none.
std::string writtenId(const std::string& log, const std::string& id) {
  const std::string mark = "write " + id + " ";
  const size_t at = log.find(mark);
  if (at == std::string::npos) return "";
  return log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
}

// What the step tests run on: a server, a deployment without a workload, and
// the folders of the replica and of the hosts' logs. finish() expects that
// nothing of it is left once it is gone.
struct Stage {
  explicit Stage(storage::Engine e) : engine(e) {
    census.watch(server->storeDir());
    census.watch(d->dir().path());
  }
  void finish() {
    expectOnlyTheDatabase(replica, engine);
    d.reset();
    server.reset();
    census.expectNothingLeft();
  }

  storage::Engine engine;
  Census census;  // before the rest: it counts what the process had without them
  std::unique_ptr<qv::testing::NatsServer> server = qv::testing::NatsServer::start();
  std::unique_ptr<Deployment> d = std::make_unique<Deployment>(server->url());
  TempDir replica{"qve2e"};
  TempDir logs{"qvhosts"};
  const std::string options = demoOptions(server->url(), engine, replica);
};

class HostKilled : public ::testing::TestWithParam<storage::Engine> {};

TEST_P(HostKilled, MidWorkAndRestartedOnTheSameReplicaLosesNothing) {
  // The whole suite on SQLite, two cycles on the engines loaded at run time.
  const int kills = GetParam() == storage::Engine::sqlite ? 10 : 2;
  Census census;
  auto server = qv::testing::NatsServer::start();
  auto d = std::make_unique<Deployment>(
      server->url(), std::vector<std::string>{"--workload", std::to_string(40 * kills), "--interval", "10"});
  census.watch(server->storeDir());
  census.watch(d->dir().path());
  TempDir replica{"qve2e"};
  TempDir logs{"qvhosts"};
  const std::string options = demoOptions(server->url(), GetParam(), replica);

  HostLogs hosts;
  std::map<std::string, int> landed;  // moment -> kills there
  for (int cycle = 1; cycle <= kills; ++cycle) {
    const std::string log_path = logs.file("host-" + std::to_string(cycle) + ".log");
    const std::string out_path = logs.file("host-" + std::to_string(cycle) + ".out");
    qv::testing::SpawnOptions spawn;
    spawn.stdout_path = out_path;
    spawn.stderr_path = out_path;
    spawn.env = {"QV_HOST_CHILD_OPTIONS=" + options, "QV_HOST_CHILD_LOG=" + log_path,
                 "QV_HOST_CHILD_TAG=" + std::to_string(cycle)};
    auto child = qv::testing::ChildProcess::spawn(
        {"/proc/self/exe", "--gtest_filter=HostChild.SyncsPollsAndWritesUntilKilled"}, spawn);
    const Moment& m = kMoments[(cycle - 1) % std::size(kMoments)];
    ASSERT_TRUE(
        waitUntil([&] { return logged(qv::testing::readFile(log_path), m.after, m.times); }, std::chrono::seconds(60)))
        << "cycle " << cycle << ": not " << m.times << " \"" << m.after << "\" lines\n"
        << qv::testing::readFile(log_path) << qv::testing::readFile(out_path);
    if (m.max_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cycle * 7 % (m.max_delay_ms + 1)));
    child.signal(SIGKILL);
    const auto status = child.wait();
    ASSERT_TRUE(status);
    // A host that ended by itself failed before the kill.
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
        << "cycle " << cycle << " status " << *status << "\n"
        << qv::testing::readFile(out_path);
    ++landed[m.name];
    hosts.read(qv::testing::readFile(log_path));
    // Changes pile up while no host runs: the next sync has more to drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + cycle * 53 % 200));
  }

  // The last host settles what the killed ones left queued.
  ASSERT_TRUE(d->waitFor("workload-done", std::chrono::seconds(60))) << d->log();
  auto host = std::make_unique<Host>(options);
  ASSERT_TRUE(host->open());
  const json::Value synced = host->sync();
  ASSERT_FALSE(isError(synced)) << json::toString(synced);
  Polled p;
  ASSERT_TRUE(p.untilQuiet(*host, *d, 0)) << "still queued: " << p.pending << "\n" << d->log();
  const auto model = d->model();
  EXPECT_EQ(host->replica(demoColumns()), model);
  EXPECT_EQ(p.errors, 0);
  for (const auto& [msg_id, outcome] : p.outcomes) hosts.outcomes[msg_id].push_back(Listing{outcome, true});

  // Settled exactly once: the deployment answered each write once, and
  // nothing is left queued (the last poll's pending count). Each answered
  // write's outcome was listed, and never again once the host that listed
  // it had made another call: only a host killed with the reply in hand
  // leaves it to the next.
  const auto answered = verdictsOf(*d);
  size_t listed_again = 0;
  for (const auto& [msg_id, list] : hosts.outcomes) {
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].outcome, "applied") << msg_id;
      EXPECT_TRUE(i + 1 == list.size() || !list[i].handed) << msg_id << " listed again after it was handed over";
    }
    listed_again += list.size() - 1;
    EXPECT_EQ(answered.count(msg_id), 1u) << msg_id << " listed but never answered";
  }
  size_t redelivered = 0;
  for (const auto& [msg_id, answers] : answered) {
    EXPECT_TRUE(acceptedOnce(answers, redelivered)) << msg_id;
    EXPECT_EQ(hosts.outcomes.count(msg_id), 1u) << msg_id << " never listed";
  }
  EXPECT_EQ(redelivered, 0u) << "the server was never killed";
  size_t known = 0;
  for (const auto& [id, msg_id] : hosts.writes) {
    EXPECT_EQ(answered.count(msg_id), 1u) << id << " " << msg_id << " was never taken";
    EXPECT_TRUE(taskLanded(model, *d, id)) << id;
    known += answered.count(msg_id);
  }
  // A write call that was killed either queued nothing or queued a write a
  // later host sent.
  EXPECT_LE(answered.size() - known, hosts.cut_short.size());

  host.reset();
  expectOnlyTheDatabase(replica, GetParam());
  d.reset();
  server.reset();
  const std::string left = census.expectNothingLeft();
  std::string where;
  for (const auto& [name, n] : landed) where += (where.empty() ? "" : ", ") + std::to_string(n) + " " + name;
  std::printf(
      "host kills on %s: %d kills (%s); %zu rows compared; %lld changes applied by the killed hosts, %lld by the "
      "last; %zu writes taken by the deployment once each (%zu of %zu cut-short calls among them), %zu outcomes "
      "listed, %zu of them again after a host was killed holding the reply; %s\n",
      storage::testing::engineName(GetParam()), kills, where.c_str(), rowCount(model),
      static_cast<long long>(hosts.applied), static_cast<long long>(p.applied), answered.size(),
      answered.size() - known, hosts.cut_short.size(), hosts.outcomes.size(), listed_again, left.c_str());
}

// A write settled by a flush whose host is killed before it polls: the next
// host lists the outcome at its first poll. Killed in turn with that reply
// in hand (no call after it), it leaves the outcome to the one after it,
// which lists it at its first poll and never again; nor does any host once
// the close followed.
TEST_P(HostKilled, AFlushSettledOutcomeIsListedByTheNextHost) {
  Stage stage(GetParam());
  const std::string& options = stage.options;

  // A host that takes `step`, is killed once it logged `done` or "none", and leaves its log.
  auto killedAfter = [&](const std::string& step, const char* done) {
    StepHost child(stage.logs, options, step);
    child.awaitLine(done);
    return child.kill();
  };
  auto outcomesOf = [](const json::Value& reply) {
    std::vector<std::string> out;
    EXPECT_FALSE(isError(reply)) << json::toString(reply);
    if (isError(reply)) return out;
    for (const json::Value& o : reply.find("outcomes")->asArray()) {
      out.push_back(o.find("msgId")->asString() + " " + o.find("outcome")->asString());
    }
    return out;
  };

  const std::string wrote = killedAfter("flush", "flushed");
  ASSERT_TRUE(logged(wrote, "flushed", 1)) << wrote;
  const std::string msg_id = writtenId(wrote, "acme-f1");
  const std::string listed = killedAfter("poll", "listed");
  EXPECT_EQ(listed, "outcome " + msg_id + " applied\nlisted\n");
  {
    Host host(options);
    ASSERT_TRUE(host.open());
    ASSERT_FALSE(isError(host.sync()));
    EXPECT_EQ(outcomesOf(host.poll(100)), std::vector<std::string>{msg_id + " applied"});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(outcomesOf(host.poll(100)).empty());
  }
  {
    Host host(options);
    ASSERT_TRUE(host.open());
    ASSERT_FALSE(isError(host.sync()));
    EXPECT_TRUE(outcomesOf(host.poll(100)).empty());
  }
  EXPECT_EQ(verdictsOf(*stage.d)[msg_id], std::vector<std::string>{"accepted"});
  stage.finish();
}

// A stale edit whose verdict a flush settled, its host killed before the
// newer row reached the replica: the next host on the replica rebases it once
// that row arrives, lists its one outcome and writes the edit once.
TEST_P(HostKilled, AStaleEditHeldForARebaseOutlivesItsHost) {
  Stage stage(GetParam());
  Deployment& d = *stage.d;
  TempDir other{"qve2e"};

  StepHost edits(stage.logs, stage.options, "stale");
  ASSERT_TRUE(edits.awaitLine("synced"));
  // Another writer's newer row, on a column the edit leaves alone, with a
  // version after every one the host will stamp: the host, which does not
  // poll, never sees it before it is killed.
  std::string newer;
  {
    Host writer(demoOptions(stage.server->url(), GetParam(), other));
    ASSERT_TRUE(writer.open());
    ASSERT_FALSE(isError(writer.sync()));
    newer = msgIdOf(takeReply(qv_client_mutate_at(writer.handle(), "tasks", "update", hostTaskKey("acme-1").c_str(),
                                                  R"({"done":1})", "2999-01-01T00:00:00.000000Z")));
    ASSERT_TRUE(waitUntil([&] { return verdictsOf(d).count(newer) == 1; }, std::chrono::seconds(30))) << d.log();
  }
  edits.go();
  ASSERT_TRUE(edits.awaitLine("flushed"));
  const std::string wrote = edits.kill();
  const std::string msg_id = writtenId(wrote, "acme-1");
  ASSERT_FALSE(msg_id.empty()) << wrote;

  Host host(stage.options);
  ASSERT_TRUE(host.open());
  ASSERT_FALSE(isError(host.sync()));
  Polled p;
  ASSERT_TRUE(waitUntil(
      [&] {
        p.poll(host, 100);
        const auto rebased = p.rebased_as.find(msg_id);
        return p.pending == 0 && rebased != p.rebased_as.end() && p.outcomes.count(rebased->second) == 1;
      },
      std::chrono::seconds(60)))
      << "outcomes listed: " << p.outcomes.size() << "\n"
      << d.log();
  for (int i = 0; i < 3; ++i) p.poll(host, 100);  // Polled fails on an outcome listed again
  const std::string again = p.rebased_as[msg_id];
  EXPECT_EQ(p.outcomes, (std::map<std::string, std::string>{{msg_id, "rebased"}, {again, "applied"}}));
  EXPECT_EQ(verdictsOf(d), (std::map<std::string, std::vector<std::string>>{
                               {newer, {"accepted"}}, {msg_id, {"stale"}}, {again, {"accepted"}}}));
  EXPECT_EQ(host.replica(demoColumns()), d.model());
  EXPECT_EQ(json::toString(*host.query("SELECT title, done FROM tasks WHERE id = 'acme-1'").find("rows")),
            R"([["Edited by the host",1]])");
  EXPECT_EQ(p.errors, 0);

  host.close();
  stage.finish();
}

INSTANTIATE_TEST_SUITE_P(Engines, HostKilled,
                         ::testing::Values(storage::Engine::sqlite, storage::Engine::duckdb, storage::Engine::postgres),
                         [](const auto& info) { return std::string(storage::testing::engineName(info.param)); });

}  // namespace
}  // namespace qv::e2e
