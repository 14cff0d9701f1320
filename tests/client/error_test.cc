/*
 * Checks that Error wraps codes from several modules' enums and compares them by name, so equal
 * names match whatever enum they came from. The guard test throws inside guardAlloc and expects a
 * failed Res carrying the mapped name, while a normal result passes through.
 */
#include "client/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace qv::client {
namespace {

TEST(ClientError, NamesCompareAcrossModules) {
  // A pull reports Timeout through JetStream, a request through the NATS
  // client: the client treats both as the same error.
  EXPECT_EQ(Error(jetstream::Error::Timeout), Error(nats::Error::Timeout));
  EXPECT_EQ(Error(storage::Error::OutOfMemory), Error(Code::OutOfMemory));
  // Two codes of one enum with different names must stay unequal.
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

// Every standard exception reaching the guard comes back by a name that
// says what happened, as the host's replies show it.
TEST(ClientError, GuardAllocNamesEveryStandardException) {
  struct Case {
    const char* name;
    std::function<void()> raise;
  };
  // Several of these types derive from std::logic_error, among them invalid_argument and
  // out_of_range. They must keep their more specific names, while a bare logic_error falls through
  // to InternalError.
  const Case cases[] = {
      {"OutOfMemory", [] { throw std::bad_alloc(); }},
      {"BadSize",
       [] {
         // At 2^63 the size exceeds the string's max_size, so the constructor throws length_error
         // before allocating. The volatile keeps the compiler from working with a known constant.
         volatile size_t size = static_cast<size_t>(1) << 63;
         std::string too_long(size, 'x');
       }},
      {"OutOfRange", [] { (void)std::vector<int>().at(3); }},
      {"InvalidArgument", [] { (void)std::stoi("x"); }},
      {"InvalidArgument", [] { throw std::domain_error("d"); }},
      {"OutOfRange", [] { (void)std::stoi("99999999999999999999"); }},
      {"RangeError", [] { throw std::overflow_error("o"); }},
      {"SystemError", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
      {"InternalError", [] { (void)std::optional<int>().value(); }},
      {"InternalError", [] { throw std::logic_error("l"); }},
  };
  for (const Case& c : cases) {
    // The return only satisfies the lambda's type; reaching it would yield a success and fail the
    // assertion below.
    auto r = guardAlloc([&]() -> Res<int> {
      c.raise();
      return 0;
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_STREQ(r.error().name(), c.name);
  }
  auto ok = guardAlloc([]() -> Res<int> { return 7; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

}  // namespace
}  // namespace qv::client
