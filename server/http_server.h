// HttpServer carries HTTP/1.1 (HTTPS with a certificate) for a Handler, on
// Boost.Beast over Boost.Asio: one thread per connection, each with an I/O
// context of its own, so that a handler may block on the disk without holding
// up other connections. Every read and write has a deadline (the connection's
// timer; for a plain body, the timeout of its poll): a request's head must come
// whole within the read timeout of its first byte, a body may go that long
// without a byte (then the handler answers 408), an idle connection is closed
// after its keep-alive. An answer that closes its connection is followed by the
// end of the sending side, and what the client still sends is read and dropped
// for a bounded time, so that the answer reaches it instead of a reset.
//
// Thread safety: bind and serve from one thread; stop from any thread, at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "exchange.h"

namespace hoistr::server {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string tlsCert;  // both empty: plain HTTP
  std::string tlsKey;
  std::chrono::seconds readTimeout{60};
  // Connections open at once; the next one waits in the listen queue.
  size_t maxConnections = 512;
  // Requests in progress when the server stops are given this long to end.
  std::chrono::seconds stopGrace{30};
};

class Connection;

class HttpServer {
 public:
  // A server for the handler (not owned); fails on an unusable certificate.
  static Result<std::unique_ptr<HttpServer>> create(const ServerConfig& config, Handler& handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; the port it got (a free one when 0 was asked for).
  Result<int> bind();
  // Serves until stop; returns once every connection has ended.
  void serve();
  // Stops taking connections and closes those between requests; requests in
  // progress end first, within the stop grace.
  void stop();

 private:
  struct State;
  HttpServer(const ServerConfig& config, Handler& handler, std::unique_ptr<State> state);
  void accept();
  void ended(Connection* connection);
  void joinEnded();

  const ServerConfig config_;
  Handler& handler_;
  std::unique_ptr<State> state_;  // the listener and the TLS context

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;              // guarded by mu_
  bool waitingForRoom_ = false;        // guarded by mu_: accepting paused at the limit
  std::set<Connection*> connections_;  // guarded by mu_
  // The connections' threads, joined once their connection has ended (by the
  // accepting thread as it goes, and all of them before serve returns): a thread
  // still tearing down as the process exits would leave its thread-local state
  // (OpenSSL's, for one) half freed.
  std::map<Connection*, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread> endedThreads_;       // guarded by mu_
};

}  // namespace hoistr::server
