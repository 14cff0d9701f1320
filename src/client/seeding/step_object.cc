/*
 * Turns the stored bytes of a step into column names, a row count and a row index. maybeZstd first
 * yields plain bytes, in one call when the frame declares its size and through inflateStreaming
 * otherwise; readStepObject then walks the map once with a single cursor, checking the columns
 * against the replica before it indexes any row. Rows are not copied: the index points into the
 * inflated bytes, which the caller keeps. The version column is settled afterwards by
 * stepVersionColumn, because its key may follow the rows.
 */
#include "client/seeding/step_object.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/json_helpers.h"
#include "platform/log.h"

namespace qv::client::seeding {
namespace {

constexpr unsigned char kZstdMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};

// The length test comes first so that memcmp never reads past a buffer shorter than the magic.
bool isZstdFrame(std::string_view bytes) { return bytes.size() >= 4 && std::memcmp(bytes.data(), kZstdMagic, 4) == 0; }

// Lets a unique_ptr release the context on every return, and also when growing the output throws.
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// No frame can produce more than a full block (128 KiB) per three bytes of
// block header; a larger declared size is a lie, refused before it is
// allocated.
bool plausibleContentSize(unsigned long long size, size_t input) { return size / ZSTD_BLOCKSIZE_MAX <= input / 3 + 1; }

Res<std::string> inflateStreaming(std::string_view src, uint64_t max_size) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return fail(Code::ZstdDecompressFailed);
  // The buffer never grows past one byte over the limit: that byte is how an
  // oversized frame shows itself.
  const uint64_t room = max_size == UINT64_MAX ? max_size : max_size + 1;
  std::string out;
  // Starts at four times the input but at least 64 KiB, capped by room: 10000 input bytes give
  // 65536, 100000 give 400000, and a limit of 1000 gives 1001.
  out.resize(static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(src.size() * 4, 65536), room)));
  size_t produced = 0;
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  for (;;) {
    // Testing the limit before growing means that a full buffer is still smaller than room here,
    // so the resize below really adds space.
    if (produced > max_size) return fail(Code::AnswerTooLarge);
    if (produced == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(out.size() * 2, room)));
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const size_t ret = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(ret)) return fail(Code::ZstdDecompressFailed);
    // A full buffer may leave output pending inside the decoder, so having no input left does not
    // yet mean that the frame is cut.
    const bool filled = o.pos == o.size;
    produced = o.pos;
    // A return of 0 marks a finished and flushed frame. If input remains, the loop goes on and the
    // next frame's content is appended.
    if (ret == 0 && in.pos == in.size) break;
    // All input taken, more expected, room left unused: the frame is cut.
    if (in.pos == in.size && !filled) return fail(Code::ZstdDecompressFailed);
  }
  // The break skips the test at the top of the loop, so the output of the last pass is checked
  // here.
  if (produced > max_size) return fail(Code::AnswerTooLarge);
  out.resize(produced);
  return out;
}

}  // namespace

Res<std::string> maybeZstd(std::string bytes, uint64_t max_size) {
  if (!isZstdFrame(bytes)) return bytes;
  try {
    const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
    // Both constants are huge sentinel values, not sizes, so they are sorted out before any
    // comparison with a limit.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return inflateStreaming(bytes, max_size);
    if (size > max_size) return fail(Code::AnswerTooLarge);
    // A 30-byte input allows 30 / 3 + 1 = 11 as the quotient, so a declared size of 12 * 131072 =
    // 1572864 bytes or more is refused.
    if (!plausibleContentSize(size, bytes.size())) return fail(Code::ZstdDecompressFailed);
    std::string out;
    out.resize(static_cast<size_t>(size));
    const size_t n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) return fail(Code::ZstdDecompressFailed);
    out.resize(n);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Code::OutOfMemory);
  } catch (const std::length_error&) {
    // std::string throws length_error instead of bad_alloc when the size exceeds what it can ever
    // hold.
    return fail(Code::OutOfMemory);
  }
}

