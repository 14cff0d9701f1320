// Result<T, E>: a value or an error, shaped like std::expected so it can be
// swapped for it once every compiler we build with offers it.
//
//   Result<int, Error> parse(...);
//   auto r = parse(...);
//   if (!r) return unexpected(r.error());
//   use(*r);
#pragma once
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

template <class E>
class Unexpected {
 public:
  constexpr explicit Unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Decays the argument's type, so an lvalue error is copied and the wrapper never holds a
// reference.
template <class E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Left out for Result itself and for Unexpected<E>, so copies, moves and failures reach their
  // own constructors even when T could be built from them.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                               !std::is_same_v<std::decay_t<U>, Result> &&
                                               !std::is_same_v<std::decay_t<U>, Unexpected<E>>,
                                           int> = 0>
  constexpr Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G may differ from E as long as E can be built from it.
  template <class G>
  constexpr Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e).error()) {}
  constexpr Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }

  // Check has_value() first: under NDEBUG the assert is gone, and get_if gives null for the wrong
  // alternative.
  constexpr T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
  constexpr const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
  constexpr T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }

  constexpr const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
  constexpr E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

  // Copies the value out, leaving the Result intact; the caller evaluates the fallback argument
  // either way.
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Index 0 is the value and 1 the error; going by index, not type, keeps Result<int, int>
  // unambiguous.
  std::variant<T, E> v_;
};

// With no value to store, a flag tells success from failure; a default-built one is a success, so
// `return {};` reports it.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Result() = default;
  template <class G>
  constexpr Result(Unexpected<G> e) : error_(std::move(e).error()), ok_(false) {}

  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr void value() const { assert(ok_); }
  constexpr const E& error() const& { assert(!ok_); return error_; }
  constexpr E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  // Also built on success, so default construction needs a default-constructible E; meaningful
  // only while ok_ is false.
  E error_{};
  bool ok_ = true;
};

}  // namespace qv
