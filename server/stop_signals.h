// The signals that stop the server (SIGINT, SIGTERM, SIGHUP), taken out of the
// hands of every thread so that one watcher thread receives them in order.
#pragma once

namespace hoistr::server {

// Blocks the stop signals in the calling thread and every thread it starts
// later, and sets SIGPIPE to ignored. Call in main before any thread starts.
void blockStopSignals();
// Waits for the next stop signal; its number.
int waitForStopSignal();

}  // namespace hoistr::server
