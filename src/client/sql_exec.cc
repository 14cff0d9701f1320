// The per-engine rewrites of the client's DDL and migration statements.
#include "client/sql_exec.h"

#include "client/sync_client.h"

namespace qv::client {
namespace {

constexpr std::string_view kAutoKey = "INTEGER PRIMARY KEY AUTOINCREMENT";

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not rewritten again.
void replaceAll(std::string& text, std::string_view find, std::string_view with) {
  for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + with.size())) {
    text.replace(at, find.size(), with);
  }
}

}  // namespace

std::string ddlFor(storage::Engine engine, std::string_view sql) {
  std::string text(sql);
  if (engine == storage::Engine::sqlite) return text;
  // The key first, so its INTEGER never meets the column rewrite.
  replaceAll(text, kAutoKey,
             engine == storage::Engine::postgres ? "BIGSERIAL PRIMARY KEY"
                                                 : "BIGINT PRIMARY KEY DEFAULT nextval('_qvx_inbox_seq')");
  // Plain text matching, upper case and with the leading space: "n INTEGER NOT NULL" becomes "n
  // BIGINT NOT NULL".
  replaceAll(text, " INTEGER", " BIGINT");
  return text;
}

// Only statements that begin with exactly this prefix are changed, and one that already mentions
// CASCADE is left alone.
std::string cascadeFor(storage::Engine engine, std::string_view sql) {
  static constexpr std::string_view kDrop = "DROP TABLE IF EXISTS ";
  std::string text(sql);
  if (engine == storage::Engine::sqlite || !sql.starts_with(kDrop) || sql.find("CASCADE") != std::string_view::npos) {
    return text;
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == ';')) text.pop_back();
  // Trailing blanks and semicolons are gone by now, so CASCADE lands inside the statement: "DROP
  // TABLE IF EXISTS t;" becomes "DROP TABLE IF EXISTS t CASCADE;".
  text += " CASCADE;";
  return text;
}

Res<void> execDdl(storage::Storage& st, std::string_view sql) {
  return guardAlloc([&]() -> Res<void> {
    // The rewritten key defaults to nextval on this sequence, so the sequence has to exist before
    // the table is created. Repeated calls reuse it.
    if (st.engine() == storage::Engine::duckdb && sql.find(kAutoKey) != std::string_view::npos) {
      if (auto r = st.execSimple("CREATE SEQUENCE IF NOT EXISTS _qvx_inbox_seq"); !r) return fail(r.error());
    }
    if (auto r = st.execSimple(ddlFor(st.engine(), sql)); !r) return fail(r.error());
    return {};
  });
}

Res<void> SyncClient::execSql(storage::Storage& on, std::string_view sql) {
  return guardAlloc([&]() -> Res<void> {
    if (auto r = on.query(cascadeFor(on.engine(), sql)); !r) return fail(r.error());
    return {};
  });
}

}  // namespace qv::client
