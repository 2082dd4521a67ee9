// A network link between two network namespaces, emulated in user space for
// kernels without netem: a TUN device in each namespace, and between them, per
// direction, netem's model of a link:
//   loss    each packet is dropped with the given probability, on its way in;
//   limit   a router's queue in front of the link: a packet that finds `limit`
//           packets waiting for the link is dropped (tail drop);
//   rate    the link sends one packet at a time: L bytes occupy it for
//           L * 8 / rate seconds, and packets queue behind each other;
//   delay   after the link, each packet travels for the same time (the wire
//           holds any number of them, so the queue limit counts only the ones
//           still waiting: unlike netem, whose limit also counts those in flight);
//   jitter  each packet travels for up to this much longer: the extra time is
//           drawn anew every 5 ms (a radio link's retries, a busy router's
//           scheduling come and go), and a packet never overtakes the one before
//           it, so packets bunch where the extra time falls. (Drawn per packet
//           and kept in order, it would settle near its top on a busy link: each
//           packet would wait for the worst of the hundreds before it.)
// "Up" is the client's namespace to the server's, "down" the way back.
//
//   link_emulator --client-netns NAME --server-netns NAME [--client-dev tunc]
//     [--server-dev tuns] [--delay MS] [--up-delay MS] [--down-delay MS]
//     [--rate MBIT] [--up-rate MBIT] [--down-rate MBIT] [--loss PERCENT]
//     [--up-loss PERCENT] [--down-loss PERCENT] [--jitter MS] [--up-jitter MS]
//     [--down-jitter MS] [--limit PACKETS] [--coalesce MICROSECONDS] [--seed N]
//
// A rate of 0 is no limit. The limit defaults to 1000 packets, as netem's.
// Packets due within --coalesce microseconds (default 200) of the first one due
// leave with it, in one wake-up: up to that much early, in bursts such as a
// network card's interrupt coalescing makes; 0 sends each at its time.
// The namespaces are names under /var/run/netns (as `ip netns add` makes them)
// or paths such as /proc/PID/ns/net. The devices are created down and without
// addresses; once they exist the program prints "ready" on standard output, and
// the caller gives them addresses and brings them up. They vanish when the
// program ends.
//   SIGUSR1 cuts the link for good: everything queued or in flight is dropped, and
//           so is every packet after it (until SIGUSR2, which mends it);
//   SIGHUP prints the counters on standard error (a line per direction of
//           name=value pairs: packets received, forwarded, lost, dropped by a full
//           queue, by the cut or by the device, the longest queue, how late the
//           deliveries were on average (below 0: early) and at most, how many
//           more than 1 ms late, and how early at most), and starts them again;
//   SIGINT, SIGTERM end the program, printing the counters.
// Runs as root, single-threaded: one epoll loop over both devices, a timerfd for
// the next packet due, and a signalfd.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Nanos = int64_t;
constexpr Nanos kNever = INT64_MAX;

Nanos now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "link_emulator: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage(const std::string& what) {
  std::fprintf(stderr,
               "link_emulator: %s\n"
               "usage: link_emulator --client-netns NAME --server-netns NAME [--client-dev "
               "NAME] [--server-dev NAME]\n"
               "  [--delay MS] [--up-delay MS] [--down-delay MS] [--rate MBIT] [--up-rate MBIT]\n"
               "  [--down-rate MBIT] [--loss PERCENT] [--up-loss PERCENT] [--down-loss PERCENT]\n"
               "  [--jitter MS] [--up-jitter MS] [--down-jitter MS]\n"
               "  [--limit PACKETS] [--coalesce MICROSECONDS] [--seed N]\n",
               what.c_str());
  std::exit(2);
}

