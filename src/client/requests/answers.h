// The answer transport between a requester and a serving client: the object
// reference that stands for a large answer, the compression of answers, and
// the transfer statistics spliced into a JSON-object answer.
//
// Wire forms: an answer travels as its own bytes (or a zstd frame of them)
// or, when larger than the inline limit, as the reference
//   {"qv_object":{"bucket":"<bucket>","name":"<name>","bytes":<n>}}
// to an object holding those bytes.
//
// Pure; any thread. Errors: OutOfMemory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/error.h"

namespace qv::client::requests {

// No answer is taken larger than this, whether declared by a zstd frame,
// produced by inflating one, or given by an object's metadata.
inline constexpr uint64_t kAnswerMaxBytes = 256ull << 20;

// Answers shorter than this are sent as they are.
inline constexpr size_t kCompressFrom = 512;

struct ObjectRef {
  std::string bucket;
  std::string name;
};

// The reference an answer holds: only an object answer whose "qv_object"
// member is an object with string members "bucket" and "name". Anything
// else, text that does not parse included, is an inline answer (none).
// Answers without the marker text are never parsed.
Res<std::optional<ObjectRef>> objectReference(std::string_view answer);

// The reference text for a stored answer; names are inserted as they are.
Res<std::string> referenceText(std::string_view bucket, std::string_view name, uint64_t bytes);

// "ans-<pid>-<counter>-<request id>".
Res<std::string> answerObjectName(int64_t pid, uint32_t counter, uint64_t request_id);

// The bytes to send: a level-3 zstd frame of `answer` when it is at least
// kCompressFrom bytes and the frame is strictly shorter, else `answer`.
Res<std::string> compressAnswer(std::string_view answer);

// A JSON-object answer with {"qv_transport":{...}} as its first member; any
// other answer (empty, or not starting with "{") unchanged.
Res<std::string> spliceTransport(std::string_view answer, std::string_view via, uint64_t bytes, int64_t wire_ms,
                                 int64_t fetch_ms);

}  // namespace qv::client::requests
