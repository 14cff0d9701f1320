// Fuzzes the MessagePack decoder with the limits the sync client reads with.
// The prefix reader must take a value from the start of any input that the
// whole-input decoder also reads when given just those bytes; whatever
// decodes must encode to bytes that decode to the same encoding, and must
// convert to a JSON value whose text reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/msgpack_json.h"
#include "platform/json.h"
#include "platform/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const qv::msgpack::ValueLimits client;
  qv::msgpack::DecodeLimits limits;
  limits.max_depth = client.max_depth;

  auto whole = qv::msgpack::decode(bytes, limits);
  auto prefix = qv::msgpack::decodeOne(bytes, client);
  if (prefix) {
    if (prefix->used == 0 || prefix->used > size) __builtin_trap();
    auto alone = qv::msgpack::decode(bytes.substr(0, prefix->used), limits);
    if (!alone || qv::msgpack::encode(*alone) != qv::msgpack::encode(prefix->value)) __builtin_trap();
  }
  if (!whole) return 0;
  if (!prefix || prefix->used != size) __builtin_trap();

  // Compared as bytes: a NaN is equal to nothing, not even itself.
  const std::string once = qv::msgpack::encode(*whole);
  auto again = qv::msgpack::decode(once, limits);
  if (!again || qv::msgpack::encode(*again) != once) __builtin_trap();

  auto json = qv::core::mpToJson(*whole);
  if (!json) __builtin_trap();
  const std::string text = qv::json::toString(*json);
  // One more level than the MessagePack limit: a blob at the deepest level
  // becomes an object of its own in JSON.
  if (!qv::json::parse(text, client.max_depth + 1)) __builtin_trap();
  return 0;
}
