// Error and Result of hoistr-server: an operation returns a value or an Error
// whose message each level wraps once with a format of its own; nothing is thrown
// across operations. Plain values: copy them freely between threads; one object
// is not to be changed by two threads at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace hoistr::server {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  bool ok() const { return !message_.has_value(); }
  // The message; empty for success.
  const std::string& message() const {
    static const std::string empty;
    return message_ ? *message_ : empty;
  }

 private:
  std::optional<std::string> message_;
};

// An Error from a printf-style format: errorf("rename %s: %s", path, cause).
Error errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a std::string.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace hoistr::server
