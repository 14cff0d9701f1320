// The exported functions that need no client.
#include <cstdlib>

#include "qvcore.h"

extern "C" {

QV_EXPORT int qv_abi_version(void) { return 6; }

QV_EXPORT void qv_free(char* p) { std::free(p); }

}  // extern "C"
