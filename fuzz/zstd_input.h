// Inputs for the targets that read possibly zstd-framed bytes. Mutating a
// frame by hand seldom yields one that decodes, so a flag byte may instead
// ask for the rest of the input to be framed here, with fuzzer-chosen frame
// options, and then cut short or followed by more bytes.
#pragma once
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::fuzz {

struct ZstdInput {
  std::string bytes;  // what the reader is given
  // What the bytes stand for, when known: the plain bytes themselves (no
  // frame magic at the start), or the content of a frame made here.
  std::optional<std::string> content;
  bool cut = false;       // a frame made here, cut short
  bool trailing = false;  // a frame made here, followed by more bytes
  uint8_t seed = 0;       // free for the target (chunk sizes, a limit)
};

inline bool hasZstdMagic(std::string_view b) {
  return b.size() >= 4 && static_cast<uint8_t>(b[0]) == 0x28 && static_cast<uint8_t>(b[1]) == 0xb5 &&
         static_cast<uint8_t>(b[2]) == 0x2f && static_cast<uint8_t>(b[3]) == 0xfd;
}

// One frame of `content`: flushed every `flush` bytes (0: once, at the end)
// so that it holds several blocks, with or without the content size and
// the checksum.
inline std::string zstdFrame(std::string_view content, bool content_size, bool checksum, size_t flush, int level) {
  // One context for the process: a fresh one per input would dominate the
  // time of a run.
  static ZSTD_CCtx* const cctx = ZSTD_createCCtx();
  if (cctx == nullptr) __builtin_trap();
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  // The size is pledged even when the frame leaves it out: it sizes the
  // match tables to the input, not to the level's multi-megabyte window.
  ZSTD_CCtx_setPledgedSrcSize(cctx, content.size());
  std::string out(ZSTD_compressBound(content.size()) + 64 * (content.size() + 1), '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  size_t at = 0;
  for (;;) {
    const size_t n = flush == 0 ? content.size() - at : std::min(flush, content.size() - at);
    ZSTD_inBuffer in{content.data() + at, n, 0};
    const bool last = at + n == content.size();
    size_t left = 0;
    do {
      left = ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_flush);
      if (ZSTD_isError(left) || o.pos == o.size) __builtin_trap();
    } while (left != 0 || in.pos < in.size);
    at += n;
    if (last) break;
  }
  out.resize(o.pos);
  return out;
}

// Reads the input: byte 0 holds flags, byte 1 the cut and the seed.
//   bit 0   frame the rest here (else the rest is given as it is)
//   bit 1   declare the content size        bit 2  add the checksum
//   bit 3-4 flush every 0, 1, 7 or 64 bytes
//   bit 5   cut the frame short by 1 + (byte 1 % its size) bytes
//   bit 6   follow the frame with a second frame and junk
//   bit 7   level 19 instead of 1
inline ZstdInput zstdInput(const uint8_t* data, size_t size) {
  ZstdInput in;
  if (size < 2) return in;
  const uint8_t flags = data[0];
  in.seed = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if ((flags & 1) == 0) {
    in.bytes = rest;
    if (!hasZstdMagic(rest)) in.content = in.bytes;
    return in;
  }
  static constexpr size_t kFlush[4] = {0, 1, 7, 64};
  in.bytes = zstdFrame(rest, flags & 2, flags & 4, kFlush[(flags >> 3) & 3], flags & 0x80 ? 19 : 1);
  in.content = rest;
  if (flags & 0x20) {
    in.bytes.resize(in.bytes.size() - 1 - data[1] % in.bytes.size());
    in.cut = true;
  } else if (flags & 0x40) {
    in.bytes += zstdFrame("more", true, false, 0, 1) + "junk";
    in.trailing = true;
  }
  return in;
}

}  // namespace qv::fuzz
