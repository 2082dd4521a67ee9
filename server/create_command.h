// `hoistr-server create`: makes an upload in the data directory and prints its
// ID on standard output, alone on its line (scripts take it from there), and
// "Created upload ID in DIR" on standard error. When a hoistr-server listens at
// the default address and does not see the new upload, it serves another data
// directory: create then warns on standard error instead of leaving an upload
// that the running server will not find. It asks that server for the upload as
// hoistr would (GET /api/uploads/ID, plain HTTP, on 127.0.0.1), so nothing new
// is served and no path leaves the process. Called from main, once.
#pragma once

#include "options.h"

namespace hoistr::server {

// The exit status: 0 once the upload is made, whatever the warning; 1 when it
// cannot be made.
int runCreate(const ServerOptions& options);

}  // namespace hoistr::server
