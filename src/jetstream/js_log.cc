// The layer's lines go through the NATS client's log (same scope and level).
#include "jetstream/js_log.h"

#include "nats/log.h"

namespace qv::jetstream::logging {
namespace {
int length(std::string_view s) { return static_cast<int>(s.size()); }
}  // namespace

void error(std::string_view m) { nats::log::error("%.*s", length(m), m.data()); }
void warning(std::string_view m) { nats::log::warning("%.*s", length(m), m.data()); }
void debug(std::string_view m) { nats::log::debug("%.*s", length(m), m.data()); }
void debugUnscoped(std::string_view m) { nats::log::debug("%.*s", length(m), m.data()); }

}  // namespace qv::jetstream::logging
