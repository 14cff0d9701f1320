#include "client/error.h"

#include <gtest/gtest.h>

namespace qv::client {
namespace {

TEST(ClientError, NamesCompareAcrossModules) {
  // A pull reports Timeout through JetStream, a request through the NATS
  // client: the client treats both as the same error.
  EXPECT_EQ(Error(jetstream::Error::Timeout), Error(nats::Error::Timeout));
  EXPECT_EQ(Error(storage::Error::OutOfMemory), Error(Code::OutOfMemory));
  EXPECT_FALSE(Error(Code::SchemaBehind) == Error(Code::FkHeld));
  EXPECT_STREQ(Error(jetstream::StoreCode::ObjectNotFound).name(), "ObjectNotFound");
  EXPECT_STREQ(Error(msgpack::DecodeError::Truncated).name(), "Truncated");
  EXPECT_TRUE(Error(Code::ChainObjectMalformed).is("ChainObjectMalformed"));
}

TEST(ClientError, NothingToDoCoversTheRepeatedAckAndTheMissingMessage) {
  for (auto e : {jetstream::Error::AlreadyAcked, jetstream::Error::NoReplySubject, jetstream::Error::MessageNotFound}) {
    EXPECT_TRUE(nothingToDo(Error(e))) << Error(e).name();
  }
  EXPECT_FALSE(nothingToDo(Error(jetstream::Error::Timeout)));
  EXPECT_FALSE(nothingToDo(Error(jetstream::StoreCode::ObjectNotFound)));
}

TEST(ClientError, GuardAllocTurnsBadAllocIntoOutOfMemory) {
  auto r = guardAlloc([]() -> Res<int> { throw std::bad_alloc(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Code::OutOfMemory);
  auto ok = guardAlloc([]() -> Res<int> { return 7; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

}  // namespace
}  // namespace qv::client
