// Verdicts: the subscription to this principal's acknowledgement subjects,
// the drain that settles what arrived, the effect of each status on the local
// row, the outbox and the counters, the outcome each settle keeps for a poll
// reply, and revocation (the marker "<ack_prefix>.<principal>.revoked").
#include <algorithm>
#include <chrono>

#include "client/names.h"
#include "client/sync_client.h"
#include "client/writes/write_helpers.h"
#include "core/json_helpers.h"
#include "core/versions.h"
#include "nats/connection.h"
#include "platform/log.h"

namespace qv::client {
namespace {

constexpr int64_t kDefaultRetryAfterMs = 1000;
// The longest rate-limit hold taken from a verdict: a larger one (or one near
// 2^63, which would overflow the sum) would stop every flush for good.
constexpr int64_t kMaxRetryAfterMs = 3'600'000;
constexpr size_t kMaxProbeSubject = 256;

}  // namespace

Res<void> SyncClient::subscribeVerdicts() {
  if (verdicts) return {};
  if (t == nullptr) return fail(Code::NotConnected);
  return guardAlloc([&]() -> Res<void> {
    auto sub = t->subscribeSync(subject_mutation_ack_prefix + "." + opts.principal + ".>");
    if (!sub) return fail(sub.error());
    verdicts.reset(*sub);
    wireWakes();
    return {};
  });
}

Res<uint64_t> SyncClient::drainVerdictsWith(uint64_t wait_ms, uint64_t per_msg_ms) {
  if (auto r = subscribeVerdicts(); !r) return unexpected(r.error());
  bool failing = false;
  auto again = settleWaitingVerdicts(failing);
  if (!again) return unexpected(again.error());
  auto lost = settleWaitingLosses(failing);
  if (!lost) return unexpected(lost.error());
  uint64_t settled = *again + *lost;
  auto stored = settleStoredVerdicts(failing);
  if (!stored) return unexpected(stored.error());
  settled += *stored;
  auto overdue = settleOverdue(failing);
  if (!overdue) return unexpected(overdue.error());
  settled += *overdue;
  // Elapsed time, so a step of the wall clock cannot cut or stretch the wait.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (settled == 0) {
      const auto spent = std::chrono::steady_clock::now() - start;
      if (static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()) > wait_ms) {
        return settled;
      }
    }
    auto msg = verdicts->nextMsgTimeout(platform::Timeout::after(std::chrono::milliseconds(per_msg_ms)));
    if (!msg) {
      if (msg.error() == nats::Error::Timeout) return settled;
      return fail(msg.error());
    }
    const std::string_view token = lastToken((*msg)->subject);
    if (token.empty()) continue;
    if (token == "revoked") {
      notePurge((*msg)->data());
      hangUpRevoked();
      return fail(Code::Revoked);
    }
    auto done = settleOrWait(token, (*msg)->data(), failing, false);
    if (!done) return unexpected(done.error());
    if (*done) ++settled;
  }
}

Res<void> settleQueued(SyncClient& c, std::string_view msg_id, std::string_view status,
                       const std::optional<storage::Row>& row, std::optional<std::string_view> outcome,
                       const Rebase* held) {
  if (auto r = c.readyOutcomes(); !r) return r;
  bool refused = false;
  auto effect = [&]() -> Res<void> {
    if (!row) return {};
    Res<bool> kept = true;
    // A stale write older than the row it replaced locally (a given version)
    // would otherwise leave the losing values in place for good: the row
    // the server kept comes back, then the rebase judges the edit.
    if (status == "rejected" || (status == "stale" && textOf((*row)[kBefore]))) {
      kept = c.revertOptimistic(*row);
    } else if (status == "row_deleted") {
      kept = c.removeOptimistic(*row);
    }
    if (!kept) return unexpected(kept.error());
    refused = !*kept;
    return {};
  };
  const storage::Value id[] = {storage::Value::text(std::string(msg_id))};
  // The outcome, or the entry held for a rebase, is kept with the row's
  // delete: a host killed before its next poll finds it in the replica.
  auto dequeue = [&]() -> Res<void> {
    if (auto r = c.st->query("DELETE FROM _quorvane_outbox WHERE msg_id = ?", id); !r) return fail(r.error());
    if (auto r = c.forgetUnsent(*c.st, msg_id); !r) return r;
    if (outcome) {
      if (auto r = c.keepOutcome(*c.st, *outcome); !r) return r;
    }
    if (held != nullptr) return c.keepRebase(*c.st, msg_id, *held);
    return {};
  };
  const bool aborts = c.st->engine() != storage::Engine::sqlite;
  auto done = c.st->transaction([&](storage::Storage&) -> Res<void> {
    if (auto r = boundLockWait(*c.st); !r) return r;
    if (auto r = effect(); !r) return r;
    if (refused && aborts) return fail(Code::Unknown);  // rolled back; the row goes alone below
    return dequeue();
  });
  if (done) return {};
  if (!refused || !aborts) return unexpected(done.error());
  return c.st->transaction([&](storage::Storage&) -> Res<void> { return dequeue(); });
}

