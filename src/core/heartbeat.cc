/*
 * Writes one JSON object by hand, with streams and pending listed in the same name order. It sorts
 * positions rather than names and walks them twice, so the three parallel lists are never
 * rearranged. Names, principal and tenant go through the JSON string writer, which escapes them.
 */
#include "core/heartbeat.h"

#include <algorithm>
#include <numeric>

#include "platform/json.h"

namespace qv::core {

Result<std::string, Error> heartbeatPayload(std::string_view principal, std::string_view tenant, int64_t ts,
                                            const std::vector<std::string_view>& names,
                                            const std::vector<uint64_t>& seqs,
                                            const std::vector<std::optional<uint64_t>>& pending) {
  return guardAlloc([&] {
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // For names b, a and the single sequence 5 the order is 1, 0, which gives "a":0,"b":5.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });

    std::string out = "{\"principal\":";
    json::writeString(out, principal);
    out += ",\"tenant\":";
    json::writeString(out, tenant);
    out += ",\"ts\":";
    out += std::to_string(ts);
    out += ",\"streams\":{";
    bool first = true;
    for (size_t i : order) {
      if (!first) out += ',';
      first = false;
      json::writeString(out, names[i]);
      out += ':';
      out += std::to_string(i < seqs.size() ? seqs[i] : 0);
    }
    out += "},\"pending\":{";
    first = true;
    for (size_t i : order) {
      // Streams without a count are skipped, so the comma depends on first and not on the
      // position.
      if (i >= pending.size() || !pending[i]) continue;
      if (!first) out += ',';
      first = false;
      json::writeString(out, names[i]);
      out += ':';
      out += std::to_string(*pending[i]);
    }
    out += "}}";
    return out;
  });
}

}  // namespace qv::core
