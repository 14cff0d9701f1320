// Tables re-keyed upstream that wait for a chain cut after their re-key.
//
// Events carry no key shape: those written under the old key that follow a
// chain's cut would be applied again under the new key. So a re-keyed
// table, rebuilt empty, is seeded only from a chain whose cut on each of
// its streams is at or past the stream's mark, taken when the re-key was
// seen, past every event written under the old key. Until then its events
// at or below the mark are dropped (the chain holds them) and later ones
// are parked in _qvx_rekeyed_events, applied once the chain is; the table
// is listed unseeded meanwhile.
//
// The marks live in _qvx_rekeyed (one row per table and stream, written
// before the table is rebuilt) and here, loaded at every schema pass.
// Plain values; one thread at a time (the client's).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ordered_map.h"

namespace qv::client {

// The reason a waiting table is listed unseeded with.
inline constexpr const char* kRekeyAwaitsChain = "RekeyAwaitsChain";

// One stream of a waiting table: a chain must be cut at or past `seq`,
// none while the stream's end could not be read yet (every event of the
// stream is then dropped: the chain must be cut past it anyway).
struct RekeyMark {
  std::string stream;
  std::optional<uint64_t> seq;
};

// "<stream> <seq>", for log lines and the unseeded entry's detail.
inline std::string rekeyMarkText(const RekeyMark& m) {
  return m.stream + " " + (m.seq ? std::to_string(*m.seq) : std::string("(its end, not read yet)"));
}

struct RekeyWaits {
  OrderedMap<std::vector<RekeyMark>> tables;  // table -> its marks, one per stream

  RekeyMark* find(std::string_view table, std::string_view stream) {
    std::vector<RekeyMark>* marks = tables.find(table);
    if (marks == nullptr) return nullptr;
    for (RekeyMark& m : *marks) {
      if (m.stream == stream) return &m;
    }
    return nullptr;
  }
  const RekeyMark* find(std::string_view table, std::string_view stream) const {
    return const_cast<RekeyWaits*>(this)->find(table, stream);
  }
  bool empty() const { return tables.empty(); }
};

}  // namespace qv::client
