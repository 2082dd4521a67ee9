#include <winsock2.h>
// After winsock2.h, which they need.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include "platform/socket_options.h"
#include "platform/windows/wide.h"

namespace hoistr::platform {
namespace {

// Options of IPPROTO_TCP that mingw-w64's headers do not name yet, with the
// values of the Windows SDK's ws2ipdef.h.
constexpr int kTcpMaxRt = 5;     // TCP_MAXRT, in seconds: Windows Vista and later
constexpr int kTcpKeepCnt = 16;  // TCP_KEEPCNT: Windows 10 1703 and later

void setOption(NativeSocket socket, int level, int name, const char* label, long long value,
               Error& firstRefusal) {
  DWORD v = static_cast<DWORD>(value);
  if (setsockopt(socket, level, name, reinterpret_cast<const char*>(&v), sizeof v) == 0 ||
      !firstRefusal.ok()) {
    return;
  }
  firstRefusal = errorf("%s: %s", label,
                        windows::systemMessage(static_cast<DWORD>(WSAGetLastError())).c_str());
}

}  // namespace

Error setDeadLinkLimits(NativeSocket socket, const DeadLinkLimits& limits) {
  Error refused;
  // Turns keep-alive on with both times, in milliseconds, on every Windows.
  tcp_keepalive keepAlive{};
  keepAlive.onoff = 1;
  keepAlive.keepalivetime =
      static_cast<ULONG>(std::chrono::milliseconds(limits.keepAliveIdle).count());
  keepAlive.keepaliveinterval =
      static_cast<ULONG>(std::chrono::milliseconds(limits.keepAliveInterval).count());
  DWORD returned = 0;
  if (WSAIoctl(socket, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned,
               nullptr, nullptr) != 0) {
    refused = errorf("SIO_KEEPALIVE_VALS: %s",
                     windows::systemMessage(static_cast<DWORD>(WSAGetLastError())).c_str());
  }
  // Without it Windows sends 10 probes: more than five minutes for an idle link.
  setOption(socket, IPPROTO_TCP, kTcpKeepCnt, "TCP_KEEPCNT", limits.keepAliveProbes, refused);
  setOption(socket, IPPROTO_TCP, kTcpMaxRt, "TCP_MAXRT", limits.unacknowledgedLimit.count(),
            refused);
  return refused;
}

Error paceSending(NativeSocket) {
  return Error::OK();
}

// Winsock's words for the same (its list of error codes): WSAENETRESET for a
// connection that keep-alive found dead, WSAECONNABORTED for one the system
// aborted, as after TCP_MAXRT of retransmissions without answer.
bool meansLinkDown(long systemError) {
  return systemError == WSAETIMEDOUT || systemError == WSAENETUNREACH ||
         systemError == WSAEHOSTUNREACH || systemError == WSAENETDOWN ||
         systemError == WSAENETRESET || systemError == WSAECONNABORTED;
}

bool socketConnected(NativeSocket socket) {
  sockaddr_storage peer{};
  int size = sizeof peer;
  return ::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

bool closeSocket(NativeSocket socket) {
  return ::closesocket(static_cast<SOCKET>(socket)) == 0;
}

}  // namespace hoistr::platform
