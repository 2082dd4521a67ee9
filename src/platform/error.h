// Error is the value every fallible operation returns: empty on success, or a
// message that each level wraps once with a format of its own. Nothing is
// thrown across operations. An Error is a plain value: copy it freely; one
// object is not to be changed by two threads at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/printf_format.h"

namespace hoistr {

// What kind of failure an Error is, where a caller acts on the kind rather than
// only shows the message: kLinkDown, the link to a peer looks down (the peer
// stayed silent past a time limit: a connection that timed out, a transfer
// without progress; or the system has no way to it: the network is down or
// unreachable); a refused or reset connection is the far end answering, not
// that. Or any other cause.
// kNotRegularFile: a path that names something other than a regular file (a
// directory, a device, a pipe), found before anything was read from it.
enum class ErrorKind { kOther, kLinkDown, kNotRegularFile };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  static Error OK() { return Error(); }

  bool ok() const { return !message_.has_value(); }
  // The message; empty for OK.
  const std::string& message() const {
    static const std::string empty;
    return message_ ? *message_ : empty;
  }
  ErrorKind kind() const { return kind_; }

 private:
  std::optional<std::string> message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// An error made from a printf-style format, for wrapping a cause:
// errorf("Failed to compute digest: %s", cause.message().c_str()).
Error errorf(const char* format, ...) HOISTR_PRINTF_FORMAT(1, 2);

// A value or the error that kept it from being made.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace hoistr
