// Errors as values: an operation that can fail returns Result<T>, holding a value or an error text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velamor {

// The error side of a Result: a text for the user or for diagnosis.
struct Err {
  std::string message;
  // The system's error number behind the message (errno), where there is one; else 0.
  int system_error = 0;
};

template <class T = std::monostate>
class [[nodiscard]] Result {
 public:
  Result() requires std::is_same_v<T, std::monostate> : state_(std::monostate{}) {}
  Result(T value) : state_(std::move(value)) {}    // NOLINT(google-explicit-constructor)
  Result(Err error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<Err>(state_).message; }
  int system_error() const { return std::get<Err>(state_).system_error; }

 private:
  std::variant<T, Err> state_;
};

inline Result<> success() { return {}; }

}  // namespace velamor
