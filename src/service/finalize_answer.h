// Reading the service's answer to the finalization: the first JSON value of the
// body, after white space, with whatever follows it ignored; an object (or null)
// whose members "slug" and "token" are looked up by exact name. Only those two
// values are kept while the answer is read, so its size or depth costs no
// memory beyond theirs. No message quotes more than 80 bytes of an answer.
// Pure functions, safe from any thread; a FinalizeAnswerStream belongs to one
// thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace hoistr::service {

struct FinalizeAnswer {
  // Absent when the object lacks the member, holds null, or the answer is null;
  // a value that is not text keeps its compact JSON text, members in the order
  // written. A later duplicate member wins.
  std::optional<std::string> slug, token;
};

// The answer, or the JSON reader's message when the body does not begin with one
// well-formed JSON value that is an object or null.
Result<FinalizeAnswer> readFinalizeAnswer(std::string_view body);

// Reads the answer while its body streams in, with memory bounded whatever its
// size. A body of up to `wholeLimit` bytes is kept and read whole, exactly as
// readFinalizeAnswer reads it. A larger one is checked as it passes, by the same
// JSON rules, keeping only the values of "slug" and "token"; when its first
// value has not ended within `sizeLimit` bytes, it is refused with the message
// "the answer is larger than 64 MiB" (the limit's own size).
class FinalizeAnswerStream {
 public:
  static constexpr size_t kWholeLimit = size_t{1} << 20;
  static constexpr size_t kSizeLimit = size_t{64} << 20;

  explicit FinalizeAnswerStream(size_t wholeLimit = kWholeLimit, size_t sizeLimit = kSizeLimit);
  ~FinalizeAnswerStream();
  FinalizeAnswerStream(FinalizeAnswerStream&&) noexcept;
  FinalizeAnswerStream& operator=(FinalizeAnswerStream&&) noexcept;

  // Takes the next piece of the body; false once no further byte can change
  // the outcome, so the rest need not be read.
  bool take(std::string_view piece);
  // The answer read from what was taken, the body having ended there.
  Result<FinalizeAnswer> finish();

 private:
  class Scanner;

  size_t wholeLimit_, sizeLimit_;
  size_t received_ = 0;  // bytes taken
  size_t scanned_ = 0;   // bytes given to the scanner
  bool keeping_ = true;  // the body so far is in kept_
  bool tooLarge_ = false;
  std::string kept_;
  std::unique_ptr<Scanner> scanner_;
};

}  // namespace hoistr::service
