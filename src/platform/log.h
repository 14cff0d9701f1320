// qvlog: one line per message on standard error.
//
// A line is the level word, the scope in parentheses, ": ", the message and
// LF; with colour the word and scope carry escape sequences. The level comes
// from QV_LOG_LEVEL, read once at the first log call ("err"/"error",
// "warn"/"warning", "debug"; anything else is info). Colour is decided once,
// at the first written line: NO_COLOR set means none, else CLICOLOR_FORCE set
// means colour, else colour exactly when standard error is a terminal.
//
// Threads: any thread may log. Lines are written under one process-wide
// recursive lock, so lines of different threads never interleave. Logging
// never fails towards its caller and never allocates.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv::log {

enum class Level : uint8_t { Error = 0, Warning = 1, Info = 2, Debug = 3 };
enum class Scope : uint8_t { Libqv, Nats };

// The configured level; reads QV_LOG_LEVEL on the first call only.
Level current();
// Whether a line of this level is written.
bool enabled(Level level);

// A value for a "{s}" or "{d}" hole. Holds views only: the referenced text
// must outlive the call.
class Arg {
 public:
  enum class Kind : uint8_t { Text, Signed, Unsigned, ErrorName };
  Arg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  Arg(const char* text) : kind_(Kind::Text), text_(text != nullptr ? text : "") {}
  Arg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T n) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      signed_ = n;
    } else {
      kind_ = Kind::Unsigned;
      unsigned_ = n;
    }
  }
  // An error value: written as "error." followed by its name.
  static Arg error(std::string_view name) {
    Arg a(name);
    a.kind_ = Kind::ErrorName;
    return a;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t asSigned() const { return signed_; }
  uint64_t asUnsigned() const { return unsigned_; }

 private:
  Kind kind_ = Kind::Text;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
};

// Writes a line whose message is given whole (when the level passes).
void write(Level level, Scope scope, std::string_view message);

// Writes a line whose message is `format` with each "{s}" or "{d}" hole
// replaced by the next argument, in order. Nothing is formatted when the
// level does not pass. A hole without an argument is written as it stands.
void print(Level level, Scope scope, std::string_view format, std::initializer_list<Arg> args);

inline void error(Scope scope, std::string_view format, std::initializer_list<Arg> args = {}) {
  print(Level::Error, scope, format, args);
}
inline void warning(Scope scope, std::string_view format, std::initializer_list<Arg> args = {}) {
  print(Level::Warning, scope, format, args);
}
inline void info(Scope scope, std::string_view format, std::initializer_list<Arg> args = {}) {
  print(Level::Info, scope, format, args);
}
inline void debug(Scope scope, std::string_view format, std::initializer_list<Arg> args = {}) {
  print(Level::Debug, scope, format, args);
}

// Formats `format` with its holes filled as print does into out[0, capacity),
// cutting whatever does not fit (a multi-byte character may be split);
// returns the number of bytes kept. Writes no NUL.
size_t formatBounded(char* out, size_t capacity, std::string_view format, std::initializer_list<Arg> args);

// The generic info line of scope libqv for text its caller composed already.
inline void infoText(std::string_view text) { write(Level::Info, Scope::Libqv, text); }

}  // namespace qv::log
