// Local table migration: brings one replica table to its descriptor without a
// transaction, one statement at a time, keeping rows wherever it can.
//
// Statement order of a full alteration with a rebuild: drop the view → index
// drops → column renames → column drops → column additions → foreign keys
// off → rebuild through <t>__migrating → foreign keys on → the view → index
// drops and creates → the _qvx_shape upsert. A crash between the rebuild's
// drop of <t> and its rename leaves only <t>__migrating, which the next
// migration adopts.
#include "client/bookkeeping.h"
#include "client/schema/descriptor.h"
#include "client/schema/steps.h"
#include "client/sync_client.h"
#include "core/formats.h"
#include "core/json_helpers.h"
#include "core/rebuild.h"
#include "core/shape.h"
#include "core/table_ddl.h"
#include "platform/log.h"

namespace qv::client {
namespace {

using storage::Engine;

std::vector<std::string_view> views(const std::vector<std::string>& names) {
  return std::vector<std::string_view>(names.begin(), names.end());
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

template <class T>
Res<T> orFail(Result<T, core::Error> r) {
  if (!r) return fail(r.error());
  return std::move(*r);
}

class Migrator {
 public:
  Migrator(SyncClient& c, storage::Storage& on, std::string_view table, const json::Value& desc)
      : c_(c), on_(on), engine_(on.engine()), table_(table), desc_(desc) {}

  Res<Migration> run();

 private:
  Res<void> readDescriptor(const json::Array& cols);
  Res<void> keepLocalForeignKeys();
  Res<void> adoptInterrupted();
  Res<void> readShapes();
  Res<bool> keyChanged();
  Res<Migration> create(bool rekey);
  Res<Migration> alter(const json::Value& retyped);
  Res<Migration> rebuild();
  Res<Migration> emptyAfterFailedRebuild(std::string_view statement);
  Res<void> dropPostgresForeignKeys();
  void warnChildForeignKeys();
  Res<void> namePrimaryKey();
  Res<void> exec(std::string_view sql) { return c_.execSql(on_, sql); }
  Res<storage::Rows> query(std::string_view sql) {
    const storage::Value param = storage::Value::text(table_);
    auto rows = on_.query(sql, std::span<const storage::Value>(&param, 1));
    if (!rows) return fail(rows.error());
    return std::move(*rows);
  }
  Res<std::vector<std::string>> columnsOf(std::string_view table) {
    auto cols = on_.tableColumns(table);
    if (!cols) return fail(cols.error());
    return std::move(*cols);
  }

  SyncClient& c_;
  storage::Storage& on_;
  const Engine engine_;
  const std::string table_;
  const json::Value& desc_;
  std::optional<ColumnList> list_;
  std::vector<std::string> key_;
  std::vector<std::string> wanted_;
  json::Value fks_ = json::Value(json::Array());
  json::Value indexes_;
  json::Value renamed_ = json::Value(json::Object());
  std::vector<std::string> existing_;
  std::string key_shape_;
  std::string type_shape_;
  std::optional<std::string> recorded_key_;
  std::optional<std::string> recorded_types_;
};

Res<Migration> Migrator::run() {
  // Names reach SQL unquoted: a descriptor that names something unusable
  // touches nothing (applyDescriptor says why).
  if (descriptorNameProblem(table_, desc_, engine_)) return fail(Code::SchemaUnusable);
  on_.clearStmtCache();  // nothing prepared against the old definition is reused
  list_ = descriptorColumns(desc_, engine_);
  if (!list_) return fail(Code::SchemaUnusable);
  if (auto r = readDescriptor(list_->array()); !r) return unexpected(r.error());
  if (auto r = adoptInterrupted(); !r) return unexpected(r.error());
  auto existing = columnsOf(table_);
  if (!existing) return unexpected(existing.error());
  existing_ = std::move(*existing);
  if (auto r = readShapes(); !r) return unexpected(r.error());

  bool rekey = false;
  if (!existing_.empty()) {
    auto changed = keyChanged();
    if (!changed) return unexpected(changed.error());
    rekey = *changed;
  }
  auto retyped = core::retypedColumns(rekey ? std::nullopt : recorded_types_, list_->value());
  if (!retyped) return fail(retyped.error());

  auto result = existing_.empty() || rekey ? create(rekey) : alter(*retyped);
  if (!result) return result;
  if (auto r = c_.syncIndexes(on_, table_, indexes_, false); !r) return unexpected(r.error());

  storage::Value params[] = {storage::Value::text(table_), storage::Value::text(key_shape_),
                             storage::Value::text(type_shape_)};
  if (auto r = on_.query(
          "INSERT INTO _qvx_shape (tbl, key_shape, type_shape) VALUES (?, ?, ?) ON CONFLICT(tbl) DO UPDATE SET "
          "key_shape = excluded.key_shape, type_shape = excluded.type_shape",
          params);
      !r) {
    return fail(r.error());
  }
  return result;
}

Res<void> Migrator::readDescriptor(const json::Array& cols) {
  key_ = jsonStrList(desc_.find("pk_columns"));
  wanted_ = columnNames(cols);
  if (const json::Value* indexes = desc_.find("indexes")) indexes_ = *indexes;
  if (const json::Value* renamed = desc_.find("renamed"); renamed != nullptr && renamed->isObject()) {
    renamed_ = *renamed;
  }
  // DuckDB never declares foreign keys; neither does PostgreSQL, where a
  // referenced table could never be wiped for a full re-seed and a child
  // created before its parent would fail at every pass.
  if (engine_ != Engine::sqlite) return {};
  if (const json::Value* fks = desc_.find("foreign_keys"); fks != nullptr && fks->isArray()) fks_ = *fks;
  return keepLocalForeignKeys();
}

// A clause naming a parent that is not local yet would make every later
// write to the child fail; it is left out (and out of the comparison) until
// the parent exists, when the foreign-key rebuild adds it with the rows.
Res<void> Migrator::keepLocalForeignKeys() {
  json::Array kept;
  for (const json::Value& fk : fks_.asArray()) {
    auto parent = core::getStr(fk, "references");
    if (parent && !parent->empty() && *parent != table_) {
      auto cols = columnsOf(*parent);
      if (!cols) return unexpected(cols.error());
      if (cols->empty()) {
        log::info(log::Scope::Libqv, "{s}: foreign key to {s} left out until {s} is local", {table_, *parent, *parent});
        continue;
      }
    }
    kept.push_back(fk);
  }
  fks_ = json::Value(std::move(kept));
  return {};
}

Res<void> Migrator::adoptInterrupted() {
  auto work = orFail(core::migratingName(table_));
  if (!work) return unexpected(work.error());
  auto work_cols = columnsOf(*work);
  if (!work_cols) return unexpected(work_cols.error());
  if (work_cols->empty()) return {};
  auto own_cols = columnsOf(table_);
  if (!own_cols) return unexpected(own_cols.error());
  // Next to an existing table a leftover work table waits for the next
  // rebuild, which drops it first.
  if (!own_cols->empty()) return {};
  if (auto r = exec("ALTER TABLE " + *work + " RENAME TO " + table_ + ";"); !r) return r;
  log::warning(log::Scope::Libqv, "{s}: a rebuild was interrupted before its rename \xe2\x80\x94 adopted {s}",
               {table_, *work});
  return namePrimaryKey();
}

Res<void> Migrator::readShapes() {
  const std::vector<std::string_view> key = views(key_);
  auto key_shape = orFail(core::keyShape(key, list_->value()));
  if (!key_shape) return unexpected(key_shape.error());
  key_shape_ = std::move(*key_shape);
  auto type_shape = orFail(core::typeShape(list_->value()));
  if (!type_shape) return unexpected(type_shape.error());
  type_shape_ = std::move(*type_shape);
  if (auto r = ensureShape(on_); !r) return r;
  auto rows = query("SELECT key_shape, type_shape FROM _qvx_shape WHERE tbl = ?");
  if (!rows) return unexpected(rows.error());
  if (!rows->empty() && rows->front().size() >= 2) {
    const storage::Row& row = rows->front();
    if (row[0].tag() == storage::Value::Tag::Text && row[1].tag() == storage::Value::Tag::Text) {
      recorded_key_ = row[0].bytes();
      recorded_types_ = row[1].bytes();
    }
  }
  return {};
}

// The recorded key shape decides; a table older than the records is judged
// by its physical key.
Res<bool> Migrator::keyChanged() {
  if (recorded_key_) return *recorded_key_ != key_shape_;
  auto physical = on_.tablePkColumns(table_);
  if (!physical) return fail(physical.error());
  return !core::sameStrings(*physical, key_);
}

Res<Migration> Migrator::create(bool rekey) {
  ForeignKeysOff fk_off(c_, on_);
  if (rekey) {
    log::warning(log::Scope::Libqv, "{s}: key shape changed ({s} -> {s}) \xe2\x80\x94 rebuilding EMPTY",
                 {table_,
                  recorded_key_ ? std::string_view(*recorded_key_)
                                : std::string_view("no recorded shape; the physical key decided"),
                  key_shape_});
    // Before the table goes: the chain it is seeded from again must be cut
    // after the old key's last events.
    if (auto r = c_.noteRekey(table_, desc_); !r) return unexpected(r.error());
    auto drop_view = orFail(core::dropViewSql(table_));
    if (!drop_view) return unexpected(drop_view.error());
    if (auto r = exec(*drop_view); !r) return unexpected(r.error());
    warnChildForeignKeys();
    if (auto r = fk_off.begin(); !r) return unexpected(r.error());
  }
  const std::vector<std::string_view> key = views(key_);
  auto steps = orFail(core::createTableSteps(table_, list_->value(), key, fks_, engine_ == Engine::sqlite));
  if (!steps) return unexpected(steps.error());
  if (auto r = runSteps(c_, on_, *steps); !r) return unexpected(r.error());
  if (!rekey) return Migration::created;  // a new table gets its view at its first change
  if (auto r = fk_off.end(); !r) return unexpected(r.error());
  if (auto r = c_.syncView(on_, table_, wanted_); !r) return unexpected(r.error());
  return Migration::rekeyed;
}

Res<Migration> Migrator::alter(const json::Value& retyped) {
  if (engine_ == Engine::postgres) {
    if (auto r = dropPostgresForeignKeys(); !r) return unexpected(r.error());
  }
  const std::vector<std::string_view> existing = views(existing_);
  const std::vector<std::string_view> wanted = views(wanted_);
  auto diff = orFail(core::diffColumns(existing, wanted, renamed_));
  if (!diff) return unexpected(diff.error());
  const json::Array& renames = diff->find("renames")->asArray();
  const json::Array& added = diff->find("added")->asArray();
  const json::Array& removed = diff->find("removed")->asArray();

  bool fk_differs = false;
  bool strict_missing = false;
  if (engine_ == Engine::sqlite) {
    auto ddl = on_.tableDdl(table_);
    if (!ddl) return fail(ddl.error());
    const std::string text = ddl->value_or("");
    auto clauses = orFail(core::fkClausesFor(fks_));
    if (!clauses) return unexpected(clauses.error());
    auto differs = orFail(core::fkTextDiffers(text, *clauses));
    if (!differs) return unexpected(differs.error());
    fk_differs = *differs;
    strict_missing = !text.empty() && core::strictMissing(text);
    if (strict_missing) {
      log::warning(log::Scope::Libqv, "{s}: not a STRICT table \xe2\x80\x94 rebuilding, rows kept", {table_});
    }
  }
  const size_t n_retyped = retyped.isArray() ? retyped.asArray().size() : 0;
  if (renames.empty() && added.empty() && removed.empty() && !fk_differs && !strict_missing && n_retyped == 0) {
    return Migration::unchanged;
  }

  auto drop_view = orFail(core::dropViewSql(table_));
  if (!drop_view) return unexpected(drop_view.error());
  if (auto r = exec(*drop_view); !r) return unexpected(r.error());
  // DuckDB refuses to rename or drop a column of a table that has an index:
  // every secondary index goes now and the final index sync makes the
  // wanted ones again.
  const json::Value none;
  if (auto r = c_.syncIndexes(on_, table_, engine_ == Engine::duckdb ? none : indexes_, true); !r) {
    return unexpected(r.error());
  }
  for (const json::Value& pair : renames) {
    std::string sql = "ALTER TABLE " + table_ + " RENAME COLUMN ";
    core::appendQuotedIdent(sql, pair.asArray()[0].asString());
    sql += " TO ";
    core::appendQuotedIdent(sql, pair.asArray()[1].asString());
    if (auto r = exec(sql + ";"); !r) return unexpected(r.error());
  }

  // A column statement the engine refuses sends the table to the rebuild,
  // which builds the whole wanted definition.
  bool must_rebuild = false;
  for (const json::Value& name : removed) {
    std::string sql = "ALTER TABLE " + table_ + " DROP COLUMN ";
    core::appendQuotedIdent(sql, name.asString());
    if (!exec(sql + ";")) {
      must_rebuild = true;
      break;
    }
  }
  for (size_t i = 0; !must_rebuild && i < added.size(); ++i) {
    const std::string& name = added[i].asString();
    std::string_view type = "TEXT";
    std::string_view def;
    for (const json::Value& col : list_->array()) {
      if (core::getStr(col, "name") != name) continue;
      type = core::getStr(col, "type").value_or("TEXT");
      def = core::getStr(col, "default").value_or("");
      break;
    }
    std::string sql = "ALTER TABLE " + table_ + " ADD COLUMN ";
    core::appendQuotedIdent(sql, name);
    sql += " ";
    sql += type;
    if (!def.empty()) sql += " DEFAULT " + std::string(def);
    if (!exec(sql + ";")) must_rebuild = true;
  }

  Migration result = Migration::altered;
  if (!fk_differs && !strict_missing && n_retyped > 0) {
    log::warning(log::Scope::Libqv, "{s}: {d} column(s) re-typed \xe2\x80\x94 rebuilding, rows kept",
                 {table_, n_retyped});
  }
  if (must_rebuild || fk_differs || strict_missing || n_retyped > 0) {
    auto rebuilt = rebuild();
    if (!rebuilt) return rebuilt;
    result = *rebuilt;
  }
  if (auto r = c_.syncView(on_, table_, wanted_); !r) return unexpected(r.error());
  return result;
}

Res<Migration> Migrator::rebuild() {
  // The columns as they are now: a rename above must carry its values over.
  auto now = columnsOf(table_);
  if (!now) return unexpected(now.error());
  const std::vector<std::string_view> key = views(key_);
  const std::vector<std::string_view> existing = views(*now);
  auto steps = orFail(core::rebuildSteps(table_, list_->value(), key, fks_, existing, engine_ == Engine::sqlite));
  if (!steps) return unexpected(steps.error());
  warnChildForeignKeys();
  ForeignKeysOff fk_off(c_, on_);
  if (auto r = fk_off.begin(); !r) return unexpected(r.error());
  for (const json::Value& step : steps->asArray()) {
    if (!exec(stepSql(step))) {
      auto emptied = emptyAfterFailedRebuild(stepSql(step));
      if (!emptied) return emptied;
      if (auto r = fk_off.end(); !r) return unexpected(r.error());
      return emptied;
    }
  }
  if (auto r = namePrimaryKey(); !r) return unexpected(r.error());
  if (auto r = fk_off.end(); !r) return unexpected(r.error());
  return Migration::rebuilt;
}

Res<Migration> Migrator::emptyAfterFailedRebuild(std::string_view statement) {
  log::error(log::Scope::Libqv, "{s}: rows could not be carried through the rebuild ({s}) at: {s}",
             {table_, std::string(on_.errMsg()), statement});
  auto work = orFail(core::migratingName(table_));
  if (!work) return unexpected(work.error());
  if (auto r = exec("DROP TABLE IF EXISTS " + *work + ";"); !r) return unexpected(r.error());
  const std::vector<std::string_view> key = views(key_);
  auto steps = orFail(core::createTableSteps(table_, list_->value(), key, fks_, engine_ == Engine::sqlite));
  if (!steps) return unexpected(steps.error());
  if (auto r = runSteps(c_, on_, *steps); !r) return unexpected(r.error());
  return Migration::emptied;
}

// A replica made when PostgreSQL tables still declared the descriptor's
// foreign keys loses them at its next migration.
Res<void> Migrator::dropPostgresForeignKeys() {
  auto rows =
      query("SELECT conname::text FROM pg_constraint WHERE conrelid = to_regclass(?) AND contype = 'f' ORDER BY 1");
  if (!rows) return unexpected(rows.error());
  for (const storage::Row& row : *rows) {
    if (row.empty() || row[0].tag() != storage::Value::Tag::Text) continue;
    std::string sql = "ALTER TABLE " + table_ + " DROP CONSTRAINT ";
    core::appendQuotedIdent(sql, row[0].bytes());
    if (auto r = exec(sql + ";"); !r) return r;
    log::info(log::Scope::Libqv, "{s}: foreign key {s} dropped \xe2\x80\x94 not declared on this engine",
              {table_, row[0].bytes()});
  }
  return {};
}

// PostgreSQL's cascading drop of the table silently takes the foreign keys
// that other tables hold on it; say whose.
void Migrator::warnChildForeignKeys() {
  if (engine_ != Engine::postgres) return;
  auto rows = query(
      "SELECT DISTINCT conrelid::regclass::text FROM pg_constraint WHERE contype = 'f' AND confrelid = "
      "to_regclass(?) AND conrelid <> confrelid ORDER BY 1");
  if (!rows || rows->empty()) return;
  std::vector<std::string> children;
  for (const storage::Row& row : *rows) {
    if (!row.empty() && row[0].tag() == storage::Value::Tag::Text) children.push_back(row[0].bytes());
  }
  log::warning(log::Scope::Libqv, "{s}: dropping it removes the foreign keys that {s} hold on it",
               {table_, joined(children)});
}

// On PostgreSQL a table renamed into place keeps the primary-key name of the
// work table, and the next work table's key then gets a numbered name that
// the index listing takes for a secondary index. Give it the table's name.
Res<void> Migrator::namePrimaryKey() {
  if (engine_ != Engine::postgres) return {};
  auto rows = query("SELECT conname::text FROM pg_constraint WHERE conrelid = to_regclass(?) AND contype = 'p'");
  if (!rows) return unexpected(rows.error());
  const std::string wanted = table_ + "_pkey";
  if (rows->empty() || rows->front().empty() || rows->front()[0].bytes() == wanted) return {};
  std::string sql = "ALTER TABLE " + table_ + " RENAME CONSTRAINT ";
  core::appendQuotedIdent(sql, rows->front()[0].bytes());
  sql += " TO ";
  core::appendQuotedIdent(sql, wanted);
  return exec(sql + ";");
}

}  // namespace

Res<Migration> SyncClient::migrateTable(storage::Storage& on, std::string_view table, const json::Value& desc) {
  return guardAlloc([&]() -> Res<Migration> { return Migrator(*this, on, table, desc).run(); });
}

}  // namespace qv::client