// xoshiro256** seeded through splitmix64: fast, and the same losses for the same seed.
class Random {
 public:
  explicit Random(uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9e3779b97f4a7c15;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      s = z ^ (z >> 31);
    }
  }
  // Uniform in [0, 1).
  double next() {
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return static_cast<double>(result >> 11) * 0x1.0p-53;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

struct Shape {
  Nanos delay = 0;
  double bitsPerSecond = 0;  // 0: no limit
  double loss = 0;           // probability
  Nanos jitter = 0;          // the most a packet travels beyond the delay
};

struct Packet {
  Nanos deliverAt;
  std::vector<uint8_t> bytes;
};

constexpr size_t kMaxPacket = 65536;  // whatever the device's MTU
constexpr int kBatch = 64;            // packets read from one device before turning to the other

// One direction of the link: what comes out of the device `in` goes into `out`.
class Direction {
 public:
  Direction(const char* name, int in, int out, Shape shape, size_t limit, Random& random)
      : name_(name), in_(in), out_(out), shape_(shape), limit_(limit), random_(random) {}

  // Reads what the device has, up to a batch; returns false when it had nothing more.
  bool readBatch(std::vector<uint8_t>& scratch) {
    for (int i = 0; i < kBatch; i++) {
      ssize_t n = read(in_, scratch.data(), scratch.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return false;
        fail(std::string("read from the ") + name_ + " device");
      }
      arrive(scratch.data(), static_cast<size_t>(n), now());
    }
    return true;
  }

  // Writes every packet due by `until`; returns when the next one is, or kNever.
  Nanos deliver(Nanos t, Nanos until) {
    while (!wire_.empty() && wire_.front().deliverAt <= until) {
      Packet& p = wire_.front();
      // A TUN device takes a packet whole or not at all; a refusal (no buffer, or
      // the device is down: EIO) counts as a drop.
      if (write(out_, p.bytes.data(), p.bytes.size()) < 0) {
        if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR && errno != EIO)
          fail(std::string("write to the ") + name_ + " device");
        writeDropped_++;
      } else {
        forwarded_++;
        forwardedBytes_ += p.bytes.size();
        Nanos late = t - p.deliverAt;
        totalLate_ += late;
        mostLate_ = std::max(mostLate_, late);
        mostEarly_ = std::max(mostEarly_, -late);
        if (late > 1000000) lateOver1ms_++;
      }
      spare_.push_back(std::move(p.bytes));
      wire_.pop_front();
    }
    return wire_.empty() ? kNever : wire_.front().deliverAt;
  }

  void cut(bool down) {
    down_ = down;
    if (!down) return;
    cutDropped_ += wire_.size();
    for (auto& p : wire_) spare_.push_back(std::move(p.bytes));
    wire_.clear();
    waiting_.clear();
    busyUntil_ = 0;
  }

  // Prints the counters since the last report, and starts them again.
  void report() {
    auto count = [](uint64_t n) { return static_cast<unsigned long long>(n); };
    std::fprintf(stderr,
                 "link_emulator: %s received=%llu forwarded=%llu forwarded_mb=%.1f lost=%llu "
                 "queue_drops=%llu cut=%llu device_drops=%llu longest_queue=%zu "
                 "late_avg_ms=%.3f late_max_ms=%.3f late_over_1ms=%llu early_max_ms=%.3f\n",
                 name_, count(received_), count(forwarded_), forwardedBytes_ / 1e6, count(lost_),
                 count(queueDropped_), count(cutDropped_), count(writeDropped_), longestQueue_,
                 forwarded_ ? totalLate_ / 1e6 / forwarded_ : 0.0, mostLate_ / 1e6,
                 count(lateOver1ms_), mostEarly_ / 1e6);
    received_ = forwarded_ = lost_ = queueDropped_ = cutDropped_ = writeDropped_ = 0;
    lateOver1ms_ = 0;
    forwardedBytes_ = totalLate_ = 0;
    mostLate_ = mostEarly_ = 0;
    longestQueue_ = waiting_.size();
  }

 private:
  void arrive(const uint8_t* data, size_t size, Nanos t) {
    received_++;
    if (down_) {
      cutDropped_++;
      return;
    }
    if (shape_.loss > 0 && random_.next() < shape_.loss) {
      lost_++;
      return;
    }
    Nanos sent = t;  // when the link has sent its last bit
    if (shape_.bitsPerSecond > 0) {
      while (!waiting_.empty() && waiting_.front() <= t) waiting_.pop_front();
      if (waiting_.size() >= limit_) {
        queueDropped_++;
        return;
      }
      Nanos start = std::max(t, busyUntil_);
      sent = start + static_cast<Nanos>(std::llround(size * 8 * 1e9 / shape_.bitsPerSecond));
      busyUntil_ = sent;
      waiting_.push_back(sent);
      longestQueue_ = std::max(longestQueue_, waiting_.size());
    }
    std::vector<uint8_t> bytes;
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    bytes.assign(data, data + size);
    // A packet is never delivered before the one ahead of it: the wire stays in
    // order of delivery, whatever the jitter drew.
    Nanos deliverAt = sent + shape_.delay;
    if (shape_.jitter > 0) {
      if (t >= jitterUntil_) {
        extra_ = static_cast<Nanos>(random_.next() * static_cast<double>(shape_.jitter));
        jitterUntil_ = t + kJitterSpell;
      }
      deliverAt += extra_;
      if (!wire_.empty()) deliverAt = std::max(deliverAt, wire_.back().deliverAt);
    }
    wire_.push_back({deliverAt, std::move(bytes)});
  }

  const char* name_;
  int in_, out_;
  Shape shape_;
  size_t limit_;
  Random& random_;
  bool down_ = false;
  Nanos busyUntil_ = 0;
  // How long one draw of the jitter lasts, the draw, and until when.
  static constexpr Nanos kJitterSpell = 5000000;
  Nanos extra_ = 0, jitterUntil_ = 0;
  std::deque<Nanos> waiting_;  // when each packet still in the queue or on the link leaves it
  std::deque<Packet> wire_;    // every packet accepted and not yet delivered, in order
  std::vector<std::vector<uint8_t>> spare_;
  uint64_t received_ = 0, forwarded_ = 0, lost_ = 0, queueDropped_ = 0, cutDropped_ = 0,
           writeDropped_ = 0, lateOver1ms_ = 0;
  double forwardedBytes_ = 0;
  double totalLate_ = 0;
  Nanos mostLate_ = 0, mostEarly_ = 0;
  size_t longestQueue_ = 0;
};

