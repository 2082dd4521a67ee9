// DiscardService is the discard mode of hoistr-server over plain HTTP/1.1: every
// upload exists, every request body is read to its end and dropped, nothing is
// stored, and the answers are those of HttpService's discard mode. It exists for
// benchmarks, which measure the client: the HTTP library reads a body 4 KiB at a
// time and polls the socket before every read, which cost the server more CPU
// than the client spent sending. Here a body is read in pieces of up to 1 MiB,
// with one system call each. (HTTPS in discard mode stays with HttpService.)
//
// One thread per connection, at most maxConnections at once; persistent
// connections, "Expect: 100-continue", chunked and sized bodies. Thread safety:
// bind and serve from one thread; stop from any thread, at any time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

#include "error.h"

namespace hoistr::server {

class DiscardService {
 public:
  // A sender silent for readTimeoutSeconds is given up.
  DiscardService(std::string host, int port, int readTimeoutSeconds = 60,
                 size_t maxConnections = 128);
  ~DiscardService();
  DiscardService(const DiscardService&) = delete;
  DiscardService& operator=(const DiscardService&) = delete;

  // Binds the listening socket; the port it got (a free one when 0 was asked for).
  Result<int> bind();
  // Serves until stop; returns once every connection has ended.
  void serve();
  // Stops taking connections and closes those that wait for a next request;
  // requests in progress run on.
  void stop();

 private:
  friend class DiscardConnection;

  // A connection's thread: before waiting for its next request, and false when
  // the service stops; the connection is then closed.
  bool markIdle(int fd);
  void markBusy(int fd);
  void ended(int fd);

  const std::string host_;
  const int port_;
  const int readTimeoutSeconds_;
  const size_t maxConnections_;
  int listenFd_ = -1;

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::set<int> open_;  // every connection's socket
  std::set<int> idle_;  // of them, those waiting for a next request
};

}  // namespace hoistr::server
