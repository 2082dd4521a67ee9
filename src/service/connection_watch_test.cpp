/*
 * Feeds scripted progress calls to a ConnectionWatch and checks the text it answers: empty while
 * the exchange may go on, otherwise the cause that ends it. A table pairs limits with a list of
 * calls and the cause expected at the last one. The loop gives each case its own watch and turns
 * the offsets into time points from a fixed start, so minutes of waiting are tested without any
 * delay.
 */
#include "service/connection_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hoistr::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One progress call: when (since the exchange began) and what it shows.
struct Call {
  milliseconds at{};
  bool ready = false;
  // The plain HTTP case shows this at 100 ms only, then expects no connect timeout up to 90 s: the
  // watch has to remember it.
  bool routeStands = false;
  // A running total, not the bytes of one call: repeating the same number means that nothing
  // moved.
  int64_t bodySent = 0;
  bool bodyOver = false;
};

// Calls every second from `from` to `to` (both included), showing the same.
std::vector<Call> everySecond(milliseconds from, milliseconds to, Call shown = {}) {
  std::vector<Call> calls;
  for (milliseconds t = from; t <= to; t += seconds(1)) {
    // Replaces whatever time the caller's Call carried. From 0 s to 10 s makes 11 calls; equal
    // ends make one.
    shown.at = t;
    calls.push_back(shown);
  }
  return calls;
}

// Joins without sorting, so the operands must be given in order of time.
std::vector<Call> operator+(std::vector<Call> a, const std::vector<Call>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ConnectionWatch, EachPhaseEndsAtItsOwnLimit) {
  const ConnectionWatch::Limits https{.connect = seconds(10),
                                      .tls = seconds(10),
                                      .stall = seconds(120),
                                      .usesTls = true,
                                      .watchBody = true};
  // Each variant copies another and changes one field, so a differing outcome comes from that
  // field.
  ConnectionWatch::Limits http = https;
  http.usesTls = false;
  ConnectionWatch::Limits get = http;
  get.watchBody = false;
  ConnectionWatch::Limits shortStall = http;
  shortStall.stall = milliseconds(1500);
  const Call stands{.routeStands = true};
  const Call ready{.ready = true};
  // The time stays zero here; everySecond or the caller fills it in.
  auto sent = [](int64_t bytes, bool over = false) {
    return Call{.ready = true, .bodySent = bytes, .bodyOver = over};
  };

  // For the blocked call, the connection stands at 1 s and the gap to 21 s counts as 2 s. Calls up
  // to 28 s add 7, making 9 of the 10 allowed; the one at 29 s reaches the limit.
  struct Case {
    const char* name;
    ConnectionWatch::Limits limits;
    std::vector<Call> calls;
    std::string cause;  // of the last call; every call before it goes on
  } cases[] = {
      {"no connection within the connect limit", https, everySecond(seconds(0), seconds(10)),
       "connecting timed out after 10 s"},
      {"the connection just in time", https,
       everySecond(seconds(0), seconds(9)) +
           std::vector<Call>{{.at = seconds(10), .routeStands = true}},
       ""},
      {"a TLS peer that never ends the handshake", https,
       everySecond(seconds(5), seconds(5), stands) + everySecond(seconds(6), seconds(15), stands),
       "TLS handshake timed out after 10 s"},
      {"the handshake's limit counts from the connection, not from the start", https,
       everySecond(seconds(0), seconds(8)) + everySecond(seconds(9), seconds(18), stands), ""},
      {"a call that blocked in the TLS library counts two seconds of waiting", https,
       std::vector<Call>{{.at = seconds(1), .routeStands = true}, {.at = seconds(21)}} +
           everySecond(seconds(22), seconds(28)),
       ""},
      {"...and the rest of the limit still applies", https,
       std::vector<Call>{{.at = seconds(1), .routeStands = true}, {.at = seconds(21)}} +
           everySecond(seconds(22), seconds(29)),
       "TLS handshake timed out after 10 s"},
      {"plain HTTP: once the connection stands, no limit until the request goes", http,
       std::vector<Call>{{.at = milliseconds(100), .routeStands = true}} +
           everySecond(seconds(1), seconds(90)),
       ""},
      {"a kept connection: ready at the first call, whatever the time",
       https,
       {{.at = seconds(30), .ready = true}},
       ""},
      {"a body that stops for the stall limit", http,
       std::vector<Call>{{.at = seconds(1), .ready = true},
                         {.at = seconds(2), .ready = true, .bodySent = 100}} +
           everySecond(seconds(3), seconds(122), sent(100)),
       "no progress sending the part for 120 s"},
      {"a body that moves a byte now and then never stalls", http,
       [&] {
         // The totals rise at 100 s, 200 s and so on to 500 s. No gap reaches 120 s though the
         // whole takes far longer, so the stall must be counted from the last progress.
         std::vector<Call> calls{{.at = seconds(1), .ready = true}};
         for (int i = 1; i <= 5; ++i) {
           Call c = sent(i);
           c.at = seconds(100 * i);
           calls.push_back(c);
         }
         return calls;
       }(),
       ""},
      {"the body taken whole: the wait for the answer has no limit", http,
       std::vector<Call>{{.at = seconds(1), .ready = true}} +
           everySecond(seconds(2), seconds(300), sent(5000, true)),
       ""},
      {"a request without a streamed body", get,
       std::vector<Call>{{.at = seconds(1), .ready = true}} +
           everySecond(seconds(2), seconds(300), ready),
       ""},
      {"a limit of no whole seconds is said in milliseconds", shortStall,
       std::vector<Call>{{.at = seconds(1), .ready = true}} +
           std::vector<Call>{{.at = milliseconds(2400), .ready = true},
                             {.at = milliseconds(2500), .ready = true}},
       "no progress sending the part for 1500 ms"},
      {"once ended, ended", http,
       everySecond(seconds(0), seconds(10)) + std::vector<Call>{{.at = seconds(11), .ready = true}},
       "connecting timed out after 10 s"},
  };
  // Not the clock's zero, so mistaking one for the other would shift times by 1000 s.
  const auto start = ConnectionWatch::Clock::time_point() + seconds(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A watch keeps state between calls, so sharing one would carry an ended case into the next.
    ConnectionWatch watch(c.limits, start);
    std::string cause;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      ConnectionWatch::Seen seen{.now = start + call.at,
                                 .ready = call.ready,
                                 .routeStands = call.routeStands,
                                 .bodySent = call.bodySent,
                                 .bodyOver = call.bodyOver};
      cause = watch.look(seen);
      // The exempt case passes its limit at 10 s, before its last call at 11 s, which must still
      // get the same cause. It is matched by name: rename both together.
      if (i + 1 < c.calls.size() && std::string(c.name) != "once ended, ended") {
        // Stops the whole test, whereas the check after the loop lets later cases run.
        ASSERT_TRUE(cause.empty()) << "ended early, at " << call.at.count() << " ms: " << cause;
      }
    }
    EXPECT_EQ(cause, c.cause);
  }
}

}  // namespace
}  // namespace hoistr::service
