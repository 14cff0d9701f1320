// Error names and the server error-code table.
#include "jetstream/errors.h"

#include <array>
#include <cstring>

namespace qv::jetstream {

// Each case label and its text come from one list entry through #name, so the text cannot drift
// from the enumerator.
const char* errorName(Error e) {
  switch (e) {
#define QV_JS_CASE(name) \
  case Error::name:      \
    return #name;
    QV_JS_OWN_ERRORS(QV_JS_CASE)
    QV_JS_API_ERRORS(QV_JS_CASE)
#undef QV_JS_CASE
  }
  // Reached only by a value cast from outside the enumeration; the cases above return for the
  // declared ones.
  return "UnknownError";
}

namespace {

#define QV_JS_ROW(name) Error::name,
constexpr Error kApiErrors[] = {QV_JS_API_ERRORS(QV_JS_ROW)};
#undef QV_JS_ROW
// This catches a dropped or added name but not two swapped ones: the position in the list is the
// code, so 10014 must stay at index 12, ConsumerNotFound.
static_assert(std::size(kApiErrors) == 196, "one error per server code 10002..10197");

#define QV_JS_NAMED(name) {#name, Error::name},
// Holds the layer's own list only, so errorNamed does not find the name of a server error.
constexpr struct {
  const char* name;
  Error error;
} kNamed[] = {QV_JS_OWN_ERRORS(QV_JS_NAMED)};
#undef QV_JS_NAMED

}  // namespace

// Linear search by exact, case-sensitive text; `name` must be a non-null, terminated string
// because strcmp reads it.
Error errorNamed(const char* name) {
  for (const auto& n : kNamed) {
    if (std::strcmp(n.name, name) == 0) return n.error;
  }
  return Error::ConnectionError;
}

Error mapErrorCode(uint16_t err_code) {
  // 16-bit unsigned arithmetic: codes below 10002 wrap to large indexes.
  uint16_t index = static_cast<uint16_t>(err_code - 10002);
  // Code 10197 gives index 195, the last entry; 10198 gives 196 and 10001 wraps to 65535, and both
  // fall through to UnknownError.
  if (index < std::size(kApiErrors)) return kApiErrors[index];
  return Error::UnknownError;
}

}  // namespace qv::jetstream
