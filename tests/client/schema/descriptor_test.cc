// Descriptor reading, routes and array literals: the pure parts of schema
// sync (routes on a client over a SQLite file, with no NATS side).
#include "client/schema/descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/schema/array_values.h"
#include "client/sync_client.h"
#include "support/temp_dir.h"

namespace qv::client {
namespace {

using storage::Engine;
using Names = std::vector<std::string>;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Joins the entries' "type" strings with " | ". An entry that is no object, or has no string type,
// is shown as its JSON text instead, so malformed entries stay visible in the comparison.
std::string typesOf(const json::Value& cols) {
  std::string out;
  for (const json::Value& c : cols.asArray()) {
    if (!out.empty()) out += " | ";
    const json::Value* t = c.isObject() ? c.find("type") : nullptr;
    out += t != nullptr && t->isString() ? t->asString() : json::toString(c);
  }
  return out;
}

TEST(Descriptor, ColumnListPerEngine) {
  // With only a "pg" list present, SQLite finds nothing, while DuckDB reads the same list as
  // PostgreSQL.
  const json::Value pg_only = parse(R"({"pg":{"columns":[{"name":"id","type":"bigint"}]}})");
  EXPECT_FALSE(descriptorColumns(pg_only, Engine::sqlite));
  EXPECT_EQ(typesOf(descriptorColumns(pg_only, Engine::postgres)->value()), "bigint");
  EXPECT_EQ(typesOf(descriptorColumns(pg_only, Engine::duckdb)->value()), "bigint");
  // An empty list is a list; a missing or mistyped one is none.
  EXPECT_TRUE(descriptorColumns(parse(R"({"sqlite":{"columns":[]}})"), Engine::sqlite)->array().empty());
  // In order: a descriptor that is no object, an engine entry that is no object, "columns" as an
  // object, and "columns" missing.
  for (const char* none : {R"([])", R"({"sqlite":[]})", R"({"sqlite":{"columns":{}}})", R"({"sqlite":{}})"}) {
    EXPECT_FALSE(descriptorColumns(parse(none), Engine::sqlite)) << none;
  }
  // SQLite and PostgreSQL borrow the descriptor's list; DuckDB rewrites a copy
  // and leaves the descriptor as it was.
  EXPECT_EQ(&descriptorColumns(pg_only, Engine::postgres)->value(), pg_only.find("pg")->find("columns"));
  const json::Value mixed =
      parse(R"j({"pg":{"columns":[{"name":"v","type":"vector(3)"},7,{"name":"n"},{"name":"j","type":"JSONB"}]}})j");
  // vector(3) becomes FLOAT[3]. The entries 7 and {"name":"n"} hold no type to rewrite and pass
  // through in place, and upper-case JSONB matches no lower-case type name.
  EXPECT_EQ(typesOf(descriptorColumns(mixed, Engine::duckdb)->value()), "FLOAT[3] | 7 | {\"name\":\"n\"} | JSONB");
  EXPECT_EQ(typesOf(*mixed.find("pg")->find("columns")), "vector(3) | 7 | {\"name\":\"n\"} | JSONB");
}

TEST(Descriptor, DuckdbTypeRewrite) {
  // The length of a vector type is carried into the brackets, so vector(1536) gives FLOAT[1536]
  // and a bare vector gives FLOAT[]. A numeric without arguments gets 38,10. Names with no rule,
  // such as varchar(20), come back as spelled, and matching is case-sensitive: jsonb becomes JSON
  // but JSONB stays.
  const std::pair<const char*, const char*> cases[] = {
      {"bytea", "BLOB"},
      {"geometry(Point,4326)", "BLOB"},
      {"geography", "BLOB"},
      {"sparsevec(3)", "BLOB"},
      {"vector", "FLOAT[]"},
      {"vector(1536)", "FLOAT[1536]"},
      {"halfvec(3)", "FLOAT[3]"},
      {"json", "JSON"},
      {"jsonb", "JSON"},
      {"numeric", "DECIMAL(38,10)"},
      {"numeric(10,2)", "DECIMAL(10,2)"},
      {"numeric(10,2)[]", "DECIMAL(10,2)"},
      {"decimal(5", "DECIMAL(5)"},
      {"bit", "BIT"},
      {"bit varying(8)", "BIT"},
      {"tsvector", "TEXT"},
      {"xml", "TEXT"},
      {"integer[]", "integer[]"},
      {"varchar(20)", "varchar(20)"},
      {"JSONB", "JSONB"},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(duckdbType(type), want) << type;
}

TEST(Descriptor, ListsAndDerivedColumns) {
  EXPECT_EQ(jsonStrList(nullptr), Names{});
  // Entries that are not strings become empty names rather than being skipped, so the list keeps
  // its length and positions.
  const json::Value pk = parse(R"(["id",7,null,"k"])");
  EXPECT_EQ(jsonStrList(&pk), (Names{"id", "", "", "k"}));

  // Derived from "pg" on every engine: SQLite's own types cannot tell.
  const json::Value desc = parse(R"j({"sqlite":{"columns":[{"name":"tags","type":"TEXT"}]},"pg":{"columns":[
      {"name":"tags","type":"text[]"},{"name":"x","type":"[]"},{"name":"shape","type":"geography(Point)"},
      {"name":"g","type":"geometry"},{"name":"v","type":"vector(3)"},{"name":"h","type":"halfvec"},
      {"name":"s","type":"sparsevec(9)"},{"name":"b","type":"bit(12)"},{"name":"b0","type":"bit"},
      {"name":"bx","type":"bit(x)"},{"name":"bv","type":"bit varying(4)"},{"name":"nameless"},{"type":"int"},
      {"name":"vv","type":"vectorish"}]}})j");
  // The base name before any parenthesis has to match in full: geography(Point) is a geometry
  // column, but vectorish is not a vector one. For arrays the [] suffix decides, so even the bare
  // type "[]" counts.
  const DerivedColumns d = derivedColumns(desc);
  EXPECT_EQ(d.array_cols, (Names{"tags", "x"}));
  EXPECT_EQ(d.geom_cols, (Names{"shape", "g"}));
  std::string vecs;
  for (const VecCol& v : d.vec_cols) {
    // Written as name:kind:bits, with the kind as its number, so the comparison below also pins
    // the enum's values.
    vecs += v.name + ":" + std::to_string(static_cast<int>(v.kind)) + ":" + std::to_string(v.bits) + " ";
  }
  // Only a bit type with a readable length has nonzero bits: bit(12) gives 12, while bit and
  // bit(x) give 0. A bit varying column is not listed at all.
  EXPECT_EQ(vecs, "v:0:0 h:1:0 s:2:0 b:3:12 b0:3:0 bx:3:0 ");
  EXPECT_EQ(columnNames(parse(R"([{"name":"a"},{"name":1},3])").asArray()), (Names{"a", "", ""}));
}

