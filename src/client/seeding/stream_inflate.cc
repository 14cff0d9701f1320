/*
 * Turns the raw bytes of a stored object into msgpack items while the object is still being read.
 * Bytes go from the source into in_buf_, then, inflated or copied as they are, onto the end of
 * window_, where the parse calls read them from consumed_ onwards. The parse calls go through
 * incremental, which calls fill for more bytes until the item is whole, so callers need not fill
 * first. One object serves one pass: nothing rewinds it, and each fill may move the window.
 */
#include "client/seeding/stream_inflate.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "jetstream/chunk_pull.h"

namespace qv::client::seeding {
namespace {

// ZSTD_freeDCtx returns a size_t, so it does not fit the void deleter type of dctx_ and needs this
// wrapper.
void freeDctx(ZSTD_DCtx_s* d) { ZSTD_freeDCtx(d); }

// Covers the short form, whose low bits hold the count (0x83 & 0xf0 is 0x80, a map of 3), and the
// longer forms with a separate length.
bool isMapMarker(uint8_t m) { return (m & 0xf0) == 0x80 || m == 0xde || m == 0xdf; }
bool isArrayMarker(uint8_t m) { return (m & 0xf0) == 0x90 || m == 0xdc || m == 0xdd; }
bool isStrMarker(uint8_t m) { return (m & 0xe0) == 0xa0 || (m >= 0xd9 && m <= 0xdb); }

}  // namespace

Res<size_t> ObjectPullSource::read(char* out, size_t capacity) {
  auto n = pull_.read(out, capacity);
  if (!n) return fail(n.error());
  return *n;
}

Res<void> ObjectPullSource::verify() {
  auto ok = pull_.verify();
  if (!ok) return fail(ok.error());
  return {};
}

// dctx_ starts out null and is created only once the zstd magic has been seen, so a plain object
// never pays for a context.
StreamInflate::StreamInflate(StepSource& source, size_t input_size)
    : source_(source), dctx_(nullptr, freeDctx), input_size_(std::max<size_t>(input_size, 4)) {}

StreamInflate::~StreamInflate() = default;

Res<void> StreamInflate::refillInput() {
  in_size_ = 0;
  in_pos_ = 0;
  // Loops over short reads until the buffer is full, so that the magic check in fill sees four
  // bytes whenever the object has them.
  while (in_size_ < in_buf_.size()) {
    auto n = source_.read(in_buf_.data() + in_size_, in_buf_.size() - in_size_);
    if (!n) return fail(n.error());
    if (*n == 0) {
      src_eof_ = true;
      break;
    }
    in_size_ += *n;
  }
  return {};
}

// With 6 MiB held in an 8 MiB window and 4 MiB asked for, the new capacity is max(10, 12) = 12
// MiB. Growing replaces the buffer, so earlier pointers into it die.
void StreamInflate::reserveRoom(size_t room) {
  if (win_cap_ - win_len_ >= room) return;
  const size_t cap = std::max(win_len_ + room, win_cap_ + win_cap_ / 2);
  auto grown = std::make_unique_for_overwrite<char[]>(cap);
  if (win_len_ > 0) std::memcpy(grown.get(), window_.get(), win_len_);
  window_ = std::move(grown);
  win_cap_ = cap;
}

Res<void> StreamInflate::fill() {
  return guardAlloc([&]() -> Res<void> {
    if (eof_) return {};
    // Ranges overlap, hence memmove. The unparsed tail slides to offset 0, which invalidates views
    // handed out before.
    if (consumed_ > 0) std::memmove(window_.get(), window_.get() + consumed_, win_len_ - consumed_);
    win_len_ -= consumed_;
    consumed_ = 0;
    if (!sniffed_) {
      in_buf_.resize(input_size_);
      if (auto r = refillInput(); !r) return r;
      sniffed_ = true;
      static constexpr unsigned char kMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};
      // An object shorter than the magic, an empty one included, counts as plain.
      plain_ = in_size_ < 4 || std::memcmp(in_buf_.data(), kMagic, 4) != 0;
      if (!plain_) {
        dctx_.reset(ZSTD_createDCtx());
        if (!dctx_) return fail(Code::ZstdDecompressFailed);
      }
    }
    for (;;) {
      if (in_pos_ == in_size_) {
        if (src_eof_) {
          eof_ = true;
          return {};
        }
        if (auto r = refillInput(); !r) return r;
        // An object that exactly fills its last buffer shows its end only here: 8 bytes with a
        // 4-byte buffer take two full refills and a third that reads nothing.
        if (in_size_ == 0) {
          eof_ = true;
          return {};
        }
      }
      if (plain_) {
        const size_t n = in_size_ - in_pos_;
        reserveRoom(n);
        std::memcpy(window_.get() + win_len_, in_buf_.data() + in_pos_, n);
        win_len_ += n;
        in_pos_ = in_size_;
        return {};
      }
      reserveRoom(kInflateRoom);
      // Output starts at win_len_, so zstd appends after the bytes still unparsed.
      ZSTD_outBuffer out{window_.get(), win_cap_, win_len_};
      ZSTD_inBuffer in{in_buf_.data(), in_size_, in_pos_};
      const size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(ret)) return fail(Code::ZstdDecompressFailed);
      const bool grew = out.pos > win_len_;
      win_len_ = out.pos;
      in_pos_ = in.pos;
      // Only the first frame is read; whatever follows it is ignored.
      if (ret == 0) eof_ = true;
      // zstd may take input without giving output, for instance while it reads the frame header;
      // looping on keeps fill's promise of a new byte or eof.
      if (grew || eof_) return {};
    }
  });
}

