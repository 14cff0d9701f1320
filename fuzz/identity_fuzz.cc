// Fuzzes the identity file reader with arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enroll/identity.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto id = qv::enroll::load(qv::fuzz::MemFile::instance().write(bytes));
  // The file exists, so a success always carries an identity with its creds.
  if (id && (!*id || (*id)->creds.empty())) __builtin_trap();
  return 0;
}
