/*
 * A small host program that drives libqvcore through its C interface only,
 * built against the installed header and library like any user's program:
 *
 *   cc host.c $(pkg-config --cflags --libs qvcore) -o qv_host
 *
 * It prints what the library can say without a client (its ABI version, the
 * hash of its protocol grammar and the grammar itself). Given an options
 * JSON as its argument it also opens a client with it and closes it again:
 *
 *   qv_host '{"natsUrl":"nats://127.0.0.1:4222","dbPath":"replica.db"}'
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <qvcore.h>

static int openAndClose(const char* options) {
  uint64_t handle = qv_client_connect(options);
  if (handle == 0) {
    /* The last-error text stays owned by the library: never qv_free it. */
    const char* why = qv_last_error();
    fprintf(stderr, "%s\n", why != NULL ? why : "qv_client_connect failed");
    return EXIT_FAILURE;
  }
  printf("client open (%d live), closing it\n", qv_client_live());
  return qv_client_close(handle) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

int main(int argc, char** argv) {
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
  return argc > 1 ? openAndClose(argv[1]) : EXIT_SUCCESS;
}
