// Consumer create subjects and bodies, the info answer, buildConsumerConfig
// and the check of an existing consumer with its mismatch lines.
#include "jetstream/consumer.h"

#include <gtest/gtest.h>

#include "jetstream/consumer_check.h"

namespace qv::jetstream {
namespace {

// The consumer token comes from name, or from durable_name when name is unset, and a single
// filter_subject follows it. Without either name the filter is left out too, because it would
// stand where the consumer name belongs.
TEST(ConsumerCreate, SubjectForms) {
  ConsumerConfig named;
  named.name = "w1";
  named.filter_subject = "orders.>";
  EXPECT_EQ(consumerCreateApiName("ORDERS", named), "CONSUMER.CREATE.ORDERS.w1.orders.>");
  // The single filter is cleared so that only the list remains. A list never reaches the subject
  // here; it travels in the body alone.
  named.filter_subject.reset();
  named.filter_subjects = std::vector<std::string>{"a.1", "a.2"};
  EXPECT_EQ(consumerCreateApiName("ORDERS", named), "CONSUMER.CREATE.ORDERS.w1");
  ConsumerConfig durable;
  durable.durable_name = "d1";
  EXPECT_EQ(consumerCreateApiName("ORDERS", durable), "CONSUMER.CREATE.ORDERS.d1");
  ConsumerConfig unnamed;
  unnamed.filter_subject = "orders.1";
  EXPECT_EQ(consumerCreateApiName("ORDERS", unnamed), "CONSUMER.CREATE.ORDERS");
  // When both names are set, name wins over durable_name.
  ConsumerConfig both;
  both.name = "n";
  both.durable_name = "d";
  EXPECT_EQ(consumerCreateApiName("ORDERS", both), "CONSUMER.CREATE.ORDERS.n");
}

// Bodies are compared as whole strings, so the order of the members is part of the check. An unset
// optional is left out, but a set one is written even when its value is empty, false or negative.
TEST(ConsumerCreate, Bodies) {
  EXPECT_EQ(consumerCreateBody("S", {}), R"({"stream_name":"S","config":{}})");
  ConsumerConfig c;
  // The fields are assigned in a different order from the expected text, which shows that the
  // output order doesn't follow assignment.
  c.max_waiting = 512;
  c.ack_policy = AckPolicy::explicit_;
  c.durable_name = "w1";
  c.name = "w1";
  EXPECT_EQ(
      consumerCreateBody("S", c),
      R"({"stream_name":"S","config":{"name":"w1","durable_name":"w1","ack_policy":"explicit","max_waiting":512}})");
  ConsumerConfig all;
  all.name = "n";
  all.durable_name = "n";
  // An empty description is still written as "", just as headers_only and flow_control are written
  // as false: being set decides, not the value.
  all.description = "";
  all.deliver_policy = DeliverPolicy::by_start_sequence;
  all.opt_start_seq = 4;
  all.opt_start_time = "2024-01-01T00:00:00Z";
  all.deliver_subject = "_INBOX.x";
  all.ack_policy = AckPolicy::none;
  // Thirty seconds in nanoseconds. The value doesn't fit in 32 bits, so it must pass through as a
  // 64-bit integer and be printed without an exponent.
  all.ack_wait = 30'000'000'000;
  all.max_deliver = -1;
  all.filter_subject = "a.>";
  // The quotes in the second filter must come out escaped, or the body would no longer be valid
  // JSON.
  all.filter_subjects = std::vector<std::string>{"a.1", "b.\"q\""};
  all.replay_policy = ReplayPolicy::original;
  all.rate_limit_bps = 1;
  all.max_ack_pending = 1000;
  all.idle_heartbeat = 5;
  all.max_waiting = 1;
  all.headers_only = false;
  all.max_batch = 10;
  all.max_expires = 11;
  all.num_replicas = 1;
  all.deliver_group = "g";
  all.flow_control = false;
  all.inactive_threshold = 12;
  EXPECT_EQ(consumerCreateBody("S", all),
            R"({"stream_name":"S","config":{"name":"n","durable_name":"n","description":"",)"
            R"("deliver_policy":"by_start_sequence","opt_start_seq":4,"opt_start_time":"2024-01-01T00:00:00Z",)"
            R"("deliver_subject":"_INBOX.x","ack_policy":"none","ack_wait":30000000000,"max_deliver":-1,)"
            R"("filter_subject":"a.>","filter_subjects":["a.1","b.\"q\""],"replay_policy":"original",)"
            R"("rate_limit_bps":1,"max_ack_pending":1000,"idle_heartbeat":5,"max_waiting":1,"headers_only":false,)"
            R"("max_batch":10,"max_expires":11,"num_replicas":1,"deliver_group":"g","flow_control":false,)"
            R"("inactive_threshold":12}})");
  EXPECT_EQ(consumerInfoApiName("S", "c"), "CONSUMER.INFO.S.c");
}

