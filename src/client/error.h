// The sync client's one error type. It carries any module's named error
// (storage, NATS, JetStream, stores, enrollment, MessagePack, JSON, planners)
// or one of the client's own, by name: the client logs and returns errors by
// their names, and a name means the same thing whichever layer reported it
// ("Timeout" from a pull or from a request compare equal).
//
//   Result<Rows> r = ...;
//   if (!r && r.error() == Code::SchemaBehind) hold(...);
//   log::warn("apply: %s", r.error().name());
//
// Plain value, any thread. Names are static texts; nothing is owned.
#pragma once
#include <cstdint>
#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/literals.h"
#include "core/mutation.h"
#include "enroll/failure.h"
#include "jetstream/errors.h"
#include "jetstream/store_errors.h"
#include "nats/errors.h"
#include "platform/json.h"
#include "platform/msgpack.h"
#include "platform/result.h"
#include "storage/storage.h"

namespace qv::client {

// clang-format off
#define QV_CLIENT_ERRORS(X)                                                                  \
  X(OutOfMemory) X(BadOptions) X(NoOptions) X(GrammarMismatch) X(GrammarKeyMissing)         \
  X(GrammarMalformed) X(SchemaUnusable) X(SchemaBehind) X(FkHeld) X(ChainObjectMalformed)   \
  X(BehindHeld)                                                                             \
  X(ZstdDecompressFailed) X(Revoked) X(NotConnected) X(ReadOnlyQuery) X(UnknownTable)        \
  X(BadArgs) X(InvalidName) X(JoinRefused) X(TenantMalformed) X(NoAnswer) X(AnswerTooLarge)  \
  X(UnknownRequest) X(VersionTooLong) X(NoSpaceLeft) X(Malformed) X(MultipleStatements)     \
  X(TenantListMalformed) X(BadKey) X(BadSize) X(OutOfRange) X(InvalidArgument) X(RangeError) \
  X(SystemError) X(InternalError) X(Unknown)
// clang-format on

enum class Code : uint8_t {
#define QV_CLIENT_ENUM(name) name,
  QV_CLIENT_ERRORS(QV_CLIENT_ENUM)
#undef QV_CLIENT_ENUM
};
const char* errorName(Code c);

class Error {
 public:
  constexpr Error() : name_("Unknown") {}
  Error(Code c) : name_(errorName(c)) {}
  Error(storage::Error e) : name_(storage::errorName(e)) {}
  Error(nats::Error e) : name_(nats::errorName(e)) {}
  Error(jetstream::Error e) : name_(jetstream::errorName(e)) {}
  Error(jetstream::StoreCode e) : name_(jetstream::errorName(e)) {}
  Error(const jetstream::StoreError& e) : name_(jetstream::errorName(e)) {}
  Error(enroll::EnrollError e) : name_(enroll::errorName(e)) {}
  Error(msgpack::DecodeError e) : name_(msgpack::errorName(e)) {}
  Error(json::ParseError e) : name_(json::parseErrorName(e)) {}
  Error(core::Error e) : name_(core::errorName(e)) {}
  Error(core::LiteralError e) : name_(core::errorName(e)) {}
  Error(core::MutationError e) : name_(core::errorName(e)) {}

  // The error's name, a static text: what logs and error replies show.
  const char* name() const { return name_; }
  bool is(std::string_view name) const { return name == name_; }

  friend bool operator==(const Error& a, const Error& b) { return std::string_view(a.name_) == b.name_; }

 private:
  const char* name_;
};

template <class T>
using Res = qv::Result<T, Error>;

// The engine's text of the failure behind `e` when `e` is a storage error
// (the database refused or failed a statement), for an error reply's
// "detail"; empty otherwise or when `st` kept no text.
std::string_view storageDetail(const Error& e, const storage::Storage* st);

// Passes a module's error on as the client's.
template <class E>
Unexpected<Error> fail(E e) {
  return Unexpected<Error>(Error(e));
}

// The answers that mean "nothing to do": a second acknowledgement
// (AlreadyAcked), an acknowledgement of a message without a reply subject
// (NoReplySubject), and a direct get of a message that is not there
// (MessageNotFound). Callers pass over them without a log line.
inline bool nothingToDo(const Error& e) {
  return e.is("AlreadyAcked") || e.is("NoReplySubject") || e.is("MessageNotFound");
}

// The named error of a standard exception: OutOfMemory (bad_alloc),
// BadSize (length_error: a size no container can take), OutOfRange
// (out_of_range), InvalidArgument (invalid_argument, domain_error),
// RangeError (range_error, overflow_error, underflow_error), SystemError
// (system_error: a thread, lock or file the system refused), InternalError
// for any other. The one mapping of exceptions wherever they are answered.
Error exceptionError(const std::exception& e) noexcept;

// Runs `f` and turns a standard exception into its named error.
template <class F>
auto guardAlloc(F&& f) -> std::invoke_result_t<F> {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(exceptionError(e));
  }
}

}  // namespace qv::client
