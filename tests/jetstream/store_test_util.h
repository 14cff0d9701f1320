// Error names in gtest messages for the store errors.
#pragma once
#include <ostream>

#include "jetstream/store_errors.h"

namespace qv::jetstream {
inline void PrintTo(const StoreError& e, std::ostream* os) { *os << errorName(e); }
inline void PrintTo(StoreCode c, std::ostream* os) { *os << errorName(c); }
}  // namespace qv::jetstream
