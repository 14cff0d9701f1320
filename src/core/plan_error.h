// The error family of the pure planners of this module.
//
// The planners (table DDL, shapes, rebuild and index plans, seeding plans)
// fail only when memory runs out; everything else about their input is
// answered with a neutral result. `guardAlloc` turns std::bad_alloc inside a
// planner into that error so no exception leaves the module.
#pragma once
#include <cstdint>
#include <new>
#include <type_traits>

#include "platform/result.h"

namespace qv::core {

enum class PlanError : uint8_t { OutOfMemory };

inline const char* errorName(PlanError e) {
  switch (e) {
    case PlanError::OutOfMemory: return "OutOfMemory";
  }
  return "PlanError";
}

template <class T>
using PlanResult = Result<T, PlanError>;

// Runs `f` and answers its value, or OutOfMemory when it threw bad_alloc.
template <class F>
auto guardAlloc(F&& f) -> PlanResult<std::invoke_result_t<F>> {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return unexpected(PlanError::OutOfMemory);
  }
}

}  // namespace qv::core
