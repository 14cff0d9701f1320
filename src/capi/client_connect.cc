// qv_client_connect: options, identity, the sync client and its box.
#include "capi/client_connect.h"

#include <cstdio>

#include "capi/frame.h"
#include "capi/handle_table.h"
#include "client/names.h"
#include "core/json_helpers.h"
#include "enroll/clock.h"
#include "enroll/creds.h"
#include "enroll/invite.h"
#include "enroll/renew.h"
#include "platform/log.h"
#include "platform/random.h"
#include "qvcore.h"
#include "storage/replica_lock.h"
#include "storage/storage.h"

namespace qv::capi {
namespace {

using client::Code;
using client::fail;
using client::Res;

// Carries the retry's wish from qv_client_connect down to settleIdentity without a parameter. A
// connect runs entirely on its calling thread, so per-thread storage keeps two connects at once
// from forcing each other's renewal.
thread_local bool t_force_renew = false;

// A key counts only with the expected JSON kind; an empty string is absent.
std::optional<std::string> optString(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->isString() || v->asString().empty()) return std::nullopt;
  return v->asString();
}

// A non-negative integer; anything else gives the default (0 is valid).
uint64_t optCount(const json::Value& o, std::string_view key, uint64_t fallback) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->isInt() || v->asInt() < 0) return fallback;
  return static_cast<uint64_t>(v->asInt());
}

// The views point into `o`, which must outlive the list. A value that is no array, such as the
// text "*" for "tables", gives an empty list; resolveOptions tests for that text separately.
std::vector<std::string_view> names(const json::Value& o, std::string_view key) {
  std::vector<std::string_view> out;
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->isArray()) return out;
  for (const json::Value& e : v->asArray()) out.push_back(e.isString() ? std::string_view(e.asString()) : "");
  return out;
}

