// MpCursor: a bounded MessagePack read cursor over one step object (or one
// chunk of rows) held in memory. It reads map, array and string headers in
// place and walks whole values without building them, so an object's rows
// can be indexed without being decoded.
//
// Limits for every value: nesting depth 1000, array length and map size
// 2^31, str, bin and ext lengths 100 MiB. Header readers fail with
// ChainObjectMalformed (wrong marker or cut off); value readers fail with the
// decoder's names (Truncated, InvalidByte, TooDeep, TooLarge, BadTimestamp).
//
// Plain value over borrowed bytes (which must outlive it); copy it to look
// ahead. One thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/error.h"
#include "platform/msgpack.h"

namespace qv::client::seeding {

inline constexpr size_t kMpMaxDepth = 1000;
inline constexpr uint64_t kMpMaxCount = uint64_t{1} << 31;
inline constexpr uint64_t kMpMaxBytes = 104857600;

struct MpCursor {
  std::string_view bytes;
  size_t off = 0;

  bool atEnd() const { return off >= bytes.size(); }
  // The marker byte at the read position (callers check atEnd first).
  uint8_t marker() const { return static_cast<uint8_t>(bytes[off]); }

  Res<uint64_t> readMapLen();
  Res<uint64_t> readArrayLen();
  // The string's bytes, a slice of `bytes`.
  Res<std::string_view> readStr();
  Res<std::string_view> peekStr() const;

  // Number of bytes the value at the read position spans, without moving.
  Res<size_t> valueLen() const;
  Res<size_t> skipValueLen();
  Res<void> skipValue();
  Res<msgpack::Value> readValue();
};

// An integer cell read by its marker: unsigned for positive fixint and
// uint 8 to 64, signed for negative fixint and int 8 to 64.
struct MpInt {
  bool is_signed = false;
  uint64_t u = 0;  // when unsigned
  int64_t i = 0;   // when signed
};
// The integer at the cursor when the next value is one; moves past it.
bool readMpInt(MpCursor& c, MpInt& out);

}  // namespace qv::client::seeding
