// Publish options and acknowledgements, stored-message get, delivery metadata.
#include <gtest/gtest.h>

#include "jetstream/ack.h"
#include "jetstream/js_message.h"
#include "jetstream/msg_get.h"
#include "jetstream/publish.h"
#include "nats/connection.h"

namespace qv::jetstream {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Checks the pure parts of publishing, stored-message gets and acknowledgement without a server.
// Options go in and headers or request bodies come out; JSON answers and reply subjects go in and
// decoded fields or a specific error come out. The last test builds deliveries on a connection
// that was never opened, which makes sending an acknowledgement fail on demand. The tests share no
// state.
TEST(PublishHeaders, OnlyForSetOptions) {
  EXPECT_TRUE(publishHeaders({}).empty());
  PublishOptions o;
  o.msg_id = "m1";
  EXPECT_EQ(publishHeaders(o), (Headers{{"Nats-Msg-Id", "m1"}}));
  o.expected_stream = "S";
  // Zero is a real expectation, so presence must be tested through the optional and not through
  // the value. It has to come out as the header value "0".
  o.expected_last_seq = 0;  // present, not none
  o.expected_last_subject_seq = 7;
  o.expected_last_subject_seq_subject = "a.b";
  o.expected_last_msg_id = "m0";
  // Nanoseconds, written to the header unconverted with an "ns" suffix.
  o.msg_ttl = 60'000'000'000;
  // The vectors are compared element by element, so the order of the headers is fixed here along
  // with their values.
  EXPECT_EQ(publishHeaders(o), (Headers{{"Nats-Msg-Id", "m1"},
                                        {"Nats-Expected-Stream", "S"},
                                        {"Nats-Expected-Last-Sequence", "0"},
                                        {"Nats-Expected-Last-Subject-Sequence", "7"},
                                        {"Nats-Expected-Last-Subject-Sequence-Subject", "a.b"},
                                        {"Nats-Expected-Last-Msg-Id", "m0"},
                                        {"Nats-TTL", "60000000000ns"}}));
}

TEST(PubAckAnswer, DefaultsAndInvalidAck) {
  auto ack = decodeAnswer<PubAck>(R"({"stream":"S","seq":5})", decodePubAck, Error::InvalidJSAck);
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->duplicate);
  EXPECT_FALSE(ack->domain);
  auto dup = decodeAnswer<PubAck>(R"({"stream":"S","seq":5,"duplicate":true,"domain":"hub"})", decodePubAck);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->duplicate);
  EXPECT_EQ(dup->domain, "hub");
  // "seq" is required. The error reported for an undecodable answer is the one the caller passed
  // in.
  EXPECT_EQ(decodeAnswer<PubAck>(R"({"stream":"S"})", decodePubAck, Error::InvalidJSAck).error(), Error::InvalidJSAck);
  // An "error" object wins even when the acknowledgement fields are complete. The specific
  // err_code 10070 selects the result, not the general code 400.
  EXPECT_EQ(decodeAnswer<PubAck>(R"({"stream":"S","seq":1,"error":{"code":400,"err_code":10070}})", decodePubAck,
                                 Error::InvalidJSAck)
                .error(),
            Error::StreamWrongLastMsgID);
}

TEST(GetMsgOptionsCheck, Combinations) {
  // The fields are, in order, sequence, last by subject, next by subject and the direct flag.
  // Accepted here are a sequence alone, a last subject alone, or a sequence with a next subject. A
  // next subject needs a starting sequence, and a last subject excludes both others.
  auto check = [](GetMsgOptions o) { return bool(checkGetMsgOptions(o)); };
  EXPECT_FALSE(check({}));
  EXPECT_FALSE(check({std::nullopt, std::nullopt, std::string("a"), true}));
  EXPECT_FALSE(check({5, std::string("a"), std::nullopt, true}));
  EXPECT_FALSE(check({std::nullopt, std::string("a"), std::string("b"), true}));
  EXPECT_TRUE(check({5, std::nullopt, std::nullopt, true}));
  EXPECT_TRUE(check({std::nullopt, std::string("a"), std::nullopt, true}));
  EXPECT_TRUE(check({5, std::nullopt, std::string("a"), false}));
}

