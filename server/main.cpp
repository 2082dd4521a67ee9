// hoistr-server: the reference upload service that hoistr uploads to.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discard_service.h"
#include "http_service.h"
#include "options.h"
#include "request_log.h"
#include "stop_signals.h"
#include "store.h"

using namespace hoistr::server;

namespace {

int serve(const ServerOptions& options) {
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
  std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  auto listening = [&](int port) {
    requestlog::line(format("Listening on %s://%s:%d (%s)",
                            options.tlsCert.empty() ? "http" : "https", host.c_str(), port,
                            options.discard ? "discard mode: nothing is stored"
                                            : ("data in " + options.dataDir).c_str()));
  };
  // The signal watcher's stop and main's end of the service, never at once: main
  // destroys the service once serve has returned, which may be while the stop
  // that made it return is still on its way out.
  struct StopGuard {
    std::mutex mu;
    bool served = false;
  };
  auto guard = std::make_shared<StopGuard>();
  auto served = [&guard] {
    std::lock_guard lock(guard->mu);
    guard->served = true;
  };
  // Stops the service on the first stop signal.
  auto watchStopSignals = [&guard](auto* running) {
    std::thread([running, guard] {
      int sig = waitForStopSignal();
      requestlog::line(format("Stopping on signal %d", sig));
      {
        std::lock_guard lock(guard->mu);
        if (!guard->served) running->stop();
      }
      // Connections idle between requests hold their worker until their keep-alive
      // ends. Everything stored is durable at any moment, so the wait is bounded.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      requestlog::line("Stopped");
      ::_exit(0);
    }).detach();
  };

  if (options.discard && options.tlsCert.empty()) {
    DiscardService service(options.host, options.port);
    auto port = service.bind();
    if (!port) {
      std::fprintf(stderr, "hoistr-server: %s\n", port.error().message().c_str());
      return 1;
    }
    listening(*port);
    watchStopSignals(&service);
    service.serve();
    served();
    requestlog::line("Stopped");
    return 0;
  }

  ServiceConfig config;
  config.host = options.host;
  config.port = options.port;
  config.tlsCert = options.tlsCert;
  config.tlsKey = options.tlsKey;
  config.discard = options.discard;
  auto service = HttpService::create(config, store.get());
  if (!service) {
    std::fprintf(stderr, "hoistr-server: %s\n", service.error().message().c_str());
    return 1;
  }
  auto port = (*service)->bind();
  if (!port) {
    std::fprintf(stderr, "hoistr-server: %s\n", port.error().message().c_str());
    return 1;
  }
  listening(*port);
  watchStopSignals(service->get());
  (*service)->serve();
  served();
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
    case ServerOptions::Mode::kCreate: {
      auto id = createUpload(options->dataDir);
      if (!id) {
        std::fprintf(stderr, "hoistr-server: cannot create an upload: %s\n",
                     id.error().message().c_str());
        return 1;
      }
      std::printf("%s\n", id->c_str());
      return 0;
    }
    case ServerOptions::Mode::kServe:
      return serve(*options);
  }
  return 1;
}