// Base answer for the decoding tests. It carries members that the decoder has to skip, such as
// "type", "metadata" and "ts", and leaves out config.name, push_bound and cluster so that their
// absence can be checked. The Failures test replaces exact pieces of this text, so a change here
// must keep those pieces intact.
constexpr const char* kInfo =
    R"({"type":"x","stream_name":"S","name":"c1","created":"2024-01-01T00:00:00Z",)"
    R"("config":{"durable_name":"c1","deliver_policy":"all","ack_policy":"explicit","ack_wait":30000000000,)"
    R"("max_deliver":-1,"filter_subject":"a.>","replay_policy":"instant","max_waiting":512,"max_ack_pending":1000,)"
    R"("num_replicas":0,"backoff":null,"metadata":{"k":"v"}},)"
    R"("delivered":{"consumer_seq":5,"stream_seq":9,"last_active":"x"},"ack_floor":{"consumer_seq":4,"stream_seq":8},)"
    R"("num_ack_pending":1,"num_redelivered":0,"num_waiting":2,"num_pending":3,"ts":"y"})";

TEST(ConsumerInfoAnswer, Decodes) {
  auto info = decodeAnswer<ConsumerInfo>(kInfo, decodeConsumerInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "c1");
  EXPECT_EQ(info->config.deliver_policy, DeliverPolicy::all);
  EXPECT_EQ(info->config.ack_policy, AckPolicy::explicit_);
  EXPECT_EQ(info->config.max_deliver, -1);
  // config holds only durable_name, and neither that nor the top-level "name" is copied into
  // config.name.
  EXPECT_FALSE(info->config.name);
  EXPECT_FALSE(info->push_bound);
  EXPECT_EQ(info->delivered.stream_seq, 9u);
  EXPECT_EQ(info->ack_floor.consumer_seq, 4u);
  EXPECT_EQ(info->num_pending, 3u);
  EXPECT_FALSE(info->cluster_leader);
  std::string clustered = kInfo;
  // size() - 1 is the index of the closing brace, so the cluster object becomes the last member of
  // the answer. The leader must be read from "leader", not from the cluster's or a replica's name.
  clustered.insert(clustered.size() - 1, R"(,"cluster":{"name":"c","leader":"n2","replicas":[{"name":"n0"}]})");
  auto led = decodeAnswer<ConsumerInfo>(clustered, decodeConsumerInfo);
  ASSERT_TRUE(led);
  EXPECT_EQ(led->cluster_leader, "n2");
}

TEST(ConsumerInfoAnswer, Failures) {
  // Replaces the first occurrence of `from` in a copy of kInfo and decodes the result. `from` must
  // occur in the text: otherwise find returns npos and replace throws std::out_of_range.
  auto broken = [](const std::string& from, const std::string& to) {
    std::string s = kInfo;
    s.replace(s.find(from), from.size(), to);
    return decodeAnswer<ConsumerInfo>(s, decodeConsumerInfo);
  };
  EXPECT_EQ(broken(R"("created":"2024-01-01T00:00:00Z",)", "").error(), Error::JetStreamParseError);
  EXPECT_EQ(broken(R"("deliver_policy":"all")", R"("deliver_policy":"sometimes")").error(), Error::JetStreamParseError);
  EXPECT_EQ(broken(R"("stream_seq":8})", "}").error(), Error::JetStreamParseError);
  // 256 is refused instead of being wrapped or cut to a smaller number, while the 0 in kInfo is
  // accepted.
  EXPECT_EQ(broken(R"("num_replicas":0)", R"("num_replicas":256)").error(), Error::JetStreamParseError);
  // A policy may also arrive as a number: 2 decodes to new_, whereas an unknown name such as
  // "sometimes" fails the whole answer.
  auto byPosition = broken(R"("deliver_policy":"all")", R"("deliver_policy":2)");
  ASSERT_TRUE(byPosition);
  EXPECT_EQ(byPosition->config.deliver_policy, DeliverPolicy::new_);
  // This body lacks all the required members, yet the result is ConsumerNotFound: the error object
  // is examined before missing members can count as a parse failure.
  EXPECT_EQ(decodeAnswer<ConsumerInfo>(R"({"error":{"code":404,"err_code":10014}})", decodeConsumerInfo).error(),
            Error::ConsumerNotFound);
}

