// Streams, publishing with acknowledgement and message get against a real
// nats-server.
#include <chrono>
#include <thread>

#include "jetstream/js_fixture.h"

namespace qv::jetstream::testing {
namespace {

// Follows one stream through five publishes, a lookup by subject and a filtered purge. The steps
// build on each other, so an extra publish shifts the sequences, the purge count and the remainder
// checked below.
TEST_F(JetStreamTest, StreamsCreatedDescribedFoundAndPurged) {
  std::string name = uniqueName("ORDERS");
  StreamInfo created = makeStream(name, {"orders.>"});
  EXPECT_EQ(created.config.name, name);
  // In JetStream -1 stands for no limit, so this shows that an unset limit survives the round trip
  // and doesn't turn into 0.
  EXPECT_EQ(created.config.max_msgs, -1);
  EXPECT_FALSE(created.created.empty());

  // Sequences 1 to 3 land on orders.a and 4 to 5 on orders.b, hence last_seq 5 here, and 3 purged
  // and 2 left at the end.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(js_->publish("orders.a", "x"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(js_->publish("orders.b", "y"));
  auto info = js_->getStreamInfo(name);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state.first_seq, 1u);
  EXPECT_EQ(info->state.last_seq, 5u);
  EXPECT_EQ(info->created, created.created);

  auto found = js_->lookupStreamBySubject("orders.a");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, name);
  EXPECT_EQ(js_->lookupStreamBySubject("nobody.home").error(), Error::NoStreamMatches);
  std::string second = uniqueName("ORDERS");
  // Two streams with different subjects under "other.", so the wildcard other.* overlaps both and
  // the lookup can't settle on one name.
  makeStream(second, {"other.x"});
  makeStream(uniqueName("ORDERS"), {"other.y"});
  EXPECT_EQ(js_->lookupStreamBySubject("other.*").error(), Error::MultipleStreamMatches);

  // The first field is the subject filter. With the other two unset, all three messages on
  // orders.a go, while the two on orders.b stay.
  auto purged = js_->purgeStream(name, {std::string("orders.a"), std::nullopt, std::nullopt});
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->purged, 3u);
  EXPECT_TRUE(purged->success);
  EXPECT_EQ(js_->getStreamInfo(name)->state.messages, 2u);
}

TEST_F(JetStreamTest, StreamErrors) {
  std::string name = uniqueName("CLASH");
  makeStream(name, {"clash.a"});
  // JetStream accepts a repeated create when the configuration is identical, so the clash needs
  // the same name with a different subject list.
  StreamConfig different;
  different.name = name;
  different.subjects = {"clash.b"};
  EXPECT_EQ(js_->addStream(different).error(), Error::StreamNameExist);
  EXPECT_EQ(js_->getStreamInfo(uniqueName("MISSING")).error(), Error::StreamNotFound);
  // A dot separates subject tokens, and the stream name has to fit into a single token of the API
  // subjects.
  EXPECT_EQ(js_->getStreamInfo("a.b").error(), Error::InvalidStreamName);
  // "a..b" has an empty token between its dots, which a NATS subject may not contain.
  EXPECT_EQ(js_->purgeStream(name, {std::string("a..b"), std::nullopt, std::nullopt}).error(), Error::InvalidSubject);
  // A name that passes the name rule but makes the API subject too long.
  EXPECT_EQ(js_->getStreamInfo(std::string(236, 'n')).error(), Error::InvalidSubject);
}