template <class T, class F>
Res<T> StreamInflate::incremental(F&& read, bool (*header_marker)(uint8_t)) {
  for (;;) {
    // Each attempt starts a new cursor at the item's first byte. consumed_ moves only on success,
    // so a failed attempt leaves nothing half parsed.
    MpCursor c{unparsed(), 0};
    // A header with the wrong marker is final, whatever follows it.
    if (header_marker != nullptr && !c.atEnd() && !header_marker(c.marker())) return fail(Code::ChainObjectMalformed);
    auto got = read(c);
    if (got) {
      consumed_ += c.off;
      return got;
    }
    // A header or value cut off by the window's end waits for more bytes.
    const bool cut = header_marker != nullptr || got.error() == Error(msgpack::DecodeError::Truncated);
    if (!cut || eof_) return got;
    // Grow geometrically so that a large item is not re-scanned per byte.
    const size_t target = unparsed().size() * 2 + 1;
    while (!eof_ && unparsed().size() < target) {
      if (auto r = fill(); !r) return fail(r.error());
    }
  }
}

Res<uint64_t> StreamInflate::parseMapLen() {
  return incremental<uint64_t>([](MpCursor& c) { return c.readMapLen(); }, isMapMarker);
}

Res<uint64_t> StreamInflate::parseArrayLen() {
  return incremental<uint64_t>([](MpCursor& c) { return c.readArrayLen(); }, isArrayMarker);
}

Res<std::string> StreamInflate::parseStr() {
  return incremental<std::string>(
      [](MpCursor& c) -> Res<std::string> {
        auto s = c.readStr();
        if (!s) return fail(s.error());
        // Copied because the next fill may move or free the bytes the view points into.
        return guardAlloc([&]() -> Res<std::string> { return std::string(*s); });
      },
      isStrMarker);
}

Res<msgpack::Value> StreamInflate::parseValue() {
  return incremental<msgpack::Value>([](MpCursor& c) { return c.readValue(); }, nullptr);
}

// The whole value is brought into the window before it is dropped, so skipping a large one grows
// the window like reading it does.
Res<void> StreamInflate::skipValue() {
  auto n = parseRowLen();
  if (!n) return fail(n.error());
  consumed_ += *n;
  return {};
}

// incremental consumes as far as the cursor moved; the row stays unparsed because valueLen only
// measures it. The caller must call consume itself.
Res<size_t> StreamInflate::parseRowLen() {
  return incremental<size_t>([](MpCursor& c) { return c.valueLen(); }, nullptr);
}

}  // namespace qv::client::seeding
