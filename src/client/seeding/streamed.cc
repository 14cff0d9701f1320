// Applying a step while its object is read. Staged (SQLite, rows not marked
// sorted): every row goes into a temporary table keyed by its sort key and
// arrival number; once the whole object is read and verified, an index is
// built and the rows are written in key order, one page per transaction, so
// a failed digest leaves the table untouched. Direct (otherwise): rows are
// gathered into chunks, each sorted within itself and written in its own
// transaction as soon as it is complete.
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "client/seeding/row_index.h"
#include "client/seeding/step_apply.h"
#include "client/seeding/step_object.h"
#include "client/seeding/step_shape.h"
#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client::seeding {
namespace {

using storage::Value;

// Rows per INSERT while staging. It is independent of the chunk size, which sets the transaction
// length.
constexpr size_t kStageBatch = 64;

int64_t maxRssMb() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux reports ru_maxrss in kilobytes, hence the division. The figure is used in trace lines
  // only.
  return usage.ru_maxrss / 1024;
}

Res<void> exec(storage::Storage& st, std::string_view sql) {
  auto done = st.execSimple(sql);
  if (!done) return fail(done.error());
  return {};
}

// The staging table lives while the step does: dropped on every exit, and
// an open staging transaction rolled back on a failing one.
class Stage {
 public:
  explicit Stage(storage::Storage& st) : st_(st) {}
  // Does nothing unless create was reached, so the direct path can hold a Stage too. The rollback
  // comes before the drop and its result is ignored, since a failure may also come when no
  // transaction is open.
  ~Stage() {
    if (!active_) return;
    if (!succeeded_) (void)st_.execSimple("ROLLBACK");
    (void)st_.execSimple("DROP TABLE IF EXISTS temp._qvx_stage");
  }
  Res<void> create() {
    (void)st_.execSimple("DROP TABLE IF EXISTS temp._qvx_stage");
    (void)st_.execSimple("PRAGMA temp_store = FILE");
    (void)st_.execSimple("PRAGMA temp.cache_size = -32768");
    // Set before the CREATE, so that a failure in it still goes through the cleanup.
    active_ = true;
    return exec(st_, "CREATE TEMP TABLE _qvx_stage (k BLOB, row BLOB)");
  }
  void succeeded() { succeeded_ = true; }

 private:
  storage::Storage& st_;
  bool active_ = false;
  bool succeeded_ = false;
};

struct Header {
  std::vector<std::string> cols;
  std::optional<std::string> version_col;  // the object's own, before "rows"
  uint64_t nrows = 0;
  uint64_t keys_after = 0;  // map entries after "rows"
};

// Reads map entries up to the row array's header and stops there, leaving the first row next in
// the stream. The column names must come before the rows, because rows are written as they arrive
// and the statements need the names first. A map that ends without rows is malformed.
Res<Header> readHeader(StreamInflate& inf, const SeedInput& in, std::string_view name) {
  Header h;
  bool have_cols = false;
  auto nkeys = inf.parseMapLen();
  if (!nkeys) return fail(nkeys.error());
  for (uint64_t k = 0; k < *nkeys; ++k) {
    auto key = inf.parseStr();
    if (!key) return fail(key.error());
    if (*key == "columns") {
      // A second list of columns is refused rather than replacing the first.
      if (have_cols) return fail(Code::ChainObjectMalformed);
      have_cols = true;
      auto v = inf.parseValue();
      if (!v) return fail(v.error());
      auto names = columnNames(*v);
      if (!names) return fail(Code::ChainObjectMalformed);
      h.cols = std::move(*names);
      if (auto missing = missingColumn(h.cols, *in.table)) {
        warnMissingColumn(in.table->name, name, *missing);
        return fail(Code::ChainObjectMalformed);
      }
    } else if (*key == "rows") {
      if (h.cols.empty()) return fail(Code::ChainObjectMalformed);
      auto n = inf.parseArrayLen();
      if (!n) return fail(n.error());
      h.nrows = *n;
      // In a map of 4 entries with the rows second, k is 1 and 4 - 1 - 1 = 2 entries are left for
      // applyStepStreaming to read.
      h.keys_after = *nkeys - k - 1;
      return h;
    } else if (*key == "version_column") {
      auto v = inf.parseValue();
      if (!v) return fail(v.error());
      // A value that is not a string is ignored, and the choice falls to stepVersionColumn without
      // it.
      if (v->kind() == msgpack::Kind::Str) h.version_col = v->asStr();
    } else if (auto skipped = inf.skipValue(); !skipped) {
      return fail(skipped.error());
    }
  }
  return fail(Code::ChainObjectMalformed);
}

