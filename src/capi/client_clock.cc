// qv_client_stamp, the handle's server clock and the renewal while polling.
#include "capi/client_clock.h"

#include <algorithm>
#include <string>

#include "capi/client_call.h"
#include "client/names.h"
#include "enroll/creds.h"
#include "enroll/identity.h"
#include "enroll/renew.h"
#include "enroll/secret.h"
#include "nats/connection.h"
#include "platform/log.h"
#include "qvcore.h"

namespace qv::capi {
namespace {

// C++ division truncates toward zero, so a negative quotient with a remainder needs one less:
// -1500 / 1000 is -1 with signs that differ, giving -2, while 1500 / 1000 stays 1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Seconds between two due tests: an eighth of the JWT's lifetime, 1 to 60.
int64_t checkStep(std::string_view creds) {
  auto times = enroll::jwtTimes(creds);
  if (!times) return 60;
  // A lifetime of 240 s gives 30 and one of 3600 s gives 450, cut to 60. The lower bound keeps a
  // very short or inverted lifetime from giving 0 or less.
  return std::clamp<int64_t>((times->exp - times->iat) / 8, 1, 60);
}

}  // namespace

// Only the boot clock moves this value, so setting the local real-time clock does not disturb it.
// The two anchors describe one moment and must change together.
int64_t serverNowMs(const SyncBox& box) { return box.anchor_server_ms + (box.boot_ms() - box.anchor_steady_ms); }

int64_t serverNow(const SyncBox& box) { return floorDiv(serverNowMs(box), 1000); }

void syncClockOffset(SyncBox& box) { box.c->clock_offset_ms = serverNowMs(box) - enroll::localNowMillis(); }

void maybeRenew(SyncBox& box, bool force) {
  if (!box.id_path) return;
  client::SyncClient& c = *box.c;
  const int64_t tick = floorDiv(box.boot_ms(), 1000);
  if (!force && tick < box.next_renew_check) return;
  // Set before the work below, so a failed load, renewal or save waits a full step and is not
  // repeated on the next poll.
  box.next_renew_check = tick + checkStep(c.opts.creds);
  if (!force && !enroll::renewDue(c.opts.creds, serverNow(box))) return;

  auto loaded = enroll::load(*box.id_path);
  if (!loaded || !*loaded) return;
  enroll::Identity fresh = std::move(**loaded);
  // Not due in the file: another holder of the identity renewed it already.
  const bool ours = force || enroll::renewDue(fresh.creds, serverNow(box));
  if (ours) {
    std::optional<std::string_view> ca;
    if (c.opts.ca_file) ca = *c.opts.ca_file;
    auto renewed = enroll::renew(fresh, serverNow(box), ca);
    if (!renewed) {
      if (enroll::lastPurge()) {
        // Only flags are set here; the client stays intact and keeps its current creds.
        c.purge_requested = true;
        c.revoked.store(true, std::memory_order_relaxed);
        return;
      }
      auto text = enroll::lastFailure();
      log::warning(log::Scope::Libqv, "quorvane: {s} \xe2\x80\x94 retried in a minute",
                   {text ? *text : std::string_view("renew failed")});
      return;
    }
    fresh = std::move(*renewed);
  }
  // The file is written before the connection and the options change. If a later step stops, the
  // next check finds the options still due, loads the fresh JWT and adopts it.
  if (!enroll::save(*box.id_path, fresh)) return;
  if (c.t == nullptr || !c.t->conn().setCredsContent(fresh.creds)) return;
  std::string old = std::move(c.opts.creds);
  c.opts.creds = fresh.creds;
  // A JWT issued just now carries the server's present time in iat. An adopted one may have been
  // issued long ago and would set the clock back, so it leaves the anchors alone.
  if (ours) {
    if (auto times = enroll::jwtTimes(fresh.creds)) {
      box.anchor_server_ms = times->iat * 1000;
      box.anchor_steady_ms = box.boot_ms();
    }
  }
  enroll::wipe(old);
  log::info(log::Scope::Libqv, "quorvane: renewed '{s}' \xe2\x80\x94 the next reconnect presents the new JWT",
            {client::printableName(fresh.principal)});
}

}  // namespace qv::capi

extern "C" {

QV_EXPORT char* qv_client_stamp(uint64_t handle) {
  return qv::capi::withBox(handle, [](qv::capi::SyncBox& box) -> char* {
    // Refreshed first, so a local clock that was set since the last call does not shift the stamp.
    qv::capi::syncClockOffset(box);
    auto stamp = box.c->registerStamp();
    if (!stamp) return qv::capi::errJson(stamp.error().name());
    // The stamp may derive from a version the host gave: escaped like any text.
    qv::json::Object reply;
    reply.append("stamp", qv::json::Value(std::move(*stamp)));
    return qv::capi::dupeZ(qv::json::toString(qv::json::Value(std::move(reply))));
  });
}

}  // extern "C"