// The second argument selects pull or push. Pull drops deliver_subject and fills in max_waiting
// 512; push keeps deliver_subject and drops max_waiting, max_batch and max_expires. Either way an
// unset ack_policy becomes explicit.
TEST(BuildConsumerConfig, PullAndPush) {
  ConsumerConfig base;
  base.deliver_subject = "d";
  base.max_batch = 5;
  base.max_expires = 6;
  base.deliver_group = "g";
  ConsumerConfig pull = buildConsumerConfig(base, true);
  EXPECT_EQ(pull.ack_policy, AckPolicy::explicit_);
  EXPECT_FALSE(pull.deliver_subject);
  EXPECT_EQ(pull.max_waiting, 512);
  EXPECT_EQ(pull.max_batch, 5);
  EXPECT_EQ(pull.deliver_group, "g");
  // Defaults fill only unset fields, so the caller's 3 stays instead of 512, and AckPolicy::none
  // survives in the push config below.
  base.max_waiting = 3;
  base.ack_policy = AckPolicy::none;
  EXPECT_EQ(buildConsumerConfig(base, true).max_waiting, 3);
  ConsumerConfig push = buildConsumerConfig(base, false);
  EXPECT_EQ(push.ack_policy, AckPolicy::none);
  EXPECT_EQ(push.deliver_subject, "d");
  EXPECT_FALSE(push.max_waiting);
  EXPECT_FALSE(push.max_batch);
  EXPECT_FALSE(push.max_expires);
  // A missing base is treated like an empty config and still gets the default ack policy.
  EXPECT_EQ(buildConsumerConfig(std::nullopt, false).ack_policy, AckPolicy::explicit_);
}

// Builds the found consumer that the checks start from. Setting deliver_subject is what makes it a
// push consumer. Fields left unset here, such as description, flow_control and max_ack_pending,
// are the ones that appear as null in the mismatch lines.
ConsumerInfo existing(bool push) {
  ConsumerInfo info;
  info.name = "w1";
  info.config.filter_subject = "a.>";
  info.config.deliver_policy = DeliverPolicy::all;
  info.config.ack_policy = AckPolicy::explicit_;
  info.config.ack_wait = 30'000'000'000;
  info.config.max_deliver = -1;
  if (push) info.config.deliver_subject = "_INBOX.d";
  return info;
}

struct CheckOutcome {
  Result<void, Error> result;
  std::string line;
};

// Hands checkExistingConsumer a local string to fill and returns it with the result, so a test can
// look at the error and the text of the same call.
CheckOutcome check(const ConsumerInfo& e, const ConsumerConfig& r, bool pull, std::optional<std::string> filter) {
  std::string line;
  auto result = checkExistingConsumer(e, r, pull, filter, &line);
  return {result, line};
}

