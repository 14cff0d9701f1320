/*
 * Writes levelled log lines to file descriptor 2 and formats text into caller-supplied memory.
 * write and print check the level first, which is cached in an atomic after one look at the
 * environment. They then go through writeLine, which takes the lock, puts the prefix, runs a
 * callback that puts the message, and flushes. putFormatted is a template over the writer, so
 * stderr lines (LineWriter) and formatBounded (BoundedWriter) fill holes by the same rules;
 * formatBounded uses neither the level nor the lock.
 */
#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qv::log {
namespace {

// Lies outside the Level values 0 to 3, so it cannot be mistaken for a cached level.
constexpr uint8_t kUnread = 255;
// Relaxed is enough: two threads logging first at once compute the same value.
std::atomic<uint8_t> g_level{kUnread};

// The numbers are Level values. The match is exact and case-sensitive, so "DEBUG" gives 2 (info),
// as does an unset variable.
uint8_t levelFromEnv() {
  const char* v = std::getenv("QV_LOG_LEVEL");
  if (v == nullptr) return 2;
  std::string_view s(v);
  if (s == "err" || s == "error") return 0;
  if (s == "warn" || s == "warning") return 1;
  if (s == "debug") return 3;
  return 2;
}

// Process-wide and recursive: a thread that holds it may log again (for
// example from a formatting path) without deadlocking. Never destroyed, so a
// thread logging during process exit still finds it.
std::recursive_mutex& stderrLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Decided once, at the first written line, under the lock.
bool useColour() {
  // Only the presence of the variables counts, so an empty NO_COLOR still turns colour off, and it
  // wins over CLICOLOR_FORCE because it is tested first.
  static const bool colour = [] {
    if (std::getenv("NO_COLOR") != nullptr) return false;
    if (std::getenv("CLICOLOR_FORCE") != nullptr) return true;
    return isatty(2) == 1;
  }();
  return colour;
}

// A 64-byte buffer in front of fd 2. After a failed write the rest of the
// line is dropped.
class LineWriter {
 public:
  ~LineWriter() { flush(); }
  void put(std::string_view s) {
    while (!s.empty() && !failed_) {
      // There is room here on each pass, because a full buffer is flushed at once and flush resets
      // len_. Putting 100 bytes into an empty buffer copies 64, flushes, then keeps 36.
      size_t n = std::min(s.size(), sizeof buf_ - len_);
      std::memcpy(buf_ + len_, s.data(), n);
      len_ += n;
      s.remove_prefix(n);
      if (len_ == sizeof buf_) flush();
    }
  }
  template <class T>
  void putNumber(T n) {
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars has room and r.ec
    // needs no check.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    put(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  }
  void flush() {
    size_t off = 0;
    while (off < len_ && !failed_) {
      ssize_t w = ::write(2, buf_ + off, len_ - off);
      // An interrupted write transferred nothing, so the same range is tried again.
      if (w < 0 && errno == EINTR) continue;
      // A result of 0 counts as failure too; retrying it could loop forever with the lock held.
      if (w <= 0) {
        failed_ = true;
        break;
      }
      off += static_cast<size_t>(w);
    }
    // Emptied even after a failure, so the flush in the destructor finds nothing to send twice.
    len_ = 0;
  }

 private:
  char buf_[64];
  size_t len_ = 0;
  bool failed_ = false;
};

// This table and kColours are indexed by the numeric Level, so their order must follow the enum.
constexpr std::string_view kWords[] = {"error", "warning", "info", "debug"};
constexpr std::string_view kColours[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[35m"};
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view scopeName(Scope scope) {
  switch (scope) {
    case Scope::Libqv:
      return "libqv";
    case Scope::Nats:
      return "nats";
  }
  return "libqv";
}

// Keeps the first `capacity` bytes of what is put and drops the rest.
class BoundedWriter {
 public:
  BoundedWriter(char* out, size_t capacity) : out_(out), capacity_(capacity) {}
  void put(std::string_view s) {
    // len_ stays at or below capacity_, so the subtraction cannot wrap.
    size_t n = std::min(s.size(), capacity_ - len_);
    if (n == 0) return;
    std::memcpy(out_ + len_, s.data(), n);
    len_ += n;
  }
  template <class T>
  void putNumber(T n) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    put(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  }
  size_t size() const { return len_; }

 private:
  char* out_;
  size_t capacity_;
  size_t len_ = 0;
};

template <class Writer>
void putArg(Writer& w, const Arg& arg) {
  switch (arg.kind()) {
    case Arg::Kind::Text:
      w.put(arg.text());
      return;
    case Arg::Kind::Signed:
      w.putNumber(arg.asSigned());
      return;
    case Arg::Kind::Unsigned:
      w.putNumber(arg.asUnsigned());
      return;
    case Arg::Kind::ErrorName:
      w.put("error.");
      w.put(arg.text());
      return;
  }
}

// The argument's kind decides how it is written; "{s}" and "{d}" are interchangeable. Surplus
// arguments are ignored, and argument text is not scanned for holes. With the argument 7,
// "a{x}{d}" puts "a{", then "x}", then "7".
template <class Writer>
void putFormatted(Writer& w, std::string_view format, std::initializer_list<Arg> args) {
  const Arg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t hole = format.find('{', i);
    if (hole == std::string_view::npos) break;
    // The length test comes first, so a brace near the end does not cause a read past the format.
    bool is_hole = hole + 2 < format.size() && format[hole + 2] == '}' &&
                   (format[hole + 1] == 's' || format[hole + 1] == 'd');
    if (!is_hole || next == args.end()) {
      // Puts the text up to and including this brace and resumes right after it, so in "{{s}" the
      // second brace still opens a hole.
      w.put(format.substr(i, hole + 1 - i));
      i = hole + 1;
      continue;
    }
    w.put(format.substr(i, hole - i));
    putArg(w, *next++);
    i = hole + 3;
  }
  w.put(format.substr(i));
}

template <class Body>
void writeLine(Level level, Scope scope, Body&& body) {
  auto index = static_cast<size_t>(level);
  // Declared before the writer, so the writer is destroyed, and flushed if body throws, while the
  // lock is still held.
  std::lock_guard<std::recursive_mutex> hold(stderrLock());
  LineWriter w;
  if (useColour()) {
    w.put(kColours[index]);
    w.put(kBold);
    w.put(kWords[index]);
    w.put(kReset);
    w.put(kDim);
    w.put(kBold);
    w.put("(");
    w.put(scopeName(scope));
    w.put("): ");
    w.put(kReset);
  } else {
    w.put(kWords[index]);
    w.put("(");
    w.put(scopeName(scope));
    w.put("): ");
  }
  body(w);
  w.put("\n");
  w.flush();
}

}  // namespace

Level current() {
  uint8_t v = g_level.load(std::memory_order_relaxed);
  if (v == kUnread) {
    v = levelFromEnv();
    g_level.store(v, std::memory_order_relaxed);
  }
  return static_cast<Level>(v);
}

// A higher number is more verbose: at level 2, Warning (1) passes and Debug (3) does not. Error
// passes without consulting the configured level.
bool enabled(Level level) {
  if (level == Level::Error) return true;
  return static_cast<uint8_t>(current()) >= static_cast<uint8_t>(level);
}

void write(Level level, Scope scope, std::string_view message) {
  if (!enabled(level)) return;
  // The message goes out as it is, so braces in it are not treated as holes.
  writeLine(level, scope, [&](LineWriter& w) { w.put(message); });
}

void print(Level level, Scope scope, std::string_view format, std::initializer_list<Arg> args) {
  if (!enabled(level)) return;
  writeLine(level, scope, [&](LineWriter& w) { putFormatted(w, format, args); });
}

// With capacity 4, "{d}" and 12345 keep "1234" and return 4.
size_t formatBounded(char* out, size_t capacity, std::string_view format, std::initializer_list<Arg> args) {
  BoundedWriter w(out, capacity);
  putFormatted(w, format, args);
  return w.size();
}

}  // namespace qv::log
