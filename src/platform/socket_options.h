// How long a TCP connection may go unanswered before the system gives it up: a
// link that went down for good, or a peer that vanished, then fails the request
// on it within minutes instead of after a quarter of an hour of retransmissions;
// and whether a connection that is under way stands yet. Safe from any thread, on
// a socket that the calling thread alone uses.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/error.h"

namespace hoistr::platform {

// A socket as the system names it: a file descriptor, or a Windows SOCKET.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

struct DeadLinkLimits {
  // Keep-alive probes: the first after `keepAliveIdle` without traffic, then one
  // every `keepAliveInterval`; `keepAliveProbes` unanswered in a row end the
  // connection, so a silent idle link is given up after idle + probes × interval.
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{30};
  int keepAliveProbes = 3;
  // Data sent and not acknowledged for this long ends the connection.
  std::chrono::seconds unacknowledgedLimit{120};
};

// Sets the limits on a TCP socket, best before it connects. Each option is set on
// its own, so one that the system lacks (an older Windows has no probe count)
// keeps the system's default and the others still apply. Returns the first
// option refused, by name, with the system's cause; OK when all were set.
Error setDeadLinkLimits(NativeSocket socket, const DeadLinkLimits& limits);

// Has the system spread the socket's packets over each round trip (TCP pacing)
// instead of sending a whole congestion window at once. A connection that paused
// between two requests, as it does for each part's answer, would otherwise send
// its window in one burst: more than a slow link's queue holds, and the losses
// cut the window down for seconds on a long link. Caps no rate. OK where the
// system has no such option for one socket (Windows paces only by a setting of
// its own for the whole system, netsh's pacing profile).
Error paceSending(NativeSocket socket);

// Whether a socket call's system error number (errno; on Windows the socket
// error code) says that the link looks down: the connection timed out (the peer
// stayed silent, or the system gave it up), or the system has no way to the
// peer (the network is down or unreachable), rather than the peer refusing or
// resetting it.
bool meansLinkDown(long systemError);

// Whether the socket's TCP connection stands (it has a peer): false while the
// connection is still under way, and when it failed or the socket is no longer open.
bool socketConnected(NativeSocket socket);

// Closes a socket, as the system's close or closesocket does; false when the
// system refused.
bool closeSocket(NativeSocket socket);

}  // namespace hoistr::platform
