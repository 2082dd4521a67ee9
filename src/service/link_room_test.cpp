/*
 * Runs lookAtLink over a table of cases, each a set of sends with the answer expected for it. The
 * helpers build sends that are unremarkable by default, so a case differs only in what it is
 * about. Both results are checked: taken from the table, queueSeen from the case's name.
 */
#include "service/link_room.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace hoistr::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A send on a connection that stands, on a path of the given shortest round trip.
SendUnderWay sending(milliseconds shortest, milliseconds now, uint32_t window = 1000,
                     uint32_t windowBefore = 1000, bool slowStart = false,
                     uint32_t unacknowledged = 800) {
  // By default the window has not grown, the connection is out of slow start, and 800
  // unacknowledged keeps the send from being skipped as idle. The last value, 20 ms since the last
  // acknowledgement, is far below the second of silence that would also skip it.
  SendUnderWay s;
  s.onItsWay = true;
  s.age = seconds(5);
  s.path =
      platform::TcpPathSample{slowStart, window, unacknowledged, now, shortest, milliseconds(20)};
  s.windowBefore = windowBefore;
  // Exactly one round trip is old enough: the age is no longer below the shortest round trip, so
  // in slow start only a grown window marks the link as taken.
  s.windowBeforeAge = shortest;  // a round trip ago
  return s;
}

// A send on a connection that stands, of whose path the system tells nothing.
SendUnderWay untold() {
  // The path stays empty, so this send adds nothing to the longest round trip and is passed over.
  SendUnderWay s;
  s.onItsWay = true;
  return s;
}

// onItsWay stays false, so only the age decides: below two seconds it holds the next send back.
SendUnderWay connecting(std::chrono::steady_clock::duration age) {
  SendUnderWay s;
  s.age = age;
  return s;
}

TEST(LinkRoom, BeyondTwoSendsOnALongPathOnlyWhileTheLinkHasRoom) {
  const milliseconds longPath{150}, lan{1};
  // The queue limit for a 150 ms path is 150 + 37.5 + 5 = 192.5 ms, so 155 is no queue and 220 is
  // one. For 40 ms it is 55, which 49 and 47 stay under.
  const SendUnderWay steady = sending(longPath, milliseconds(155));
  // Ten quiet seconds by default exceed both two seconds and eight round trips, so the quiet rule
  // decides only where a case sets its own time. With a 300 ms path eight round trips are 2.4 s,
  // and two seconds are too few.
  struct Case {
    const char* name;
    std::vector<SendUnderWay> sends;
    bool taken;
    std::chrono::steady_clock::duration quietFor = seconds(10);
  } cases[] = {
      {"no send yet", {}, false},
      {"one send, still doubling its window", {sending(longPath, longPath, 400, 200, true)}, false},
      {"two sends, the link without a queue", {steady, steady}, false},
      {"a queue stands on the path", {steady, sending(longPath, milliseconds(220))}, true},
      {"round trips that wander by a fifth: no queue",
       {sending(milliseconds(40), milliseconds(49)), sending(milliseconds(40), milliseconds(47))},
       false},
      {"a window still doubling", {steady, sending(longPath, longPath, 400, 200, true)}, true},
      {"slow start held by the send buffer",
       {steady, sending(longPath, longPath, 3000, 3000, true)},
       false},
      {"the first look at a send in slow start",
       {steady, sending(longPath, longPath, 20, 0, true)},
       true},
      {"a window that has not grown for less than a round trip",
       {steady,
        [&] {
          // The window stands at 3000 both times, but the earlier look is only 30 ms old on a 150
          // ms path, too soon to tell that growth has stopped.
          SendUnderWay s = sending(longPath, longPath, 3000, 3000, true);
          s.windowBeforeAge = milliseconds(30);
          return s;
        }()},
       true},
      {"no queue now, but for less than two seconds", {steady, steady}, true, milliseconds(1500)},
      {"no queue now, but for less than eight round trips",
       {steady, sending(milliseconds(300), milliseconds(305))},
       true,
       seconds(2)},
      {"a connection on its way", {steady, connecting(milliseconds(300))}, true},
      {"a queue, but no word from the peer for a second: the link may be down",
       {steady,
        [&] {
          // 400 ms would count as a queue, but one second of silence reaches the limit (the larger
          // of 1 s and 4 * 150 ms), so the send is skipped before its round trip is compared.
          SendUnderWay s = sending(longPath, milliseconds(400));
          s.path->sinceLastAcknowledgement = seconds(1);
          return s;
        }()},
       false},
      {"a connection on its way for long: maybe a dead link",
       {steady, connecting(seconds(3))},
       false},
      {"a queued round trip with nothing in flight (waiting for the answer)",
       {steady, sending(longPath, milliseconds(400), 1000, 1000, false, 0)},
       false},
      {"random loss: small windows, no queue",
       {sending(milliseconds(40), milliseconds(41), 30, 40),
        sending(milliseconds(40), milliseconds(42), 25, 20)},
       false},
      {"a short path is left alone",
       {sending(lan, milliseconds(30), 400, 200, true), connecting(milliseconds(1))},
       false},
      {"nothing known of the path (the system does not tell)",
       {connecting(seconds(3)), untold()},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkLook look = lookAtLink(c.sends, c.quietFor);
    EXPECT_EQ(look.taken, c.taken);
    // The expected value hangs on the name: a case that should see a queue must begin with these
    // words, and no other case may.
    EXPECT_EQ(look.queueSeen, std::string_view(c.name).starts_with("a queue stands"));
  }
}

}  // namespace
}  // namespace hoistr::service
