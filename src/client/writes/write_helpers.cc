#include "client/writes/write_helpers.h"

namespace qv::client {

Res<std::optional<storage::Row>> queuedRow(storage::Storage& st, std::string_view msg_id) {
  return guardAlloc([&]() -> Res<std::optional<storage::Row>> {
    const storage::Value id[] = {storage::Value::text(std::string(msg_id))};
    auto rows = st.query(kOutboxRowSql, id);
    if (!rows) return fail(rows.error());
    if (rows->size() != 1 || (*rows)[0].size() != 6) return std::optional<storage::Row>();
    return std::optional<storage::Row>(std::move((*rows)[0]));
  });
}

std::vector<std::string> memberNames(const json::Value* data, const std::optional<std::string>& skip) {
  std::vector<std::string> names;
  if (data == nullptr || !data->isObject()) return names;
  for (const json::Member& m : data->asObject()) {
    if (!skip || m.key != *skip) names.push_back(m.key);
  }
  return names;
}

json::Value stringArray(const std::vector<std::string>& names) {
  json::Array out;
  out.reserve(names.size());
  for (const std::string& n : names) out.emplace_back(n);
  return json::Value(std::move(out));
}

}  // namespace qv::client
