// Errors of the planning core. The core's operations are pure; the only way
// they fail is running out of memory, which they report as OutOfMemory
// instead of letting std::bad_alloc leave the module.
#pragma once
#include <cstdint>
#include <new>
#include <type_traits>

#include "platform/result.h"

namespace qv::core {

enum class Error : uint8_t { OutOfMemory };

const char* errorName(Error e);

// Runs `f` and turns std::bad_alloc into Error::OutOfMemory.
template <class F>
auto guardAlloc(F&& f) -> Result<std::invoke_result_t<F>, Error> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::bad_alloc&) {
    return unexpected(Error::OutOfMemory);
  }
}

}  // namespace qv::core
