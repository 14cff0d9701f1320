/*
 * A small host program that drives libqvcore through its C interface only,
 * built against the installed header and library like any user's program:
 *
 *   cc host.c $(pkg-config --cflags --libs qvcore) -pthread -o qv_host
 *
 * Without arguments it prints what the library can say without a client:
 * its ABI version, the hash of its protocol grammar and the grammar itself.
 * Given an options JSON it runs the main job against that deployment:
 *
 *   qv_host '{"natsUrl":"nats://127.0.0.1:4222","dbPath":"replica.db",
 *             "principal":"demo","tables":["authors","books","tasks"]}'
 *
 * The main thread connects and syncs, then hands the handle to the host
 * loop, a thread of its own: it polls until the replica is quiet, makes one
 * write, polls until the write's outcome comes back, prints the replica,
 * and goes on polling until the main thread closes the handle under it.
 * Exits 0 when every call answered without an error.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <qvcore.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Polls wait at most this long for changes while the job runs. */
#define POLL_WAIT_MS 1000
/* The replica counts as quiet after this many polls in a row that applied nothing. */
#define QUIET_POLLS 2
#define MAX_POLLS 30

static const char* const kTables[] = {"authors", "books", "tasks"};

/* What the host loop and the main thread share. */
struct Host {
  uint64_t handle;
  pthread_mutex_t mutex;
  pthread_cond_t job_over; /* signalled when `over` is set */
  int over;                /* guarded by mutex: the loop has done the job, or given up */
  int failed;              /* guarded by mutex */
  /* The loop's own: */
  int done; /* `over`, as the loop knows it */
  int polls, quiet;
  char msg_id[256]; /* the write's message id as its JSON text has it; empty before the write */
  int outcome_seen;
};

/* Whether a reply is a failure, and with that name when `name` is not NULL. */
static int isError(const char* reply, const char* name) {
  size_t n;
  if (strncmp(reply, "{\"error\":\"", 10) != 0) return 0;
  if (name == NULL) return 1;
  n = strlen(name);
  return strncmp(reply + 10, name, n) == 0 && reply[10 + n] == '"';
}

/* One past the end of the JSON value that starts at p, or the ',' or
 * closing bracket after a scalar. */
static const char* valueEnd(const char* p) {
  int depth = 0, in_string = 0;
  for (; *p != '\0'; ++p) {
    char c = *p;
    if (in_string) {
      if (c == '\\' && p[1] != '\0') {
        ++p;
      } else if (c == '"') {
        in_string = 0;
      }
    } else if (c == '"') {
      in_string = 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}' || c == ',') {
      if (depth == 0) return p;
      if (c != ',' && --depth == 0) return p + 1;
    }
  }
  return p;
}

/* Calls each(element, length, ctx) for every element of the array member
 * `key` of a reply, by walking the JSON text the library hands out. */
static void eachElement(const char* reply, const char* key, void (*each)(const char*, int, void*), void* ctx) {
  char pattern[64];
  const char* p;
  snprintf(pattern, sizeof pattern, "\"%s\":[", key);
  p = strstr(reply, pattern);
  if (p == NULL) return;
  for (p += strlen(pattern); *p != '\0' && *p != ']';) {
    const char* end = valueEnd(p);
    each(p, (int)(end - p), ctx);
    p = *end == ',' ? end + 1 : end;
  }
}

static void printRow(const char* row, int length, void* ctx) {
  (void)ctx;
  printf("    %.*s\n", length, row);
}

/* Each outcome is handed out once: this is where a host updates its own
 * record of the write, found by its message id. Here: printed, and the one
 * write of the job looked for. */
static void takeOutcome(const char* outcome, int length, void* ctx) {
  struct Host* host = ctx;
  char wanted[300];
  const char* found;
  printf("  outcome: %.*s\n", length, outcome);
  if (host->msg_id[0] == '\0') return;
  snprintf(wanted, sizeof wanted, "\"msgId\":\"%s\"", host->msg_id);
  found = strstr(outcome, wanted);
  if (found != NULL && found < outcome + length) host->outcome_seen = 1;
}

/* Keeps the message id of a reply {"msgId":"..."} as its JSON text has it. */
static int keepMsgId(struct Host* host, const char* reply) {
  const char* id = strstr(reply, "\"msgId\":\"");
  size_t n = 0;
  if (id == NULL) return -1;
  for (id += 9; id[n] != '"' && id[n] != '\0'; ++n) {
    if (id[n] == '\\' && id[n + 1] != '\0') ++n;
  }
  if (id[n] != '"' || n == 0 || n >= sizeof host->msg_id) return -1;
  memcpy(host->msg_id, id, n);
  host->msg_id[n] = '\0';
  return 0;
}

static int printReplica(uint64_t handle) {
  size_t i;
  for (i = 0; i < sizeof kTables / sizeof kTables[0]; ++i) {
    char sql[64];
    char* reply;
    const char* columns;
    snprintf(sql, sizeof sql, "SELECT * FROM %s ORDER BY 1", kTables[i]);
    reply = qv_client_query(handle, sql, NULL);
    if (reply == NULL || isError(reply, NULL)) {
      printf("%s: %s\n", sql, reply != NULL ? reply : "(out of memory)");
      qv_free(reply);
      return -1;
    }
    printf("%s:\n", kTables[i]);
    columns = strstr(reply, "\"columns\":");
    if (columns != NULL) printf("    %.*s\n", (int)(valueEnd(columns + 10) - columns - 10), columns + 10);
    eachElement(reply, "rows", printRow, NULL);
    qv_free(reply);
  }
  return 0;
}

