/*
 * Applies one planned step of a chain by fetching its object and writing the rows in separately
 * committed chunks. applyChainStep sends a large object to applyStepStreaming and hands any other,
 * read whole, to applyStepBytes, which inflates, reads and orders it and builds one statement
 * shape before the first write. The row index and the chunks borrow the inflated buffer, so it
 * must live until the last chunk is done.
 */
#include "client/seeding/step_apply.h"

#include <algorithm>

#include "client/seeding/chunk_rows.h"
#include "client/seeding/row_index.h"
#include "client/seeding/step_object.h"
#include "client/seeding/step_shape.h"
#include "core/json_helpers.h"
#include "jetstream/chunk_pull.h"
#include "jetstream/transport.h"
#include "platform/log.h"

namespace qv::client::seeding {

// Each row takes two parameters, so n = 2 ends in (?, ?), (?, ?) and binds four values. n must be
// at least 1, since 0 leaves nothing after VALUES.
std::string stageInsertSql(size_t n) {
  std::string sql = "INSERT INTO _qvx_stage (k, row) VALUES ";
  for (size_t i = 0; i < n; ++i) sql += i == 0 ? "(?, ?)" : ", (?, ?)";
  return sql;
}

Res<StepOutcome> applyStepBytes(const SeedInput& in, const StepPlan& step, std::string bytes, Phases& ph) {
  return guardAlloc([&]() -> Res<StepOutcome> {
    const int64_t t1 = core::msNow();
    auto inflated = maybeZstd(std::move(bytes));
    if (!inflated) return fail(inflated.error());
    ph[kInflate] += core::msNow() - t1;

    const int64_t t2 = core::msNow();
    auto obj = readStepObject(*inflated, *in.table, step.name);
    if (!obj) return fail(obj.error());
    // Waiting is an outcome, not an error: nothing has been written, and the index must not be
    // used because reading stopped early.
    if (obj->missing_column) return StepOutcome{0, true, false};
    const std::optional<std::string> vcol = stepVersionColumn(obj->version_col, in.manifest_version_col, obj->cols);
    auto order = sortedByKeys(obj->index);
    if (!order) return fail(order.error());
    auto shape = stepShape(in, obj->cols, vcol ? std::optional<std::string_view>(*vcol) : std::nullopt, step.is_full);
    if (!shape) return fail(shape.error());
    ph[kDecode] += core::msNow() - t2;

    const int64_t t3 = core::msNow();
    const size_t nrows = static_cast<size_t>(obj->nrows);
    const size_t chunk = in.chunk_rows != 0 ? static_cast<size_t>(in.chunk_rows) : std::max<size_t>(nrows, 1);
    std::string copy_buf;
    // The later row of a key wins across the chunks too: the step's rows are
    // all known, so the earlier ones are passed over.
    std::vector<bool> superseded;
    // A single chunk has no other chunk to clash with. With 120000 rows and chunks of 50000, the
    // flags cover positions 0 to 120000 and serve the chunks starting at 0, 50000 and 100000.
    if (nrows > chunk) {
      auto flags = detail::supersededRows(shape->step(*inflated, obj->index.offsets, *order, 0, nrows, true, copy_buf));
      if (!flags) return fail(flags.error());
      superseded = std::move(*flags);
    }
    // A full step without rows still runs one chunk: its wipe.
    for (size_t from = 0; from < nrows || (from == 0 && step.is_full); from = std::min(from + chunk, nrows)) {
      const size_t to = std::min(from + chunk, nrows);
      ChainStep c = shape->step(*inflated, obj->index.offsets, *order, from, to, from == 0, copy_buf);
      // The flags count from position 0 of the whole order, not from the chunk's start.
      if (!superseded.empty()) c.superseded = &superseded;
      if (auto done = runChunk(*in.st, c); !done) {
        log::info(log::Scope::Libqv,
                  "{s}: chain step {s} ({s}, rows {d}..{d} of {d}) rolled back: {s} \xe2\x80\x94 {s}",
                  {in.table->name, step.name, step.is_full ? "full" : "delta", from, to, nrows,
                   log::Arg::error(done.error().name()), in.st->errMsg()});
        return fail(done.error());
      }
      // For a full step without rows, from stays 0 and the loop condition stays true, so this
      // break is what ends the loop.
      if (to == nrows) break;
    }
    ph[kApply] += core::msNow() - t3;
    return StepOutcome{obj->nrows, false, false};
  });
}

Res<StepOutcome> applyChainStep(const SeedInput& in, jetstream::Transport& t, std::string_view bucket,
                                const StepPlan& step, const StreamingOptions& streaming, Phases& ph) {
  const int64_t t0 = core::msNow();
  std::string bytes;
  if (streaming.enabled) {
    auto pull = jetstream::ObjectPull::open(t, bucket, step.name);
    if (!pull) return fail(pull.error());
    // At the default limit an object of exactly 8388608 bytes is streamed, and one a byte shorter
    // is read whole.
    if ((*pull)->size >= streaming.above_bytes) {
      ObjectPullSource source(**pull);
      auto rows = applyStepStreaming(in, step, source, ph);
      if (!rows) return fail(rows.error());
      return StepOutcome{*rows, false, true};
    }
    auto all = (*pull)->readAll();
    if (!all) return fail(all.error());
    bytes = std::move(*all);
  } else {
    auto all = t.objectGetBytes(bucket, step.name);
    if (!all) return fail(all.error());
    bytes = std::move(*all);
  }
  ph[kFetch] += core::msNow() - t0;
  return applyStepBytes(in, step, std::move(bytes), ph);
}

}  // namespace qv::client::seeding
