#include "lingering_close.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace hoistr::server::lingering {
namespace {

using Clock = std::chrono::steady_clock;

// What the client still sends after the answer is dropped until it closes, for
// at most this long in all, and no longer than this after its last byte. A
// client that reads its answer while it sends (libcurl does) stops at once.
constexpr auto kLingerLimit = std::chrono::seconds(10);
constexpr auto kLingerSilence = std::chrono::seconds(2);
constexpr size_t kDropBuffer = 16 << 10;

thread_local bool tClose = false;

struct Address {
  std::string ip;
  int port = 0;
};

// An address as cpp-httplib writes it into the request: the numeric host, and
// the port apart.
std::optional<Address> addressOf(const sockaddr_storage& sa, socklen_t len) {
  int port = 0;
  if (sa.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  } else if (sa.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  } else {
    return std::nullopt;
  }
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return Address{host, port};
}

bool isConnectionOf(int fd, const httplib::Request& req) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  auto local = addressOf(sa, len);
  if (!local || local->port != req.local_port || local->ip != req.local_addr) return false;
  len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  auto remote = addressOf(sa, len);
  return remote && remote->port == req.remote_port && remote->ip == req.remote_addr;
}

// Descriptors are searched and replaced one thread at a time: a search must
// not look at a descriptor another thread is replacing or closing.
std::mutex descriptorMu;

// The descriptor of the request's connection: the one socket of the process
// with the request's local and remote addresses. It stays open while its
// request is served on this thread, whatever other threads open and close.
int socketOf(const httplib::Request& req) {
  std::lock_guard lock(descriptorMu);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  int listing = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == listing) continue;
    if (isConnectionOf(static_cast<int>(fd), req)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Reads and drops what arrives until the client closes (or resets) the
// connection, goes silent, or the time is up.
void dropUntilClosed(int fd) {
  char buf[kDropBuffer];
  const Clock::time_point until = Clock::now() + kLingerLimit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(until - Clock::now(), kLingerSilence));
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

void closeGracefully(int fd) {
  // The answer is out; the end of the stream follows it.
  ::shutdown(fd, SHUT_WR);
  dropUntilClosed(fd);
  // The library's descriptor number now reads the end of an empty file, so
  // its loop ends without taking what the client sent since for a next
  // request; the connection itself closes here. Out of descriptors, the
  // library reads the connection's end itself, once the client has closed.
  std::lock_guard lock(descriptorMu);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup3(null, fd, O_CLOEXEC);
  ::close(null);
}

}  // namespace

void reset() {
  tClose = false;
}

void closeAfterAnswer() {
  tClose = true;
}

void prepareAnswer(httplib::Response& res) {
  if (!tClose) return;
  res.headers.erase("Keep-Alive");
  res.headers.erase("Connection");
  res.set_header("Connection", "close");
}

void finishAnswer(const httplib::Request& req) {
  if (!tClose) return;
  tClose = false;
  int fd = socketOf(req);
  if (fd >= 0) closeGracefully(fd);
}

}  // namespace hoistr::server::lingering
