// Requests and answers against the official JavaScript client in both
// directions: the peer answers the client's requests inline, as zstd frames
// (made by the zstd tool) and through object stores, and it asks a serving
// client, reading the answers back (inflating with the zstd tool) byte for
// byte. Also the answer cap against a real 1 GiB frame and an object whose
// metadata claims 300 MB.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client/requests/requests_fixture.h"
#include "jetstream/jetstream.h"
#include "jetstream/store/store_peer.h"
#include "platform/json.h"
#include "support/process.h"

namespace qv::client {
namespace {

using namespace testing;
using qv::testing::TempDir;

std::string peerScript() {
  const char* dir = std::getenv("QV_PEER_DIR");
  return std::string(dir != nullptr ? dir : "tests/peer") + "/answers_peer.mjs";
}

// The peer answering on "ask.>" for the whole binary's requesting tests.
class Responder {
 public:
  Responder() {
    qv::testing::SpawnOptions spawn;
    spawn.stderr_path = dir_.file("responder.err");
    process_ = qv::testing::ChildProcess::spawn({"node", peerScript(), "respond", server->url(), dir_.path()}, spawn);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir_.file("ready"))) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "responder did not start: " << qv::testing::readFile(dir_.file("responder.err"));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Responder() { process_.stop(); }
  // A file the peer can answer with.
  std::string file(const std::string& name, const std::string& bytes) {
    qv::testing::writeFile(dir_.file(name), bytes);
    return dir_.file(name);
  }

 private:
  TempDir dir_{"qvresponder"};
  qv::testing::ChildProcess process_;
};

class Requests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { responder_ = new Responder(); }
  static void TearDownTestSuite() { delete responder_; }
  std::string ask(const std::string& how, uint64_t timeout_ms = 10000) {
    auto r = (*c_).request("ask.x", how, timeout_ms);
    if (!r) return std::string("error ") + r.error().name();
    return *r;
  }
  static inline Responder* responder_ = nullptr;
  TempDir dir_{"qvrequests"};
  Handle c_{dir_, "asker"};
};

TEST_F(Requests, InlineAnswersGetTheStatisticsWhenTheyAreObjects) {
  // N stands for the answer's length.
  const struct {
    const char* answer;
    const char* expected;
  } cases[] = {
      {"{}", R"({"qv_transport":{"via":"inline","bytes":N,"wire_ms":W,"fetch_ms":F}})"},
      {R"({"a":1})", R"({"qv_transport":{"via":"inline","bytes":N,"wire_ms":W,"fetch_ms":F},"a":1})"},
      {"{ }", R"({"qv_transport":{"via":"inline","bytes":N,"wire_ms":W,"fetch_ms":F} })"},
      {"[1]", "[1]"},
      {" {}", " {}"},
      {"", ""},
      // The marker inside a value, a reference to a bucket outside the
      // results prefix, and a reference of the wrong shape are no references.
      {R"({"s":"\"qv_object\""})",
       R"({"qv_transport":{"via":"inline","bytes":N,"wire_ms":W,"fetch_ms":F},"s":"\"qv_object\""})"},
      {R"({"qv_object":{"bucket":"other","name":"x"}})",
       R"({"qv_transport":{"via":"inline","bytes":N,"wire_ms":W,"fetch_ms":F},"qv_object":{"bucket":"other","name":"x"}})"},
      {R"({"qv_object":{"bucket":"res-p","name":1}})",
       R"({"qv_transport":{"via":"inline","bytes":N,"wire_ms":W,"fetch_ms":F},"qv_object":{"bucket":"res-p","name":1}})"},
  };
  for (const auto& k : cases) {
    json::Object how;
    how.append("text", json::Value(k.answer));
    std::string expected = k.expected;
    if (size_t at = expected.find("\"bytes\":N"); at != std::string::npos) {
      expected.replace(at + 8, 1, std::to_string(std::string_view(k.answer).size()));
    }
    EXPECT_EQ(steadyTimes(ask(json::toString(json::Value(std::move(how))))), expected) << k.answer;
  }
}

