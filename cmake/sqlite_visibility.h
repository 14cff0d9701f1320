/* Keeps SQLite's C interface exported from a library built with hidden visibility. */
#define SQLITE_API __attribute__((visibility("default")))
