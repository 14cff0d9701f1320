// The layer's lines go to the library's log in the "nats" scope.
#include "jetstream/js_log.h"

#include "platform/log.h"

namespace qv::jetstream::logging {

void error(std::string_view m) { log::write(log::Level::Error, log::Scope::Nats, m); }
void warning(std::string_view m) { log::write(log::Level::Warning, log::Scope::Nats, m); }
void debug(std::string_view m) { log::write(log::Level::Debug, log::Scope::Nats, m); }
bool debugEnabled() { return log::enabled(log::Level::Debug); }

}  // namespace qv::jetstream::logging
