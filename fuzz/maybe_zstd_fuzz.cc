// Fuzzes maybeZstd, the inflater of whole step objects and request answers,
// over plain bytes, mutated frames and frames made from the input (see
// zstd_input.h), without a limit (step objects) or with one (answers).
// Plain bytes come back unchanged; a whole frame gives back exactly its
// content, or AnswerTooLarge when that is above the limit; a frame cut short
// fails by name; no frame inflates to more than the limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/seeding/step_object.h"
#include "zstd_input.h"

namespace {

using qv::client::Code;

bool failedAs(const qv::client::Res<std::string>& out, Code a, Code b) {
  return !out && (out.error() == a || out.error() == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::fuzz::ZstdInput in = qv::fuzz::zstdInput(data, size);
  // The seed's high bit asks for a limit of up to a few hundred bytes, so
  // that frames made here cross it either way.
  const uint64_t limit = in.seed & 0x80 ? uint64_t{in.seed} % 64 * 8 : UINT64_MAX;
  auto out = qv::client::seeding::maybeZstd(in.bytes, limit);
  // Without a limit there is nothing to be too large for.
  const Code too_large = limit == UINT64_MAX ? Code::ZstdDecompressFailed : Code::AnswerTooLarge;
  const bool framed = qv::fuzz::hasZstdMagic(in.bytes);
  if (out && framed && out->size() > limit) __builtin_trap();
  if (!framed) {
    // Plain bytes, whatever their size: returned as they are.
    if (!out || *out != in.bytes) __builtin_trap();
  } else if (in.cut) {
    if (!failedAs(out, Code::ZstdDecompressFailed, too_large)) __builtin_trap();
  } else if (in.content && !in.trailing) {
    if (in.content->size() > limit) {
      if (!failedAs(out, Code::AnswerTooLarge, Code::AnswerTooLarge)) __builtin_trap();
    } else if (!out || *out != *in.content) {
      __builtin_trap();
    }
  } else if (!out && !failedAs(out, Code::ZstdDecompressFailed, too_large)) {
    __builtin_trap();
  }
  return 0;
}
