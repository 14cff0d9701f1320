// What a migration of one local table had to do to match its descriptor.
#pragma once
#include <cstdint>

namespace qv::client {

enum class Migration : uint8_t {
  created,    // the table did not exist and was created empty
  unchanged,  // columns, key, foreign keys and types matched; indexes synced
  altered,    // columns renamed, dropped or added in place, rows kept
  rebuilt,    // rebuilt through <t>__migrating, rows carried over
  rekeyed,    // the key shape changed: dropped and created empty
  emptied,    // a rebuild could not carry the rows: dropped and created empty
};

// The enumerator's name, as messages quote it.
constexpr const char* migrationName(Migration m) {
  switch (m) {
    case Migration::created:
      return "created";
    case Migration::unchanged:
      return "unchanged";
    case Migration::altered:
      return "altered";
    case Migration::rebuilt:
      return "rebuilt";
    case Migration::rekeyed:
      return "rekeyed";
    case Migration::emptied:
      return "emptied";
  }
  return "?";
}

}  // namespace qv::client
