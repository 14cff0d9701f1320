// A broken caller contract inside the NATS client: the message goes to
// standard error and the process ends. Used only where continuing would touch
// freed memory or lose bytes silently.
#pragma once
#include <cstdio>
#include <cstdlib>

namespace qv::nats {

template <class... Args>
[[noreturn]] void fatalStop(const char* format, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    std::fputs(format, stderr);
  } else {
    std::fprintf(stderr, format, args...);
  }
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace qv::nats
