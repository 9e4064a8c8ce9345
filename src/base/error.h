#pragma once
#include <expected>
#include <string>

namespace zanu {

// What kind of failure an error is; replies take their status from it (httpStatusFor), never
// from the message.
enum class ErrorKind { Internal, BadRequest, NotFound, Conflict, Unavailable, Timeout, Forbidden };

// The error value of every fallible operation: a kind and a message meant for logs and replies.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
  Error() = default;
  explicit Error(std::string m, ErrorKind k = ErrorKind::Internal) : message(std::move(m)), kind(k) {}
  const std::string& what() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Ok-or-error for operations without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// 400, 403, 404, 409, 503, 504, else 500.
int httpStatusFor(const Error& e);

}  // namespace zanu