int openNamespace(const std::string& name) {
  std::string path = name.find('/') == std::string::npos ? "/var/run/netns/" + name : name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  return fd;
}

// A TUN device (IP packets, no extra header) created in the namespace `netns`:
// a device belongs to the namespace its file was opened in.
int createTun(const std::string& netns, const std::string& device, int home) {
  int ns = openNamespace(netns);
  if (setns(ns, CLONE_NEWNET) < 0) fail("enter the namespace " + netns);
  close(ns);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (device.size() >= IFNAMSIZ) usage("device name too long: " + device);
  std::memcpy(ifr.ifr_name, device.c_str(), device.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) fail("create the TUN device " + device + " in " + netns);
  if (setns(home, CLONE_NEWNET) < 0) fail("return to the first namespace");
  return fd;
}

double number(std::string_view option, const char* text) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < 0)
    usage(std::string(option) + " takes a number of at least 0, not \"" + text + "\"");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string clientNetns, serverNetns, clientDev = "tunc", serverDev = "tuns";
  Shape up, down;
  double limit = 1000;
  Nanos coalesce = 200000;
  uint64_t seed = 1;
  for (int i = 1; i < argc; i++) {
    std::string_view option = argv[i];
    if (i + 1 >= argc) usage(std::string(option) + " needs a value");
    const char* value = argv[++i];
    auto millis = [&] { return static_cast<Nanos>(std::llround(number(option, value) * 1e6)); };
    auto mbit = [&] { return number(option, value) * 1e6; };
    auto percent = [&] {
      double p = number(option, value);
      if (p > 100) usage(std::string(option) + " is at most 100");
      return p / 100;
    };
    if (option == "--client-netns") {
      clientNetns = value;
    } else if (option == "--server-netns") {
      serverNetns = value;
    } else if (option == "--client-dev") {
      clientDev = value;
    } else if (option == "--server-dev") {
      serverDev = value;
    } else if (option == "--delay") {
      up.delay = down.delay = millis();
    } else if (option == "--up-delay") {
      up.delay = millis();
    } else if (option == "--down-delay") {
      down.delay = millis();
    } else if (option == "--rate") {
      up.bitsPerSecond = down.bitsPerSecond = mbit();
    } else if (option == "--up-rate") {
      up.bitsPerSecond = mbit();
    } else if (option == "--down-rate") {
      down.bitsPerSecond = mbit();
    } else if (option == "--loss") {
      up.loss = down.loss = percent();
    } else if (option == "--up-loss") {
      up.loss = percent();
    } else if (option == "--down-loss") {
      down.loss = percent();
    } else if (option == "--jitter") {
      up.jitter = down.jitter = millis();
    } else if (option == "--up-jitter") {
      up.jitter = millis();
    } else if (option == "--down-jitter") {
      down.jitter = millis();
    } else if (option == "--limit") {
      limit = number(option, value);
      if (limit < 1) usage("--limit is at least 1");
    } else if (option == "--coalesce") {
      coalesce = static_cast<Nanos>(std::llround(number(option, value) * 1e3));
    } else if (option == "--seed") {
      seed = static_cast<uint64_t>(number(option, value));
    } else {
      usage("unknown option " + std::string(option));
    }
  }
  if (clientNetns.empty() || serverNetns.empty())
    usage("--client-netns and --server-netns are needed");

  // Signals arrive through a signalfd only.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) < 0) fail("sigprocmask");
  int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd < 0) fail("signalfd");

  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) fail("open /proc/self/ns/net");
  int clientTun = createTun(clientNetns, clientDev, home);
  int serverTun = createTun(serverNetns, serverDev, home);
  close(home);

  Random random(seed);
  Direction upward("up", clientTun, serverTun, up, static_cast<size_t>(limit), random);
  Direction downward("down", serverTun, clientTun, down, static_cast<size_t>(limit), random);

  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) fail("timerfd_create");
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) fail("epoll_create1");
  for (int fd : {clientTun, serverTun, timer, signalFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) < 0) fail("epoll_ctl");
  }

  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<uint8_t> scratch(kMaxPacket);
  Nanos armed = kNever;
  bool running = true;
  while (running) {
    epoll_event events[4];
    int n = epoll_wait(epoll, events, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait");
    }
    bool readUp = false, readDown = false;
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == clientTun) readUp = true;
      if (fd == serverTun) readDown = true;
      if (fd == timer) {
        uint64_t expirations;
        if (read(timer, &expirations, sizeof expirations) < 0 && errno != EAGAIN)
          fail("read the timer");
        armed = kNever;
      }
      if (fd == signalFd) {
        signalfd_siginfo info;
        while (read(signalFd, &info, sizeof info) == sizeof info) {
          if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGUSR2) {
            bool cut = info.ssi_signo == SIGUSR1;
            upward.cut(cut);
            downward.cut(cut);
            std::fprintf(stderr, "link_emulator: link %s\n", cut ? "cut" : "mended");
          } else if (info.ssi_signo == SIGHUP) {
            upward.report();
            downward.report();
          } else {
            running = false;
          }
        }
      }
    }
    // Both devices in turns, a batch at a time, until both are drained; what
    // is due goes out between batches, so that a busy direction does not hold
    // up the other's deliveries.
    while (readUp || readDown) {
      if (readUp) readUp = upward.readBatch(scratch);
      if (readDown) readDown = downward.readBatch(scratch);
      Nanos t = now();
      upward.deliver(t, t);
      downward.deliver(t, t);
    }
    // Every packet due within the coalescing time goes out now: fewer wake-ups.
    Nanos t = now();
    Nanos next = std::min(upward.deliver(t, t + coalesce), downward.deliver(t, t + coalesce));
    // A timer that fires earlier than needed stays: it costs a spurious wake-up,
    // where moving it costs a system call every time.
    if (next < armed) {
      itimerspec due{};
      due.it_value.tv_sec = next / 1000000000;
      due.it_value.tv_nsec = next % 1000000000;
      if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, nullptr) < 0) fail("timerfd_settime");
      armed = next;
    }
  }
  upward.report();
  downward.report();
  return 0;
}