std::string newClientId() {
  uint8_t bytes[4] = {};
  (void)platform::randomBytes(bytes, sizeof bytes);
  char text[16];
  // Each byte takes two digits, leading zeros kept: 0a ff 00 1b gives "c-0aff001b". That is 10
  // characters and the terminator, within the 16 of the buffer.
  std::snprintf(text, sizeof text, "c-%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// Settles the stored identity: load it, then renew it when asked, when the
// clock offset is over a minute or when the JWT is due, or redeem the invite
// when there is none. None when the client runs without an identity.
Res<std::optional<enroll::Identity>> settleIdentity(const json::Value& o, const std::string& path,
                                                    const std::optional<std::string>& ca_file,
                                                    const std::vector<std::string>& replica) {
  auto hollet = optString(o, "holletUrl");
  auto invite = optString(o, "invite");
  const bool can_enroll = hollet && invite;
  std::optional<enroll::Identity> id;
  auto loaded = enroll::load(path);
  // Three outcomes: an error, a successful load that found no identity, and an identity. Only the
  // error ends the connect here, and only when there is no complete pair of hollet and invite to
  // enroll with.
  if (loaded) {
    id = std::move(*loaded);
  } else if (!can_enroll) {
    return fail(loaded.error());
  }
  if (can_enroll) enroll::clearLastFailure();  // a failed load counts as no identity
  if (id && can_enroll && id->creds.empty()) {
    log::info(log::Scope::Libqv,
              "quorvane: the stored identity holds no creds \xe2\x80\x94 enrolling with the invite instead");
    // Dropping the identity sends control past the renewal block to the enrolment below.
    id.reset();
  }
  std::optional<std::string_view> ca;
  if (ca_file) ca = *ca_file;

  if (id) {
    const int64_t server_now = id->serverNow();
    // The offset is in seconds and the limits are exclusive: 60 does not renew, 61 and -61 do.
    if (t_force_renew || id->clock_offset > 60 || id->clock_offset < -60 || enroll::renewDue(id->creds, server_now)) {
      const int64_t started = enroll::steadyMillis();
      auto renewed = enroll::renew(*id, server_now, ca);
      if (renewed) {
        *id = std::move(*renewed);
        // An identity that cannot be saved fails the connect, so the client never runs on creds
        // that its file lacks.
        if (auto saved = enroll::save(path, *id); !saved) return fail(saved.error());
        log::info(log::Scope::Libqv, "quorvane: JWT renewed in {d} ms (the hollet's /renew)",
                  {enroll::steadyMillis() - started});
      } else if (enroll::lastPurge()) {
        // The hollet ordered the local data gone, but never from under a
        // client that holds it: the first connect after that one closes is
        // refused again, and purges.
        storage::ReplicaLock held;
        if (!replica.empty()) {
          auto lock = storage::ReplicaLock::onFile(replica.front());
          // Returns before anything is deleted: when the lock cannot be had, both the database and
          // the identity file stay, and the next connect can try again.
          if (!lock) return fail(lock.error());
          held = std::move(*lock);
        }
        unlinkLocal(replica, path);
        return fail(enroll::EnrollError::EnrollFailed);
      } else if (auto times = enroll::jwtTimes(id->creds); times && times->exp <= server_now) {
        // With the renewal refused and the JWT past its end (exp equal to now counts as past),
        // there is nothing left to connect with. The text of the failed renewal stays set, and
        // qv_client_connect reports it.
        return fail(enroll::EnrollError::EnrollFailed);
      } else {
        auto text = enroll::lastFailure();
        log::warning(log::Scope::Libqv, "quorvane: {s} \xe2\x80\x94 carrying on with the current JWT",
                     {text ? *text : std::string_view("renew failed")});
        // The connect goes on, so the text must not linger: qv_client_connect prefers it to the
        // error's own name and would blame the renewal for a later, unrelated failure.
        enroll::clearLastFailure();
      }
    }
    return id;
  }
  // Reached only without a usable identity. From here the result depends on the two options: both
  // enroll, one alone fails with a text naming the other, and neither means running without an
  // identity, which is no error.
  if (can_enroll) {
    const int64_t started = enroll::steadyMillis();
    auto fresh = enroll::enroll(*hollet, *invite, ca);
    if (!fresh) return fail(fresh.error());
    if (auto saved = enroll::save(path, *fresh); !saved) return fail(saved.error());
    log::info(log::Scope::Libqv, "quorvane: enrolled in {d} ms (the hollet's /enroll, the identity saved)",
              {enroll::steadyMillis() - started});
    return std::optional<enroll::Identity>(std::move(*fresh));
  }
  if (invite) {
    enroll::setLastFailure("an invite needs `holletUrl`: the hollet that redeems it");
    return fail(enroll::EnrollError::EnrollFailed);
  }
  if (hollet) {
    enroll::setLastFailure(
        "not enrolled: no identity is stored here, and no invite was given \xe2\x80\x94 pass `invite` (the code from "
        "the invite link)");
    return fail(enroll::EnrollError::EnrollFailed);
  }
  return std::optional<enroll::Identity>();
}

}  // namespace

void setForceRenew(bool on) { t_force_renew = on; }

// Nearly every value follows one order: the options object, then the identity, then a default.
// Since optString treats "" as absent, an empty text in the options falls through to the next
// source too.
Res<client::Options> resolveOptions(const json::Value& o, const enroll::Identity* id, std::string& why) {
  return client::guardAlloc([&]() -> Res<client::Options> {
    client::Options opts;
    opts.url = optString(o, "natsUrl").value_or(id && id->nats_url ? *id->nats_url : "nats://127.0.0.1:4222");
    opts.creds_path = optString(o, "credsPath").value_or("");
    if (auto text = optString(o, "creds")) {
      opts.creds = std::move(*text);
    } else if (id) {
      // Cannot hide a credsPath from the options: openBox settles no identity when creds or
      // credsPath is given, so `id` is null then.
      opts.creds = id->creds;
    }
    opts.grammar_hash = optString(o, "grammarHash");
    if (!opts.grammar_hash && id) opts.grammar_hash = id->grammar_hash;
    opts.js_domain = optString(o, "jsDomain");
    if (!opts.js_domain && id) opts.js_domain = id->js_domain;
    opts.ca_file = optString(o, "caFile");
    opts.db_url = optString(o, "dbUrl");
    const json::Value* engine = o.find("engine");
    // Any value but "duckdb", a misspelt one included, selects sqlite without an error.
    opts.engine = engine != nullptr && engine->isString() && engine->asString() == "duckdb" ? storage::Engine::duckdb
                                                                                            : storage::Engine::sqlite;
    // The first source that answers wins: option, identity, creds text, creds file. When creds
    // cannot be read for a principal it stays empty, which is accepted and skips the token check.
    if (auto p = optString(o, "principal")) {
      opts.principal = std::move(*p);
    } else if (id && !id->principal.empty()) {
      opts.principal = id->principal;
    } else if (!opts.creds.empty()) {
      opts.principal = enroll::principalFromCreds(opts.creds).value_or("");
    } else if (!opts.creds_path.empty()) {
      opts.principal = enroll::principalFromCredsFile(opts.creds_path).value_or("");
    }
    // The principal becomes a subject token and part of the default file name.
    if (!opts.principal.empty()) {
      if (const char* problem = client::subjectTokenProblem(opts.principal)) {
        why = std::string("BadOptions: the principal ") + problem;
        return fail(Code::BadOptions);
      }
    }
    // Must follow the principal check, as the name is built from it: "ann" gives
    // "quorvane_ann.sqlite3".
    opts.db_path = optString(o, "dbPath").value_or("quorvane_" + opts.principal + ".sqlite3");
    if (auto cid = optString(o, "clientId")) {
      opts.client_id = std::move(*cid);
    } else {
      opts.client_id = newClientId();
    }
    opts.heartbeat_ms = optCount(o, "heartbeatMs", 30000);
    opts.seed_chunk_rows = optCount(o, "seedChunkRows", 50000);
    const json::Value* streaming = o.find("seedStreaming");
    opts.seed_streaming = streaming != nullptr && streaming->isBool() && streaming->asBool();
    opts.seed_streaming_above = optCount(o, "seedStreamingAboveBytes", 8388608);
    const json::Value* tables = o.find("tables");
    // names() reads the text "*" as an empty list, so this flag alone carries the wish to follow
    // everything.
    opts.follow_all = tables != nullptr && tables->isString() && tables->asString() == "*";

    auto set = core::tableSet(false, names(o, "tables"), names(o, "ondemandTables"), {});
    if (!set) return fail(set.error());
    // Table names reach SQL unquoted: the one rule, on the engine that holds them.
    const storage::Engine engine_of_names = opts.db_url ? storage::Engine::postgres : opts.engine;
    for (const auto* list : {&set->follow, &set->ondemand}) {
      for (const std::string& name : *list) {
        if (const char* problem = client::tableNameProblem(name, engine_of_names)) {
          why = "BadOptions: table name \"" + name + "\" " + problem;
          return fail(Code::BadOptions);
        }
      }
    }
    // Followed tables come first and on-demand ones after them; openBox relies on this order to
    // split the list again. The on-demand names are copied here before the next statement moves
    // them away.
    opts.tables = set->follow;
    opts.tables.insert(opts.tables.end(), set->ondemand.begin(), set->ondemand.end());
    opts.ondemand = std::move(set->ondemand);
    return opts;
  });
}

Res<std::unique_ptr<SyncBox>> openBox(std::string_view text, std::string& why) {
  return client::guardAlloc([&]() -> Res<std::unique_ptr<SyncBox>> {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    if (!doc->isObject()) return fail(Code::BadOptions);
    const json::Value& o = *doc;
    std::optional<std::string> ca_file = optString(o, "caFile");

    std::optional<enroll::Identity> id;
    std::optional<std::string> id_path;
    // Creds given by the host bypass the stored identity: no file is read or renewed, and id_path
    // stays empty, which turns maybeRenew into a no-op for this box.
    if (!optString(o, "creds") && !optString(o, "credsPath")) {
      // The identity's file sits beside the database it was made for.
      std::string path;
      if (auto p = optString(o, "identityPath")) {
        path = std::move(*p);
      } else if (auto db = optString(o, "dbPath")) {
        path = *db + ".identity";
      } else {
        path = "quorvane.identity";
      }
      // A refused renewal deletes the named database; the default name is
      // not known before the identity is.
      std::vector<std::string> replica;
      if (auto db = optString(o, "dbPath")) {
        const json::Value* engine = o.find("engine");
        bool duck = engine != nullptr && engine->isString() && engine->asString() == "duckdb";
        replica = replicaFiles(*db, optString(o, "dbUrl").has_value(),
                               duck ? storage::Engine::duckdb : storage::Engine::sqlite);
      }
      auto settled = settleIdentity(o, path, ca_file, replica);
      if (!settled) return unexpected(settled.error());
      id = std::move(*settled);
      // Set only when an identity was settled, so a later renewal has a file to load from.
      if (id) id_path = std::move(path);
    }

    auto opts = resolveOptions(o, id ? &*id : nullptr, why);
    if (!opts) return unexpected(opts.error());
    // Taken before `opts` is moved into the client. With 3 followed and 2 on-demand tables, 5 - 2
    // = 3, and the first 3 entries become box->tables.
    const size_t follow_count = opts->tables.size() - opts->ondemand.size();
    auto c = client::SyncClient::init(std::move(*opts));
    if (!c) return unexpected(c.error());

    auto box = std::make_unique<SyncBox>(std::move(*c));
    const auto& all = box->c->opts.tables;
    box->tables.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(follow_count));
    box->ondemand = box->c->opts.ondemand;
    box->id_path = std::move(id_path);
    // The identity's offset is in seconds, the anchor in milliseconds: an offset of 3 puts the
    // anchor 3000 ms ahead of the local clock. Without an identity the local clock stands in for
    // the server's. The steady reading follows at once, so that both anchors mark the same moment.
    box->anchor_server_ms = enroll::localNowMillis() + (id ? id->clock_offset * 1000 : 0);
    box->anchor_steady_ms = enroll::steadyMillis();
    return box;
  });
}

}  // namespace qv::capi

