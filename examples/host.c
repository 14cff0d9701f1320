/*
 * A small host program that drives libqvcore through its C interface only,
 * built against the installed header and library like any user's program:
 *
 *   cc host.c $(pkg-config --cflags --libs qvcore) -o qv_host
 *
 * For now it prints what the library can say without a client: its ABI
 * version, the hash of its protocol grammar and the grammar itself.
 */
#include <stdio.h>
#include <stdlib.h>

#include <qvcore.h>

int main(void) {
  char* hash;
  char* grammar;

  printf("libqvcore ABI version: %d\n", qv_abi_version());

  hash = qv_grammar_hash();
  grammar = qv_grammar_json();
  if (hash == NULL || grammar == NULL) {
    fprintf(stderr, "out of memory\n");
    qv_free(hash);
    qv_free(grammar);
    return EXIT_FAILURE;
  }
  printf("grammar hash: %s\n", hash);
  printf("grammar:\n%s", grammar);

  /* Result strings belong to the host once returned; qv_free releases them. */
  qv_free(hash);
  qv_free(grammar);
  return EXIT_SUCCESS;
}