TEST_F(JetStreamTest, PublishDeduplicatesAndChecksExpectations) {
  std::string name = uniqueName("PUB");
  makeStream(name, {"pub.>"});
  PublishOptions id;
  id.msg_id = "m1";
  auto first = js_->publish("pub.a", "one", id);
  // A repeated id isn't an error: the acknowledgement succeeds, carries the duplicate flag and
  // points to the sequence of the first message, and the stream still holds one message.
  auto again = js_->publish("pub.a", "one", id);
  ASSERT_TRUE(first && again);
  EXPECT_FALSE(first->duplicate);
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->seq, first->seq);
  EXPECT_EQ(again->stream, name);
  EXPECT_EQ(js_->getStreamInfo(name)->state.messages, 1u);

  // Each case sets a single expectation that a stream holding just "m1" can't meet. The two
  // sequence expectations, one for the stream and one for the subject, fail with the same error.
  struct Case {
    PublishOptions options;
    Error error;
  };
  PublishOptions stream;
  stream.expected_stream = "OTHER";
  PublishOptions last;
  last.expected_last_seq = 7;
  PublishOptions last_id;
  last_id.expected_last_msg_id = "nope";
  PublishOptions subject_seq;
  subject_seq.expected_last_subject_seq = 9;
  Case cases[] = {{stream, Error::StreamNotMatch},
                  {last, Error::StreamWrongLastSequence},
                  {last_id, Error::StreamWrongLastMsgID},
                  {subject_seq, Error::StreamWrongLastSequence}};
  for (const Case& c : cases) {
    auto r = js_->publish("pub.a", "x", c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // All four expectations at once. They hold only because the refused publishes above stored
  // nothing, so "m1" is still the last message of both the stream and pub.a. This publish has no
  // id of its own, so it can't count as a duplicate.
  PublishOptions good;
  good.expected_stream = name;
  good.expected_last_seq = first->seq;
  good.expected_last_msg_id = "m1";
  good.expected_last_subject_seq = first->seq;
  EXPECT_TRUE(js_->publish("pub.a", "x", good));
  PublishOptions bad_wait;
  bad_wait.retry_wait = 0;
  EXPECT_EQ(js_->publish("pub.a", "x", bad_wait).error(), Error::InvalidRetryWait);
  EXPECT_EQ(js_->publish("pub..a", "x").error(), Error::InvalidSubject);
}

TEST_F(JetStreamTest, PublishRetriesOnNoResponders) {
  PublishOptions o;
  // The retry count stays at its default, which gives two pauses: 2 x 50 ms is the 100 ms lower
  // bound below.
  o.retry_wait = 50 * kMs;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(js_->publish(uniqueName("void."), "x", o).error(), Error::NoStreamResponse);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // two pauses

  // With no retries the first "no responders" answer is final. The limit of 50 ms equals one
  // pause, so even a single pause would fail the check.
  o.retry_attempts = 0;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(js_->publish(uniqueName("void."), "x", o).error(), Error::NoStreamResponse);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);  // no pause

  // The stream appears during the first pause: the second send is stored.
  std::string name = uniqueName("LATE");
  std::string subject = uniqueName("late.");
  PublishOptions patient;
  patient.retry_wait = 1000 * kMs;
  // The stream is made after about 100 ms, well inside the first pause of one second, so the next
  // send finds it. A much shorter retry_wait could use up the attempts before the stream exists.
  std::thread creator([&] {
    std::this_thread::sleep_for(100ms);
    makeStream(name, {subject});
  });
  auto ack = js_->publish(subject, "x", patient);
  // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  creator.join();
  ASSERT_TRUE(ack) << errorName(ack.error());
  EXPECT_EQ(ack->stream, name);

  // The request timeout bounds the pauses.
  JetStreamOptions short_opts;
  // Shorter than the 250 ms pause below, so the deadline falls inside the first pause and the
  // result is Timeout, not NoStreamResponse.
  short_opts.request_timeout = TimeoutValue::duration(100 * kMs);
  JetStream short_js(*nc_, short_opts);
  PublishOptions slow;
  slow.retry_wait = 250 * kMs;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(short_js.publish(uniqueName("void."), "x", slow).error(), Error::Timeout);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 90ms);
  // Below 250 ms, so a publish that slept its whole pause before looking at the deadline would
  // fail here.
  EXPECT_LT(took, 240ms);
}

TEST_F(JetStreamTest, DirectAndLegacyGets) {
  std::string name = uniqueName("GET");
  makeStream(name, {"get.>"}, true);
  auto msg = nats::Message::create();
  ASSERT_TRUE(msg);
  ASSERT_TRUE((*msg)->setSubject("get.h"));
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
  // would stop at "with".
  ASSERT_TRUE((*msg)->setPayload(std::string("with\0nul", 8), true));
  ASSERT_TRUE((*msg)->headerSet("X-Kind", "blue"));
  auto with_headers = js_->publishMsg(**msg);
  ASSERT_TRUE(with_headers);
  // The three publishes take sequences 1 (get.h), 2 (get.empty) and 3 (get.h); the lookups below
  // rely on these numbers.
  ASSERT_TRUE(js_->publish("get.empty", ""));
  ASSERT_TRUE(js_->publish("get.h", "newer"));

  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "legacy");
    // The selectors are, in order, a sequence, the last message on a subject, and the next message
    // on a subject from the given sequence on.
    auto by_seq = js_->getMsg(name, {with_headers->seq, std::nullopt, std::nullopt, direct});
    ASSERT_TRUE(by_seq) << errorName(by_seq.error());
    EXPECT_EQ((*by_seq)->subject, "get.h");
    EXPECT_EQ((*by_seq)->seq, with_headers->seq);
    EXPECT_EQ((*by_seq)->data(), std::string_view("with\0nul", 8));
    EXPECT_EQ((*by_seq)->headerGet("X-Kind"), "blue");

    auto last = js_->getMsg(name, {std::nullopt, std::string("get.h"), std::nullopt, direct});
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)->data(), "newer");
    EXPECT_EQ((*last)->seq, 3u);

    // An empty payload must come back as a message with its sequence, not be taken for a missing
    // one.
    auto empty = js_->getMsg(name, {std::nullopt, std::string("get.empty"), std::nullopt, direct});
    ASSERT_TRUE(empty) << errorName(empty.error());
    EXPECT_EQ((*empty)->data(), "");
    EXPECT_EQ((*empty)->seq, 2u);

    // Starts at sequence 2, which is on get.empty, and moves on to the next get.h at 3. Sequence 1
    // is on get.h too, but lies before the start.
    auto next = js_->getMsg(name, {2, std::nullopt, std::string("get.h"), direct});
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->seq, 3u);

    auto missing = js_->getMsg(name, {std::nullopt, std::string("get.none"), std::nullopt, direct});
    ASSERT_FALSE(missing);
    // The same absence has a different error on each path, so a caller that switches between
    // direct and legacy gets has to handle both.
    EXPECT_EQ(missing.error(), direct ? Error::MessageNotFound : Error::NoMessageFound);
    EXPECT_EQ(js_->getMsg(name, {99, std::nullopt, std::nullopt, direct}).error(),
              direct ? Error::MessageNotFound : Error::NoMessageFound);
  }
  EXPECT_EQ(js_->getMsg(name, {}).error(), Error::InvalidGetMessageOptions);
  auto legacy = js_->getMsg(name, {1, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(legacy);
  // The time is in nanoseconds since 1970: 1.7e18 falls in November 2023. A value in microseconds
  // would be a thousand times smaller and fail.
  EXPECT_GT((*legacy)->time, 1'700'000'000'000'000'000ull);
}

}  // namespace
}  // namespace qv::jetstream::testing
