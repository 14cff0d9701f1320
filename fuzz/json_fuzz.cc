// Fuzzes the JSON reader. Whatever it accepts must write a text that reads
// back, and the second writing is a fixed point (not the first: a float -0
// writes "-0", which reads back as the integer 0). It must also convert to
// MessagePack bytes that decode again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/msgpack_json.h"
#include "platform/json.h"
#include "platform/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qv::json::parse(text);
  if (!value) return 0;

  auto again = qv::json::parse(qv::json::toString(*value));
  if (!again) __builtin_trap();
  const std::string written = qv::json::toString(*again);
  auto third = qv::json::parse(written);
  if (!third || qv::json::toString(*third) != written) __builtin_trap();

  auto mp = qv::core::jsonToMsgpack(*value);
  if (!mp) __builtin_trap();
  qv::msgpack::DecodeLimits limits;
  limits.max_depth = qv::json::kMaxDepth;
  if (!qv::msgpack::decode(qv::msgpack::encode(*mp), limits)) __builtin_trap();
  return 0;
}
