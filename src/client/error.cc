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

}  // namespace qv::client