extern "C" {

QV_EXPORT uint64_t qv_client_connect(const char* opts_json) {
  using namespace qv;
  static constexpr std::string_view kPrefix = "qv_client_connect failed: ";
  if (opts_json == nullptr) {
    capi::setLastError("qv_client_connect failed: NoOptions");
    return 0;
  }
  try {
    // Clears what an earlier connect left behind, since these texts decide the message below. The
    // force flag is cleared as well because an exception in the second attempt skips its own
    // reset.
    storage::clearLastEngineFailure();
    enroll::clearLastFailure();
    capi::setForceRenew(false);
    std::string why;
    auto box = capi::openBox(opts_json, why);
    // One retry at most: the second result is final, whatever its error. Without a stored identity
    // the flag changes nothing and the same creds are tried again.
    if (!box && (box.error().is("AuthorizationViolation") || box.error().is("AuthExpired"))) {
      // The server refused the credentials: once more, renewing a stored identity first.
      capi::setForceRenew(true);
      // Otherwise a text from the first attempt could be reported for the second one's failure.
      why.clear();
      box = capi::openBox(opts_json, why);
      capi::setForceRenew(false);
    }
    if (box) {
      // The box enters the table only when complete. 0 is the failure answer throughout, with the
      // reason in the last error.
      auto handle = capi::clients().insert(std::move(*box));
      if (!handle) {
        capi::setLastError("qv_client_connect failed: HandleTableFull");
        return 0;
      }
      capi::clearLastError();
      return *handle;
    }
    std::string_view engine_text = storage::lastEngineFailure();
    std::optional<std::string_view> enroll_text = enroll::lastFailure();
    // The most specific text wins: the bad option, then the engine's, then the enrolment's, and
    // last the bare error name. Only that last case is logged here.
    if (!why.empty()) {
      capi::setLastError("{s}{s}", {kPrefix, why});
    } else if (!engine_text.empty()) {
      capi::setLastError("{s}{s}", {kPrefix, engine_text});
    } else if (enroll_text) {
      capi::setLastError("{s}{s}", {kPrefix, *enroll_text});
    } else {
      log::warning(log::Scope::Libqv, "qv_client_connect failed: {s}", {box.error().name()});
      capi::setLastError("{s}{s}", {kPrefix, box.error().name()});
    }
    return 0;
  } catch (const std::exception& e) {
    // No exception may cross the C boundary, so each becomes a last-error text and a 0.
    capi::setLastError("{s}{s}", {kPrefix, client::exceptionError(e).name()});
    return 0;
  } catch (...) {
    capi::setLastError("qv_client_connect failed: Unknown");
    return 0;
  }
}

}  // extern "C"