/* Polls do not send the writes that wait in the outbox (queued while the
 * server was away, or not yet settled); a write or a flush does. */
static void sendQueued(struct Host* host, const char* reply) {
  char* flushed;
  if (strstr(reply, "\"pending\":0,") != NULL) return;
  flushed = qv_client_flush_outbox(host->handle, 0);
  if (flushed == NULL || (isError(flushed, NULL) && !isError(flushed, "NotConnected"))) {
    printf("flush: %s\n", flushed != NULL ? flushed : "(out of memory)");
  }
  qv_free(flushed);
}

/* The job is over: the main thread may close the handle. */
static void finish(struct Host* host, int failed) {
  host->done = 1;
  pthread_mutex_lock(&host->mutex);
  host->over = 1;
  host->failed = failed;
  pthread_cond_signal(&host->job_over);
  pthread_mutex_unlock(&host->mutex);
}

/* The job's next step after a poll reply that is no error: once the replica
 * is quiet, one write; once its outcome came, the replica printed. */
static void nextStep(struct Host* host, const char* reply) {
  char* written;
  host->quiet = strncmp(reply, "{\"applied\":0,", 13) == 0 ? host->quiet + 1 : 0;
  if (host->msg_id[0] == '\0' && host->quiet >= QUIET_POLLS) {
    printf("-- one write: a new book by author 1\n");
    written = qv_client_mutate(host->handle, "books", "insert", "{\"id\":1000}",
                               "{\"author_id\":1,\"title\":\"Written by the host\"}");
    printf("mutate: %s\n", written != NULL ? written : "(out of memory)");
    if (written == NULL || isError(written, NULL) || keepMsgId(host, written) != 0) finish(host, 1);
    qv_free(written);
    printf("-- polling until its outcome comes back\n");
  } else if (host->outcome_seen) {
    printf("-- the replica\n");
    finish(host, printReplica(host->handle) != 0);
  }
}

/* The host loop, on a thread of its own. Writes and queries are made here,
 * between polls: calls on one handle take turns, and another thread's call
 * would wait for the poll. The loop ends when the handle is closed. */
static void* hostLoop(void* arg) {
  struct Host* host = arg;
  for (;;) {
    /* Once its job is done the loop waits until woken: the close wakes it. */
    char* reply = qv_client_poll(host->handle, host->done ? UINT64_MAX : POLL_WAIT_MS);
    if (reply == NULL) continue; /* memory ran out: poll again */
    if (isError(reply, "UnknownHandle")) {
      qv_free(reply); /* another thread closed the handle */
      return NULL;
    }
    if (!host->done) {
      printf("poll %d: %s\n", ++host->polls, reply);
      if (isError(reply, "NotConnected") || isError(reply, "Timeout")) {
        host->quiet = 0; /* the server is away: writes stay queued, polls go on */
      } else if (isError(reply, NULL)) {
        finish(host, 1); /* Revoked, ConnectionClosed, ...: the job cannot go on */
      } else {
        eachElement(reply, "outcomes", takeOutcome, host); /* each write's outcome, once */
        sendQueued(host, reply);                           /* the outbox, which polls leave alone */
        nextStep(host, reply);                             /* writes and queries go between polls */
      }
      if (!host->done && host->polls >= MAX_POLLS) finish(host, 1);
    }
    qv_free(reply);
  }
}

/* Runs the host loop on a thread of its own until its job is over, then
 * closes the handle from this thread while the loop waits in a poll: the
 * close wakes that poll and waits for it to answer, and the loop's next poll
 * answers UnknownHandle. Answers whether anything failed. */
static int loopThenClose(struct Host* host) {
  pthread_t loop;
  int failed;
  pthread_mutex_init(&host->mutex, NULL);
  pthread_cond_init(&host->job_over, NULL);
  if (pthread_create(&loop, NULL, hostLoop, host) != 0) {
    fprintf(stderr, "no thread for the host loop\n");
    qv_client_close(host->handle);
    return 1;
  }
  pthread_mutex_lock(&host->mutex);
  while (!host->over) pthread_cond_wait(&host->job_over, &host->mutex);
  failed = host->failed;
  pthread_mutex_unlock(&host->mutex);
  if (qv_client_close(host->handle) != 0) {
    fprintf(stderr, "qv_client_close failed\n");
    failed = 1;
  }
  pthread_join(loop, NULL);
  return failed;
}

static int mainJob(const char* options) {
  struct Host host;
  char* synced;
  int failed;

  memset(&host, 0, sizeof host);
  host.handle = qv_client_connect(options);
  if (host.handle == 0) {
    /* The last-error text stays owned by the library: never qv_free it. */
    const char* why = qv_last_error();
    fprintf(stderr, "%s\n", why != NULL ? why : "qv_client_connect failed");
    return EXIT_FAILURE;
  }
  printf("connected (%d client(s) open)\n", qv_client_live());

  synced = qv_client_sync(host.handle);
  printf("sync: %s\n", synced != NULL ? synced : "(out of memory)");
  failed = synced == NULL || isError(synced, NULL);
  qv_free(synced);
  if (failed) {
    qv_client_close(host.handle);
  } else {
    printf("-- polling while the server side changes rows\n");
    failed = loopThenClose(&host);
  }
  printf("closed (%d client(s) open)\n", qv_client_live());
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