TEST(GetMsgRequests, DirectAndLegacy) {
  // A direct get by last subject puts the subject into the API name and sends an empty body. The
  // variants with a sequence keep the short name and describe the request in JSON.
  auto last = directGetRequest("KV", {std::nullopt, std::string("$KV.b.k"), std::nullopt, true});
  EXPECT_EQ(last.api_name, "DIRECT.GET.KV.$KV.b.k");
  EXPECT_EQ(last.body, "");
  auto bySeq = directGetRequest("KV", {5, std::nullopt, std::nullopt, true});
  EXPECT_EQ(bySeq.api_name, "DIRECT.GET.KV");
  EXPECT_EQ(bySeq.body, R"({"seq":5})");
  auto next = directGetRequest("KV", {5, std::nullopt, std::string("a.*"), true});
  EXPECT_EQ(next.body, R"({"seq":5,"next_by_subj":"a.*"})");
  // The legacy get has one API name per stream, so here the subject travels in the body.
  auto legacy = legacyGetRequest("KV", {std::nullopt, std::string("a.b"), std::nullopt, false});
  EXPECT_EQ(legacy.api_name, "STREAM.MSG.GET.KV");
  EXPECT_EQ(legacy.body, R"({"last_by_subj":"a.b"})");
  EXPECT_EQ(directStatusError(404), Error::MessageNotFound);
  EXPECT_EQ(directStatusError(408), Error::BadRequest);
  EXPECT_EQ(directStatusError(413), Error::TooManySubjects);
  // Zero stands for no error status and must not be turned into an error.
  EXPECT_EQ(directStatusError(0), std::nullopt);
}

TEST(LegacyGetAnswer, FieldsAndEmptyPayload) {
  // Decoding happens in two steps: the JSON decoder leaves "hdrs" and "data" as base64 text, and
  // decodeStoredBase64 turns them into bytes. Here "aGk=" becomes "hi".
  auto m = decodeAnswer<StoredMessage>(
      R"({"message":{"subject":"a.b","seq":9,"time":"2024-02-29T23:59:59Z","hdrs":"TkFUUy8xLjANCg0K","data":"aGk="}})",
      decodeGetMsgResponse);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "a.b");
  EXPECT_EQ(m->seq, 9u);
  EXPECT_EQ(*decodeStoredBase64(m->data), "hi");
  EXPECT_EQ(*decodeStoredBase64(*m->hdrs), "NATS/1.0\r\n\r\n");
  // The server leaves "data" out for an empty payload.
  auto empty = decodeAnswer<StoredMessage>(R"({"message":{"subject":"a","seq":1,"time":"2024-01-01T00:00:00Z"}})",
                                           decodeGetMsgResponse);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, "");
  // Missing headers stay absent, unlike missing data, which becomes an empty string.
  EXPECT_FALSE(empty->hdrs);
  // This record differs from the accepted one above by its missing "time", so that field is
  // required.
  EXPECT_EQ(decodeAnswer<StoredMessage>(R"({"message":{"subject":"a","seq":1}})", decodeGetMsgResponse).error(),
            Error::JetStreamParseError);
  EXPECT_EQ(decodeAnswer<StoredMessage>(R"({"other":1})", decodeGetMsgResponse).error(), Error::JetStreamParseError);
  // Text after the padding and a character outside the alphabet give different errors.
  EXPECT_EQ(decodeStoredBase64("aGk=a").error(), Error::InvalidPadding);
  EXPECT_EQ(decodeStoredBase64("a!k=").error(), Error::InvalidBase64);
}

