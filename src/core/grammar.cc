/*
 * Holds the protocol document as a string literal and derives its hash from exactly those bytes.
 * One view, kGrammarJson, is both what readers see and what grammarHashHex digests, so text and
 * identity cannot drift apart. The hash is computed anew on each call and written to the caller's
 * array.
 */
#include "core/grammar.h"

#include "platform/sha256.h"

namespace qv::core {

// Any change to a single byte changes the hash and with it the protocol
// identity: keep the indentation, key order and final line feed exactly.
static constexpr char kGrammarBytes[] =
    "{\n"
    "  \"streams\": {\n"
    "    \"cdc\": \"CDC\",\n"
    "    \"mutations\": \"MUTATIONS\",\n"
    "    \"verdicts\": \"VERDICTS\"\n"
    "  },\n"
    "  \"open_tenant\": \"_default\",\n"
    "  \"cdc_streams\": {\n"
    "    \"tenant_prefix\": \"CDC_\",\n"
    "    \"public\": \"CDC_PUBLIC\"\n"
    "  },\n"
    "  \"subjects\": {\n"
    "    \"cdc_prefix\": \"cdc\",\n"
    "    \"mutations_prefix\": \"mutation\",\n"
    "    \"mutation_pattern\": \"mutation.{[principal]s}.{[table]s}.{[operation]s}\",\n"
    "    \"mutation_error_prefix\": \"mutation_error\",\n"
    "    \"mutation_error_pattern\": \"mutation_error.{[table]s}\",\n"
    "    \"mutation_ack_prefix\": \"mutation_ack\",\n"
    "    \"mutation_ack_pattern\": \"mutation_ack.{[principal]s}.{[msg_id]s}\",\n"
    "    \"query_prefix\": \"query\",\n"
    "    \"query_pattern\": \"query.{[tenant]s}.{[name]s}\"\n"
    "  },\n"
    "  \"kv\": {\n"
    "    \"schemas\": \"schemas\",\n"
    "    \"tenants\": \"tenants\",\n"
    "    \"live\": \"live\"\n"
    "  },\n"
    "  \"generations\": {\n"
    "    \"kv\": \"generations\",\n"
    "    \"bucket_prefix\": \"gen-\"\n"
    "  },\n"
    "  \"results\": {\n"
    "    \"bucket_prefix\": \"res-\",\n"
    "    \"inline_max_bytes\": 262144,\n"
    "    \"max_age_seconds\": 600\n"
    "  }\n"
    "}\n";

// Catches a change of length at build time; an edit that keeps 937 bytes passes here and still
// changes the hash. The 1 taken off is the literal's closing zero byte.
static_assert(sizeof kGrammarBytes - 1 == 937);

const std::string_view kGrammarJson(kGrammarBytes, sizeof kGrammarBytes - 1);

std::string_view grammarHashHex(char (&out)[64]) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto digest = platform::sha256(kGrammarJson);
  for (size_t i = 0; i < digest.size(); ++i) {
    // High half first: the byte 0xa7 becomes a, then 7.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  // All 64 places are digits, with no closing zero byte; the view lives as long as out.
  return std::string_view(out, sizeof out);
}

}  // namespace qv::core
