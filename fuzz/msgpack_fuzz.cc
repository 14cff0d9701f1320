// Fuzzes the MessagePack decoder with the depth limit the sync client reads
// with. Whatever decodes must encode to bytes that decode to the same
// encoding, and must convert to a JSON value whose text reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/msgpack_json.h"
#include "platform/json.h"
#include "platform/msgpack.h"

namespace {

constexpr size_t kClientDepth = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qv::msgpack::DecodeLimits limits;
  limits.max_depth = kClientDepth;
  auto value = qv::msgpack::decode(bytes, limits);
  if (!value) return 0;

  // Compared as bytes: a NaN is equal to nothing, not even itself.
  const std::string once = qv::msgpack::encode(*value);
  auto again = qv::msgpack::decode(once, limits);
  if (!again || qv::msgpack::encode(*again) != once) __builtin_trap();

  auto json = qv::core::mpToJson(*value);
  if (!json) __builtin_trap();
  const std::string text = qv::json::toString(*json);
  // One more level than the MessagePack limit: an empty map or array at the
  // deepest level still counts as a level of its own in JSON.
  if (!qv::json::parse(text, kClientDepth + 1)) __builtin_trap();
  return 0;
}
