// Fuzzes qv_call(name, args). Input: when the first byte is below the number
// of known names it picks one and the rest is the argument text; otherwise
// the text up to the first newline is the name and the rest the arguments.
// Every answer must be one valid JSON document, freed with qv_free (leaks count).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "qvcore.h"

namespace {

constexpr const char* kNames[] = {
    "fkKind",      "tombstoned",       "seedGate",     "position",        "caughtUp",     "streamResume", "pgTsToWire",
    "lsnToNumber", "normalizeVersion", "nextVersion",  "hlcVersion",      "subjectSafe",  "envelope",     "keyChange",
    "upsert",      "pgArrayLiteral",   "heartbeat",    "update",          "exists",       "delete",       "cdcBulk",
    "chainUpsert", "chainRowParams",   "chainPlan",    "outboxWatermark", "fullPredates", "scope",        "columnDdl",
    "fkClauses",   "createTable",      "rebuildSteps", "mergeRegisters",  "tableSet",     "readOnlySql",  "shape",
    "retyped",     "diffColumns",      "fkDiffer",     "viewSteps",       "indexPlan",
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string name;
  std::string args;
  if (!input.empty() && static_cast<uint8_t>(input[0]) < kNameCount) {
    name = kNames[static_cast<uint8_t>(input[0])];
    args = std::string(input.substr(1));
  } else {
    size_t nl = input.find('\n');
    name = std::string(input.substr(0, nl));
    args = nl == std::string_view::npos ? std::string() : std::string(input.substr(nl + 1));
  }
  // The C interface reads NUL-terminated texts: an embedded NUL cuts them.
  char* answer = qv_call(name.c_str(), args.c_str());
  if (answer != nullptr && !qv::json::parse(answer)) __builtin_trap();
  qv_free(answer);
  return 0;
}
