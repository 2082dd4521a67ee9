// hoistr-server: the reference upload service that hoistr uploads to.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "create_command.h"
#include "discard_service.h"
#include "http_service.h"
#include "options.h"
#include "request_log.h"
#include "stop_signals.h"
#include "store.h"

using namespace hoistr::server;

#if defined(__SANITIZE_THREAD__)
// cpp-httplib comes as a shared library built without ThreadSanitizer, so the
// synchronization inside it (function-local statics guarded by atomics, among
// others) is invisible to the sanitizer, which then takes the library's own
// memcpy and memcmp calls for races between its worker threads. Memory calls
// made from inside that library are not checked; every access made by the
// service's own code still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace {

// The watcher stops the service on the first stop signal. The service must
// outlive its stop call, so once serve has returned, main waits for that call to
// return (finishServing) before letting the service go.
struct Handover {
  std::mutex mu;
  std::condition_variable done;
  bool stopping = false;
  bool stopped = false;
  bool served = false;  // serve has returned: nothing left to stop
};

template <typename Service>
std::shared_ptr<Handover> watchStopSignals(Service* running) {
  auto handover = std::make_shared<Handover>();
  std::thread([running, handover] {
    int sig = waitForStopSignal();
    requestlog::line(format("Stopping on signal %d", sig));
    {
      std::lock_guard<std::mutex> lock(handover->mu);
      if (handover->served) return;
      handover->stopping = true;
    }
    running->stop();
    {
      std::lock_guard<std::mutex> lock(handover->mu);
      handover->stopped = true;
    }
    handover->done.notify_all();
    // Connections idle between requests hold their worker until their keep-alive
    // ends. Everything stored is durable at any moment, so the wait is bounded.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    requestlog::line("Stopped");
    ::_exit(0);
  }).detach();
  return handover;
}

int finishServing(Handover& handover) {
  {
    std::unique_lock<std::mutex> lock(handover.mu);
    handover.done.wait(lock, [&] { return !handover.stopping || handover.stopped; });
    handover.served = true;
  }
  requestlog::line("Stopped");
  return 0;
}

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
  if (options.discard && options.tlsCert.empty()) {
    DiscardService service(options.host, options.port, options.readTimeoutSeconds);
    auto port = service.bind();
    if (!port) {
      std::fprintf(stderr, "hoistr-server: %s\n", port.error().message().c_str());
      return 1;
    }
    listening(*port);
    auto handover = watchStopSignals(&service);
    service.serve();
    return finishServing(*handover);
  }

  ServiceConfig config;
  config.host = options.host;
  config.port = options.port;
  config.tlsCert = options.tlsCert;
  config.tlsKey = options.tlsKey;
  config.discard = options.discard;
  config.readTimeoutSeconds = options.readTimeoutSeconds;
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
  auto handover = watchStopSignals(service->get());
  (*service)->serve();
  return finishServing(*handover);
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