TEST_F(Requests, FramesAndObjectsArriveWhole) {
  const std::string object = runObject(5000);
  const std::string noise = noisyBytes(300000, 7);
  const std::string big_object = runObject(600000);
  const std::string small = responder_->file("small.json", object);
  const std::string noisy = responder_->file("noise.bin", noise);
  const std::string big = responder_->file("big.json", big_object);

  // A frame inline: inflated, counted by its wire size.
  std::string got = ask(R"({"file":")" + small + R"(","zstd":true})");
  ASSERT_EQ(got.rfind(R"({"qv_transport":{"via":"inline","bytes":)", 0), 0u) << got.substr(0, 200);
  EXPECT_EQ(got.substr(got.find("},") + 2), object.substr(1));
  EXPECT_LT(std::stoul(got.substr(got.find("\"bytes\":") + 8)), object.size());

  // Raw bytes through an object: returned as they are, no statistics.
  EXPECT_EQ(ask(R"({"file":")" + noisy + R"(","put":{"bucket":"res-peer","name":"noise"}})"), noise);

  // A frame through an object.
  got = ask(R"({"file":")" + big + R"(","zstd":true,"put":{"bucket":"res-peer","name":"big"}})");
  ASSERT_EQ(got.rfind(R"({"qv_transport":{"via":"object","bytes":)", 0), 0u) << got.substr(0, 200);
  EXPECT_EQ(got.substr(got.find("},") + 2), big_object.substr(1));
}