TEST(Descriptor, NamesThatWouldReachSqlUnquoted) {
  // The result tests true when a name is refused, and then dereferences to the message;
  // EXPECT_FALSE therefore means that the names are accepted.
  const auto problem = [](std::string_view table, const char* desc, Engine engine) {
    return descriptorNameProblem(table, parse(desc), engine);
  };
  // Empty or absent index names and an empty parent name are no problem on any of the three
  // engines.
  const char* plain = R"({"indexes":[{"name":"ix_a"},{"name":""},{"columns":["a"]}],
                          "foreign_keys":[{"references":"parent"},{"references":""}]})";
  for (Engine e : {Engine::sqlite, Engine::postgres, Engine::duckdb}) EXPECT_FALSE(problem("t", plain, e));
  // The last name holds nothing but plain letters, so its length alone gets it refused. Each name
  // is tried first as a table and then as an index.
  for (const std::string& bad : Names{"a-b", "a.b", "a\"b", "a b", std::string(60, 'a')}) {
    EXPECT_TRUE(problem(bad, "{}", Engine::sqlite)) << bad;
    // Built as values rather than JSON text, because the name with a quote in it would need
    // escaping there.
    json::Object index;
    index.append("name", json::Value(bad));
    json::Array indexes;
    indexes.push_back(json::Value(std::move(index)));
    json::Object desc;
    desc.append("indexes", json::Value(std::move(indexes)));
    EXPECT_TRUE(descriptorNameProblem("t", json::Value(std::move(desc)), Engine::duckdb)) << bad;
  }
  // PostgreSQL folds unquoted identifiers to lower case, so Orders would reach it as orders.
  // SQLite accepts the same name.
  EXPECT_EQ(*problem("Orders", "{}", Engine::postgres), "table name holds an upper-case letter");
  EXPECT_FALSE(problem("Orders", "{}", Engine::sqlite));
  EXPECT_EQ(*problem("t", R"({"indexes":[{"name":"IxA"}]})", Engine::postgres),
            "index \"IxA\" holds an upper-case letter");
  // Foreign keys reach SQL only on SQLite.
  const char* bad_parent = R"({"foreign_keys":[{"references":"p-q"}]})";
  EXPECT_TRUE(problem("t", bad_parent, Engine::sqlite));
  EXPECT_FALSE(problem("t", bad_parent, Engine::postgres));
  EXPECT_FALSE(problem("t", bad_parent, Engine::duckdb));
}

