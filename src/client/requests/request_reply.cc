// Requests from the host and answers to served requests. Large answers go
// through a "<results prefix><tenant>" object store and only a reference
// travels; a requester follows references only into such buckets and never
// takes an answer above kAnswerMaxBytes, so a peer cannot make it read an
// arbitrary bucket or inflate without bound.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "client/requests/answers.h"
#include "client/seeding/step_object.h"
#include "client/sync_client.h"
#include "client/waits.h"
#include "nats/connection.h"

namespace qv::client {
namespace {

// Names answer objects; shared by every client of the process so that two
// answers never share a name.
std::atomic<uint32_t> reply_counter{0};

}  // namespace

// The answer: fetched when it is a reference into a results bucket, inflated
// when it is a zstd frame, with the transfer statistics when it is a JSON
// object. Errors: Timeout, NoResponders, Interrupted (a wake), ObjectNotFound,
// AnswerTooLarge, ZstdDecompressFailed, the connection's and the object
// store's.
Res<std::string> SyncClient::request(std::string_view subject, std::string_view payload, uint64_t timeout_ms) {
  if (!t) return fail(Code::NotConnected);
  return guardAlloc([&]() -> Res<std::string> {
    const auto wait = std::chrono::milliseconds(std::clamp<uint64_t>(timeout_ms, 1, kMaxWaitMs));
    const int64_t t0 = core::msNow();
    // Whoever serves the subject may never answer: that says nothing about
    // the server. A wake from another thread ends the wait, also one that
    // came since the last poll or request ended.
    nats::RequestOptions how;
    how.server_answers = false;
    how.wake = {&wake_count, wake_mark};
    auto msg = t->conn().request(subject, payload, platform::Timeout::after(wait), how);
    wake_mark = wake_count.load();
    if (!msg) return fail(msg.error());
    const int64_t t1 = core::msNow();

    std::string received;
    std::string_view via = "inline";
    int64_t fetch_ms = 0;
    auto ref = requests::objectReference((*msg)->data());
    if (!ref) return unexpected(ref.error());
    if (*ref && (*ref)->bucket.starts_with(results_bucket_prefix)) {
      auto bytes = t->objectGetBytes((*ref)->bucket, (*ref)->name, requests::kAnswerMaxBytes);
      if (!bytes) {
        if (bytes.error() == jetstream::StoreCode::ObjectTooLarge) return fail(Code::AnswerTooLarge);
        return fail(bytes.error());
      }
      fetch_ms = core::msNow() - t1;
      received = std::move(*bytes);
      via = "object";
    } else {
      received.assign((*msg)->data());
    }
    msg->reset();
    const uint64_t received_bytes = received.size();
    auto plain = seeding::maybeZstd(std::move(received), requests::kAnswerMaxBytes);
    if (!plain) return unexpected(plain.error());
    return requests::spliceTransport(*plain, via, received_bytes, t1 - t0, fetch_ms);
  });
}

// Errors: UnknownRequest, NotConnected, the object store's and the publish's.
Res<void> SyncClient::reply(uint64_t id, std::string_view answer) {
  auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.id == id; });
  if (it == pending.end()) return fail(Code::UnknownRequest);
  // Consumed here: a failed answer cannot be sent again.
  Pending entry = std::move(*it);
  pending.erase(it);
  if (!t) return fail(Code::NotConnected);
  return guardAlloc([&]() -> Res<void> {
    auto chosen = requests::compressAnswer(answer);
    if (!chosen) return unexpected(chosen.error());
    if (chosen->size() <= results_inline_max) {
      if (auto r = t->publishCore(entry.reply_subject, *chosen); !r) return fail(r.error());
      return {};
    }
    const std::string bucket = results_bucket_prefix + entry.tenant;
    const uint32_t counter = reply_counter.fetch_add(1);
    auto name = requests::answerObjectName(static_cast<int64_t>(getpid()), counter, entry.id);
    if (!name) return unexpected(name.error());
    if (auto r = t->objectPutBytes(bucket, *name, *chosen, results_max_age_ns); !r) return fail(r.error());
    auto ref = requests::referenceText(bucket, *name, chosen->size());
    if (!ref) return unexpected(ref.error());
    if (auto r = t->publishCore(entry.reply_subject, *ref); !r) return fail(r.error());
    return {};
  });
}

}  // namespace qv::client
