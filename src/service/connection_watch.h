// The time limits of one exchange, watched from libcurl's progress calls: the
// TCP connection (through a proxy: the tunnel) must stand within the connect
// limit, the TLS handshake on it must be done within its own, and a streamed
// body must make progress at least once per stall limit. libcurl has one limit
// for the whole way to a usable connection and none for a body that stops; this
// has one per phase.
//
// Over time and progress alone: the caller tells what libcurl and the sockets
// show at each call, the watch reads no clock and asks no socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace hoistr::service {

// libcurl calls its progress callback at least once a second while it waits for
// the network. A longer gap between two calls is time that libcurl spent inside
// a call of the TLS library: Schannel checks the server's certificate, its
// revocation included, in calls that block until the check is over (a lookup
// may wait 15-20 s for a revocation server that drops packets). Of such a gap,
// this much counts as waiting for the peer.
inline constexpr std::chrono::seconds kLongestWaitBetweenCalls{2};

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds connect{};
    std::chrono::milliseconds tls{};
    std::chrono::milliseconds stall{};
    bool usesTls = false;    // a TLS handshake follows the connection
    bool watchBody = false;  // the request streams a body whose progress counts
  };

  // What one progress call shows.
  struct Seen {
    Clock::time_point now{};
    // libcurl has the connection ready (TLS included) and the request is on
    // its way.
    bool ready = false;
    // The TCP connection stands (through a proxy: the proxy answered CONNECT);
    // asked only while routeKnown() is false.
    bool routeStands = false;
    // The body's bytes that the connection took, as libcurl counts them.
    int64_t bodySent = 0;
    // Nothing more of the body can stall: a final answer came, or the reader
    // ended and the connection took all it gave.
    bool bodyOver = false;
  };

  ConnectionWatch(Limits limits, Clock::time_point start)
      : limits_(limits), start_(start), lastCall_(start) {}

  // Empty while the exchange may go on; else why it ends now, in the words of
  // its error ("connecting timed out after 10 s"). Once a limit is passed the
  // watch says so again at every later call.
  std::string look(const Seen& seen);

  // Whether the TCP connection has been seen to stand, or the request is on its way.
  bool routeKnown() const { return routeStood_ || ready_; }
  bool ready() const { return ready_; }
  const Limits& limits() const { return limits_; }

 private:
  std::string ended(std::string cause) {
    cause_ = std::move(cause);
    return cause_;
  }

  Limits limits_;
  Clock::time_point start_;
  Clock::time_point lastCall_;
  bool routeStood_ = false;
  bool ready_ = false;
  std::chrono::milliseconds tlsWaited_{};  // waited for the TLS peer since the route stood
  int64_t bodySent_ = 0;
  Clock::time_point bodySentAt_{};
  std::string cause_;
};

// "30 s", or "1500 ms" for a limit that is no whole number of seconds.
std::string limitText(std::chrono::milliseconds limit);

}  // namespace hoistr::service
