#include "service/link_room.h"

#include <algorithm>

namespace hoistr::service {

LinkLook lookAtLink(std::span<const SendUnderWay> sends,
                    std::chrono::steady_clock::duration quietFor) {
  using std::chrono::microseconds;
  if (sends.size() < kSendsAlwaysAllowed) return {};
  microseconds longest{};
  for (const SendUnderWay& s : sends) {
    if (s.path) longest = std::max(longest, s.path->shortestRoundTrip);
  }
  if (longest < kLongPath) return {};
  LinkLook look;
  for (const SendUnderWay& s : sends) {
    if (!s.onItsWay) {
      look.taken = look.taken || s.age < kConnectingHeldFor;
      continue;
    }
    // A connection with nothing in flight waits for its answer, or for a peer
    // that takes nothing: it says nothing of the link.
    if (!s.path || s.path->unacknowledged == 0) continue;
    const microseconds shortest = s.path->shortestRoundTrip;
    if (s.path->sinceLastAcknowledgement >= std::max<microseconds>(kSilentFor, 4 * shortest)) {
      continue;
    }
    // A standing queue: a quarter of the path's own round trip and more. Round
    // trips that wander by less (a loaded host, a busy radio) are no queue.
    if (s.path->roundTrip > shortest + shortest / 4 + std::chrono::milliseconds(5)) {
      look.queueSeen = look.taken = true;
    }
    // A window that stopped growing in slow start for a round trip is held by
    // the sender's own buffer, not by the link.
    if (s.path->slowStart && (s.path->window > s.windowBefore || s.windowBeforeAge < shortest)) {
      look.taken = true;
    }
  }
  if (!look.queueSeen && quietFor < std::max<microseconds>(kQuietFor, kQuietRoundTrips * longest)) {
    look.taken = true;
  }
  return look;
}

}  // namespace hoistr::service