Res<bool> SyncClient::settleOrWait(std::string_view msg_id, std::string_view body, bool& failing, bool again) {
  return guardAlloc([&]() -> Res<bool> {
    if (!failing) {
      auto done = settleVerdict(msg_id, body);
      if (done || !st->storageFailed()) return done;
      failing = true;
      const auto level = again ? log::Level::Info : log::Level::Warning;
      log::print(level, log::Scope::Libqv, "libqv: verdict for {s} waits: the database failed ({s}: {s}); still queued",
                 {msg_id, log::Arg::error(done.error().name()), st->failureText()});
    }
    // While the database fails, a settle would only meet it again.
    waiting_verdicts.put(msg_id, std::string(body));
    return false;
  });
}

Res<uint64_t> SyncClient::settleWaitingVerdicts(bool& failing) {
  return guardAlloc([&]() -> Res<uint64_t> {
    uint64_t settled = 0;
    OrderedMap<std::string> taken;
    std::swap(taken, waiting_verdicts);
    std::optional<std::string> failed_again;
    for (auto it = taken.begin(); it != taken.end(); ++it) {
      if (failing) {
        waiting_verdicts.put(it->first, std::move(it->second));
        continue;
      }
      auto done = settleOrWait(it->first, it->second, failing, true);
      if (!done) {
        // Any other failure drops the verdict as a drain does; the write
        // stays queued and a flush finds the verdict on its stream.
        for (++it; it != taken.end(); ++it) waiting_verdicts.put(it->first, std::move(it->second));
        return unexpected(done.error());
      }
      if (failing) {
        failed_again = it->first;
      } else if (*done) {
        ++settled;
      }
    }
    // The one that failed again goes last: a write whose row stays locked
    // holds up no other for longer than one drain.
    if (failed_again) {
      std::string body = std::move(*waiting_verdicts.find(*failed_again));
      waiting_verdicts.erase(*failed_again);
      waiting_verdicts.put(*failed_again, std::move(body));
    }
    return settled;
  });
}

namespace {

void count(VerdictCounts& n, std::string_view status) {
  if (status == "accepted") {
    ++n.accepted;
  } else if (status == "stale") {
    ++n.stale;
  } else if (status == "rejected") {
    ++n.rejected;
  } else if (status == "row_deleted") {
    ++n.row_deleted;
  } else if (status == "failed") {
    ++n.failed;
  } else {
    ++n.other;
  }
}

}  // namespace

Res<bool> SyncClient::settleVerdict(std::string_view msg_id, std::string_view body) {
  return guardAlloc([&]() -> Res<bool> {
    sent_at.erase(msg_id);
    if (!stored_lookups.ids.empty()) stored_lookups.ids.erase(std::string(msg_id));
    auto parsed = json::parse(body);
    if (!parsed) return false;
    const json::Value& verdict = *parsed;
    const std::string_view status = core::getStr(verdict, "status").value_or("");
    const std::string_view reason = core::getStr(verdict, "reason").value_or("");

    // A sent write whose table went away waits for this only to keep its outcome.
    auto unsettled_write = settleUnsettled(msg_id, verdict);
    if (!unsettled_write) return unexpected(unsettled_write.error());
    if (*unsettled_write) {
      count(verdict_counts, status);
      return true;
    }

    if (status == "failed" && reason == "rate_limited") {
      const int64_t retry = std::clamp<int64_t>(core::getInt(verdict, "retry_after_ms").value_or(kDefaultRetryAfterMs),
                                                0, kMaxRetryAfterMs);
      hold_until_ms = std::max(hold_until_ms, wall_ms() + retry);
      ++verdict_counts.rate_limited;
      return false;
    }

    auto row = queuedRow(*st, msg_id);
    if (!row) return unexpected(row.error());
    // Settled already: taken from the verdicts stream by a flush, and now
    // seen again on the subscription.
    if (!*row && settled_ids.contains(msg_id)) return false;
    // What the outcome names, taken now and the payload's tree let go: the
    // settle reads the payload again (a revert, a rebase), and two trees of
    // a large write at once would double its peak.
    struct Written {
      std::string table, version;
      std::vector<std::string> columns;
    };
    std::optional<Written> written;
    if (*row) {
      auto tbl = textOf((**row)[kTbl]);
      auto text = textOf((**row)[kPayload]);
      if (tbl && text) {
        if (auto p = json::parse(*text); p && p->isObject()) {
          written = Written{std::string(*tbl), std::string(core::getStr(*p, "version").value_or("")),
                            memberNames(p->find("data"))};
        }
      }
    }

    const std::string_view detail = core::getStr(verdict, "detail").value_or("");
    if (status != "accepted") {
      log::info(log::Scope::Libqv, "libqv: verdict {s} for {s}{s}{s}{s}{s}",
                {status, msg_id, reason.empty() ? "" : " \xe2\x80\x94 ", reason, detail.empty() ? "" : ": ", detail});
    }
    if (status == "failed") {
      count(verdict_counts, status);
      return false;
    }

    std::optional<Rebase> held;
    if (status == "stale" && *row) {
      auto entry = rebaseEntry(**row);
      if (entry) {
        held = std::move(*entry);
      } else {
        log::error(log::Scope::Libqv, "libqv: rebase hold for {s} failed: {s}",
                   {msg_id, log::Arg::error(entry.error().name())});
      }
    }
    std::optional<std::string> outcome;
    if (written) {
      const auto& [table, version, columns] = *written;
      std::vector<std::pair<std::string, json::Value>> extra;
      if (status == "accepted") {
        if (!reason.empty()) extra.emplace_back("reason", json::Value(reason));
        outcome = outcomeText(msg_id, version, table, columns, "applied", std::move(extra));
      } else if (status == "rejected") {
        const std::string_view sqlstate = core::getStr(verdict, "sqlstate").value_or("");
        if (!reason.empty()) extra.emplace_back("reason", json::Value(reason));
        if (!sqlstate.empty()) extra.emplace_back("sqlstate", json::Value(sqlstate));
        if (!detail.empty()) extra.emplace_back("detail", json::Value(detail));
        outcome = outcomeText(msg_id, version, table, columns, "rejected", std::move(extra));
      } else if (status == "row_deleted") {
        outcome = outcomeText(msg_id, version, table, columns, "deleted");
      } else if (status == "stale" && !held && !rebase.contains(msg_id)) {
        // A held edit's outcome comes from its rebase.
        extra.emplace_back("lostColumns", stringArray(columns));
        outcome = outcomeText(msg_id, version, table, columns, "lost", std::move(extra));
      }
    }
    if (auto r = settleQueued(*this, msg_id, status, *row, outcome, held ? &*held : nullptr); !r) {
      return unexpected(r.error());
    }

    // Settled: from here on nothing fails.
    count(verdict_counts, status);
    settled_ids.add(msg_id);
    if (held) {
      rebase.put(msg_id, std::move(*held));
      rebase_due = true;
    }
    return true;
  });
}

