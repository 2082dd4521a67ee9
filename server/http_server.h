// HttpServer carries HTTP/1.1 (HTTPS with a certificate) for a Handler, on
// Boost.Beast over Boost.Asio in Beast's own shape: one I/O context run by one
// thread or a few, each connection a chain of asynchronous operations on a strand
// of its own, every read and write under a deadline. The handler's calls,
// which may block on the disk, run on a small pool of disk threads, so that no
// I/O thread ever waits for the disk. A request's head must come whole within
// the read timeout of its first byte, a body may go that long without a byte
// (then the handler answers 408), an idle connection is closed after its
// keep-alive. An answer that closes its connection is followed by the end of
// the sending side, and what the client still sends is read and dropped for a
// bounded time, so that the answer reaches it instead of a reset.
//
// The connections open at once are bounded by the configuration and by the
// process's file descriptors (the soft limit is raised to the hard one first);
// at the bound, or when the system runs out of descriptors or memory, the
// server stops accepting until a connection ends, and says so in its log.
//
// Thread safety: bind and serve from one thread; stop from any thread, at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "exchange.h"
#include "platform/thread_annotations.h"

namespace hoistr::server {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string tlsCert;  // both empty: plain HTTP
  std::string tlsKey;
  std::chrono::seconds readTimeout{60};
  // Connections open at once (fewer when the file descriptors allow fewer);
  // the next one waits in the listen queue.
  size_t maxConnections = 512;
  // Requests in progress when the server stops are given this long to end.
  std::chrono::seconds stopGrace{30};
  // Threads that run the I/O (one keeps up with plain HTTP; more serve many
  // TLS connections), and threads for the handler's disk work; 0: as many as
  // the machine has processors.
  size_t ioThreads = 1;
  size_t diskThreads = 0;
};

class HttpServer {
 public:
  // A server for the handler (not owned); fails on an unusable certificate.
  static Result<std::unique_ptr<HttpServer>> create(const ServerConfig& config, Handler& handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; the port it got (a free one when 0 was asked for).
  Result<int> bind();
  // Serves until stop; returns once every connection has ended. Its first log
  // line says how many connections it serves at once, and what bounds them.
  void serve();
  // Stops taking connections and closes those between requests; requests in
  // progress end first, within the stop grace.
  void stop();

 private:
  struct State;
  class ConnectionBase;
  template <bool kTls>
  class Connection;

  HttpServer(const ServerConfig& config, Handler& handler, std::unique_ptr<State> state);
  void runIo();
  void accept();
  void pause(const std::string& why) REQUIRES(mu_);
  void retryLater();
  void opened(ConnectionBase* connection);
  void ended(ConnectionBase* connection);
  void stopConnections(bool forced);
  void finishStop();

  const ServerConfig config_;
  Handler& handler_;
  std::unique_ptr<State> state_;  // the I/O context, listener, TLS context and disk threads
  size_t limit_ = 0;              // connections at once
  std::string limitLine_;         // the log line that says so

  Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool stopReturning_ GUARDED_BY(mu_) = false;  // stop has nothing left to do
  CondVar stopReturns_;
  bool accepting_ GUARDED_BY(mu_) = false;  // an accept is under way
  bool paused_ GUARDED_BY(mu_) = false;     // no accept until a connection ends
  std::optional<std::chrono::steady_clock::time_point> pauseLogged_ GUARDED_BY(mu_);
  // The open connections, to be told of a stop.
  std::map<ConnectionBase*, std::weak_ptr<ConnectionBase>> connections_ GUARDED_BY(mu_);
};

}  // namespace hoistr::server
