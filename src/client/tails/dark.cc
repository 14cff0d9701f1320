// Dark streams: a stream the client cannot read is set aside so the others
// go on, retried after 5 s, then 10, 20, 40 and at most 60 s; the first
// consumer that opens on it brings it back and asks for a seeding pass.
#include <algorithm>

#include "client/names.h"
#include "client/sync_client.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr int64_t kFirstBackoffMs = 5000;
constexpr int64_t kMaxBackoffMs = 60000;

}  // namespace

void SyncClient::markDark(std::string_view stream, const Error& err) {
  const int64_t now = wall_ms();
  if (Dark* d = dark.find(stream)) {
    d->backoff_ms = std::min(2 * d->backoff_ms, kMaxBackoffMs);
    d->retry_at_ms = now + d->backoff_ms;
  } else {
    try {
      dark.put(stream, Dark{now + kFirstBackoffMs, kFirstBackoffMs});
    } catch (const std::bad_alloc&) {
      return;  // left readable with its tail; the next attempt decides again
    }
    log::warning(log::Scope::Libqv,
                 "\xe2\x9a\xa0\xef\xb8\x8f {s}: unreadable ({s}) \xe2\x80\x94 set aside, the other streams go on; "
                 "retried with backoff",
                 {printableName(stream), err.name()});
  }
  dropTail(stream);
}

bool SyncClient::leftForLater(const Error& err) {
  return err == Error(nats::Error::Timeout) || err == Error(nats::Error::Interrupted);
}

void SyncClient::darkOrLater(std::string_view stream, const Error& err) {
  if (!leftForLater(err)) {
    markDark(stream, err);
    return;
  }
  log::info(log::Scope::Libqv, "{s}: no consumer made ({s}) \xe2\x80\x94 tried again at the next poll",
            {printableName(stream), err.name()});
  dropTail(stream);
}

bool SyncClient::isDark(std::string_view stream) const {
  const Dark* d = dark.find(stream);
  return d != nullptr && wall_ms() < d->retry_at_ms;
}

void SyncClient::clearDark(std::string_view stream) {
  if (!dark.erase(stream)) return;
  log::info(log::Scope::Libqv, "\xe2\x9c\x85 {s}: readable again \xe2\x80\x94 back in the tail",
            {printableName(stream)});
  reseed_pending = true;
  // Its tenants' chains were passed over while it was set aside: its gap, if
  // any, is tried again at once.
  if (OpenGap* gap = open_gaps.find(stream)) gap->retry_at_ms = wall_ms();
}

std::string SyncClient::tenantOfStream(std::string_view stream) const {
  if (stream == cdc_public) return open_tenant;
  if (stream.starts_with(cdc_prefix)) return std::string(stream.substr(cdc_prefix.size()));
  return std::string(stream);
}

Res<std::vector<std::string>> SyncClient::unreadableTenants() const {
  return guardAlloc([&]() -> Res<std::vector<std::string>> {
    std::vector<std::string> out;
    out.reserve(dark.size());
    for (const auto& [stream, entry] : dark) out.push_back(tenantOfStream(stream));
    return out;
  });
}

}  // namespace qv::client
