// The statements a step's shape holds: quoted column names, the plain insert
// only for a full step covering the whole table, the tenant's wipe, and no
// SQL at all for a table name that fails the name rule.
#include "client/seeding/step_shape.h"

#include <gtest/gtest.h>

#include "client/seeding/seed_fixture.h"
#include "support/temp_dir.h"

namespace qv::client::seeding {
namespace {

TEST(StepShapeTest, StatementsOfEachKindOfStep) {
  qv::testing::TempDir dir("qvshape");
  auto st = storage::Storage::open(dir.file("r.db").c_str());
  ASSERT_TRUE(st);
  SeedTable t;
  t.name = "items";
  t.cols = {"id", "na\"me", "v", "gone", "tenant"};
  t.pk = {"id"};
  t.tombstone_col = "gone";
  t.tenant_col = "tenant";
  SeedInput in{st->get(), &t, "acme", false, 0, std::nullopt};
  const std::vector<std::string> cols = {"id", "na\"me", "v", "gone"};

  auto full = stepShape(in, cols, "v", true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->sql, R"(INSERT INTO items ("id", "na""me", "v", "gone") VALUES (?, ?, ?, ?))");
  EXPECT_EQ(full->wipe_sql, "DELETE FROM items");
  EXPECT_TRUE(full->wipe_args.empty());
  EXPECT_EQ(full->tomb_idx, 3u);
  EXPECT_EQ(full->delete_sql, R"(DELETE FROM items WHERE "id" = ?)");
  EXPECT_FALSE(full->copy);

  auto delta = stepShape(in, cols, "v", false);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->sql,
            R"(INSERT INTO items ("id", "na""me", "v", "gone") VALUES (?, ?, ?, ?) ON CONFLICT("id") DO UPDATE SET )"
            R"("na""me" = excluded."na""me", "v" = excluded."v", "gone" = excluded."gone" WHERE excluded."v" > )"
            R"(items."v")");

  // Two tenants: the full wipes only its own and goes through the upsert.
  in.multi_tenant = true;
  auto by_tenant = stepShape(in, cols, std::nullopt, true);
  ASSERT_TRUE(by_tenant);
  EXPECT_FALSE(by_tenant->wipe_whole);
  EXPECT_EQ(by_tenant->wipe_sql, R"(DELETE FROM items WHERE "tenant" = ?)");
  EXPECT_EQ(by_tenant->wipe_args, std::vector<std::string>{"acme"});
  EXPECT_NE(by_tenant->sql.find("ON CONFLICT"), std::string::npos);

  // The open tenant's rows: wiped with the tenant's, or alone.
  in.open_tenant = "_default";
  in.open_rows = OpenRows::replaced;
  auto replaced = stepShape(in, cols, std::nullopt, true);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->wipe_sql, R"(DELETE FROM items WHERE "tenant" = ? OR "tenant" = ? OR "tenant" IS NULL)");
  EXPECT_EQ(replaced->wipe_args, (std::vector<std::string>{"acme", "_default"}));
  EXPECT_FALSE(replaced->open_only);
  in.multi_tenant = false;
  in.open_rows = OpenRows::alone;
  auto alone = stepShape(in, cols, std::nullopt, true);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->wipe_whole);
  EXPECT_EQ(alone->wipe_sql, R"(DELETE FROM items WHERE "tenant" = ? OR "tenant" IS NULL)");
  EXPECT_EQ(alone->wipe_args, std::vector<std::string>{"_default"});
  EXPECT_TRUE(alone->open_only);
  EXPECT_EQ(alone->tenant_idx, std::nullopt) << "no tenant column among the step's";
  EXPECT_NE(alone->sql.find("ON CONFLICT"), std::string::npos);
  in.multi_tenant = true;
  in.open_rows = OpenRows::kept;

  // A key column missing from the step: no key to delete or compare by.
  auto keyless = stepShape(in, {"na\"me", "gone"}, std::nullopt, false);
  ASSERT_TRUE(keyless);
  EXPECT_TRUE(keyless->key_idx.empty());

  for (const char* bad : {"items; DROP TABLE x", "", "1items", "a-b"}) {
    t.name = bad;
    EXPECT_EQ(stepShape(in, cols, std::nullopt, true).error(), Error(Code::InvalidName)) << bad;
  }
}

}  // namespace
}  // namespace qv::client::seeding
