// StreamInflate: a step object's bytes as they are read from the object
// store, inflated on the fly when they begin with a zstd frame (only the
// first frame is read) and passed through otherwise, in a window from which
// the step's map is parsed incrementally.
//
// The window holds only unparsed bytes plus what is being parsed: fill()
// compacts it before adding. Views it hands out (strings, rows) point into
// the window and are valid until the next fill.
//
// Owns its buffers and the zstd context; borrows the source. One thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/error.h"
#include "client/seeding/mp_cursor.h"

struct ZSTD_DCtx_s;

namespace qv::jetstream {
class ObjectPull;
}

namespace qv::client::seeding {

// Where a streamed step's bytes come from: the object store's chunk reader.
class StepSource {
 public:
  virtual ~StepSource() = default;
  // The object's next bytes, at most `capacity`; 0 once it has ended.
  virtual Res<size_t> read(char* out, size_t capacity) = 0;
  // After the end: all chunks read, digest matching (ObjectTruncated,
  // ObjectDigestMismatch).
  virtual Res<void> verify() = 0;
};

class ObjectPullSource final : public StepSource {
 public:
  explicit ObjectPullSource(jetstream::ObjectPull& pull) : pull_(pull) {}
  Res<size_t> read(char* out, size_t capacity) override;
  Res<void> verify() override;

 private:
  jetstream::ObjectPull& pull_;
};

class StreamInflate {
 public:
  static constexpr size_t kInputSize = 131072;
  static constexpr size_t kInflateRoom = 4194304;

  // `input_size`: bytes taken from the source per refill, at least the 4 of
  // the frame magic (tests use tiny ones so that items straddle refills).
  explicit StreamInflate(StepSource& source, size_t input_size = kInputSize);
  ~StreamInflate();
  StreamInflate(const StreamInflate&) = delete;
  StreamInflate& operator=(const StreamInflate&) = delete;

  // Adds at least one byte to the window, or sets eof. Errors: the source's,
  // ZstdDecompressFailed, OutOfMemory.
  Res<void> fill();

  // Header readers: they fail with ChainObjectMalformed at the end of input.
  Res<uint64_t> parseMapLen();
  Res<uint64_t> parseArrayLen();
  Res<std::string> parseStr();  // copied out of the window
  // One whole value; at the end of input, the decoder's error.
  Res<msgpack::Value> parseValue();
  Res<void> skipValue();
  // Length of the next value, which then lies at unparsed().data().
  Res<size_t> parseRowLen();

  std::string_view unparsed() const { return {window_.get() + consumed_, win_len_ - consumed_}; }
  void consume(size_t n) { consumed_ += n; }
  bool eof() const { return eof_; }

 private:
  // Runs `read` on a cursor over the unparsed bytes, filling and retrying
  // while the window does not yet hold the whole item. Headers name the
  // markers they accept.
  template <class T, class F>
  Res<T> incremental(F&& read, bool (*header_marker)(uint8_t));
  Res<void> refillInput();
  // Makes room for `room` more bytes after the held ones, growing by at
  // least half. The room is left uninitialised: zero-filling a 4 MiB window
  // per object cost more than inflating a small one.
  void reserveRoom(size_t room);

  StepSource& source_;
  std::unique_ptr<ZSTD_DCtx_s, void (*)(ZSTD_DCtx_s*)> dctx_;
  size_t input_size_;
  std::string in_buf_;
  size_t in_size_ = 0;   // bytes held in in_buf_
  size_t in_pos_ = 0;    // bytes of them consumed
  std::unique_ptr<char[]> window_;
  size_t win_cap_ = 0;   // bytes window_ can hold
  size_t win_len_ = 0;   // bytes held
  size_t consumed_ = 0;  // bytes at the front already parsed
  bool sniffed_ = false;
  bool plain_ = false;
  bool src_eof_ = false;
  bool eof_ = false;
};

}  // namespace qv::client::seeding
