// The settings a sync client is built with, filled by the connect from the
// host's options JSON and the stored identity. Owned texts; the credentials
// text is wiped when the record goes away. Plain value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "enroll/secret.h"
#include "storage/storage.h"

namespace qv::client {

struct Options {
  std::string url;         // NATS server list, comma-separated
  std::string creds_path;  // credentials file; empty: none
  std::string creds;       // credentials text; empty: none (secret)
  std::optional<std::string> grammar_hash;
  std::optional<std::string> js_domain;
  std::optional<std::string> ca_file;
  std::string db_path;
  std::optional<std::string> db_url;  // PostgreSQL; decides the engine alone
  std::string principal;
  std::vector<std::string> tables;  // the followed tables, then the on-demand ones
  std::vector<std::string> ondemand;
  std::string client_id;
  uint64_t heartbeat_ms = 30000;
  uint64_t seed_chunk_rows = 50000;
  uint64_t seed_streaming_above = 8388608;
  storage::Engine engine = storage::Engine::sqlite;
  bool follow_all = false;
  bool seed_streaming = false;

  Options() = default;
  Options(const Options&) = default;
  Options(Options&&) noexcept = default;
  Options& operator=(const Options&) = default;
  Options& operator=(Options&&) noexcept = default;
  ~Options() { enroll::wipe(creds); }
};

}  // namespace qv::client
