// Fuzzes maybeZstd, the inflater of whole step objects and request answers,
// over plain bytes, mutated frames and frames made from the input (see
// zstd_input.h). Plain bytes come back unchanged; a whole frame gives back
// exactly its content; a frame cut short fails by name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/seeding/step_object.h"
#include "zstd_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::fuzz::ZstdInput in = qv::fuzz::zstdInput(data, size);
  auto out = qv::client::seeding::maybeZstd(in.bytes);
  if (in.cut && qv::fuzz::hasZstdMagic(in.bytes)) {
    if (out || !(out.error() == qv::client::Code::ZstdDecompressFailed)) __builtin_trap();
  } else if (in.cut) {
    if (!out || *out != in.bytes) __builtin_trap();
  } else if (in.content && !in.trailing) {
    if (!out || *out != *in.content) __builtin_trap();
  } else if (!out && !(out.error() == qv::client::Code::ZstdDecompressFailed)) {
    __builtin_trap();
  }
  return 0;
}
