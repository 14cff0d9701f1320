// The table of named calls and qv_call itself.
#include "capi/named_calls.h"

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "capi/call_args.h"
#include "capi/frame.h"
#include "core/cdc_batch.h"
#include "core/chain_upsert.h"
#include "core/classify.h"
#include "core/formats.h"
#include "core/heartbeat.h"
#include "core/json_helpers.h"
#include "core/literals.h"
#include "core/mutation.h"
#include "core/rebuild.h"
#include "core/row_plans.h"
#include "core/seeding.h"
#include "core/shape.h"
#include "core/table_ddl.h"
#include "core/versions.h"
#include "qvcore.h"

namespace qv::capi {
namespace {

using Handler = DispatchResult (*)(const json::Value& args);

// Answer forms.
std::string stringAnswer(std::string_view text) {
  // Handlers answer with JSON text, so a plain string has to be quoted and escaped before it can
  // stand as a whole document.
  std::string out;
  json::writeString(out, text);
  return out;
}
std::string documentAnswer(const json::Value& v) { return json::toString(v); }
std::string boolAnswer(bool b) { return b ? "true" : "false"; }
// Joins a core result to the dispatch result: a failure becomes the core error's name, a success
// goes through form, which turns the value into JSON text. Most handlers are one call to this.
template <class T, class F>
DispatchResult answer(Result<T, core::Error> r, F&& form) {
  if (!r) return unexpected(core::errorName(r.error()));
  return form(*r);
}
// An absent plan is a normal outcome and not an error, so it is answered as the JSON literal null.
DispatchResult planOrNull(const std::optional<json::Value>& plan) {
  return plan ? documentAnswer(*plan) : std::string("null");
}
DispatchResult intAnswer(int64_t n) {
  // The formatted text is the answer as it stands; no quotes are added here. A number the
  // formatter refuses comes back as its error name.
  return answer(core::formatSigned(n), [](std::string s) { return s; });
}
DispatchResult u64Answer(uint64_t n) {
  return answer(core::formatUnsigned(n), [](std::string s) { return s; });
}

DispatchResult callFkKind(const json::Value& a) {
  // No recognised kind is answered as null, which the host can tell apart from a quoted kind.
  std::optional<std::string_view> kind = core::foreignKeyFailureKind(textField(a, "message"));
  return kind ? stringAnswer(*kind) : std::string("null");
}

DispatchResult callTombstoned(const json::Value& a) {
  return boolAnswer(core::tombstoned(objectField(a, "data"), optTextField(a, "tombstoneColumn")));
}

DispatchResult callSeedGate(const json::Value& a) {
  return boolAnswer(core::seedGateDrops(valueField(a, "ev"), valueField(a, "anchor")));
}

DispatchResult callSubjectSafe(const json::Value& a) {
  return answer(core::subjectSafeToken(textField(a, "in")), stringAnswer);
}

DispatchResult callEnvelope(const json::Value& a) {
  // The whole argument object is handed over as the mutation's description; no fields are picked
  // out here.
  auto built = core::buildMutation(a);
  if (!built) return unexpected(core::errorName(built.error()));
  return documentAnswer(*built);
}

DispatchResult callPgArrayLiteral(const json::Value& a) {
  return answer(core::pgArrayLiteral(arrayField(a, "in").asArray()), stringAnswer);
}

// The streams are the keys of seqs in their order; a sequence below 1 (or not
// an integer) is 0; a pending count is taken only when it is an integer of 0
// or more.
DispatchResult callHeartbeat(const json::Value& a) {
  // Three parallel lists: entry i of each belongs to the same stream, so the loop has to push to
  // all three on every pass.
  std::vector<std::string_view> names;
  std::vector<uint64_t> seqs;
  std::vector<std::optional<uint64_t>> pending;
  const json::Value& pending_arg = objectField(a, "pending");
  // The seqs object alone decides which streams appear; a pending entry for a stream that is not
  // in seqs is ignored.
  for (const auto& m : objectField(a, "seqs").asObject()) {
    names.push_back(m.key);
    // With seqs {"A":5,"B":-2} and pending {"A":0} the lists become A,B then 5,0 then 0,none.
    seqs.push_back(m.value.isInt() && m.value.asInt() >= 1 ? static_cast<uint64_t>(m.value.asInt()) : 0);
    const json::Value* p = pending_arg.find(m.key);
    // A known count of 0 and a missing count are kept apart, which is why this list holds
    // optionals while seqs falls back to 0.
    pending.push_back(p != nullptr && p->isInt() && p->asInt() >= 0 ? std::optional<uint64_t>(p->asInt())
                                                                    : std::nullopt);
  }
  // The payload is text in its own right, so it is returned as a quoted JSON string and the host
  // has to unquote it before use.
  return answer(core::heartbeatPayload(textField(a, "principal"), textField(a, "tenant"), intField(a, "ts"), names,
                                       seqs, pending),
                stringAnswer);
}

DispatchResult callCdcBulk(const json::Value& a) {
  return answer(core::planCdcBulk(textField(a, "engine"), valueField(a, "tables"), valueField(a, "events")),
                documentAnswer);
}

DispatchResult callChainUpsert(const json::Value& a) {
  return answer(core::chainUpsertSql(textField(a, "table"), strArrField(a, "cols"), strArrField(a, "pkCols"),
                                     optTextField(a, "versionCol")),
                stringAnswer);
}

DispatchResult callChainRowParams(const json::Value& a) {
  // The planner returns a bare array, which has to be wrapped as a value before it can be written
  // as a document.
  return answer(core::chainRowParams(arrayField(a, "row").asArray()),
                [](json::Array params) { return documentAnswer(json::Value(std::move(params))); });
}

DispatchResult callOutboxWatermark(const json::Value& a) {
  return answer(core::outboxWatermarkGate(arrayField(a, "entries").asArray(), optTextField(a, "watermark")),
                documentAnswer);
}

DispatchResult callMergeRegisters(const json::Value& a) {
  return answer(core::mergeRegisters(valueField(a, "a"), valueField(a, "b")), documentAnswer);
}

// The same test qv_client_query applies before it runs a statement, so a host can check a text
// without a client.
DispatchResult callReadOnlySql(const json::Value& a) { return boolAnswer(core::isReadOnlySql(textField(a, "sql"))); }

DispatchResult callPgTsToWire(const json::Value& a) {
  return answer(core::pgTsToWire(textField(a, "in")), stringAnswer);
}

// The conversion returns a plain number with no error of its own; only the formatting step in
// intAnswer can fail.
DispatchResult callLsnToNumber(const json::Value& a) { return intAnswer(core::lsnToNumber(textField(a, "in"))); }

DispatchResult callNormalizeVersion(const json::Value& a) {
  return answer(core::normalizeVersion(textField(a, "in")), stringAnswer);
}

DispatchResult callNextVersion(const json::Value& a) {
  return answer(core::nextVersion(textField(a, "now"), textField(a, "last")), stringAnswer);
}

DispatchResult callHlcVersion(const json::Value& a) {
  return answer(core::hlcVersion(textField(a, "now"), textField(a, "last"), textField(a, "floor")), stringAnswer);
}

// The row-write planners share their arguments: table, pkCols, data.
template <auto Planner>
DispatchResult callRowPlan(const json::Value& a) {
  // The planner is a template argument, so each instance is a separate function with the plain
  // Handler signature and can sit in the table. Planners used this way return an optional plan,
  // hence planOrNull.
  return answer(Planner(textField(a, "table"), strArrField(a, "pkCols"), valueField(a, "data")), planOrNull);
}

DispatchResult callUpsert(const json::Value& a) {
  // Takes the same arguments as callRowPlan but stays apart from it because its planner yields a
  // plan outright, with no "nothing to do" case to answer as null.
  return answer(core::planUpsert(textField(a, "table"), strArrField(a, "pkCols"), valueField(a, "data")),
                documentAnswer);
}

// tables: "*" follows every published table (keys); an array names them.
DispatchResult callTableSet(const json::Value& a) {
  const json::Value* tables = a.find("tables");
  // Only the exact string "*" selects all tables; a missing member, an array or any other string
  // leaves this false.
  bool all = tables != nullptr && tables->isString() && tables->asString() == "*";
  auto set = core::tableSet(all, strArrField(a, "tables"), strArrField(a, "ondemand"), strArrField(a, "keys"));
  if (!set) return unexpected(core::errorName(set.error()));
  std::string out;
  // Writing can fail separately from building the set, and then the partly filled out is dropped
  // in favour of the error name.
  auto written = core::writeTableSet(out, *set);
  if (!written) return unexpected(core::errorName(written.error()));
  return out;
}

DispatchResult callPosition(const json::Value& a) {
  // The stored position and the batch both come from the arguments, and the advanced position is
  // only returned; keeping it is up to the host.
  return intAnswer(core::advancePosition(intField(a, "stored"), arrayField(a, "batch")));
}

DispatchResult callCaughtUp(const json::Value& a) {
  // The seven numbers are all of one type, so the compiler would not notice two of them swapped;
  // keep their order in step with caughtUpPosition.
  return u64Answer(core::caughtUpPosition(u64Field(a, "pos"), u64Field(a, "firstSeq"), u64Field(a, "lastSeq"),
                                          u64Field(a, "numPending"), u64Field(a, "numAckPending"),
                                          u64Field(a, "deliveredCount"), u64Field(a, "delivered")));
}

DispatchResult callStreamResume(const json::Value& a) {
  const json::Value* cuts = a.find("cuts");
  // A missing or non-array cuts is refused outright, while an empty array is accepted and gives an
  // empty list.
  if (cuts == nullptr || !cuts->isArray()) return unexpected("BadArgs");
  std::vector<std::optional<int64_t>> known;
  known.reserve(cuts->asArray().size());
  for (const auto& c : cuts->asArray()) {
    // An entry that is not an integer keeps its place as an unknown, so positions still match the
    // host's list: [12,null,40] becomes 12, none, 40.
    known.push_back(c.isInt() ? std::optional<int64_t>(c.asInt()) : std::nullopt);
  }
  core::Resume r = core::streamResume(known, intField(a, "stored"), intField(a, "firstSeq"));
  return answer(core::resumeJson(r), documentAnswer);
}

DispatchResult callChainPlan(const json::Value& a) {
  return answer(core::planFromManifest(valueField(a, "manifest"), optTextField(a, "watermark")), documentAnswer);
}

DispatchResult callFullPredates(const json::Value& a) {
  return boolAnswer(
      core::fullPredatesReplica(valueField(a, "manifest"), arrayField(a, "plan"), intField(a, "storedSeq")));
}

DispatchResult callScope(const json::Value& a) {
  return answer(core::scopeSeeding(valueField(a, "streams"), valueField(a, "tables")), documentAnswer);
}

DispatchResult callColumnDdl(const json::Value& a) {
  return answer(core::columnDdl(valueField(a, "col"), strArrField(a, "pkCols")), stringAnswer);
}

DispatchResult callFkClauses(const json::Value& a) {
  return answer(core::fkClausesFor(arrayField(a, "fks")), stringAnswer);
}

DispatchResult callCreateTable(const json::Value& a) {
  return answer(core::createTableSteps(textField(a, "table"), arrayField(a, "cols"), strArrField(a, "pkCols"),
                                       arrayField(a, "fks"), boolField(a, "strict")),
                documentAnswer);
}

DispatchResult callRebuildSteps(const json::Value& a) {
  // The existing columns have to be supplied by the host, because a named call has nothing to work
  // from but its arguments.
  return answer(core::rebuildSteps(textField(a, "table"), arrayField(a, "cols"), strArrField(a, "pkCols"),
                                   arrayField(a, "fks"), strArrField(a, "existing"), boolField(a, "strict")),
                documentAnswer);
}

DispatchResult callShape(const json::Value& a) {
  const json::Value& cols = arrayField(a, "cols");
  // The key shape is worked out first, so when both shapes would fail the host sees the key's
  // error.
  auto key = core::keyShape(strArrField(a, "pkCols"), cols);
  if (!key) return unexpected(core::errorName(key.error()));
  auto types = core::typeShape(cols);
  if (!types) return unexpected(core::errorName(types.error()));
  // The document is put together by hand in a fixed member order, {"key":"...","types":"..."};
  // writeString supplies the quotes and the escaping for both values.
  std::string out = "{\"key\":";
  json::writeString(out, *key);
  out += ",\"types\":";
  json::writeString(out, *types);
  out += "}";
  return out;
}

DispatchResult callRetyped(const json::Value& a) {
  return answer(core::retypedColumns(optTextField(a, "stored"), arrayField(a, "cols")), documentAnswer);
}

DispatchResult callDiffColumns(const json::Value& a) {
  return answer(core::diffColumns(strArrField(a, "existing"), strArrField(a, "wanted"), valueField(a, "renamed")),
                documentAnswer);
}

DispatchResult callFkDiffer(const json::Value& a) {
  return answer(core::fkTextDiffers(textField(a, "ddl"), textField(a, "want")), boolAnswer);
}

DispatchResult callViewSteps(const json::Value& a) {
  return answer(core::viewSteps(textField(a, "table"), strArrField(a, "names")), documentAnswer);
}

DispatchResult callIndexPlan(const json::Value& a) {
  return answer(core::indexSyncPlan(textField(a, "table"), strArrField(a, "have"), arrayField(a, "want")),
                documentAnswer);
}

// One row of the call table. The name is the text a host passes to qv_call, compared exactly and
// with case, so renaming one breaks the hosts that use it.
struct NamedCall {
  std::string_view name;
  // A plain function pointer, so the table can be constexpr; handlers therefore keep no state
  // between calls through it.
  Handler handler;
};

// In the order dispatch tests them.
constexpr NamedCall kCalls[] = {
    {"fkKind", callFkKind},
    {"tombstoned", callTombstoned},
    {"seedGate", callSeedGate},
    {"position", callPosition},
    {"caughtUp", callCaughtUp},
    {"streamResume", callStreamResume},
    {"pgTsToWire", callPgTsToWire},
    {"lsnToNumber", callLsnToNumber},
    {"normalizeVersion", callNormalizeVersion},
    {"nextVersion", callNextVersion},
    {"hlcVersion", callHlcVersion},
    {"subjectSafe", callSubjectSafe},
    {"envelope", callEnvelope},
    {"keyChange", callRowPlan<core::planKeyChange>},
    {"upsert", callUpsert},
    {"pgArrayLiteral", callPgArrayLiteral},
    {"heartbeat", callHeartbeat},
    {"update", callRowPlan<core::planUpdate>},
    {"exists", callRowPlan<core::planExists>},
    {"delete", callRowPlan<core::planDelete>},
    {"cdcBulk", callCdcBulk},
    {"chainUpsert", callChainUpsert},
    {"chainRowParams", callChainRowParams},
    {"chainPlan", callChainPlan},
    {"outboxWatermark", callOutboxWatermark},
    {"fullPredates", callFullPredates},
    {"scope", callScope},
    {"columnDdl", callColumnDdl},
    {"fkClauses", callFkClauses},
    {"createTable", callCreateTable},
    {"rebuildSteps", callRebuildSteps},
    {"mergeRegisters", callMergeRegisters},
    {"tableSet", callTableSet},
    {"readOnlySql", callReadOnlySql},
    {"shape", callShape},
    {"retyped", callRetyped},
    {"diffColumns", callDiffColumns},
    {"fkDiffer", callFkDiffer},
    {"viewSteps", callViewSteps},
    {"indexPlan", callIndexPlan},
};

// {"error":"dispatch failed: E"} when it fits 128 bytes, else without the name.
std::string dispatchFailure(const char* name) {
  std::string out = "{\"error\":\"dispatch failed: ";
  // The name is not escaped, so it has to be a plain error word, as the core names and the
  // literals used here are meant to be.
  out += name;
  out += "\"}";
  // The fixed parts take 29 bytes, so a name of up to 99 bytes is kept and a longer one is left
  // out altogether rather than cut.
  if (out.size() > 128) out = "{\"error\":\"dispatch failed\"}";
  return out;
}

}  // namespace

// Finds the handler by a linear search and runs it. The result is either the finished JSON text or
// a bare error name, which qv_call turns into a reply.
DispatchResult dispatch(std::string_view fn_name, const json::Value& args) {
  for (const auto& call : kCalls) {
    // The name is settled before the arguments are looked at, so an unknown function called with
    // an array is answered "unknown fn" and not BadArgs.
    if (call.name != fn_name) continue;
    // Every planner reads its arguments from an object; anything else is
    // unreadable for all of them alike.
    if (!args.isObject()) return unexpected("BadArgs");
    try {
      return call.handler(args);
    } catch (const std::bad_alloc&) {
      // Only running out of memory gets a name here; any other exception passes through to the
      // last catch in qv_call.
      return unexpected("OutOfMemory");
    }
  }
  // Returned as a success holding an error document, so qv_call copies it unchanged and the
  // "dispatch failed" prefix is not added.
  return std::string("{\"error\":\"unknown fn\"}");
}

}  // namespace qv::capi

