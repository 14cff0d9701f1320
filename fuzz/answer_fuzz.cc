// Fuzzes what a requester reads of an answer: the object reference it may
// hold and the splice of the transfer statistics into a JSON-object answer.
//
// A reference is found only in an object answer carrying the marker, and the
// reference text made from what was found reads back as the same names
// (names that need no escaping, as the wire form inserts them as they are).
// A spliced answer that was an object that parses still parses, with the
// statistics as given and, without them, the answer's own members unchanged;
// any other answer comes back as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/requests/answers.h"
#include "platform/json.h"

namespace {

using namespace qv::client::requests;

// The wire form inserts names unescaped: only these read back as written.
bool plainName(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

void checkReference(std::string_view answer) {
  auto ref = objectReference(answer);
  if (!ref) __builtin_trap();
  if (!*ref) return;
  if (answer.front() != '{' || answer.find("\"qv_object\"") == std::string_view::npos) __builtin_trap();
  const ObjectRef& found = **ref;
  if (!plainName(found.bucket) || !plainName(found.name)) return;
  auto text = referenceText(found.bucket, found.name, answer.size());
  if (!text) __builtin_trap();
  auto again = objectReference(*text);
  if (!again || !*again || (*again)->bucket != found.bucket || (*again)->name != found.name) __builtin_trap();
}

void checkSplice(std::string_view answer, uint64_t bytes, int64_t wire_ms, int64_t fetch_ms) {
  auto spliced = spliceTransport(answer, "object", bytes, wire_ms, fetch_ms);
  if (!spliced) __builtin_trap();
  if (answer.empty() || answer.front() != '{') {
    if (*spliced != answer) __builtin_trap();
    return;
  }
  auto before = qv::json::parse(answer);
  // A member of that name would take the statistics' place.
  if (!before || !before->isObject() || before->find("qv_transport") != nullptr) return;
  auto after = qv::json::parse(*spliced);
  if (!after || !after->isObject()) __builtin_trap();
  const qv::json::Value* stats = after->find("qv_transport");
  if (stats == nullptr || !stats->isObject()) __builtin_trap();
  const qv::json::Value* via = stats->find("via");
  const qv::json::Value* b = stats->find("bytes");
  const qv::json::Value* w = stats->find("wire_ms");
  const qv::json::Value* f = stats->find("fetch_ms");
  if (via == nullptr || !via->isString() || via->asString() != "object" || w == nullptr || !w->isInt() ||
      w->asInt() != wire_ms || f == nullptr || !f->isInt() || f->asInt() != fetch_ms || b == nullptr) {
    __builtin_trap();
  }
  // Counts above the signed range are written as they are, and read back as
  // some other kind of number.
  if (bytes <= INT64_MAX && (!b->isInt() || static_cast<uint64_t>(b->asInt()) != bytes)) __builtin_trap();
  after->asObject().erase("qv_transport");
  if (qv::json::toString(*after) != qv::json::toString(*before)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  checkReference(answer);
  // Figures as a request takes them, and at the ends of their ranges.
  checkSplice(answer, size, 7, 0);
  checkSplice(answer, UINT64_MAX, INT64_MIN, INT64_MAX);
  return 0;
}
