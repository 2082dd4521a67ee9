// HttpService answers the upload protocol over HTTP/1.1 (HTTPS with a
// certificate) on cpp-httplib, with a pool of worker threads large enough for
// a client's parallel part uploads. It turns requests into Store calls and the
// Store's answers into statuses with JSON bodies; every refusal is a 4xx with
// a JSON "error" member and changes nothing. In discard mode it has no Store:
// every upload exists and bodies are read and dropped. Thread safety: bind and
// serve from one thread; stop from any thread, at any time.
#pragma once

#include <memory>
#include <string>

#include "error.h"
#include "store.h"

namespace httplib {
class Server;
}

namespace hoistr::server {

struct ServiceConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string tlsCert;  // both empty: plain HTTP
  std::string tlsKey;
  bool discard = false;
  size_t workers = 128;
  // How long a request may go without a byte; a part's body that stalls this
  // long is answered 408.
  int readTimeoutSeconds = 60;
};

class HttpService {
 public:
  // A service on the store (which it does not own; null in discard mode).
  static Result<std::unique_ptr<HttpService>> create(const ServiceConfig& config, Store* store);
  ~HttpService();

  // Binds the listening socket; the port it got (a free one when 0 was asked for).
  Result<int> bind();
  // Serves until stop; returns once the workers have ended.
  void serve();
  // Stops taking connections; requests in progress run on.
  void stop();

 private:
  HttpService(const ServiceConfig& config, Store* store, std::unique_ptr<httplib::Server> server);
  void route();
  void routeStoring();
  void routeDiscarding();

  ServiceConfig config_;
  Store* store_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace hoistr::server
