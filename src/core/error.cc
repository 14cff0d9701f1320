/*
 * Maps error codes to static strings, so naming one never allocates.
 */
#include "core/error.h"

namespace qv::core {

const char* errorName(Error e) {
  switch (e) {
    case Error::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unknown";
}

}  // namespace qv::core