TEST_F(Requests, FailuresAreNamed) {
  EXPECT_EQ(ask(R"({"silent":true})", 200), "error Timeout");
  EXPECT_EQ(take(qv_client_request(c_.id(), "ask.x", R"({"silent":true})", 0)), R"({"error":"Timeout"})");
  EXPECT_EQ(take(qv_client_request(c_.id(), "nobody.listens", nullptr, 2000)), R"({"error":"NoResponders"})");
  EXPECT_EQ(take(qv_client_request(c_.id(), nullptr, "{}", 2000)), "<null>");
  EXPECT_EQ(take(qv_client_request(staleHandle(c_.id()), "ask.x", "{}", 2000)), R"({"error":"UnknownHandle"})");

  // A reference into an existing results bucket to a name that was never stored.
  const std::string file = responder_->file("tiny.txt", "tiny");
  ASSERT_EQ(ask(R"({"file":")" + file + R"(","put":{"bucket":"res-miss","name":"there"}})"), "tiny");
  EXPECT_EQ(ask(R"({"text":"{\"qv_object\":{\"bucket\":\"res-miss\",\"name\":\"gone\"}}"})"), "error ObjectNotFound");
  // The frame magic followed by no frame.
  const std::string junk = responder_->file("junk.bin", std::string("\x28\xb5\x2f\xfd") + "junkjunk");
  EXPECT_EQ(ask(R"({"file":")" + junk + R"("})"), "error ZstdDecompressFailed");
}

TEST_F(Requests, AnswersOverTheCapAreRefusedBeforeTheyAreRead) {
  // A real frame of 1 GiB of zeros (about 32 KiB on the wire) that declares its size.
  EXPECT_EQ(ask(R"({"gib":true})", 60000), "error AnswerTooLarge");
  // An object whose metadata claims 300 MB: refused from the metadata, no chunk asked for.
  EXPECT_EQ(ask(R"({"forged":{"bucket":"res-forged","name":"big","size":300000000}})"), "error AnswerTooLarge");
}

// ---- the peer asks, the client serves and answers ----

class Replies : public ::testing::Test {
 protected:
  // Serves query.t1.a, runs the asking peer for `answers`, answering request
  // i with answers[i]; the peer's report.
  json::Value roundTrip(const std::vector<std::string>& answers) {
    auto n = (*c_).serve({"t1"}, {"a"}, "qv");
    EXPECT_TRUE(n) << n.error().name();
    // The server has the subscription once it answers a later request.
    auto synced = (*c_).request("nobody.listens", "", 5000);
    EXPECT_TRUE(!synced && synced.error().is("NoResponders"));
    qv::testing::SpawnOptions spawn;
    spawn.stdout_path = dir_.file("ask.out");
    spawn.stderr_path = dir_.file("ask.err");
    auto peer = qv::testing::ChildProcess::spawn(
        {"node", peerScript(), "ask", server->url(), "query.t1.a", dir_.path(), std::to_string(answers.size())}, spawn);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<int> status;
    while (!(status = peer.wait(std::chrono::milliseconds(5))) && std::chrono::steady_clock::now() < deadline) {
      std::vector<Request> got;
      EXPECT_TRUE((*c_).drainServe(got));
      for (const Request& r : got) {
        ids_.push_back(r.id);
        auto sent = (*c_).reply(r.id, answers.at(std::stoul(r.payload)));
        EXPECT_TRUE(sent) << sent.error().name();
      }
    }
    EXPECT_EQ(status, std::optional<int>(0)) << qv::testing::readFile(dir_.file("ask.err"));
    auto report = json::parse(qv::testing::readFile(dir_.file("ask.out")));
    EXPECT_TRUE(report) << qv::testing::readFile(dir_.file("ask.out"));
    return report ? std::move(*report) : json::Value();
  }
  std::string answerFile(size_t i) { return qv::testing::readFile(dir_.file("answer-" + std::to_string(i))); }

  TempDir dir_{"qvreplies"};
  Handle c_{dir_, "server"};
  std::vector<uint64_t> ids_;
};

TEST_F(Replies, EachSizeTravelsItsWayAndArrivesWhole) {
  const std::vector<std::string> answers = {
      R"({"small":true})",
      runObject(511),         // under the compression threshold
      runObject(512),         // compressed
      noisyBytes(1000, 1),    // incompressible: raw
      noisyBytes(262144, 2),  // exactly the inline limit
      noisyBytes(262145, 3),  // one byte more: the object store
      runObject(2000000),     // large but small once compressed: inline frame
      noisyBytes(300000, 4),  // a second object answer
  };
  json::Value report = roundTrip(answers);
  const json::Value* list = report.find("answers");
  ASSERT_TRUE(list != nullptr && list->isArray() && list->asArray().size() == answers.size());
  const struct {
    const char* via;
    bool compressed;
    int64_t wire;  // -1: only smaller than the answer
  } expected[] = {{"inline", false, 14},   {"inline", false, 511},    {"inline", true, -1},
                  {"inline", false, 1000}, {"inline", false, 262144}, {"object", false, 262145},
                  {"inline", true, -1},    {"object", false, 300000}};
  for (size_t i = 0; i < answers.size(); ++i) {
    const json::Value& a = list->asArray()[i];
    EXPECT_EQ(a.find("via")->asString(), expected[i].via) << i;
    EXPECT_EQ(a.find("compressed")->asBool(), expected[i].compressed) << i;
    if (expected[i].wire >= 0) {
      EXPECT_EQ(a.find("wire")->asInt(), expected[i].wire) << i;
    } else {
      EXPECT_LT(a.find("wire")->asInt(), static_cast<int64_t>(answers[i].size())) << i;
    }
    EXPECT_TRUE(answerFile(i) == answers[i]) << "answer " << i << " differs";
  }
  // Object answers: "ans-<pid>-<counter>-<request id>" in "res-<tenant>", the
  // counter going up by one per object answer of the process.
  ASSERT_EQ(ids_.size(), answers.size());
  const json::Value& first = list->asArray()[5];
  const json::Value& second = list->asArray()[7];
  EXPECT_EQ(first.find("bucket")->asString(), "res-t1");
  EXPECT_EQ(first.find("bytes")->asInt(), 262145);
  const std::string prefix = "ans-" + std::to_string(getpid()) + "-";
  const std::string name1 = first.find("name")->asString();
  const std::string name2 = second.find("name")->asString();
  ASSERT_EQ(name1.rfind(prefix, 0), 0u) << name1;
  ASSERT_EQ(name2.rfind(prefix, 0), 0u) << name2;
  const uint64_t counter1 = std::stoull(name1.substr(prefix.size()));
  EXPECT_EQ(name1, prefix + std::to_string(counter1) + "-" + std::to_string(ids_[5]));
  EXPECT_EQ(name2, prefix + std::to_string(counter1 + 1) + "-" + std::to_string(ids_[7]));
  // The bucket keeps answers for the grammar's maximum age.
  auto info = (*c_).t->js().getStreamInfo("OBJ_res-t1");
  ASSERT_TRUE(info) << jetstream::errorName(info.error());
  EXPECT_EQ(info->config.max_age, (*c_).results_max_age_ns);
}

TEST_F(Replies, AnswerFramesAndRefusals) {
  json::Value report = roundTrip({R"({"ok":1})"});
  ASSERT_EQ(ids_.size(), 1u);
  EXPECT_EQ(answerFile(0), R"({"ok":1})");
  // Answered once: the request is gone whatever comes next.
  EXPECT_EQ(take(qv_client_reply(c_.id(), ids_[0], "{}")), R"({"error":"UnknownRequest"})");
  EXPECT_EQ(take(qv_client_reply(c_.id(), 999, "{}")), R"({"error":"UnknownRequest"})");
  EXPECT_EQ(take(qv_client_reply(c_.id(), 999, nullptr)), R"({"error":"NoAnswer"})");
  EXPECT_EQ(take(qv_client_reply(staleHandle(c_.id()), 1, "{}")), R"({"error":"UnknownHandle"})");
  // The export answers {"replied":<id>}.
  (*c_).pending.push_back(Pending{77, "_INBOX.nobody", "t1"});
  EXPECT_EQ(take(qv_client_reply(c_.id(), 77, "{}")), R"({"replied":77})");
  EXPECT_TRUE((*c_).pending.empty());
}

}  // namespace
}  // namespace qv::client
