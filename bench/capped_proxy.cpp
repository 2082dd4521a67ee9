// A service that reads each connection at a capped rate, as many services do:
// a TCP relay in front of the real one that takes at most --rate bytes per second
// of what each client sends (the bytes back go as they come). A client's
// connection is then held by the relay's receive window, never by loss: its
// congestion window has no cause to leave slow start.
//
//   capped_proxy --listen ADDRESS:PORT --to ADDRESS:PORT --rate BYTES_PER_SECOND
//
// Prints "ready" on standard output once it listens; ends on SIGTERM or SIGINT.
// IPv4 only. Linux (it is bench/link.sh's, which is Linux's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "capped_proxy: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage(const std::string& what) {
  std::fprintf(
      stderr,
      "capped_proxy: %s\n"
      "usage: capped_proxy --listen ADDRESS:PORT --to ADDRESS:PORT --rate BYTES_PER_SECOND\n",
      what.c_str());
  std::exit(2);
}

sockaddr_in address(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) usage("not ADDRESS:PORT: " + text);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1)
    usage("not an IPv4 address: " + text);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return a;
}

// Copies from `from` to `to` until `from` ends, at most `rate` bytes per second
// (0: no cap); then ends the writing side of `to`.
void relay(int from, int to, double rate) {
  using Clock = std::chrono::steady_clock;
  char buffer[16384];
  Clock::time_point start = Clock::now();
  double taken = 0;
  while (true) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        shutdown(from, SHUT_RD);
        return;
      }
      done += w;
    }
    if (rate > 0) {
      // The allowance of a time without bytes is not saved up for a burst later:
      // a relay behind its pace starts its count again from now.
      auto due = [&] {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(taken / rate));
      };
      if (due() < Clock::now()) {
        start = Clock::now();
        taken = 0;
      }
      taken += static_cast<double>(n);
      std::this_thread::sleep_until(due());
    }
  }
  shutdown(to, SHUT_WR);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listenAt, to;
  double rate = 0;
  for (int i = 1; i < argc; i++) {
    std::string option = argv[i];
    if (i + 1 >= argc) usage(option + " needs a value");
    std::string value = argv[++i];
    if (option == "--listen") {
      listenAt = value;
    } else if (option == "--to") {
      to = value;
    } else if (option == "--rate") {
      rate = std::strtod(value.c_str(), nullptr);
      if (rate <= 0) usage("--rate takes a number of bytes per second above 0");
    } else {
      usage("unknown option " + option);
    }
  }
  if (listenAt.empty() || to.empty()) usage("--listen and --to are needed");
  sockaddr_in here = address(listenAt), there = address(to);
  // A peer that goes away fails the write; it does not end the relay.
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) < 0) fail("bind " + listenAt);
  if (listen(listener, 128) < 0) fail("listen");
  std::printf("ready\n");
  std::fflush(stdout);

  while (true) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("accept");
    }
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&there), sizeof there) < 0) {
      std::fprintf(stderr, "capped_proxy: connect %s: %s\n", to.c_str(), std::strerror(errno));
      if (upstream >= 0) close(upstream);
      close(client);
      continue;
    }
    setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One thread each way; the second to end closes both sockets.
    std::thread([client, upstream, rate] {
      std::thread back([client, upstream] { relay(upstream, client, 0); });
      relay(client, upstream, rate);
      back.join();
      close(client);
      close(upstream);
    }).detach();
  }
}
