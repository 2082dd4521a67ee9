// Start-up of the upload engine, on the main thread before any other thread
// exists: makes the interrupt notification and sets up the HTTP client library.
#pragma once

namespace hoistr::upload {

void startUp();

}  // namespace hoistr::upload
