/*
 * Reads and writes the JSON wrapped around query answers, and shrinks large answers with zstd.
 * referenceText writes the small document that stands for an answer kept in an object bucket, and
 * objectReference recognises that shape again. objectReference and spliceTransport look for an
 * opening brace, so they need the uncompressed text; a zstd frame does not start with one. Content
 * that does not fit is no error: it yields no reference, or the answer unchanged.
 */
#include "client/requests/answers.h"

#include <zstd.h>

#include "platform/json.h"

namespace qv::client::requests {

// The text search is only a cheap filter that spares ordinary answers a full parse. The marker may
// also sit deeper or inside a string, so the parsed document decides: qv_object must be a
// top-level object with string bucket and name. Its bytes field is not read.
Res<std::optional<ObjectRef>> objectReference(std::string_view answer) {
  // The marker with its quotes must appear somewhere before anything is parsed.
  if (answer.empty() || answer.front() != '{' || answer.find("\"qv_object\"") == std::string_view::npos) {
    return std::optional<ObjectRef>();
  }
  return guardAlloc([&]() -> Res<std::optional<ObjectRef>> {
    auto parsed = json::parse(answer);
    if (!parsed) return std::optional<ObjectRef>();
    const json::Value* ref = parsed->find("qv_object");
    if (ref == nullptr || !ref->isObject()) return std::optional<ObjectRef>();
    const json::Value* bucket = ref->find("bucket");
    const json::Value* name = ref->find("name");
    if (bucket == nullptr || name == nullptr || !bucket->isString() || !name->isString()) {
      return std::optional<ObjectRef>();
    }
    return std::optional<ObjectRef>(ObjectRef{bucket->asString(), name->asString()});
  });
}

Res<std::string> referenceText(std::string_view bucket, std::string_view name, uint64_t bytes) {
  return guardAlloc([&]() -> Res<std::string> {
    std::string out = R"({"qv_object":{"bucket":")";
    out.append(bucket).append(R"(","name":")").append(name).append(R"(","bytes":)");
    out.append(std::to_string(bytes)).append("}}");
    return out;
  });
}

// Process 812, counter 3 and request 41 give ans-812-3-41.
Res<std::string> answerObjectName(int64_t pid, uint32_t counter, uint64_t request_id) {
  return guardAlloc([&]() -> Res<std::string> {
    return "ans-" + std::to_string(pid) + "-" + std::to_string(counter) + "-" + std::to_string(request_id);
  });
}

Res<std::string> compressAnswer(std::string_view answer) {
  return guardAlloc([&]() -> Res<std::string> {
    // The result carries no flag for its form, so a reader has to tell a frame from plain text by
    // its bytes.
    if (answer.size() < kCompressFrom) return std::string(answer);
    std::string frame;
    try {
      // The bound is zstd's worst case for this input size, so the compression cannot run out of
      // room.
      frame.resize(ZSTD_compressBound(answer.size()));
    } catch (const std::bad_alloc&) {
      // No room to try: the answer goes as it is.
      return std::string(answer);
    }
    const size_t n = ZSTD_compress(frame.data(), frame.size(), answer.data(), answer.size(), 3);
    // A frame that saves nothing is dropped for the plain answer.
    if (ZSTD_isError(n) || n >= answer.size()) return std::string(answer);
    frame.resize(n);
    return frame;
  });
}

Res<std::string> spliceTransport(std::string_view answer, std::string_view via, uint64_t bytes, int64_t wire_ms,
                                 int64_t fetch_ms) {
  return guardAlloc([&]() -> Res<std::string> {
    if (answer.empty() || answer.front() != '{') return std::string(answer);
    std::string out = R"({"qv_transport":{"via":")";
    out.append(via).append(R"(","bytes":)").append(std::to_string(bytes));
    out.append(R"(,"wire_ms":)").append(std::to_string(wire_ms));
    out.append(R"(,"fetch_ms":)").append(std::to_string(fetch_ms)).append("}");
    // The comma is needed only when a member follows: {"a":1} gets one before "a", while { } gets
    // none, as a trailing comma would break the JSON.
    const size_t first = answer.find_first_not_of(" \t\n\v\f\r", 1);
    if (first != std::string_view::npos && answer[first] != '}') out.push_back(',');
    // The answer's own opening brace is left out because the new text already begins with one.
    out.append(answer.substr(1));
    return out;
  });
}

}  // namespace qv::client::requests