// One entry that is not text rejects the whole list. An empty array gives an empty list, which
// readStepObject refuses once it reaches "rows".
std::optional<std::vector<std::string>> columnNames(const msgpack::Value& columns) {
  if (columns.kind() != msgpack::Kind::Array) return std::nullopt;
  std::vector<std::string> names;
  for (const msgpack::Value& v : columns.asArray()) {
    if (v.kind() != msgpack::Kind::Str) return std::nullopt;
    names.push_back(v.asStr());
  }
  return names;
}

// The result views a string inside cols, so it is valid only while cols is unchanged.
std::optional<std::string_view> missingColumn(const std::vector<std::string>& cols, const SeedTable& table) {
  for (const std::string& c : cols) {
    if (!core::contains(table.cols, c)) return c;
  }
  return std::nullopt;
}

void warnMissingColumn(std::string_view table, std::string_view object, std::string_view column) {
  log::warning(log::Scope::Libqv,
               "{s}: chain object {s} names column {s}, which the replica lacks \xe2\x80\x94 predates the schema, "
               "waiting for the producer's full",
               {table, object, column});
}

std::optional<std::string> stepVersionColumn(const std::optional<std::string>& own,
                                             std::optional<std::string_view> manifest,
                                             const std::vector<std::string>& cols) {
  // The object's own name wins even when it is not among the columns: the result is then none,
  // without falling back to the manifest's.
  std::optional<std::string_view> v = own ? std::optional<std::string_view>(*own) : manifest;
  if (!v || !core::contains(cols, *v)) return std::nullopt;
  return std::string(*v);
}

Res<StepObject> readStepObject(std::string_view bytes, const SeedTable& table, std::string_view object_name) {
  return guardAlloc([&]() -> Res<StepObject> {
    StepObject obj;
    MpCursor c{bytes, 0};
    auto nkeys = c.readMapLen();
    if (!nkeys || *nkeys == 0) return fail(Code::ChainObjectMalformed);
    bool have_cols = false;
    bool have_rows = false;
    for (uint64_t k = 0; k < *nkeys; ++k) {
      auto key = c.readStr();
      if (!key) return fail(Code::ChainObjectMalformed);
      if (*key == "columns") {
        // A second list would not describe the rows indexed under the first.
        if (have_cols) return fail(Code::ChainObjectMalformed);
        have_cols = true;
        auto v = c.readValue();
        if (!v) return fail(Code::ChainObjectMalformed);
        auto names = columnNames(*v);
        if (!names) return fail(Code::ChainObjectMalformed);
        obj.cols = std::move(*names);
        if (auto missing = missingColumn(obj.cols, table)) {
          warnMissingColumn(table.name, object_name, *missing);
          obj.missing_column = std::string(*missing);
          return obj;
        }
      } else if (*key == "rows") {
        // The names are needed to find the key column, so rows that come before them cannot be
        // indexed.
        if (have_rows || obj.cols.empty()) return fail(Code::ChainObjectMalformed);
        auto n = c.readArrayLen();
        if (!n) return fail(Code::ChainObjectMalformed);
        obj.nrows = *n;
        // indexRows moves the cursor behind the last row, which is where the next map key is read.
        auto index = indexRows(c, *n, obj.cols, table.pk);
        if (!index) return fail(index.error());
        obj.index = std::move(*index);
        have_rows = true;
      } else {
        // Unknown keys are decoded too, since that moves the cursor to the next key; a value that
        // does not decode fails the object.
        auto v = c.readValue();
        if (!v) return fail(Code::ChainObjectMalformed);
        if (*key == "version_column" && v->kind() == msgpack::Kind::Str) obj.version_col = v->asStr();
      }
    }
    if (!have_rows) return fail(Code::ChainObjectMalformed);
    return obj;
  });
}

}  // namespace qv::client::seeding
