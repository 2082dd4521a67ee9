#include "platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hoistr::platform {
namespace {

void setOption(NativeSocket socket, int level, int name, const char* label, long long value,
               Error& firstRefusal) {
  int v = static_cast<int>(value);
  if (::setsockopt(socket, level, name, &v, sizeof v) == 0 || !firstRefusal.ok()) return;
  firstRefusal = errorf("%s: %s", label, std::strerror(errno));
}

}  // namespace

Error setDeadLinkLimits(NativeSocket socket, const DeadLinkLimits& limits) {
  Error refused;
  setOption(socket, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1, refused);
  setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", limits.keepAliveIdle.count(),
            refused);
  setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", limits.keepAliveInterval.count(),
            refused);
  setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", limits.keepAliveProbes, refused);
  // Also bounds the keep-alive probes of an idle connection, and the probes of a
  // peer that keeps its receive window shut.
  setOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT",
            std::chrono::milliseconds(limits.unacknowledgedLimit).count(), refused);
  return refused;
}

Error paceSending(NativeSocket socket) {
#ifdef SO_MAX_PACING_RATE
  // Any highest rate but "none" has Linux pace the connection at the rate that
  // its window and round trip give; this one is beyond any link.
  unsigned long rate = ~0UL - 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate) != 0) {
    return errorf("SO_MAX_PACING_RATE: %s", std::strerror(errno));
  }
#else
  (void)socket;
#endif
  return Error::OK();
}

bool meansLinkDown(long systemError) {
  // A connection the system gives up reports the soft error it saw, if any: an
  // unreachable host or network that the routers told of, else the time-out.
  return systemError == ETIMEDOUT || systemError == ENETUNREACH || systemError == EHOSTUNREACH ||
         systemError == ENETDOWN;
}

bool socketConnected(NativeSocket socket) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

bool closeSocket(NativeSocket socket) {
  return ::close(socket) == 0;
}

}  // namespace hoistr::platform
