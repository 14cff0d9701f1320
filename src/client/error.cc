#include "client/error.h"

namespace qv::client {

const char* errorName(Code c) {
  switch (c) {
#define QV_CLIENT_NAME(name) \
  case Code::name:           \
    return #name;
    QV_CLIENT_ERRORS(QV_CLIENT_NAME)
#undef QV_CLIENT_NAME
  }
  return "Unknown";
}

std::string_view storageDetail(const Error& e, const storage::Storage* st) {
  if (st == nullptr) return {};
  using storage::Error;
  for (Error named :
       {Error::OpenFailed, Error::PrepareFailed, Error::BindFailed, Error::StepFailed, Error::ExecFailed}) {
    if (e == client::Error(named)) return st->failureText();
  }
  return {};
}

}  // namespace qv::client
