// The exported functions that need no client, and the reply helpers.
#include "capi/frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/grammar.h"
#include "platform/json.h"
#include "qvcore.h"

namespace qv::capi {
namespace {

// The extra byte leaves room for the terminator after a text of full length.
thread_local char t_last_error_buf[kLastErrorCapacity + 1];
// Zero is the only mark of "no error": clearing resets this and leaves the old bytes in the
// buffer.
thread_local uint64_t t_last_error_len = 0;

}  // namespace

char* dupeZ(std::string_view text) {
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

char* errJson(std::string_view text) {
  static constexpr std::string_view kHead = "{\"error\":\"", kTail = "\"}";
  // Head and tail take 12 bytes, so a text of 148 still fits and one of 149 gets the fallback. The
  // terminator is not counted because dupeZ adds its own.
  if (kHead.size() + text.size() + kTail.size() > kErrReplyCapacity) return dupeZ("{\"error\":\"error\"}");
  char buf[kErrReplyCapacity];
  size_t n = 0;
  for (std::string_view piece : {kHead, text, kTail}) {
    if (!piece.empty()) std::memcpy(buf + n, piece.data(), piece.size());
    n += piece.size();
  }
  return dupeZ(std::string_view(buf, n));
}

char* errJsonDetail(std::string_view name, std::string_view detail) {
  std::string text;
  try {
    json::Object reply;
    reply.append("error", json::Value(name));
    reply.append("detail", json::Value(detail));
    json::write(text, json::Value(std::move(reply)));
  } catch (const std::bad_alloc&) {
    // errJson builds its reply on the stack and needs just the one malloc in dupeZ.
    return errJson(name);
  }
  return dupeZ(text);
}

void setLastError(std::string_view format, std::initializer_list<log::Arg> args) {
  // The bound keeps n at 511 or less, so the terminator lands inside the buffer.
  size_t n = log::formatBounded(t_last_error_buf, kLastErrorCapacity, format, args);
  t_last_error_buf[n] = '\0';
  t_last_error_len = n;
}

void clearLastError() { t_last_error_len = 0; }

}  // namespace qv::capi

extern "C" {

QV_EXPORT int qv_abi_version(void) { return 6; }

QV_EXPORT void qv_free(char* p) { std::free(p); }

QV_EXPORT const char* qv_last_error(void) {
  // The pointer is into this thread's own buffer: the host must not pass it to qv_free, and the
  // next setLastError on the thread overwrites it.
  return qv::capi::t_last_error_len != 0 ? qv::capi::t_last_error_buf : nullptr;
}

QV_EXPORT char* qv_grammar_json(void) { return qv::capi::dupeZ(qv::core::kGrammarJson); }

QV_EXPORT char* qv_grammar_hash(void) {
  char buf[64];
  return qv::capi::dupeZ(qv::core::grammarHashHex(buf));
}

}  // extern "C"
