// The host's read-only queries on the replica: one statement with bound
// parameters on the read-only handle, answered as column names and rows.
// A statement passes the lexical check first, then the engine's own judgement
// of the prepared statement; on DuckDB it also runs in a read-only
// transaction, so a SELECT calling a writing function (nextval) fails there.
//
// The reply is written as the rows are stepped, so a large result costs about
// the reply's own size, not a tree of every row besides it. The text is the
// one the JSON writer gives for the cells as core::storageToJson maps them.
#include <new>

#include "client/sync_client.h"
#include "client/values.h"
#include "core/classify.h"
#include "core/json_helpers.h"

namespace qv::client {
namespace {

// Writes {"columns":[...],"rows":[...]} into the reply, one row at a time
// through a scratch text that is reused from row to row.
class ReplyWriter final : public storage::RowVisitor {
 public:
  explicit ReplyWriter(platform::HeapText& reply) : reply_(reply) {}

  void columns(std::span<const std::string> names) override {
    scratch_ = "{\"columns\":[";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) scratch_ += ',';
      json::writeString(scratch_, names[i]);
    }
    scratch_ += "],\"rows\":[";
    reply_.append(scratch_);
    started_ = true;
  }

  void row(std::span<const storage::Value> cells) override {
    if (!started_) columns({});
    scratch_.clear();
    if (rows_ > 0) scratch_ += ',';
    scratch_ += '[';
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) scratch_ += ',';
      // The cell's JSON value is small (a scalar, or one text): the mapping
      // stays the one every reply uses.
      auto cell = core::storageToJson(cells[i]);
      if (!cell) throw std::bad_alloc();
      json::write(scratch_, *cell);
    }
    scratch_ += ']';
    reply_.append(scratch_);
    ++rows_;
  }

  // Closes the document; a statement that named no columns lists none.
  void finish() {
    if (!started_) columns({});
    reply_.append("]}");
  }

 private:
  platform::HeapText& reply_;
  std::string scratch_;
  bool started_ = false;
  uint64_t rows_ = 0;
};

}  // namespace

Res<void> SyncClient::query(std::string_view sql, const json::Value* params, platform::HeapText& reply) {
  if (!core::isReadOnlySql(sql)) return fail(Code::ReadOnlyQuery);
  return guardAlloc([&]() -> Res<void> {
    auto reads = ro->readsOnly(sql);
    if (!reads) return fail(reads.error());
    if (!*reads) return fail(Code::ReadOnlyQuery);
    std::vector<storage::Value> values;
    if (params != nullptr && params->isArray()) {
      values.reserve(params->asArray().size());
      for (const json::Value& p : params->asArray()) {
        auto v = jsonToStorage(p);
        if (!v) return unexpected(v.error());
        values.push_back(std::move(*v));
      }
    }
    ReplyWriter writer(reply);
    if (auto r = ro->visitReadOnly(sql, values, writer); !r) return fail(r.error());
    writer.finish();
    return {};
  });
}

}  // namespace qv::client