TEST(AckSubject, ShortAndLongForms) {
  MsgMetadata m;
  // The short form has nine tokens. After the prefix come stream, consumer, delivery count, stream
  // sequence, consumer sequence, timestamp and pending count. The stream sequence precedes the
  // consumer sequence, so 42 and 7 would show a swap.
  ASSERT_TRUE(parseAckSubject("$JS.ACK.ORDERS.c1.1.42.7.99.3", m));
  EXPECT_EQ(m.stream, "ORDERS");
  EXPECT_EQ(m.consumer, "c1");
  EXPECT_EQ(m.num_delivered, 1u);
  EXPECT_EQ(m.sequence.stream, 42u);
  EXPECT_EQ(m.sequence.consumer, 7u);
  EXPECT_EQ(m.timestamp, 99u);
  EXPECT_EQ(m.num_pending, 3u);
  EXPECT_EQ(m.domain, "");

  MsgMetadata l;
  // The long form has twelve tokens: the domain and one more token come before the stream, which
  // moves the numeric fields two places to the right, and one token follows the pending count.
  ASSERT_TRUE(parseAckSubject("$JS.ACK.hub.H.ORDERS.c1.2.42.7.99.0.xyz", l));
  EXPECT_EQ(l.domain, "hub");
  EXPECT_EQ(l.stream, "ORDERS");
  EXPECT_EQ(l.num_delivered, 2u);
  EXPECT_EQ(l.sequence.consumer, 7u);
  // Both "_" and an empty token mean no domain, so callers have one value to test for.
  for (const char* no_domain : {"$JS.ACK._.H.ORDERS.c1.2.42.7.99.0.xyz", "$JS.ACK..H.ORDERS.c1.2.42.7.99.0.xyz"}) {
    MsgMetadata d;
    ASSERT_TRUE(parseAckSubject(no_domain, d));
    EXPECT_EQ(d.domain, "");
  }
  MsgMetadata big;
  // The largest 64-bit value must fit. One more, 18446744073709551616, is reported as Overflow in
  // the failure table below.
  ASSERT_TRUE(parseAckSubject("$JS.ACK.S.C.1.18446744073709551615.1.1.1", big));
  EXPECT_EQ(big.sequence.stream, 18446744073709551615ull);
}

TEST(AckSubject, Failures) {
  // The accepted token counts are 9 and 12, so 10 and 11 fail as a whole subject. With a right
  // count and prefix, a bad number gives a number error instead: an empty or non-digit token is
  // InvalidCharacter. The prefix is matched exactly, including case.
  struct Case {
    const char* reply;
    Error error;
  } cases[] = {
      {"", Error::InvalidSubject},
      {"$JS.ACK.S.C.1.2.3.4.5.6", Error::InvalidSubject},    // 10 tokens
      {"$JS.ACK.S.C.1.2.3.4.5.6.7", Error::InvalidSubject},  // 11 tokens
      {"$js.ACK.S.C.1.2.3.4.5", Error::InvalidSubject},
      {"$JS.ACKS.S.C.1.2.3.4.5", Error::InvalidSubject},
      {"$JS.ACK.S.C.1.x.3.4.5", Error::InvalidCharacter},
      {"$JS.ACK.S.C.1..3.4.5", Error::InvalidCharacter},
      {"$JS.ACK.S.C.1.18446744073709551616.3.4.5", Error::Overflow},
  };
  for (const Case& c : cases) {
    MsgMetadata m;
    auto r = parseAckSubject(c.reply, m);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), c.error) << c.reply;
  }
}

TEST(Delivery, AcknowledgementRules) {
  nats::ConnectionOptions options;
  // Never connected, so handing over an acknowledgement cannot succeed.
  nats::Connection unconnected(options);
  // No reply subject: default metadata, and nothing to acknowledge.
  auto plain = JetStreamMessage::create(unconnected, *nats::Message::create());
  ASSERT_TRUE(plain);
  // Without a reply subject nothing is parsed, and creation still succeeds. The failure comes
  // later, from ack().
  EXPECT_EQ(plain->metadata.sequence.stream, 0u);
  EXPECT_EQ(plain->metadata.stream, "");
  EXPECT_EQ(plain->ack().error(), Error::NoReplySubject);
  EXPECT_FALSE(plain->acked.load());
  // A failed hand-over leaves the delivery unacknowledged, so a later call
  // tries again instead of answering AlreadyAcked.
  auto raw = *nats::Message::create();
  ASSERT_TRUE(raw->setReply("$JS.ACK.S.C.1.2.3.4.5"));
  auto delivery = JetStreamMessage::create(unconnected, std::move(raw));
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->metadata.sequence.stream, 2u);
  auto first = delivery->ack();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error(), Error::AlreadyAcked);
  EXPECT_FALSE(delivery->acked.load());
  // The same error twice shows that the second call tried to send again.
  EXPECT_EQ(delivery->ack().error(), first.error());
  // A bad acknowledgement subject is refused.
  auto bad = *nats::Message::create();
  // Seven tokens match neither form. The refusal comes from create(), so no delivery with unusable
  // metadata is handed out.
  ASSERT_TRUE(bad->setReply("$JS.ACK.S.C.1.2.3"));
  EXPECT_EQ(JetStreamMessage::create(unconnected, std::move(bad)).error(), Error::InvalidSubject);
}

}  // namespace
}  // namespace qv::jetstream