struct Streamer {
  const SeedInput& in;
  const StepPlan& step;
  StreamInflate& inf;
  Phases& ph;
  const StepShape& shape;
  uint64_t nrows;
  size_t chunk;
  std::string copy_buf;

  // Direct: chunk by chunk, each sorted within itself.
  Res<uint64_t> direct(int64_t& t_ph) {
    std::string rows;
    std::vector<size_t> starts;
    uint64_t applied = 0;
    size_t chunk_no = 0;
    // A full step without rows must still wipe the table, so the loop runs once with an empty
    // chunk; an empty delta writes nothing.
    const bool empty_full = step.is_full && nrows == 0;
    for (uint64_t i = 0; i < nrows || (empty_full && chunk_no == 0);) {
      if (i < nrows) {
        auto len = inf.parseRowLen();
        if (!len) return fail(len.error());
        starts.push_back(rows.size());
        // The row is copied out of the window because reading the next one may trigger a fill that
        // moves it.
        rows.append(inf.unparsed().substr(0, *len));
        inf.consume(*len);
        ++i;
      }
      // Writes when the chunk is full or the rows have run out: 5 rows with a chunk of 2 go out as
      // 2, 2 and 1.
      if (starts.size() < chunk && i < nrows) continue;
      ph[kInflate] += core::msNow() - t_ph;
      int64_t t = core::msNow();
      MpCursor c{rows, 0};
      auto index = indexRows(c, starts.size(), shape.cols, shape.pk);
      if (!index) return fail(index.error());
      auto order = sortedByKeys(*index);
      if (!order) return fail(order.error());
      ph[kDecode] += core::msNow() - t;
      t = core::msNow();
      // The chunk borrows rows, the index's offsets, the order and copy_buf, so none of them may
      // change before runChunk returns.
      ChainStep cs = shape.step(rows, index->offsets, *order, 0, starts.size(), chunk_no == 0, copy_buf);
      // Rows still to come are not known: a later chunk of a full replaces.
      cs.replace = chunk_no > 0;
      auto done = runChunk(*in.st, cs);
      ph[kApply] += core::msNow() - t;
      if (!done) {
        log::info(log::Scope::Libqv,
                  "{s}: chain step {s} ({s}, streaming chunk {d}, {d} row(s), {d} of {d} read) rolled back: {s}",
                  {in.table->name, step.name, step.is_full ? "full" : "delta", chunk_no, starts.size(), i, nrows,
                   log::Arg::error(done.error().name())});
        return fail(done.error());
      }
      // Counts the rows handed over, including tombstones and rows that a later row of the same
      // key overrides.
      applied += starts.size();
      // Restarts the inflate clock, so that the time spent indexing and writing is not counted as
      // reading. The caller goes on from this value for the entries after the rows.
      t_ph = core::msNow();
      rows.clear();
      starts.clear();
      ++chunk_no;
    }
    return applied;
  }

  // Staged, first half: every row into _qvx_stage with its key and number.
  Res<void> stage() {
    const std::string ins64 = stageInsertSql(kStageBatch);
    const std::optional<size_t> key_pos = keyPosition(shape.cols, shape.pk);
    std::string batch_rows;
    // Only start positions are kept; an entry ends where the next begins, and the last one at the
    // end of its buffer.
    std::vector<std::pair<size_t, size_t>> batch;  // row start, k start in keys
    std::string keys;
    std::vector<Value> params;
    KeyText scratch;
    // Without rows the loop below never reaches its COMMIT, so no transaction may be opened.
    if (nrows > 0) {
      if (auto r = exec(*in.st, "BEGIN"); !r) return r;
    }
    size_t in_chunk = 0;
    for (uint64_t i = 0; i < nrows;) {
      auto len = inf.parseRowLen();
      if (!len) return fail(len.error());
      const std::string_view row = inf.unparsed().substr(0, *len);
      batch.emplace_back(batch_rows.size(), keys.size());
      keys.append(rowKey(MpCursor{row, 0}, key_pos, scratch));
      // The arrival number keeps every k unique and equal keys in order.
      for (int b = 7; b >= 0; --b) keys.push_back(static_cast<char>((i >> (8 * b)) & 0xff));
      batch_rows.append(row);
      inf.consume(*len);
      ++in_chunk;
      ++i;
      // 130 rows go out as batches of 64, 64 and 2; only a short last batch needs a statement of
      // its own size.
      if (batch.size() == kStageBatch || i == nrows) {
        params.clear();
        for (size_t b = 0; b < batch.size(); ++b) {
          const size_t k_end = b + 1 < batch.size() ? batch[b + 1].second : keys.size();
          const size_t r_end = b + 1 < batch.size() ? batch[b + 1].first : batch_rows.size();
          params.push_back(Value::blob(keys.substr(batch[b].second, k_end - batch[b].second)));
          params.push_back(Value::blob(batch_rows.substr(batch[b].first, r_end - batch[b].first)));
        }
        auto put = in.st->query(batch.size() == kStageBatch ? ins64 : stageInsertSql(batch.size()), params);
        if (!put) return fail(put.error());
        batch.clear();
        batch_rows.clear();
        keys.clear();
      }
      // A commit may fall while a batch is still partly filled; those rows simply go in with the
      // next transaction. At the last row the batch has been flushed just above, so the final
      // COMMIT covers everything.
      if (in_chunk == chunk || i == nrows) {
        if (auto r = exec(*in.st, "COMMIT"); !r) return r;
        if (i < nrows) {
          if (auto r = exec(*in.st, "BEGIN"); !r) return r;
        }
        in_chunk = 0;
      }
    }
    return {};
  }

