// Stream request bodies and answers.
#include "jetstream/stream.h"

#include <gtest/gtest.h>

namespace qv::jetstream {
namespace {

// Compares the whole text, so the key order and the explicit nulls count as well: an unset
// optional is written as null, not left out. A field added to the body has to be added here too.
TEST(StreamBodies, CreateWritesEveryFieldWithNulls) {
  StreamConfig c;
  c.name = "ORDERS";
  c.subjects = {"orders.>"};
  EXPECT_EQ(streamCreateBody(c),
            R"({"name":"ORDERS","description":null,"subjects":["orders.>"],"retention":"limits",)"
            R"("max_consumers":-1,"max_msgs":-1,"max_msgs_per_subject":-1,"max_bytes":-1,"max_age":0,)"
            R"("max_msg_size":-1,"storage":"file","compression":"none","num_replicas":1,"no_ack":false,)"
            R"("discard":"old","discard_new_per_subject":null,"duplicate_window":0,"allow_direct":null,)"
            R"("allow_rollup_hdrs":null,"deny_delete":null,"subject_delete_marker_ttl":null})");
  c.description = "d";
  c.retention = RetentionPolicy::workqueue;
  c.storage = StorageType::memory;
  c.discard = DiscardPolicy::new_;
  c.allow_direct = true;
  // This is 2^64 - 1. It must come out digit by digit: passing through a double would round it up
  // to 18446744073709551616, and a signed type would give -1.
  c.max_age = 18446744073709551615ull;
  std::string body = streamCreateBody(c);
  EXPECT_NE(body.find(R"("description":"d")"), std::string::npos);
  EXPECT_NE(body.find(R"("retention":"workqueue")"), std::string::npos);
  // The comma in the pattern marks the end of the number, so extra digits would not match.
  EXPECT_NE(body.find(R"("max_age":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(body.find(R"("discard":"new")"), std::string::npos);
  EXPECT_NE(body.find(R"("allow_direct":true)"), std::string::npos);
}

TEST(StreamBodies, PurgeAndNames) {
  EXPECT_EQ(streamPurgeBody({std::string("a.b"), std::nullopt, std::nullopt}),
            R"({"filter":"a.b","seq":null,"keep":null})");
  // Empty options still write all three keys, each as null.
  EXPECT_EQ(streamPurgeBody({}), R"({"filter":null,"seq":null,"keep":null})");
  EXPECT_EQ(streamNamesBody("orders.1"), R"({"subject":"orders.1"})");
}

// Leaves out max_age, num_replicas and max_msgs so that the defaults can be seen. A later test
// cuts pieces out of this text by exact match, so a change here must be made there too.
constexpr const char* kInfo =
    R"({"config":{"name":"S","subjects":["s.>"],"retention":"workqueue","storage":"memory"},)"
    R"("state":{"messages":3,"bytes":10,"first_seq":1,"first_ts":"t1","last_seq":3,"last_ts":"t3",)"
    R"("consumer_count":2},"created":"2024-01-01T00:00:00.123Z","cluster":{"leader":"x"}})";

TEST(StreamInfoAnswer, DefaultsAndEnumerations) {
  auto info = decodeAnswer<StreamInfo>(kInfo, decodeStreamInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->config.retention, RetentionPolicy::workqueue);
  EXPECT_EQ(info->config.storage, StorageType::memory);
  // This value and the next two are absent from the answer and come from the defaults: 0 for the
  // age, one replica and -1 for no message limit.
  EXPECT_EQ(info->config.max_age, 0u);
  EXPECT_EQ(info->config.num_replicas, 1);
  EXPECT_EQ(info->config.max_msgs, -1);
  EXPECT_EQ(info->state.first_seq, 1u);
  EXPECT_EQ(info->state.last_seq, 3u);
  // The time stays the server's text, with its fraction, and isn't converted.
  EXPECT_EQ(info->created, "2024-01-01T00:00:00.123Z");
  EXPECT_EQ(info->cluster_leader, "x");
}

TEST(StreamInfoAnswer, MissingOrWrongFieldsFail) {
  std::string base = kInfo;
  // Swaps one fragment of the good answer for another; an empty replacement removes it. The
  // fragment must occur in kInfo, otherwise find gives npos and replace throws std::out_of_range.
  auto without = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Two bodies lack a required key, one has an unknown retention word and one a negative count.
  // None of them may fall back to a default.
  for (const std::string& body :
       {without(R"(,"created":"2024-01-01T00:00:00.123Z")", ""), without(R"(,"consumer_count":2)", ""),
        without(R"("retention":"workqueue")", R"("retention":"forever")"),
        without(R"("messages":3)", R"("messages":-3)")}) {
    auto info = decodeAnswer<StreamInfo>(body, decodeStreamInfo);
    ASSERT_FALSE(info) << body;
    EXPECT_EQ(info.error(), Error::JetStreamParseError);
  }
}

TEST(StreamNamesAnswer, Outcomes) {
  // Chains the two steps of a lookup, decoding and then choosing the single name, and passes a
  // decoding error on unchanged, so both kinds of failure can be checked on one result.
  auto match = [](const char* body) -> Result<std::string, Error> {
    auto names = decodeAnswer<StreamNamesResponse>(body, decodeStreamNames);
    if (!names) return unexpected(names.error());
    return singleStreamMatch(*names);
  };
  EXPECT_EQ(*match(R"({"total":1,"offset":0,"limit":1024,"streams":["A"]})"), "A");
  // A null list counts as an empty one, meaning no match. Leaving the key out altogether, as in
  // the last case, is a parse error instead.
  EXPECT_EQ(match(R"({"total":0,"offset":0,"limit":1024,"streams":null})").error(), Error::NoStreamMatches);
  EXPECT_EQ(match(R"({"total":0,"offset":0,"limit":1024,"streams":[]})").error(), Error::NoStreamMatches);
  EXPECT_EQ(match(R"({"total":2,"offset":0,"limit":1024,"streams":["A","B"]})").error(), Error::MultipleStreamMatches);
  // One usable name isn't enough: without "total" the whole answer is refused.
  EXPECT_EQ(match(R"({"offset":0,"limit":1024,"streams":["A"]})").error(), Error::JetStreamParseError);
  EXPECT_EQ(match(R"({"total":0,"offset":0,"limit":1024})").error(), Error::JetStreamParseError);
}

TEST(StreamPurgeAnswer, RequiresBothKeys) {
  auto ok = decodeAnswer<StreamPurgeResponse>(R"({"success":true,"purged":7})", decodeStreamPurge);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->purged, 7u);
  // A missing "success" isn't read as false; the answer is refused even though the purged count is
  // there.
  EXPECT_EQ(decodeAnswer<StreamPurgeResponse>(R"({"purged":7})", decodeStreamPurge).error(),
            Error::JetStreamParseError);
}

}  // namespace
}  // namespace qv::jetstream
