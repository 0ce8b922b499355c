#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillport {

// An error value: empty means success. Fixed errors (made once with New and kept in a
// constant) are compared by identity, also through any number of wraps.
class Error {
 public:
  Error() = default;

  static Error New(std::string text);
  // Prints as "context: cause".
  static Error Wrap(std::string context, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  std::string Message() const;
  // True when this error or one it wraps is the very value `target`.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quillport
