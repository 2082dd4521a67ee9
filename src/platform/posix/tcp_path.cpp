// Linux's own tcp_info, which has fields (the shortest round trip) that the C
// library's copy of the structure lacks; the two headers do not go together, so
// this reading has a file of its own.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstddef>

#include "platform/socket_options.h"

namespace hoistr::platform {

std::optional<TcpPathSample> sampleTcpPath(NativeSocket socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Older kernels fill less; without the shortest round trip there is no telling.
  if (size < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt) return std::nullopt;
  // Linux's ssthresh before the first loss: TCP_INFINITE_SSTHRESH.
  constexpr uint32_t kNoThresholdYet = 0x7fffffff;
  return TcpPathSample{
      .slowStart = info.tcpi_snd_ssthresh >= kNoThresholdYet,
      .window = info.tcpi_snd_cwnd,
      .unacknowledged = info.tcpi_unacked,
      .roundTrip = std::chrono::microseconds(info.tcpi_rtt),
      .shortestRoundTrip = std::chrono::microseconds(info.tcpi_min_rtt),
      .sinceLastAcknowledgement = std::chrono::milliseconds(info.tcpi_last_ack_recv),
  };
}

}  // namespace hoistr::platform
