/*
 * A small host program that drives libqvcore through its C interface only,
 * built against the installed header and library like any user's program:
 *
 *   cc host.c $(pkg-config --cflags --libs qvcore) -o qv_host
 *
 * Without arguments it prints what the library can say without a client:
 * its ABI version, the hash of its protocol grammar and the grammar itself.
 * Given an options JSON it runs the main job against that deployment:
 *
 *   qv_host '{"natsUrl":"nats://127.0.0.1:4222","dbPath":"replica.db",
 *             "principal":"demo","tables":["authors","books","tasks"]}'
 *
 * connect, one sync, polls until the replica is quiet, one write whose
 * verdict comes back in a poll reply, the replica printed, and a clean close.
 * Exits 0 when every call answered without an error.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qvcore.h>

/* Polls wait at most this long for changes. */
#define POLL_WAIT_MS 1000
/* The replica counts as quiet after this many polls in a row that applied nothing. */
#define QUIET_POLLS 2
#define MAX_POLLS 30

static const char* const kTables[] = {"authors", "books", "tasks"};

/* Prints a reply and frees it. Answers 0 for a reply, -1 for an error reply
 * or for no reply at all (memory ran out). */
static int show(const char* what, char* reply) {
  int ok = reply != NULL && strncmp(reply, "{\"error\"", 8) != 0;
  printf("%s: %s\n", what, reply != NULL ? reply : "(out of memory)");
  /* Result strings belong to the host once returned; qv_free releases them. */
  qv_free(reply);
  return ok ? 0 : -1;
}

/* Prints a query reply {"columns":[...],"rows":[[...],...]}: the columns,
 * then one row to a line, by walking the JSON text the library hands out. */
static void printRows(const char* reply) {
  const char* columns = strstr(reply, "\"columns\":");
  const char* p = strstr(reply, "\"rows\":[");
  int depth = 0, in_string = 0;
  if (columns != NULL) printf("    %.*s\n", (int)(strchr(columns, ']') + 1 - columns - 10), columns + 10);
  if (p == NULL) return;
  for (p += 8; *p != '\0'; ++p) {
    char c = *p;
    if (in_string) {
      putchar(c);
      if (c == '\\' && p[1] != '\0') {
        putchar(*++p);
      } else if (c == '"') {
        in_string = 0;
      }
      continue;
    }
    if (depth == 0) {
      if (c == ']') break;
      if (c != '[') continue; /* the commas between rows */
      fputs("    ", stdout);
    }
    if (c == '"') in_string = 1;
    if (c == '[') ++depth;
    putchar(c);
    if (c == ']' && --depth == 0) putchar('\n');
  }
}

/* Polls until QUIET_POLLS polls in a row applied nothing and, when
 * `want_outcome` is set, until a reply listed a write's outcome. */
static int pollUntilQuiet(uint64_t handle, int want_outcome) {
  int quiet = 0, n;
  for (n = 1; n <= MAX_POLLS && (quiet < QUIET_POLLS || want_outcome); ++n) {
    char* reply = qv_client_poll(handle, POLL_WAIT_MS);
    char label[32];
    if (reply == NULL) return show("poll", reply);
    quiet = strncmp(reply, "{\"applied\":0,", 13) == 0 ? quiet + 1 : 0;
    if (strstr(reply, "\"outcomes\":[]") == NULL) want_outcome = 0;
    snprintf(label, sizeof label, "poll %d", n);
    if (show(label, reply) != 0) return -1;
  }
  return want_outcome ? -1 : 0;
}

static int printReplica(uint64_t handle) {
  size_t i;
  for (i = 0; i < sizeof kTables / sizeof kTables[0]; ++i) {
    char sql[64];
    char* reply;
    snprintf(sql, sizeof sql, "SELECT * FROM %s ORDER BY 1", kTables[i]);
    reply = qv_client_query(handle, sql, NULL);
    if (reply == NULL || strncmp(reply, "{\"error\"", 8) == 0) return show(sql, reply);
    printf("%s:\n", kTables[i]);
    printRows(reply);
    qv_free(reply);
  }
  return 0;
}

static int mainJob(const char* options) {
  int failed = 0;
  uint64_t handle = qv_client_connect(options);
  if (handle == 0) {
    /* The last-error text stays owned by the library: never qv_free it. */
    const char* why = qv_last_error();
    fprintf(stderr, "%s\n", why != NULL ? why : "qv_client_connect failed");
    return EXIT_FAILURE;
  }
  printf("connected (%d client(s) open)\n", qv_client_live());

  failed = failed || show("sync", qv_client_sync(handle)) != 0;
  if (!failed) {
    printf("-- polling while the server side changes rows\n");
    failed = pollUntilQuiet(handle, 0) != 0;
  }
  if (!failed) {
    printf("-- one write: a new book by author 1\n");
    failed = show("mutate", qv_client_mutate(handle, "books", "insert", "{\"id\":1000}",
                                             "{\"author_id\":1,\"title\":\"Written by the host\"}")) != 0;
  }
  if (!failed) {
    printf("-- polling until its verdict comes back\n");
    failed = pollUntilQuiet(handle, 1) != 0;
  }
  if (!failed) {
    printf("-- the replica\n");
    failed = printReplica(handle) != 0;
  }
  if (qv_client_close(handle) != 0) {
    fprintf(stderr, "qv_client_close failed\n");
    failed = 1;
  } else {
    printf("closed (%d client(s) open)\n", qv_client_live());
  }
  return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

int main(int argc, char** argv) {
  char* hash;
  char* grammar;

  /* Line by line, so the output keeps its order among the library's log
   * lines on standard error also when both go to a pipe. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("libqvcore ABI version: %d\n", qv_abi_version());
  hash = qv_grammar_hash();
  if (hash == NULL) {
    fprintf(stderr, "out of memory\n");
    return EXIT_FAILURE;
  }
  printf("grammar hash: %s\n", hash);
  qv_free(hash);
  if (argc > 1) return mainJob(argv[1]);

  grammar = qv_grammar_json();
  if (grammar == NULL) {
    fprintf(stderr, "out of memory\n");
    return EXIT_FAILURE;
  }
  printf("grammar:\n%s", grammar);
  qv_free(grammar);
  return EXIT_SUCCESS;
}