// An empty request accepts the found settings as they are, so the failures here come from the kind
// of consumer or from its being bound.
TEST(ConsumerCheck, KindsAndPasses) {
  EXPECT_TRUE(check(existing(false), {}, true, std::nullopt).result);
  EXPECT_TRUE(check(existing(false), {}, true, std::string("a.>")).result);
  // The filter matches the found one, which leaves the push kind as the only reason to fail.
  EXPECT_EQ(check(existing(true), {}, true, std::string("a.>")).result.error(), Error::PullSubscribeToPushConsumer);
  EXPECT_EQ(check(existing(false), {}, false, std::nullopt).result.error(), Error::PushSubscribeToPullConsumer);
  ConsumerInfo bound = existing(true);
  bound.push_bound = true;
  EXPECT_EQ(check(bound, {}, false, std::nullopt).result.error(), Error::ConsumerAlreadyBound);
  // No single filter on the found consumer: any filter passes.
  ConsumerInfo unfiltered = existing(false);
  unfiltered.config.filter_subject.reset();
  EXPECT_TRUE(check(unfiltered, {}, true, std::string("b.>")).result);
  // Fields never compared.
  ConsumerConfig ignored;
  ignored.name = "other";
  // Passes although the found filter is "a.>": the filter that gets compared is the separate
  // argument, not this field.
  ignored.filter_subject = "zzz";
  ignored.headers_only = true;
  ignored.max_batch = 3;
  ignored.inactive_threshold = 1;
  // A requested false passes against a consumer that has flow_control unset, while a requested
  // true is reported in MismatchLines.
  ignored.flow_control = false;
  EXPECT_TRUE(check(existing(false), ignored, true, std::nullopt).result);
}

// Each line names the field, the found value and then the requested one. Unset values print as
// null, policies with a leading dot and durations as plain nanoseconds.
TEST(ConsumerCheck, MismatchLines) {
  struct Case {
    ConsumerConfig requested;
    std::optional<std::string> filter;
    bool pull;
    std::string line;
  };
  ConsumerConfig description;
  description.description = "x";
  ConsumerConfig policy;
  policy.deliver_policy = DeliverPolicy::new_;
  ConsumerConfig wait;
  wait.ack_wait = 10'000'000'000;
  ConsumerConfig flow;
  flow.flow_control = true;
  ConsumerConfig two;  // only the first difference is reported
  two.ack_policy = AckPolicy::none;
  two.max_deliver = 5;
  ConsumerConfig pending;
  pending.max_ack_pending = -1;
  ConsumerConfig start;
  start.opt_start_time = "t";
  Case cases[] = {
      {{}, std::string("b.>"), true, "existing consumer has filter_subject a.>, but b.> was requested"},
      {description, std::nullopt, true, "existing consumer has description null, but x was requested"},
      {policy, std::nullopt, true, "existing consumer has deliver_policy .all, but .new was requested"},
      {wait, std::nullopt, true, "existing consumer has ack_wait 30000000000, but 10000000000 was requested"},
      {flow, std::nullopt, true, "existing consumer has flow_control null, but true was requested"},
      {two, std::nullopt, true, "existing consumer has ack_policy .explicit, but .none was requested"},
      {pending, std::nullopt, true, "existing consumer has max_ack_pending null, but -1 was requested"},
      {start, std::nullopt, true, "existing consumer has opt_start_time null, but t was requested"},
  };
  // Each request differs from the same base consumer. The pull flag fits that consumer, so the
  // kind check passes and the comparison of fields is reached.
  for (const Case& c : cases) {
    auto out = check(existing(false), c.requested, c.pull, c.filter);
    ASSERT_FALSE(out.result) << c.line;
    EXPECT_EQ(out.result.error(), Error::ConsumerConfigMismatch);
    EXPECT_EQ(out.line, c.line);
  }
  // An unset deliver_group in the request still counts as a difference, unlike an unset ack_wait
  // or max_deliver, which accept whatever was found.
  ConsumerInfo grouped = existing(true);
  grouped.config.deliver_group = "g";
  auto out = check(grouped, {}, false, std::nullopt);
  EXPECT_EQ(out.result.error(), Error::ConsumerConfigMismatch);
  EXPECT_EQ(out.line, "existing consumer has deliver_group g, but null was requested");
  // A found false prints as false, not null, so the line tells a disabled setting from an absent
  // one.
  ConsumerInfo flowing = existing(false);
  flowing.config.flow_control = false;
  EXPECT_EQ(check(flowing, flow, true, std::nullopt).line,
            "existing consumer has flow_control false, but true was requested");
  // An absent string doesn't equal a present one.
  EXPECT_FALSE(optStrEql("a", std::nullopt));
  EXPECT_TRUE(optStrEql("a", std::string("a")));
}

}  // namespace
}  // namespace qv::jetstream
