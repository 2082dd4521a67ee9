// hoistr-server: the reference upload service that hoistr uploads to.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "create_command.h"
#include "http_server.h"
#include "options.h"
#include "protocol.h"
#include "request_log.h"
#include "stop_signals.h"
#include "store.h"

using namespace hoistr::server;

namespace {

// Builds the parts in the order they depend on one another: store, protocol, server. Locals are
// destroyed in reverse, so the store outlives the protocol that points to it, and the protocol
// outlives the server that was given it. Returns 1 when the store, the server or the port fails, 0
// after a stop.
int serve(const ServerOptions& options) {
  // Comes before any thread is started here, because a new thread inherits the signal mask of the
  // one that starts it.
  blockStopSignals();
  std::unique_ptr<Store> store;
  if (!options.discard) {
    auto opened = Store::open(options.dataDir);
    if (!opened) {
      std::fprintf(stderr, "hoistr-server: %s\n", opened.error().message().c_str());
      return 1;
    }
    store = std::move(*opened);
  }
  // In discard mode store is still null here, and that null is what makes the protocol discard.
  Protocol protocol(store.get(), std::chrono::seconds(options.readTimeoutSeconds));
  ServerConfig config;
  config.host = options.host;
  config.port = options.port;
  config.tlsCert = options.tlsCert;
  config.tlsKey = options.tlsKey;
  config.readTimeout = std::chrono::seconds(options.readTimeoutSeconds);
  config.ioThreads = static_cast<size_t>(options.threads);
  auto server = HttpServer::create(config, protocol);
  if (!server) {
    std::fprintf(stderr, "hoistr-server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto port = (*server)->bind();
  if (!port) {
    std::fprintf(stderr, "hoistr-server: %s\n", port.error().message().c_str());
    return 1;
  }
  // An IPv6 host gets back the brackets that parseListen took off, so "::1" is logged as "[::1]"
  // and the port's colon stands apart.
  std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  // Shows the port that bind returned, since options.port may be 0 for a free one.
  requestlog::line(format("Listening on %s://%s:%d (%s)",
                          options.tlsCert.empty() ? "http" : "https", host.c_str(), *port,
                          options.discard ? "discard mode: nothing is stored"
                                          : ("data in " + options.dataDir).c_str()));
  // The watcher's last touch of the server is its stop call, which serve
  // waits for before it returns.
  HttpServer* running = server->get();
  std::thread([running] {
    int sig = waitForStopSignal();
    requestlog::line(format("Stopping on signal %d", sig));
    running->stop();
  }).detach();
  running->serve();
  requestlog::line("Stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(std::vector<std::string>(argv, argv + argc));
  if (!options) {
    std::fprintf(stderr, "hoistr-server: %s\n\n%s", options.error().message().c_str(),
                 usageText().c_str());
    return 2;
  }
  switch (options->mode) {
    case ServerOptions::Mode::kHelp:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case ServerOptions::Mode::kCreate:
      return runCreate(*options);
    case ServerOptions::Mode::kServe:
      return serve(*options);
  }
  return 1;
}
