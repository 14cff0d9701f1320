/*
 * Keeps the diagnostic switches in file-local relaxed atomics, which readSwitches fills from the
 * environment and the small getters read back. Each switch stands alone, so a reader racing a
 * re-read may see some new values beside old ones. tr and testDropDelivery check their switch
 * first and return at once while it is off.
 */
#include "client/switches.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qv::client {
namespace {

std::atomic<bool> g_trace_enabled{false};
std::atomic<bool> g_apply_stats_enabled{false};
std::atomic<bool> g_ledger_check{false};
std::atomic<uint64_t> g_test_drop_every{0};
std::atomic<uint64_t> g_test_drop_count{0};

}  // namespace

uint64_t parseSwitchCount(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tested before multiplying, so value never wraps: after 1844674407370955161 a final 5 still
    // fits, a 6 gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

void readSwitches() {
  // Presence alone turns this on, so QV_TAIL_TRACE=0 or an empty value enables tracing too.
  g_trace_enabled.store(std::getenv("QV_TAIL_TRACE") != nullptr, std::memory_order_relaxed);
  g_apply_stats_enabled.store(std::getenv("QV_APPLY_STATS") != nullptr, std::memory_order_relaxed);
  g_test_drop_every.store(parseSwitchCount(std::getenv("QV_TEST_DROP_DELIVERY")), std::memory_order_relaxed);
  g_ledger_check.store(std::getenv("QV_TEST_CHECK_LEDGER") != nullptr, std::memory_order_relaxed);
}

bool traceEnabled() { return g_trace_enabled.load(std::memory_order_relaxed); }
bool applyStatsEnabled() { return g_apply_stats_enabled.load(std::memory_order_relaxed); }
bool ledgerCheckEnabled() { return g_ledger_check.load(std::memory_order_relaxed); }
uint64_t testDropEvery() { return g_test_drop_every.load(std::memory_order_relaxed); }

void tr(std::string_view format, std::initializer_list<log::Arg> args) {
  if (!traceEnabled() || !log::enabled(log::Level::Info)) return;
  // The formats are short literals; a fixed buffer keeps tracing from allocating.
  static constexpr std::string_view kPrefix = "trace: ";
  char full[512];
  // Cuts the format, before its arguments are filled in, to the 505 bytes left after the prefix.
  size_t n = std::min(format.size(), sizeof full - kPrefix.size());
  std::memcpy(full, kPrefix.data(), kPrefix.size());
  std::memcpy(full + kPrefix.size(), format.data(), n);
  log::print(log::Level::Info, log::Scope::Libqv, std::string_view(full, kPrefix.size() + n), args);
}

bool testDropDelivery() {
  uint64_t every = testDropEvery();
  if (every == 0) return false;
  // The atomic add gives concurrent callers distinct counts; with every = 3, counts 3, 6 and 9 are
  // dropped.
  uint64_t count = g_test_drop_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return count % every == 0;
}

}  // namespace qv::client