  // Staged, second half: the rows in key order, one page per transaction.
  Res<uint64_t> pages(int64_t t, bool trace) {
    (void)in.st->execSimple("PRAGMA threads = 0");
    (void)in.st->execSimple("PRAGMA cache_size = -32768");
    // Built once after all inserts instead of being kept up during them. Holding row as well as k,
    // it answers the page query without going back to the table.
    if (auto r = exec(*in.st, "CREATE INDEX _qvx_stage_k ON _qvx_stage (k, row)"); !r) return fail(r.error());
    (void)in.st->execSimple("PRAGMA cache_size = -131072");
    ph[kDecode] += core::msNow() - t;
    if (trace) {
      log::debug(log::Scope::Libqv, "  trace: index built in {d} ms, maxrss {d} MB", {core::msNow() - t, maxRssMb()});
    }
    const int64_t t_pages = core::msNow();
    int64_t select_ms = 0, apply_ms = 0;
    std::string last_k, page;
    std::vector<size_t> offsets, order;
    uint64_t applied = 0, inversions = 0;
    for (size_t page_no = 0;; ++page_no) {
      const Value params[] = {Value::blob(last_k), Value::integer(static_cast<int64_t>(chunk))};
      int64_t t0 = core::msNow();
      // Each page resumes after the last k of the page before, with no offset to count through.
      // The first page compares with an empty blob, which sorts below every k, as each ends in an
      // eight-byte number. Unique k values mean that no row is skipped or read twice at a page
      // border.
      auto rows = in.st->query("SELECT k, row FROM _qvx_stage WHERE k > ? ORDER BY k LIMIT ?", params);
      select_ms += core::msNow() - t0;
      if (!rows) return fail(rows.error());
      // An empty first page of a full step still goes on, because its chunk carries the wipe.
      if (rows->empty() && !(page_no == 0 && step.is_full)) break;
      page.clear();
      offsets.clear();
      order.clear();
      for (storage::Row& r : *rows) {
        auto blobLike = [](const Value& v) { return v.tag() == Value::Tag::Blob || v.tag() == Value::Tag::Text; };
        if (r.size() < 2 || !blobLike(r[0]) || !blobLike(r[1])) return fail(Code::ChainObjectMalformed);
        // A k that is not above its predecessor, also across pages, is counted for the trace; it
        // does not stop the step.
        if (!last_k.empty() && r[0].bytes() <= last_k) ++inversions;
        last_k = r[0].bytes();
        // The query has already sorted the rows, so the order is 0, 1, 2 and so on.
        order.push_back(offsets.size());
        offsets.push_back(page.size());
        page.append(r[1].bytes());
      }
      const size_t n = offsets.size();
      t0 = core::msNow();
      ChainStep cs = shape.step(page, offsets, order, 0, n, page_no == 0, copy_buf);
      // Rows of one key can straddle a page border. With pages of 2 and a key that arrived three
      // times, the first two land on page 0 and the third on page 1, where it must replace what
      // page 0 wrote.
      cs.replace = page_no > 0;
      auto done = runChunk(*in.st, cs);
      const int64_t page_ms = core::msNow() - t0;
      apply_ms += page_ms;
      if (!done) {
        log::info(log::Scope::Libqv, "{s}: chain step {s} ({s}, staged page {d}, {d} row(s)) rolled back: {s}",
                  {in.table->name, step.name, step.is_full ? "full" : "delta", page_no, n,
                   log::Arg::error(done.error().name())});
        return fail(done.error());
      }
      if (trace && (page_no < 3 || page_no % 20 == 0)) {
        log::debug(log::Scope::Libqv, "  trace: page {d}: {d} rows, apply {d} ms, maxrss {d} MB, inversions so far {d}",
                   {page_no, n, page_ms, maxRssMb(), inversions});
      }
      applied += n;
      // A short page is the last one, which saves an empty query. When the row count is a multiple
      // of the chunk, the next query comes back empty and ends the loop instead.
      if (n < chunk) {
        ++page_no;
        if (trace) {
          log::debug(log::Scope::Libqv, "  trace: {d} page(s): select {d} ms, apply {d} ms, maxrss {d} MB",
                     {page_no, select_ms, apply_ms, maxRssMb()});
        }
        break;
      }
    }
    ph[kApply] += core::msNow() - t_pages;
    return applied;
  }
};

}  // namespace

