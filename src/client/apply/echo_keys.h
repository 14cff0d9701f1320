// The keys of rows the host wrote in this process whose change events have
// not come back yet. Such an event finds the row already in the replica (the
// write's local change): the DuckDB batch apply sends it to the upsert
// rather than the appender, whose duplicate key would refuse the whole
// attempt and have the batch applied a second time.
//
// Kept in memory only, and bounded: the oldest keys go first (a write the
// server refused never comes back). A key forgotten, or one of a write made
// before the process started, only costs its echo that second attempt.
// Keys are rowKeys() texts. Plain value; one thread at a time.
#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::client {

class EchoKeys {
 public:
  static constexpr size_t kMax = 4096;

  bool empty() const { return keys_.empty(); }
  // The host wrote the row of `keys` in `table`.
  void wrote(std::string_view table, const std::vector<std::string>& keys);
  // Whether an event of the row of `keys` may be the echo of such a write;
  // the row's keys are forgotten then (its echo has come).
  bool takeEcho(std::string_view table, const std::vector<std::string>& keys);

 private:
  static std::string entry(std::string_view table, std::string_view key);

  std::unordered_set<std::string> keys_;
  std::deque<std::string> order_;  // oldest first; may hold keys already taken
};

}  // namespace qv::client
