/*
 * Turns the client's error codes into their names, sorts standard exceptions into those codes, and
 * finds the database's failure text for an error that names a failed storage operation.
 */
#include "client/error.h"

#include <stdexcept>
#include <system_error>

namespace qv::client {

const char* errorName(Code c) {
  switch (c) {
#define QV_CLIENT_NAME(name) \
  case Code::name:           \
    return #name;
    QV_CLIENT_ERRORS(QV_CLIENT_NAME)
#undef QV_CLIENT_NAME
  }
  // Reached by a value outside the enum, such as one cast from an integer.
  return "Unknown";
}

namespace {

template <class T>
bool is(const std::exception& e) {
  return dynamic_cast<const T*>(&e) != nullptr;
}

}  // namespace

Error exceptionError(const std::exception& e) noexcept {
  if (is<std::bad_alloc>(e)) return Code::OutOfMemory;
  if (is<std::length_error>(e)) return Code::BadSize;
  if (is<std::out_of_range>(e)) return Code::OutOfRange;
  if (is<std::invalid_argument>(e) || is<std::domain_error>(e)) return Code::InvalidArgument;
  if (is<std::system_error>(e)) return Code::SystemError;
  if (is<std::range_error>(e) || is<std::overflow_error>(e) || is<std::underflow_error>(e)) return Code::RangeError;
  return Code::InternalError;
}

std::string_view storageDetail(const Error& e, const storage::Storage* st) {
  if (st == nullptr) return {};
  using storage::Error;
  for (Error named :
       {Error::OpenFailed, Error::PrepareFailed, Error::BindFailed, Error::StepFailed, Error::ExecFailed}) {
    // Errors compare by name, so an error of another module that shares one of these five names
    // gets the text too.
    if (e == client::Error(named)) return st->failureText();
  }
  return {};
}

}  // namespace qv::client
