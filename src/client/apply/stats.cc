/*
 * Sums up batch counts and times over a window and writes them as per-batch averages in one info
 * line. Once the window is due, endBatch() logs line() and zeroes the counters, phase times
 * included. BulkStats keeps running totals that are not reset here.
 */
#include "client/apply/stats.h"

#include <algorithm>
#include <cstdio>

#include "platform/log.h"

namespace qv::client {
namespace {

constexpr int64_t kWindowUs = 5000000;

// Microseconds per batch as milliseconds with two decimals.
std::string perBatchMs(int64_t us, uint64_t batches) {
  // `batches` must not be 0; line() passes at least 1. 12345 us over 2 batches gives 6.17.
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us) / 1000.0 / static_cast<double>(batches));
  return text;
}

}  // namespace

void ApplyStats::endBatch(uint64_t batch_events, uint64_t batch_msgs, int64_t batch_us, int64_t ack_us,
                          int64_t now_us) {
  // The first window opens when its first batch ends: that batch's events count, but its duration
  // is not in the elapsed time.
  if (window_us == 0) window_us = now_us;
  ++batches;
  msgs += batch_msgs;
  events += batch_events;
  max_events = std::max(max_events, batch_events);
  batch += batch_us;
  ack += ack_us;
  if (now_us - window_us < kWindowUs) return;
  if (log::enabled(log::Level::Info)) log::infoText(line(now_us));
  *this = ApplyStats();
  // The reset made this 0; set again, the next window also covers the wait before its first batch.
  window_us = now_us;
}

std::string ApplyStats::line(int64_t now_us) const {
  const uint64_t n = batches == 0 ? 1 : batches;
  const int64_t elapsed = now_us - window_us;
  const uint64_t rate = elapsed > 0 ? events * 1000000 / static_cast<uint64_t>(elapsed) : 0;
  // Signed, so phases that add up to more than the batch show as a negative rest instead of
  // wrapping.
  const int64_t rest = batch - decode - plan - shape - append - upsert - single;
  char head[256];
  std::snprintf(head, sizeof head, "apply stats: %llu batches, %llu msgs, %llu events (%llu/s), %llu avg / %llu max",
                static_cast<unsigned long long>(batches), static_cast<unsigned long long>(msgs),
                static_cast<unsigned long long>(events), static_cast<unsigned long long>(rate),
                static_cast<unsigned long long>(events / n), static_cast<unsigned long long>(max_events));
  std::string text = head;
  text += " events per batch \xe2\x80\x94 per batch, ms: total " + perBatchMs(batch, n) + " = decode " +
          perBatchMs(decode, n) + " + plan " + perBatchMs(plan, n) + " + shape " + perBatchMs(shape, n) + " + append " +
          perBatchMs(append, n) + " + upsert " + perBatchMs(upsert, n) + " + single " + perBatchMs(single, n) +
          " + commit/rest " + perBatchMs(rest, n) + "; acks " + perBatchMs(ack, n) + "; " + std::to_string(direct) +
          " segment(s) appended direct (" + std::to_string(split) + " split with an upsert), " +
          std::to_string(fallbacks) + " batch(es) fell back";
  return text;
}

std::optional<std::string> BulkStats::add(uint64_t call_bulked, uint64_t call_statements, uint64_t call_singles) {
  bulked += call_bulked;
  statements += call_statements;
  singles += call_singles;
  // Without the first test, a call that wrote no group would repeat the line while the total
  // stands at 50. A call can step over a multiple: 48 plus 3 groups gives 51 and no line.
  if (call_statements == 0 || statements % 50 != 0) return std::nullopt;
  return "bulk cdc: " + std::to_string(bulked) + " events in " + std::to_string(statements) + " statements, " +
         std::to_string(singles) + " per event";
}

}  // namespace qv::client
