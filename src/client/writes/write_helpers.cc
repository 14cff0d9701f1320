/*
 * Reads and guards the storage steps of the write path, handing failures back as results, and
 * compares local cells with written JSON values. queuedRow and boundLockWait query the storage
 * themselves, while ranOrRefused judges a statement its caller already ran. The functions keep no
 * state of their own.
 */
#include "client/writes/write_helpers.h"

#include "core/json_helpers.h"

namespace qv::client {

Res<std::optional<storage::Row>> queuedRow(storage::Storage& st, std::string_view msg_id) {
  return guardAlloc([&]() -> Res<std::optional<storage::Row>> {
    const storage::Value id[] = {storage::Value::text(std::string(msg_id))};
    auto rows = st.query(kOutboxRowSql, id);
    if (!rows) return fail(rows.error());
    // The width check makes every OutboxCol index up to kBefore (5) valid for the caller.
    if (rows->size() != 1 || (*rows)[0].size() != 6) return std::optional<storage::Row>();
    return std::optional<storage::Row>(std::move((*rows)[0]));
  });
}

Res<void> boundLockWait(storage::Storage& st) {
  if (st.engine() != storage::Engine::postgres) return {};
  // The third argument, true, limits the setting to the current transaction, and the WHERE leaves
  // a timeout already set as it is.
  auto r = st.query("SELECT set_config('lock_timeout', '3s', true) WHERE current_setting('lock_timeout') = '0'");
  if (!r) return fail(r.error());
  return {};
}

Res<bool> ranOrRefused(const storage::Storage& st, const Res<storage::Rows>& ran) {
  if (ran) return true;
  // Running out of memory says nothing about the statement itself, so it is passed on as an error
  // instead of counting as a refusal.
  if (st.storageFailed() || ran.error() == Code::OutOfMemory) return unexpected(ran.error());
  return false;
}

std::vector<std::string> memberNames(const json::Value* data) {
  std::vector<std::string> names;
  if (data == nullptr || !data->isObject()) return names;
  for (const json::Member& m : data->asObject()) names.push_back(m.key);
  return names;
}

namespace {

// A numeric's text without the zeros its scale adds: "1.50" is 1.5, "2.00" is 2.
std::string_view unscaled(std::string_view text) {
  // Without a point the zeros are significant: trimming "100" would make it "1".
  if (text.find('.') == std::string_view::npos) return text;
  while (text.ends_with('0')) text.remove_suffix(1);
  if (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool cellShows(const json::Value* local, const json::Value& written) {
  if (core::sameJson(local, &written)) return true;
  if (local == nullptr) return false;
  auto number = [](const json::Value& v) -> std::optional<double> {
    if (v.isInt()) return static_cast<double>(v.asInt());
    if (v.isFloat()) return v.asFloat();
    return std::nullopt;
  };
  if (auto a = number(*local), b = number(written); a && b) return *a == *b;
  if (written.isBool() && local->isInt()) return local->asInt() == (written.asBool() ? 1 : 0);
  // Past this line the cell is text and the written value is not; two strings get no numeric
  // comparison, even "1.50" and "1.5".
  if (!local->isString() || written.isString()) return false;
  const std::string text = json::toString(written);
  if (local->asString() == text) return true;
  const bool numeric = written.isInt() || written.isFloat() || written.isNumberText();
  return numeric && unscaled(local->asString()) == unscaled(text);
}

json::Value stringArray(const std::vector<std::string>& names) {
  json::Array out;
  out.reserve(names.size());
  for (const std::string& n : names) out.emplace_back(n);
  return json::Value(std::move(out));
}

}  // namespace qv::client
