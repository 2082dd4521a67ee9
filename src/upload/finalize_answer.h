// Reading the service's answer to the finalization: the first JSON value of the
// body, after white space, with whatever follows it ignored; an object (or null)
// whose members "slug" and "token" are looked up by exact name. Only those two
// values are kept while the answer is read, so its size or depth costs no
// memory beyond theirs. Pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace hoistr::upload {

struct FinalizeAnswer {
  // Absent when the object lacks the member, holds null, or the answer is null;
  // a value that is not text keeps its compact JSON text, members in the order
  // written. A later duplicate member wins.
  std::optional<std::string> slug, token;
};

// The answer, or the JSON reader's message when the body does not begin with one
// well-formed JSON value that is an object or null.
Result<FinalizeAnswer> readFinalizeAnswer(std::string_view body);

}  // namespace hoistr::upload