// Reads the header, builds the shape, then either writes rows directly or stages them. The
// remaining map entries and the digest check follow, and the staged rows are written last. Returns
// the number of rows handed to the writer.
Res<uint64_t> applyStepStreaming(const SeedInput& in, const StepPlan& step, StepSource& source, Phases& ph) {
  return guardAlloc([&]() -> Res<uint64_t> {
    StreamInflate inf(source);
    int64_t t_ph = core::msNow();
    auto header = readHeader(inf, in, step.name);
    if (!header) return fail(header.error());
    // The object's own version column, when it came before the rows, as on
    // the whole-object path; else the manifest's.
    const std::optional<std::string> vcol =
        stepVersionColumn(header->version_col, in.manifest_version_col, header->cols);
    auto shape =
        stepShape(in, header->cols, vcol ? std::optional<std::string_view>(*vcol) : std::nullopt, step.is_full);
    if (!shape) return fail(shape.error());
    const uint64_t nrows = header->nrows;
    // A chunk_rows of 0 puts the whole step into one chunk. The minimum of 1 keeps an empty step
    // from getting a chunk of zero rows.
    const size_t chunk =
        in.chunk_rows != 0 ? static_cast<size_t>(in.chunk_rows) : static_cast<size_t>(std::max<uint64_t>(nrows, 1));
    const bool staged = in.st->engine() == storage::Engine::sqlite && !step.sorted;
    Streamer s{in, step, inf, ph, *shape, nrows, chunk, {}};

    // Declared outside the branch so that the staging table outlives the page writes and is
    // cleaned up on each return below.
    Stage stage(*in.st);
    uint64_t applied = 0;
    if (staged) {
      if (auto r = stage.create(); !r) return fail(r.error());
      if (auto r = s.stage(); !r) return fail(r.error());
    } else {
      auto rows = s.direct(t_ph);
      if (!rows) return fail(rows.error());
      applied = *rows;
    }
    for (uint64_t k = 0; k < header->keys_after; ++k) {
      auto key = inf.parseStr();
      if (!key) return fail(key.error());
      // A repeated key would contradict the header already acted upon. Other entries are skipped,
      // a version column among them, as the rows have been handled without it.
      if (*key == "columns" || *key == "rows") return fail(Code::ChainObjectMalformed);
      if (auto skipped = inf.skipValue(); !skipped) return fail(skipped.error());
    }
    ph[kInflate] += core::msNow() - t_ph;
    const int64_t t = core::msNow();
    // For a staged step this stands before the first write to the replica table. On the direct
    // path the chunks are already committed, and an error here does not undo them.
    if (auto verified = source.verify(); !verified) return fail(verified.error());
    if (!staged) return applied;

    const bool trace = std::getenv("QV_SEED_TRACE") != nullptr;
    if (trace) {
      log::debug(log::Scope::Libqv, "  trace: staged {d} rows in {d} ms, maxrss {d} MB",
                 {nrows, ph[kInflate] + (core::msNow() - t), maxRssMb()});
    }
    auto rows = s.pages(t, trace);
    if (!rows) return fail(rows.error());
    (void)in.st->execSimple("DROP TABLE IF EXISTS temp._qvx_stage");
    // From here the destructor only drops the table, and IF EXISTS makes that second drop
    // harmless.
    stage.succeeded();
    return *rows;
  });
}

}  // namespace qv::client::seeding
