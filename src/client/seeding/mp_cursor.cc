#include "client/seeding/mp_cursor.h"

#include <vector>

namespace qv::client::seeding {
namespace {

using msgpack::DecodeError;

uint64_t bigEndian(std::string_view bytes, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// A header of `n` length bytes after the marker at `off`; false when cut off.
bool lengthAfter(std::string_view bytes, size_t off, size_t n, uint64_t& out) {
  if (bytes.size() - off < 1 + n) return false;
  out = bigEndian(bytes, off + 1, n);
  return true;
}

// What one marker says about the value it starts: the header size, the
// payload bytes that follow, and how many nested values come after.
struct Head {
  size_t header = 1;
  uint64_t payload = 0;
  uint64_t children = 0;
  bool container = false;
  bool ext = false;
};

// Reads the head at `off`; a failure is the decoder's name.
Result<Head, DecodeError> readHead(std::string_view bytes, size_t off) {
  if (off >= bytes.size()) return unexpected(DecodeError::Truncated);
  const uint8_t m = static_cast<uint8_t>(bytes[off]);
  Head h;
  if (m < 0x80 || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return h;
  if ((m & 0xf0) == 0x80) return h.container = true, h.children = uint64_t{m & 0x0fu} * 2, h;
  if ((m & 0xf0) == 0x90) return h.container = true, h.children = m & 0x0fu, h;
  if ((m & 0xe0) == 0xa0) return h.payload = m & 0x1fu, h;
  uint64_t v = 0;
  auto sized = [&](size_t n) -> bool {
    h.header = 1 + n;
    return lengthAfter(bytes, off, n, v);
  };
  switch (m) {
    case 0xc4:
    case 0xc5:
    case 0xc6:
    case 0xd9:
    case 0xda:
    case 0xdb: {
      const size_t n = size_t{1} << (m >= 0xd9 ? m - 0xd9 : m - 0xc4);
      if (!sized(n)) return unexpected(DecodeError::Truncated);
      h.payload = v;
      return h;
    }
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      // Length, then the type byte, then the data.
      if (!sized(size_t{1} << (m - 0xc7))) return unexpected(DecodeError::Truncated);
      h.header += 1;
      h.payload = v;
      h.ext = true;
      return h;
    }
    case 0xca:
      return h.payload = 4, h;
    case 0xcb:
      return h.payload = 8, h;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return h.payload = uint64_t{1} << (m - 0xcc), h;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return h.payload = uint64_t{1} << (m - 0xd0), h;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      h.header = 2;  // the type byte
      h.payload = uint64_t{1} << (m - 0xd4);
      h.ext = true;
      return h;
    case 0xdc:
    case 0xdd:
      if (!sized(size_t{2} << (m - 0xdc))) return unexpected(DecodeError::Truncated);
      if (v > kMpMaxCount) return unexpected(DecodeError::TooLarge);
      return h.container = true, h.children = v, h;
    case 0xde:
    case 0xdf:
      if (!sized(size_t{2} << (m - 0xde))) return unexpected(DecodeError::Truncated);
      if (v > kMpMaxCount) return unexpected(DecodeError::TooLarge);
      return h.container = true, h.children = v * 2, h;
    default:  // 0xc1
      return unexpected(DecodeError::InvalidByte);
  }
}

// The payload of an ext of type -1 is a timestamp only in its three sizes,
// with at most 999999999 nanoseconds: the checks the decoder makes.
bool validTimestamp(std::string_view payload) {
  switch (payload.size()) {
    case 4:
      return true;
    case 8:
      return (bigEndian(payload, 0, 8) >> 34) <= 999999999u;
    case 12:
      return bigEndian(payload, 0, 4) <= 999999999u;
    default:
      return false;
  }
}

// Walks one whole value iteratively (no recursion, so the depth limit costs
// no stack) and answers its length.
Result<size_t, DecodeError> spanAt(std::string_view bytes, size_t start) {
  std::vector<uint64_t> open;  // values still to read in each open container
  size_t off = start;
  uint64_t pending = 1;
  for (;;) {
    while (pending == 0) {
      if (open.empty()) return off - start;
      pending = open.back();
      open.pop_back();
    }
    --pending;
    auto h = readHead(bytes, off);
    if (!h) return unexpected(h.error());
    if (h->container) {
      // This container sits inside every one still open.
      if (open.size() + 1 > kMpMaxDepth) return unexpected(DecodeError::TooDeep);
      off += h->header;
      // Every value takes at least one byte: a count beyond the input is a lie.
      if (h->children > bytes.size() - off) return unexpected(DecodeError::Truncated);
      if (h->children == 0) continue;
      open.push_back(pending);
      pending = h->children;
      continue;
    }
    if (h->payload > kMpMaxBytes) return unexpected(DecodeError::TooLarge);
    if (bytes.size() - off < h->header || bytes.size() - off - h->header < h->payload) {
      return unexpected(DecodeError::Truncated);
    }
    // A skipped row must fail where decoding it would.
    if (h->ext && static_cast<uint8_t>(bytes[off + h->header - 1]) == 0xff &&
        !validTimestamp(bytes.substr(off + h->header, h->payload))) {
      return unexpected(DecodeError::BadTimestamp);
    }
    off += h->header + h->payload;
  }
}

}  // namespace

namespace {

// A map or array header: the fix form (count in the low 4 bits under
// `fix`), or `m16` / `m16 + 1` with a 2- or 4-byte count.
Res<uint64_t> readCount(MpCursor& c, uint8_t fix, uint8_t m16) {
  if (c.atEnd()) return fail(Code::ChainObjectMalformed);
  const uint8_t m = c.marker();
  if ((m & 0xf0) == fix) {
    c.off += 1;
    return uint64_t{m & 0x0fu};
  }
  if (m != m16 && m != m16 + 1) return fail(Code::ChainObjectMalformed);
  const size_t w = m == m16 ? 2 : 4;
  uint64_t n = 0;
  if (!lengthAfter(c.bytes, c.off, w, n)) return fail(Code::ChainObjectMalformed);
  c.off += 1 + w;
  return n;
}

}  // namespace

Res<uint64_t> MpCursor::readMapLen() { return readCount(*this, 0x80, 0xde); }

Res<uint64_t> MpCursor::readArrayLen() { return readCount(*this, 0x90, 0xdc); }

Res<std::string_view> MpCursor::peekStr() const {
  if (atEnd()) return fail(Code::ChainObjectMalformed);
  const uint8_t m = marker();
  uint64_t n = 0;
  size_t header = 1;
  if ((m & 0xe0) == 0xa0) {
    n = m & 0x1f;
  } else if (m >= 0xd9 && m <= 0xdb) {
    const size_t w = size_t{1} << (m - 0xd9);
    if (!lengthAfter(bytes, off, w, n)) return fail(Code::ChainObjectMalformed);
    header += w;
  } else {
    return fail(Code::ChainObjectMalformed);
  }
  if (bytes.size() - off - header < n) return fail(Code::ChainObjectMalformed);
  return bytes.substr(off + header, static_cast<size_t>(n));
}

Res<std::string_view> MpCursor::readStr() {
  auto s = peekStr();
  if (!s) return s;
  off = static_cast<size_t>(s->data() - bytes.data()) + s->size();
  return s;
}

Res<size_t> MpCursor::valueLen() const {
  auto n = spanAt(bytes, off);
  if (!n) return fail(n.error());
  return *n;
}

Res<size_t> MpCursor::skipValueLen() {
  auto n = valueLen();
  if (n) off += *n;
  return n;
}

Res<void> MpCursor::skipValue() {
  auto n = skipValueLen();
  if (!n) return fail(n.error());
  return {};
}

Res<msgpack::Value> MpCursor::readValue() {
  auto n = valueLen();
  if (!n) return fail(n.error());
  // The walk above enforced every limit; the decoder only builds the tree.
  msgpack::DecodeLimits limits;
  limits.max_depth = kMpMaxDepth + 2;
  limits.max_bytes = *n;
  auto v = msgpack::decode(bytes.substr(off, *n), limits);
  if (!v) return fail(v.error());
  off += *n;
  return std::move(*v);
}

bool readMpInt(MpCursor& c, MpInt& out) {
  if (c.atEnd()) return false;
  const uint8_t m = c.marker();
  if (m < 0x80) {
    out = MpInt{false, m, 0};
    c.off += 1;
    return true;
  }
  if (m >= 0xe0) {
    out = MpInt{true, 0, static_cast<int8_t>(m)};
    c.off += 1;
    return true;
  }
  if (m >= 0xcc && m <= 0xd3) {
    const bool is_signed = m >= 0xd0;
    const size_t n = size_t{1} << (is_signed ? m - 0xd0 : m - 0xcc);
    uint64_t v = 0;
    if (!lengthAfter(c.bytes, c.off, n, v)) return false;
    c.off += 1 + n;
    if (!is_signed) {
      out = MpInt{false, v, 0};
    } else {
      const int shift = static_cast<int>(64 - 8 * n);
      out = MpInt{true, 0, static_cast<int64_t>(v << shift) >> shift};
    }
    return true;
  }
  return false;
}

}  // namespace qv::client::seeding
