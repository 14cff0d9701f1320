// The grammar check and the grammar-derived names of the sync client.
#include "client/grammar.h"

#include <string>

#include "client/sync_client.h"
#include "core/grammar.h"
#include "platform/log.h"

namespace qv::client {
namespace {

// Returns a view into `s` and copies nothing; a text of blanks alone comes back empty.
std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void grammarMissing(GrammarPath path) {
  std::string joined;
  for (std::string_view key : path) {
    if (!joined.empty()) joined += '.';
    joined.append(key);
  }
  log::error(log::Scope::Libqv, "grammar.json: required key missing or not a string: {s}", {joined});
}

// The returned view points into `root`, so the parsed document has to outlive it; loadGrammar
// copies the text into its field for that reason.
Res<std::string_view> grammarString(const json::Value& root, GrammarPath path) {
  const json::Value* at = &root;
  for (std::string_view key : path) {
    at = at->isObject() ? at->find(key) : nullptr;
    // Stops before a null value would be asked for its type on the next round.
    if (at == nullptr) break;
  }
  if (at == nullptr || !at->isString() || at->asString().empty()) {
    grammarMissing(path);
    return fail(Code::GrammarKeyMissing);
  }
  return std::string_view(at->asString());
}

// Lower-cases the given text but not the library's own hash, so the match relies on
// core::grammarHashHex writing lower-case digits.
bool grammarHashMatches(std::string_view expected) {
  char own[64];
  std::string_view hash = core::grammarHashHex(own);
  std::string_view given = trimmed(expected);
  // Equal sizes keep given[i] in range below, and a mere prefix of the hash does not match.
  if (given.size() != hash.size()) return false;
  for (size_t i = 0; i < hash.size(); ++i) {
    if (lower(given[i]) != hash[i]) return false;
  }
  return true;
}

// Checks the hash first, so that a mismatch leaves the fields untouched. After that the fields are
// filled one by one: a required key that fails ends the load with the earlier fields already
// replaced.
Res<void> SyncClient::loadGrammar() {
  if (opts.grammar_hash && !grammarHashMatches(*opts.grammar_hash)) {
    char own[64];
    log::warning(log::Scope::Libqv,
                 "grammar mismatch: this library embeds {s}, the hollet serves {s} \xe2\x80\x94 built for another "
                 "protocol; rebuild the client",
                 {core::grammarHashHex(own), *opts.grammar_hash});
    return fail(Code::GrammarMismatch);
  }
  auto doc = json::parse(core::kGrammarJson);
  if (!doc) return fail(doc.error());
  const json::Value& g = *doc;

  // Required keys end the load at once; an optional one keeps its default.
  auto required = [&](std::string& field, GrammarPath path) -> bool {
    auto s = grammarString(g, path);
    if (!s) return false;
    // Copies the text out of `doc`, which ends with this call.
    field = *s;
    return true;
  };
  auto optional = [&](std::string& field, GrammarPath path) {
    const json::Value* at = &g;
    // Once a step finds nothing, the null carries through the rest of the path, and the field
    // keeps its value.
    for (std::string_view key : path) at = at != nullptr && at->isObject() ? at->find(key) : nullptr;
    if (at != nullptr && at->isString() && !at->asString().empty()) field = at->asString();
  };
  if (!required(cdc_prefix, {"cdc_streams", "tenant_prefix"})) return fail(Code::GrammarKeyMissing);
  if (!required(cdc_public, {"cdc_streams", "public"})) return fail(Code::GrammarKeyMissing);
  optional(subject_cdc_prefix, {"subjects", "cdc_prefix"});
  optional(subject_query_prefix, {"subjects", "query_prefix"});
  optional(results_bucket_prefix, {"results", "bucket_prefix"});
  if (const json::Value* results = g.find("results"); results != nullptr && results->isObject()) {
    // A limit of 0 or below is passed over and the default stays, whereas max_age_seconds below
    // accepts 0.
    if (const json::Value* v = results->find("inline_max_bytes"); v != nullptr && v->isInt() && v->asInt() >= 1) {
      results_inline_max = static_cast<uint64_t>(v->asInt());
    }
    if (const json::Value* v = results->find("max_age_seconds"); v != nullptr && v->isInt() && v->asInt() >= 0) {
      // Seconds become nanoseconds: 60 gives 60000000000.
      results_max_age_ns = static_cast<uint64_t>(v->asInt()) * 1000000000ull;
    }
  }
  if (!required(kv_schemas, {"kv", "schemas"})) return fail(Code::GrammarKeyMissing);
  if (!required(kv_tenants, {"kv", "tenants"})) return fail(Code::GrammarKeyMissing);
  optional(kv_live, {"kv", "live"});
  if (!required(kv_generations, {"generations", "kv"})) return fail(Code::GrammarKeyMissing);
  if (!required(gen_bucket_prefix, {"generations", "bucket_prefix"})) return fail(Code::GrammarKeyMissing);
  if (!required(open_tenant, {"open_tenant"})) return fail(Code::GrammarKeyMissing);
  // The list is replaced by one holding just the open tenant, so open_tenant has to be read first.
  open_tenants = {open_tenant};
  if (!required(stream_verdicts, {"streams", "verdicts"})) return fail(Code::GrammarKeyMissing);
  if (!required(subject_mutations_prefix, {"subjects", "mutations_prefix"})) return fail(Code::GrammarKeyMissing);
  if (!required(subject_mutation_ack_prefix, {"subjects", "mutation_ack_prefix"})) {
    return fail(Code::GrammarKeyMissing);
  }
  return {};
}

}  // namespace qv::client
