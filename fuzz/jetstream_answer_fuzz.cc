// Fuzzes the reading of JetStream API answers. Input: the first byte picks
// the record (stream info, consumer info, publish acknowledgement, stream
// names, purge, stored message, object metadata, or just the answer reader
// with its error answers), the rest is the answer body. Stored messages go on
// through their time, base64 and header block as a legacy get does; object
// metadata must write a text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jetstream/api.h"
#include "jetstream/consumer.h"
#include "jetstream/msg_get.h"
#include "jetstream/object_info.h"
#include "jetstream/publish.h"
#include "jetstream/stream.h"
#include "nats/message.h"
#include "nats/timestamp.h"

namespace js = qv::jetstream;

namespace {

void storedMessage(std::string_view body) {
  auto stored = js::decodeAnswer<js::StoredMessage>(body, js::decodeGetMsgResponse);
  if (!stored) return;
  (void)qv::nats::timestamp::parseTimestamp(stored->time);
  auto data = js::decodeStoredBase64(stored->data);
  if (!stored->hdrs) return;
  auto hdrs = js::decodeStoredBase64(*stored->hdrs);
  if (!hdrs) return;
  auto msg = qv::nats::Message::create();
  if (!msg) __builtin_trap();
  (void)(*msg)->setRawHeaders(*hdrs, true);
  if (data) (void)(*msg)->setPayload(*data, true);
}

void objectInfo(std::string_view body) {
  auto info = js::parseObjectInfo(body);
  if (!info) return;
  const std::string text = js::serializeObjectInfo(*info);
  auto again = js::parseObjectInfo(text);
  if (!again || js::serializeObjectInfo(*again) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)js::decodeAnswer<js::StreamInfo>(body, js::decodeStreamInfo);
      break;
    case 1:
      (void)js::decodeAnswer<js::ConsumerInfo>(body, js::decodeConsumerInfo);
      break;
    case 2:
      (void)js::decodeAnswer<js::PubAck>(body, js::decodePubAck);
      break;
    case 3:
      (void)js::decodeAnswer<js::StreamNamesResponse>(body, js::decodeStreamNames);
      break;
    case 4:
      (void)js::decodeAnswer<js::StreamPurgeResponse>(body, js::decodeStreamPurge);
      break;
    case 5:
      storedMessage(body);
      break;
    case 6:
      objectInfo(body);
      break;
    default:
      (void)js::readAnswer(body);
      break;
  }
  return 0;
}
