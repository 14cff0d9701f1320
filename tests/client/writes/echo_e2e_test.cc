// The change events that bring a host's own inserts back to a DuckDB
// replica, through the exported functions against a real nats-server with
// the server side played by the JavaScript client. Such an event finds its
// row there already: it goes to the upsert in the batch's first attempt,
// beside new rows that the appender takes, and never has the batch refused
// and applied a second time.
#include <gtest/gtest.h>

#include "client/poll/deployment_fixture.h"
#include "jetstream/stderr_capture.h"

namespace qv::client::testing {
namespace {

class Echo : public Deployment {};

TEST_F(Echo, TheHostsOwnInsertsComeBackInTheFirstAttempt) {
  deployment(R"({"todos":)" + descriptor(false) + "}", "{}");
  rows("cdc.todos.row", "todos", 1, 3);
  const std::string replica = R"("engine":"duckdb","dbPath":)" + json::toString(json::Value(dir_.file("echo.duckdb")));
  uint64_t h = connect(options("p", R"(["todos"])", replica));
  ASSERT_EQ(sync(h).find("error"), nullptr);
  ASSERT_TRUE(caughtUp(h, "todos"));

  jetstream::testing::StderrCapture err;
  for (int id : {7, 8}) {
    const std::string key = R"({"id":)" + std::to_string(id) + "}";
    const std::string data = R"({"title":"v)" + std::to_string(id) + R"("})";
    json::Value m = parsed(host().take(host().mutate(h, "todos", "insert", key.c_str(), data.c_str())));
    ASSERT_NE(m.find("msgId"), nullptr) << jsonText(m);
  }
  // The deployment's events of those writes, among rows new to the replica.
  ASSERT_TRUE(noPullOpen("CDC_PUBLIC"));
  rows("cdc.todos.row", "todos", 4, 12);
  ASSERT_TRUE(caughtUp(h, "todos"));
  EXPECT_EQ(err.text().find("refused as a unit"), std::string::npos) << err.text();
  close(h);
}

}  // namespace
}  // namespace qv::client::testing
