#include "client/startup.h"

#include <time.h>

#include <cstdio>

#include "client/names.h"
#include "platform/log.h"

namespace qv::client {

int64_t usMono() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Startup::start() {
  t0 = msMono();
  // A start at the clock's first millisecond would read as "never started".
  if (t0 == 0) t0 = 1;
  last = t0;
}

void Startup::mark(const char* name) {
  if (done || t0 == 0 || n >= kMaxMarks) return;
  int64_t now = msMono();
  marks[n] = Mark{name, now - last};
  ++n;
  last = now;
}

std::string Startup::line(std::string_view principal) const {
  // The marks go into a 512-byte buffer and stop at the first that does not fit.
  static constexpr size_t kMarksCapacity = 512;
  std::string text;
  for (uint64_t i = 0; i < n; ++i) {
    char piece[96];
    int len = std::snprintf(piece, sizeof piece, "%s%s %lld", i == 0 ? "" : " \xc2\xb7 ", marks[i].name,
                            static_cast<long long>(marks[i].ms));
    if (len < 0 || static_cast<size_t>(len) >= sizeof piece || text.size() + static_cast<size_t>(len) > kMarksCapacity)
      break;
    text.append(piece, static_cast<size_t>(len));
  }
  char head[64];
  std::snprintf(head, sizeof head, ": connected in %lld ms: ", static_cast<long long>(last - t0));
  return printableName(principal) + head + text;
}

void Startup::report(std::string_view principal) {
  if (done || t0 == 0) return;
  done = true;
  log::infoText(line(principal));
}

}  // namespace qv::client
