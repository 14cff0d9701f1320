// Fuzzes the reader of a CDC message body, as batch apply runs it: decode,
// the events it carries, and each event's table, operation and lsn. Only the
// value at the start counts: the body followed by more bytes reads the same.
// Each event's JSON text, as a held event is stored, reads back within the
// held events' depth bound and gives the same table, operation and lsn.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/apply/envelope.h"
#include "core/json_helpers.h"
#include "platform/json.h"

namespace {

using qv::client::eventLsn;
using qv::client::eventOperation;
using qv::client::eventTable;

// What apply reads of the body: per event its table, operation and lsn.
std::string readBody(const qv::json::Value& body) {
  std::string trace;
  for (const qv::json::Value& ev : qv::client::eventsOf(body)) {
    if (!ev.isObject()) {
      trace += "skip;";
      continue;
    }
    trace +=
        std::string(eventTable(ev)) + "|" + std::string(eventOperation(ev)) + "|" + std::to_string(eventLsn(ev)) + ";";
    auto text = qv::core::valueToString(ev);
    if (!text) __builtin_trap();
    auto held = qv::json::parse(*text, qv::client::kHeldEventDepth);
    if (!held || !held->isObject()) __builtin_trap();
    // A key given twice may read back as its later value; the text is then
    // no longer the event's own, so only stable texts are compared.
    if (qv::json::toString(*held) != *text) continue;
    if (eventTable(*held) != eventTable(ev) || eventOperation(*held) != eventOperation(ev) ||
        eventLsn(*held) != eventLsn(ev)) {
      __builtin_trap();
    }
  }
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto body = qv::client::decodeMsgpack(bytes);
  if (!body) return 0;
  const std::string trace = readBody(*body);
  // Whatever follows the value is ignored, even a byte that never starts one.
  const std::string longer = std::string(bytes) + "\xc1\x91";
  auto again = qv::client::decodeMsgpack(longer);
  if (!again || qv::json::toString(*again) != qv::json::toString(*body) || readBody(*again) != trace) {
    __builtin_trap();
  }
  return 0;
}