TEST(ArrayValues, TextToLiteral) {
  // Only text that is a complete JSON array is converted. A literal already in braces, a leading
  // space, an unclosed bracket or trailing text leaves the input as it was, and the call still
  // succeeds.
  const std::pair<const char*, const char*> cases[] = {
      {"[1,2,3]", "{1,2,3}"},
      {"[[1,2],[3,4]]", "{{1,2},{3,4}}"},
      {R"(["a b",null])", R"({"a b",NULL})"},
      {"{1,2}", "{1,2}"},
      {" [1]", " [1]"},
      {"[1,", "[1,"},
      {"", ""},
      {"[1] x", "[1] x"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(jsonArrayToLiteral(text).value(), want) << text;
}

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = storage::Storage::open(dir_.file("r.db").c_str());
    ASSERT_TRUE(st);
    Options opts;
    // Table "a" is followed from the start, which is why it comes first in the list checked below.
    opts.tables = {"a"};
    c_ = std::move(SyncClient::offlineForTest(std::move(opts), std::move(*st)).value());
  }
  // Declared before the client, so it is destroyed after it: the database file's directory must
  // outlive the client that has it open.
  qv::testing::TempDir dir_{"qvroutes"};
  std::unique_ptr<SyncClient> c_;
};

TEST_F(Routes, FollowedTablesAndStreams) {
  ASSERT_TRUE(c_->follow("b"));
  ASSERT_TRUE(c_->follow("a"));
  ASSERT_TRUE(c_->follow(""));
  ASSERT_TRUE(c_->follow("A"));  // names differ by case
  // Following "a" again and following "" both succeed but add nothing.
  EXPECT_EQ(c_->followed, (Names{"a", "b", "A"}));

  EXPECT_EQ(c_->open_tenant, "_default");
  // The open tenant has a stream name of its own; for other tenants the name is appended to
  // "CDC_".
  EXPECT_EQ(c_->routeFor("_default").value(), "CDC_PUBLIC");
  EXPECT_EQ(c_->routeFor("acme").value(), "CDC_acme");
  EXPECT_EQ(c_->routeFor("").value(), "CDC_");
  EXPECT_EQ(c_->routesFor(false).value(), Names{"CDC_PUBLIC"});
  // With true the routes come from the tenant list, which is still empty here, so there are none.
  EXPECT_EQ(c_->routesFor(true).value(), Names{});

  TableState pub;
  TableState scoped;
  scoped.tenant_col = "org";
  c_->tenants = {"acme"};
  EXPECT_EQ(c_->routesFor(true).value(), Names{"CDC_acme"});
  EXPECT_FALSE(c_->multiTenant(scoped));
  // Compares addresses: a scoped table gets the client's own list, not a copy. A table without a
  // tenant column gets just the open tenant.
  EXPECT_EQ(&c_->tenantsFor(scoped), &c_->tenants);
  EXPECT_EQ(c_->tenantsFor(pub), Names{"_default"});
  ASSERT_TRUE(SyncClient::appendUnique(c_->tenants, "beta"));
  ASSERT_TRUE(SyncClient::appendUnique(c_->tenants, "acme"));
  // It takes both a tenant column and more than one tenant. The repeated "acme" was not added;
  // "beta" made the second.
  EXPECT_TRUE(c_->multiTenant(scoped));
  EXPECT_FALSE(c_->multiTenant(pub));
}

TEST(Order, AppendUniqueThenSortBytewise) {
  Names list;
  for (const char* s : {"b", "a", "b", "abc", "ab", "B", "\xc3\xa9"}) ASSERT_TRUE(SyncClient::appendUnique(list, s));
  std::stable_sort(list.begin(), list.end(), SyncClient::lessStr);
  // "B" (0x42) sorts before "a" (0x61), and a prefix before the longer string. The last entry
  // starts with byte 0xC3, which would come first if bytes were compared as signed.
  EXPECT_EQ(list, (Names{"B", "a", "ab", "abc", "b", "\xc3\xa9"}));
  // std::stable_sort needs a strict order, in which equal strings are not less than each other.
  EXPECT_FALSE(SyncClient::lessStr("a", "a"));
}

}  // namespace
}  // namespace qv::client
