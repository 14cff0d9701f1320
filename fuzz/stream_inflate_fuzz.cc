// Fuzzes the streamed reader of step objects: StreamInflate over a source
// that hands the object out in cuts, plain or zstd-framed (see
// zstd_input.h for the input's first two bytes).
//
// Each object is read a byte at a time through the smallest input buffer,
// and in cuts and a buffer size drawn from the input (a frame one of the two,
// drawn from the input too; plain bytes both, and whole).
// The object must inflate to what it stands for (the content of a frame made
// here, the plain bytes as they are) and, where that succeeds, each way must
// walk the step's map exactly as the cursor walks the inflated bytes held
// whole: the same keys, values and rows, and the same error where the walk
// stops. The rows read that way index as the streamed chunks do.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/seeding/mp_cursor.h"
#include "client/seeding/row_index.h"
#include "client/seeding/step_object.h"
#include "client/seeding/stream_inflate.h"
#include "fuzz_util.h"
#include "zstd_input.h"

namespace {

using namespace qv::client::seeding;
using qv::client::Error;
using qv::client::Res;
using qv::fuzz::Chunker;

// The object's bytes in the chunker's cuts.
class CutSource final : public StepSource {
 public:
  CutSource(std::string_view bytes, Chunker chunks) : bytes_(bytes), chunks_(chunks) {}
  Res<size_t> read(char* out, size_t capacity) override {
    const size_t n = std::min({capacity, chunks_.next(), bytes_.size() - at_});
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  Res<void> verify() override { return {}; }

 private:
  std::string_view bytes_;
  Chunker chunks_;
  size_t at_ = 0;
};

struct Way {
  size_t input_size;
  Chunker chunks;
};

// Both readers under one face, so that one walk runs over either.
struct StreamReader {
  StreamInflate& inf;
  Res<uint64_t> mapLen() { return inf.parseMapLen(); }
  Res<uint64_t> arrayLen() { return inf.parseArrayLen(); }
  Res<std::string> str() { return inf.parseStr(); }
  Res<qv::msgpack::Value> value() { return inf.parseValue(); }
  Res<void> skip() { return inf.skipValue(); }
  Res<std::string> row() {
    auto n = inf.parseRowLen();
    if (!n) return qv::client::fail(n.error());
    std::string bytes(inf.unparsed().substr(0, *n));
    inf.consume(*n);
    return bytes;
  }
};

struct CursorReader {
  MpCursor c;
  Res<uint64_t> mapLen() { return c.readMapLen(); }
  Res<uint64_t> arrayLen() { return c.readArrayLen(); }
  Res<std::string> str() {
    auto s = c.readStr();
    if (!s) return qv::client::fail(s.error());
    return std::string(*s);
  }
  Res<qv::msgpack::Value> value() { return c.readValue(); }
  Res<void> skip() { return c.skipValue(); }
  Res<std::string> row() {
    auto n = c.skipValueLen();
    if (!n) return qv::client::fail(n.error());
    return std::string(c.bytes.substr(c.off - *n, *n));
  }
};

// Walks a step object's map as the streamed path reads it and answers what
// it saw, ending with the error that stopped it.
template <class Reader>
std::string walkStep(Reader& r) {
  std::string trace;
  auto stop = [&](const Error& e) { return trace + "error " + e.name(); };
  auto n = r.mapLen();
  if (!n) return stop(n.error());
  trace += "map " + std::to_string(*n) + ";";
  std::vector<std::string> cols;
  for (uint64_t k = 0; k < *n; ++k) {
    auto key = r.str();
    if (!key) return stop(key.error());
    trace += "key " + *key + ";";
    if (*key == "columns" || *key == "version_column") {
      auto v = r.value();
      if (!v) return stop(v.error());
      if (*key == "columns") cols = columnNames(*v).value_or(std::vector<std::string>());
      trace += std::to_string(std::hash<std::string>{}(qv::msgpack::encode(*v))) + ";";
    } else if (*key == "rows") {
      auto nrows = r.arrayLen();
      if (!nrows) return stop(nrows.error());
      trace += "rows " + std::to_string(*nrows) + ";";
      std::string rows;
      for (uint64_t i = 0; i < *nrows; ++i) {
        auto row = r.row();
        if (!row) return stop(row.error());
        trace += std::to_string(row->size()) + ":" + std::to_string(std::hash<std::string>{}(*row)) + ";";
        rows += *row;
      }
      // Rows read this way are what the streamed chunks index and sort.
      MpCursor c{rows, 0};
      auto index = indexRows(c, *nrows, cols, {"id"});
      if (!index || c.off != rows.size() || !sortedByKeys(*index)) __builtin_trap();
      for (std::string_view key : index->keys) trace += std::string(key) + ",";
    } else if (auto skipped = r.skip(); !skipped) {
      return stop(skipped.error());
    }
  }
  return trace + "end";
}

// Everything the object inflates to, read without parsing.
Res<std::string> drain(std::string_view bytes, Way way) {
  CutSource src(bytes, way.chunks);
  StreamInflate inf(src, way.input_size);
  while (!inf.eof()) {
    if (auto r = inf.fill(); !r) return qv::client::fail(r.error());
  }
  return std::string(inf.unparsed());
}

std::string walkStream(std::string_view bytes, Way way) {
  CutSource src(bytes, way.chunks);
  StreamInflate inf(src, way.input_size);
  StreamReader r{inf};
  return walkStep(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::fuzz::ZstdInput in = qv::fuzz::zstdInput(data, size);
  const Way whole{StreamInflate::kInputSize, Chunker::whole()};
  const Way cut_ways[] = {
      {4, Chunker::fixed(1)},
      {size_t{4} + in.seed % 64, Chunker::seeded(in.seed)},
  };
  // A reader of a frame takes a 4 MiB window, and its cost bounds how much
  // the target explores: a frame is inflated whole only where its content is
  // not known, or to show that what follows the first frame is not read.
  const bool framed = qv::fuzz::hasZstdMagic(in.bytes);
  Res<std::string> content = qv::client::fail(qv::client::Code::ZstdDecompressFailed);
  if (in.content && !in.cut && !in.trailing) {
    content = *in.content;
  } else {
    content = drain(in.bytes, whole);
    if (in.content && !in.cut && (!content || *content != *in.content)) __builtin_trap();
  }
  // A frame is walked one of the cut ways, plain bytes all three.
  std::vector<Way> ways;
  if (framed) {
    ways.push_back(cut_ways[in.seed & 1]);
  } else {
    ways.assign({whole, cut_ways[0], cut_ways[1]});
  }
  if (!content) {
    for (const Way& way : ways) (void)walkStream(in.bytes, way);
    return 0;
  }
  CursorReader held{MpCursor{*content, 0}};
  const std::string expected = walkStep(held);
  for (const Way& way : ways) {
    if (walkStream(in.bytes, way) != expected) __builtin_trap();
  }
  return 0;
}