extern "C" QV_EXPORT char* qv_call(const char* fn_name, const char* args_json) {
  // Checked before strlen, which must not be given a null pointer.
  if (fn_name == nullptr || args_json == nullptr) return nullptr;
  try {
    auto args = qv::json::parse(std::string_view(args_json, std::strlen(args_json)));
    // Parsing comes before the name lookup, so unreadable JSON is reported even when the function
    // name is unknown too.
    if (!args) return qv::capi::dupeZ("{\"error\":\"bad args json\"}");
    auto answer = qv::capi::dispatch(fn_name, *args);
    // A failure named BadArgs, for example, reaches the host as {"error":"dispatch failed:
    // BadArgs"}.
    if (!answer) return qv::capi::dupeZ(qv::capi::dispatchFailure(answer.error()));
    return qv::capi::dupeZ(*answer);
  } catch (const std::bad_alloc&) {
    // Covers allocations outside the handler, such as those of the parser or of dispatchFailure.
    // The literal needs only the malloc in dupeZ, and the host gets NULL if that fails as well.
    return qv::capi::dupeZ("{\"error\":\"dispatch failed: OutOfMemory\"}");
  } catch (...) {
    // No exception may cross the C boundary into the host, so whatever is left ends as NULL.
    return nullptr;
  }
}