Res<std::optional<Rebase>> SyncClient::rebaseEntry(const storage::Row& row) {
  return guardAlloc([&]() -> Res<std::optional<Rebase>> {
    auto subject = textOf(row[kSubject]);
    auto text = textOf(row[kPayload]);
    auto tbl = textOf(row[kTbl]);
    if (!subject || !text || !tbl || lastToken(*subject) != "update") return std::optional<Rebase>();
    // Without a version column no newer row can ever be recognised: such an
    // edit is reported lost at once instead of waiting for nothing.
    if (const TableState* state = states.find(*tbl); state != nullptr && !state->version_col) {
      return std::optional<Rebase>();
    }
    auto payload = json::parse(*text);
    if (!payload || !payload->isObject()) return std::optional<Rebase>();
    const json::Value* key = payload->find("key");
    const json::Value* data = payload->find("data");
    const json::Value* version = payload->find("version");
    if (key == nullptr || !key->isObject() || data == nullptr || !data->isObject() || version == nullptr ||
        !version->isString()) {
      return std::optional<Rebase>();
    }
    auto normal = core::normalizeVersion(version->asString());
    if (!normal) return fail(normal.error());
    Rebase entry;
    entry.table = std::string(*tbl);
    entry.key = json::toString(*key);
    entry.values = json::toString(*data);
    if (auto before = textOf(row[kBefore])) entry.before = std::string(*before);
    entry.version = std::move(*normal);
    entry.sent_version = version->asString();
    return std::optional<Rebase>(std::move(entry));
  });
}

void SyncClient::notePurge(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return;
  const json::Value* purge = parsed->find("purge");
  if (purge != nullptr && purge->isBool() && purge->asBool()) purge_requested = true;
}

void SyncClient::hangUpRevoked() {
  revoked.store(true, std::memory_order_relaxed);
  log::info(log::Scope::Libqv,
            "{s}: REVOKED by the operator (mutation_ack.{s}.revoked) \xe2\x80\x94 hanging up now; every later call "
            "answers Revoked. The local rows stay; the wipe is the application's (qv_client_wipe).",
            {printableName(opts.principal), printableName(opts.principal)});
}

Res<void> SyncClient::probeRevoked() {
  return guardAlloc([&]() -> Res<void> {
    const std::string subject = subject_mutation_ack_prefix + "." + opts.principal + ".revoked";
    if (subject.size() >= kMaxProbeSubject) return fail(Code::NoSpaceLeft);
    if (t == nullptr) return {};
    auto stored = lookUpStored(subject);
    if (!stored) return unexpected(stored.error());
    // No marker means not revoked. A look-up left unanswered tells nothing:
    // a later drain asks again, as it does after the connection came back,
    // since the subscription missed what was published meanwhile.
    stored_lookups.revocation = stored->kind == StoredLookup::Kind::unanswered;
    if (stored->kind != StoredLookup::Kind::found) return {};
    notePurge(stored->body);
    hangUpRevoked();
    return fail(Code::Revoked);
  });
}

Res<void> SyncClient::refuseIfRevoked() {
  if (!isRevoked()) return {};
  if (!hung_up) {
    hung_up = true;
    if (t != nullptr) t->conn().close();
  }
  return fail(Code::Revoked);
}

}  // namespace qv::client
