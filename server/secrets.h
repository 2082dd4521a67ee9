// The names and secrets the server hands out (upload IDs, download slugs, access
// tokens), drawn from OpenSSL's random generator, and the checks that accept a
// name from outside only in the server's own format, so that no request can
// reach a path outside the data directory. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace hoistr::server {

// A new upload ID: 32 lowercase hexadecimal characters (128 random bits).
Result<std::string> newUploadId();
// A new download slug: 32 lowercase hexadecimal characters.
Result<std::string> newSlug();
// A new access token: 64 lowercase hexadecimal characters (256 random bits).
Result<std::string> newToken();

bool isUploadId(std::string_view text);
bool isSlug(std::string_view text);
// A digest text: 64 lowercase hexadecimal characters.
bool isDigestText(std::string_view text);

// Whether a secret offered from outside equals the stored one, in a time that
// depends on neither text: both are hashed first and the digests compared in
// constant time, so neither the content nor the length leaks.
bool sameSecret(std::string_view offered, std::string_view stored);

}  // namespace hoistr::server
