// The wall-clock version text every stamped write starts from: UTC as
// "YYYY-MM-DDTHH:MM:SS.ffffffZ" (the year padded to four digits), compared as
// bytes with the versions the server sends. Any thread.
#pragma once
#include <cstdint>
#include <string>

namespace qv::client {

// The version text of `micros` microseconds since 1970-01-01T00:00:00Z
// (proleptic Gregorian calendar; negative times too).
std::string wireIsoFromMicros(int64_t micros);
// The version text of now plus offset_ms (the server clock's lead).
std::string nowWireIsoAt(int64_t offset_ms);

}  // namespace qv::client
