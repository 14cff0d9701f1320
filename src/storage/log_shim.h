// Stand-in for the library log until the shared one is merged: info lines of
// scope libqv in the shared line format, gated by QV_LOG_LEVEL.
#pragma once
#include <string_view>

namespace qv::storage::detail {

bool infoEnabled();
// Writes "info(libqv): <message>\n" to standard error as one whole line.
void logInfo(std::string_view message);

}  // namespace qv::storage::detail
