// Whether the link has room for one more part's send. Each part goes up on a
// connection of its own, and every new connection starts in slow start,
// doubling its window each round trip. On a long path a link that two
// connections fill already gains nothing from more: the newcomers overflow the
// path's queue together with those under way, and one that comes out of that
// with a small window carries its part at a trickle long after the others are
// done. So beyond two sends, another one starts only while those under way
// leave the link room: none still doubling its window, and no queue on the
// path for a while (round trips near the shortest seen). Where packets are
// lost at random, windows stay small and queues empty, and every worker sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/socket_options.h"

namespace hoistr::service {

// A send under way, as the gate sees it.
struct SendUnderWay {
  // Whether its connection is known yet (it stands and the request is on its
  // way), and how long ago the send began.
  bool onItsWay = false;
  std::chrono::steady_clock::duration age{};
  // The connection's state now, if the system tells it; its window as the gate
  // saw it before, and how long ago (a window is told to have stopped growing
  // only after a whole round trip without growth).
  std::optional<platform::TcpPathSample> path;
  uint32_t windowBefore = 0;
  std::chrono::steady_clock::duration windowBeforeAge{};
};

// Sends that always go: while one waits for its part's answer, the other keeps
// the link busy.
inline constexpr size_t kSendsAlwaysAllowed = 2;
// Paths shorter than this are left alone: windows there grow back within
// moments, and a round trip of a few milliseconds says nothing of queues.
inline constexpr std::chrono::milliseconds kLongPath{10};
// A send whose connection is not known yet holds the next one back for this
// long at most: the new connection may be on its way to a dead link.
inline constexpr std::chrono::seconds kConnectingHeldFor{2};
// A connection with data in flight that has heard nothing from its peer for
// this long (and for four round trips) says nothing of the link's room: the link
// may be down, and the parts that wait are then tried, and given up, as before.
inline constexpr std::chrono::seconds kSilentFor{1};

// How long the gate must have seen no queue before one more send goes: the
// connections that fill a link drain its queue for a moment after each loss,
// and a newcomer let in then finds the queue full again a little later. At
// least this long, and at least this many of the path's round trips.
inline constexpr std::chrono::seconds kQuietFor{2};
inline constexpr int kQuietRoundTrips = 8;

struct LinkLook {
  bool taken = false;      // one more send would only compete with those under way
  bool queueSeen = false;  // a queue stands on the path now
};

// Looks at the sends under way; `quietFor` is how long the looks before this one
// have seen no queue, without a gap.
LinkLook lookAtLink(std::span<const SendUnderWay> sends,
                    std::chrono::steady_clock::duration quietFor);

}  // namespace hoistr::service
