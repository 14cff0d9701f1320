// Log lines of the JetStream layer, in the "nats" scope of the library's log
// format: "<level>(nats): <message>". Thread-safe; lines are written whole.
#pragma once
#include <string_view>

namespace qv::jetstream::logging {

void error(std::string_view message);
void warning(std::string_view message);
void debug(std::string_view message);
// Whether debug lines are written (to skip building costly ones).
bool debugEnabled();

}  // namespace qv::jetstream::logging
