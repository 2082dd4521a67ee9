#include "service/connection_watch.h"

#include <algorithm>

#include "platform/strings.h"

namespace hoistr::service {

std::string limitText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  return ms % 1000 == 0 ? format("%lld s", ms / 1000) : format("%lld ms", ms);
}

std::string ConnectionWatch::look(const Seen& seen) {
  if (!cause_.empty()) return cause_;
  if (!ready_) {
    auto sinceLastCall =
        std::chrono::duration_cast<std::chrono::milliseconds>(seen.now - lastCall_);
    lastCall_ = seen.now;
    if (seen.ready) {
      // The connection's limits are over; the body's watch starts now.
      ready_ = true;
      bodySentAt_ = seen.now;
      bodySent_ = seen.bodySent;
      return {};
    }
    if (!routeStood_) {
      if (seen.routeStands) {
        routeStood_ = true;
        return {};
      }
      if (seen.now - start_ >= limits_.connect) {
        return ended("connecting timed out after " + limitText(limits_.connect));
      }
      return {};
    }
    if (!limits_.usesTls) return {};
    // The handshake's limit counts the time spent waiting for the peer, not the
    // time that the TLS library spends inside one call.
    tlsWaited_ += std::min<std::chrono::milliseconds>(sinceLastCall, kLongestWaitBetweenCalls);
    if (tlsWaited_ >= limits_.tls) {
      return ended("TLS handshake timed out after " + limitText(limits_.tls));
    }
    return {};
  }
  // libcurl counts the bytes that the connection took (on HTTP/1.1 the chunks'
  // framing with them), so a peer that stopped reading, or a dead link, shows as
  // a count that stands still. What is left after the body is the wait for the
  // answer, which has no limit. On HTTP/1.1 the count reaches the bytes read
  // from the body while the last few hundred may still be on their way, the
  // framing making up for them; the limits of the connection itself cover those.
  if (!limits_.watchBody || seen.bodyOver) return {};
  if (seen.bodySent != bodySent_) {
    bodySent_ = seen.bodySent;
    bodySentAt_ = seen.now;
    return {};
  }
  if (seen.now - bodySentAt_ < limits_.stall) return {};
  return ended("no progress sending the part for " + limitText(limits_.stall));
}

}  // namespace hoistr::service
