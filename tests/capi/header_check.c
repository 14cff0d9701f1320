/* The public header must compile as plain C with every warning on. The calls
 * sit inside sizeof, so they are checked against the prototypes but never
 * linked: this binary reaches the library only through dlopen. */
#include "qvcore.h"

int qvHeaderCompilesAsC(void) {
  int ok = sizeof(qv_abi_version()) == sizeof(int) && sizeof(qv_grammar_json()) == sizeof(char*) &&
           sizeof(qv_client_connect("{}")) == 8 && sizeof(qv_client_poll(1, 0)) == sizeof(char*);
  return ok ? 6 : 0;
}
