/* The public header must compile as plain C with every warning on. */
#include "qvcore.h"

int qvHeaderCompilesAsC(void) {
  /* Take the address of a few functions so their declarations are used. */
  int (*abi)(void) = qv_abi_version;
  char* (*grammar)(void) = qv_grammar_json;
  uint64_t (*connect)(const char*) = qv_client_connect;
  return (abi != 0 && grammar != 0 && connect != 0) ? 6 : 0;
}
