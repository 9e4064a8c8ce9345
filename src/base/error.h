#pragma once
#include <expected>
#include <string>

namespace zanu {

// The error value of every fallible operation: a message meant for logs and replies.
struct Error {
  std::string message;
  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& what() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Ok-or-error for operations without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace zanu
