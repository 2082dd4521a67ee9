// Reading the service's answer to the finalization: the first JSON value of the
// body, after white space, with whatever follows it ignored; an object (or null)
// whose members "slug" and "token" are looked up by exact name. The body, up to
// a limit of a few MiB that no sound answer comes near, is gathered and read in
// one pass that keeps only those two values. No message quotes the answer.
// Pure functions, safe from any thread; a FinalizeAnswerStream belongs to one
// thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace hoistr::service {

struct FinalizeAnswer {
  // Absent when the object lacks the member, holds null, or the answer is null;
  // a value that is not text keeps its compact JSON text (numbers as written,
  // members in the order written). A later duplicate member wins.
  std::optional<std::string> slug, token;
};

// The answer, or why the body does not begin with one well-formed JSON value
// that is an object or null.
Result<FinalizeAnswer> readFinalizeAnswer(std::string_view body);

// Gathers the answer while its body streams in, and reads it once it has ended
// or passed `sizeLimit` bytes: when its first value has not ended within them, it
// is refused with the message "the answer is larger than 4 MiB" (the limit's own
// size). The value of "slug" or "token" is kept up to `kValueLimit` bytes (its
// text, or the JSON text of another value), and a text that holds a control
// character is refused, as is any text that is no UTF-8 (a lone surrogate
// escape among it): it would cut or forge the line that shows it, or drive the
// terminal.
class FinalizeAnswerStream {
 public:
  static constexpr size_t kSizeLimit = size_t{4} << 20;
  static constexpr size_t kValueLimit = size_t{1} << 20;

  explicit FinalizeAnswerStream(size_t sizeLimit = kSizeLimit);

  // Takes the next piece of the body; false once no further byte can change
  // the outcome, so the rest need not be read.
  bool take(std::string_view piece);
  // The answer read from what was taken, the body having ended there.
  Result<FinalizeAnswer> finish();

 private:
  size_t sizeLimit_;
  std::string body_;
  std::optional<Result<FinalizeAnswer>> outcome_;
};

}  // namespace hoistr::service
