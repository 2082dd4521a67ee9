// The standard reason phrases of HTTP status codes, for answers whose protocol
// carries none (HTTP/2). Pure function, safe from any thread.
#pragma once

#include <string_view>

namespace hoistr::service {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view standardReasonPhrase(int status);

}  // namespace hoistr::service
