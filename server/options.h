// The command line of hoistr-server: serve (the default) or `create`, with their
// options. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace hoistr::server {

inline constexpr int kDefaultReadTimeoutSeconds = 60;
inline constexpr int kMaxReadTimeoutSeconds = 86400;
inline constexpr int kMaxThreads = 256;

struct ServerOptions {
  enum class Mode { kServe, kCreate, kHelp };
  Mode mode = Mode::kServe;
  std::string host = "127.0.0.1";
  int port = 0;  // set to the default port by parseOptions
  std::string dataDir = "./hoistr-data";
  std::string tlsCert;
  std::string tlsKey;
  bool discard = false;
  // How long the server waits for the next byte of a request before it gives
  // the client up; a part's body that stalls this long is answered 408.
  int readTimeoutSeconds = kDefaultReadTimeoutSeconds;
  // Threads that run the connections' I/O. One keeps up with several GB/s
  // of plain HTTP, and every further one costs CPU in hand-offs between them;
  // more pay off for many TLS connections at once.
  int threads = 1;
};

// The port of the client's default service URL, which the server listens on by default.
int defaultPort();

// The options from argv (argv[0] is the program), or the option error's message.
Result<ServerOptions> parseOptions(const std::vector<std::string>& args);

// The usage text, for standard output on --help and standard error after an option error.
std::string usageText();

}  // namespace hoistr::server
