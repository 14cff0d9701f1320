// Leaving a tenant on the three real engines: only the rows of the tenant
// left go, whatever the descriptor names its tenant column.
#include "schema_fixture.h"

namespace qv::client::testing {
namespace {

class Leave : public SchemaTest {};

TEST_P(Leave, OnlyTheLeftTenantsRowsGoWhateverTheTenantColumnIsCalled) {
  // A name that would end the identifier and turn the condition into one
  // every row meets, were it written unquoted.
  for (const std::string& column : {std::string("org"), std::string("t\" = ? OR 1=1 --"), std::string("a\"\"b")}) {
    SCOPED_TRACE(column);
    open();
    ASSERT_TRUE(c_->ensureBookkeeping());
    ASSERT_TRUE(c_->ensureOutbox());
    c_->tenants = {"acme", "beta"};
    const std::string described = json::toString(json::Value(column));
    const std::string escaped = described.substr(1, described.size() - 2);
    auto applied = c_->applyDescriptor("t", parsed(desc({{"id", "INTEGER", "bigint"}, {escaped, "TEXT", "text"}},
                                                        R"("pk_columns":["id"],"tenant_column":)" + described)));
    ASSERT_TRUE(applied) << applied.error().name() << ": " << st().errMsg();
    std::string quoted;
    core::appendQuotedIdent(quoted, column);
    exec("INSERT INTO t (id, " + quoted + ") VALUES (1, 'acme'), (2, 'beta'), (3, 'acme')");

    auto r = c_->leave("acme");
    ASSERT_TRUE(r) << r.error().name() << ": " << st().errMsg();
    EXPECT_EQ(rows("SELECT id, " + quoted + " FROM t ORDER BY id"), "2|beta");
    EXPECT_EQ(c_->tenants, std::vector<std::string>{"beta"});
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Leave, ::testing::Values(Engine::sqlite, Engine::postgres, Engine::duckdb),
                         engineCaseName);

}  // namespace
}  // namespace qv::client::testing
