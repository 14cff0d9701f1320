// Start-up timing of one client: the phases from construction to the end of
// the first sync, printed once as "<principal>: connected in <n> ms: <marks>".
// Plain value; one thread at a time.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::client {

// Monotonic clock in microseconds, and in milliseconds (microseconds / 1000).
int64_t usMono();
inline int64_t msMono() { return usMono() / 1000; }

class Startup {
 public:
  struct Mark {
    const char* name = "";  // a literal: marks keep the pointer
    int64_t ms = 0;
  };
  static constexpr size_t kMaxMarks = 16;

  void start();
  // Records the time since the previous mark; ignored before start(), after
  // report() and beyond 16 marks.
  void mark(const char* name);
  // The info line, once; nothing before start().
  void report(std::string_view principal);
  // The text report() writes after the principal, or none when it would
  // write nothing.
  std::string line(std::string_view principal) const;

  int64_t t0 = 0;  // 0: never started
  int64_t last = 0;
  std::array<Mark, kMaxMarks> marks{};
  uint64_t n = 0;
  bool done = false;
};

}  // namespace qv::client
