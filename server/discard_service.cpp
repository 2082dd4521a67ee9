#include "discard_service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "request_log.h"
#include "secrets.h"
#include "store.h"

namespace hoistr::server {
namespace {

using nlohmann::json;

// A body is read in pieces of this size, one receive call each.
constexpr size_t kBufferSize = size_t{1} << 20;
// A request head (request line and headers) longer than this is refused.
constexpr size_t kMaxHead = size_t{64} << 10;
// A chunk-size line or trailer line longer than this breaks the body.
constexpr size_t kMaxLine = 4096;
// Bodies nobody wants (of a finalization, of an unknown route) are read this far
// and dropped; a longer one is cut off with the connection.
constexpr uint64_t kDrainLimit = kPartSize;
// As HttpService: a peer that does not read its answer is given up after a
// minute, an idle connection after its keep-alive (a silent sender after the
// read limit of the service).
constexpr int kWriteTimeoutSeconds = 60;
constexpr int kKeepAliveMilliseconds = 30000;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The size of a chunk-size line, extensions after ";" ignored.
std::optional<uint64_t> chunkSize(std::string_view line) {
  line = trimmed(line.substr(0, line.find(';')));
  if (line.empty() || line.size() > 15) return std::nullopt;
  uint64_t v = 0;
  for (char c : line) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

struct Request {
  std::string method;
  std::string target;
  bool http11 = false;
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  bool expectContinue = false;
  bool close = false;

  bool hasBody() const { return chunked || contentLength.value_or(0) > 0; }
};

// Parses a request head, the blank line excluded; false when it is malformed.
bool parseHead(std::string_view head, Request& req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || !version.starts_with("HTTP/1.")) return false;
  req.http11 = version == "HTTP/1.1";
  req.close = !req.http11;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
      return false;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) {
      std::optional<uint64_t> n = decimal(value);
      if (!n || (req.contentLength && *req.contentLength != *n)) return false;
      req.contentLength = n;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      if (!containsIgnoringCase(value, "chunked")) return false;
      req.chunked = true;
    } else if (equalsIgnoringCase(name, "Expect")) {
      req.expectContinue = equalsIgnoringCase(value, "100-continue");
    } else if (equalsIgnoringCase(name, "Connection")) {
      if (containsIgnoringCase(value, "close")) req.close = true;
      if (containsIgnoringCase(value, "keep-alive")) req.close = false;
    }
  }
  return true;
}

}  // namespace

// One connection, served on its own thread from its first request to its end.
class DiscardConnection {
 public:
  DiscardConnection(DiscardService& service, int fd, std::string remote, int remotePort)
      : service_(service),
        fd_(fd),
        remote_(std::move(remote)),
        remotePort_(remotePort),
        buf_(new char[kBufferSize]) {}

  void run() {
    serveRequests();
    // Closing a socket with unread bytes resets the connection, which could
    // destroy an answer still on its way (a refusal sent before its request was
    // read to its end). So the sending side is closed first and what the peer
    // still sends is read and dropped for a while.
    ::shutdown(fd_, SHUT_WR);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    pollfd p{fd_, POLLIN, 0};
    while (std::chrono::steady_clock::now() < until && ::poll(&p, 1, 100) > 0 &&
           ::recv(fd_, buf_.get(), kBufferSize, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  void serveRequests() {
    while (true) {
      if (begin_ == end_) {
        if (!service_.markIdle(fd_)) return;
        pollfd p{fd_, POLLIN, 0};
        int ready;
        do {
          ready = ::poll(&p, 1, kKeepAliveMilliseconds);
        } while (ready < 0 && errno == EINTR);
        service_.markBusy(fd_);
        if (ready <= 0) return;
      }
      Request req;
      std::optional<bool> head = readHead(req);
      if (!head) return;  // the peer closed or went silent between requests
      requestlog::begin();
      if (!*head) {
        answer(req, 400, {{"error", "malformed request"}}, /*close=*/true);
        return;
      }
      if (!serve(req)) return;
    }
  }

  enum class Body { kComplete, kTooLarge, kBroken };

  // Appends what the socket has to the buffer; false at its end or on a failure.
  bool fill() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == kBufferSize) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (true) {
      ssize_t n = ::recv(fd_, buf_.get() + end_, kBufferSize - end_, 0);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // The next request's head into req: true when it parsed, false when it is
  // malformed or too long, nothing when the connection ended first.
  std::optional<bool> readHead(Request& req) {
    size_t scanned = 0;
    while (true) {
      std::string_view buffered(buf_.get() + begin_, end_ - begin_);
      size_t blank = buffered.find("\r\n\r\n", scanned);
      if (blank != std::string_view::npos && blank <= kMaxHead) {
        begin_ += blank + 4;
        return parseHead(buffered.substr(0, blank), req);
      }
      if (buffered.size() > kMaxHead) return false;
      // Offsets are from begin_, which filling keeps in place relative to the bytes.
      scanned = buffered.size() < 3 ? 0 : buffered.size() - 3;
      if (!fill()) return std::nullopt;
    }
  }

  // The next line of the body (chunk size, trailer), without its line end.
  std::optional<std::string> readLine() {
    while (true) {
      std::string_view buffered(buf_.get() + begin_, end_ - begin_);
      size_t eol = buffered.find("\r\n");
      if (eol != std::string_view::npos) {
        begin_ += eol + 2;
        return std::string(buffered.substr(0, eol));
      }
      if (buffered.size() > kMaxLine || !fill()) return std::nullopt;
    }
  }

  // Drops the next n bytes: those buffered, then the rest straight from the
  // socket, exactly n, so nothing of a next request is taken.
  bool skip(uint64_t n) {
    size_t buffered = static_cast<size_t>(std::min<uint64_t>(n, end_ - begin_));
    begin_ += buffered;
    n -= buffered;
    while (n > 0) {
      ssize_t got = ::recv(fd_, buf_.get(), static_cast<size_t>(std::min<uint64_t>(n, kBufferSize)),
                           MSG_WAITALL);
      if (got > 0) {
        n -= static_cast<uint64_t>(got);
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  // Reads the request's body to its end and drops it, counting its bytes.
  Body readBody(const Request& req, uint64_t limit, uint64_t& received) {
    received = 0;
    if (!req.hasBody()) return Body::kComplete;
    if (req.expectContinue && req.http11 && !sendAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return Body::kBroken;
    }
    if (!req.chunked) {
      if (*req.contentLength > limit) return Body::kTooLarge;
      if (!skip(*req.contentLength)) return Body::kBroken;
      received = *req.contentLength;
      return Body::kComplete;
    }
    while (true) {
      std::optional<std::string> line = readLine();
      if (!line) return Body::kBroken;
      std::optional<uint64_t> size = chunkSize(*line);
      if (!size) return Body::kBroken;
      if (*size == 0) break;
      if (received + *size > limit) return Body::kTooLarge;
      if (!skip(*size)) return Body::kBroken;
      received += *size;
      std::optional<std::string> end = readLine();
      if (!end || !end->empty()) return Body::kBroken;
    }
    while (true) {  // trailers, up to the blank line
      std::optional<std::string> trailer = readLine();
      if (!trailer) return Body::kBroken;
      if (trailer->empty()) return Body::kComplete;
    }
  }

  bool sendAll(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Writes the answer and its log line; whether the connection may serve another request.
  bool answer(const Request& req, int status, const json& body, bool close) {
    close = close || req.close;
    std::string content = body.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(content.size()) +
        "\r\n" + (close ? "Connection: close\r\n" : "Keep-Alive: timeout=30\r\n") + "\r\n";
    if (req.method != "HEAD") text += content;
    bool sent = sendAll(text);
    requestlog::finish(remote_, remotePort_, req.method, req.target, status);
    return sent && !close;
  }

  bool refuse(const Request& req, int status, const std::string& message, bool close = false) {
    requestlog::note(message);
    return answer(req, status, {{"error", message}}, close);
  }

  // Reads a body nobody wants; false when the connection cannot go on after it.
  bool drain(const Request& req) {
    uint64_t received = 0;
    return readBody(req, kDrainLimit, received) == Body::kComplete;
  }

  bool serve(const Request& req) {
    std::string_view path(req.target);
    path = path.substr(0, path.find('?'));
    std::vector<std::string_view> seg = segments(path);
    bool api = seg.size() >= 2 && seg[0] == "api" && seg[1] == "uploads";
    bool upload = api && seg.size() == 3 && !seg[2].empty();
    bool create = api && seg.size() == 2;
    bool finalize =
        api && seg.size() == 5 && !seg[2].empty() && !seg[3].empty() && seg[4] == "_finalize";
    bool download = seg.size() == 2 && seg[0] == "d" && !seg[1].empty();
    const std::string& m = req.method;

    if (m == "PUT" && upload) {
      uint64_t received = 0;
      if (readBody(req, UINT64_MAX, received) != Body::kComplete) {
        return refuse(req, 400, "the body could not be read to its end", /*close=*/true);
      }
      requestlog::note(std::to_string(received) + " bytes dropped");
      return answer(req, 201, json::object(), false);
    }
    bool known =
        m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
    bool drained = drain(req);
    if (!known) return refuse(req, 400, "malformed request", !drained);
    if (m == "POST" && create) {
      Result<std::string> id = newUploadId();
      if (!id) return answer(req, 500, {{"error", id.error().message()}}, !drained);
      return answer(req, 201, {{"id", *id}}, !drained);
    }
    if (m == "POST" && finalize) {
      Result<std::string> slug = newSlug(), token = newToken();
      if (!slug || !token) {
        return answer(req, 500, {{"error", "the random generator failed"}}, !drained);
      }
      return answer(req, 200, {{"slug", *slug}, {"token", *token}}, !drained);
    }
    if ((m == "GET" || m == "HEAD") && upload) {
      return answer(req, 200, {{"id", std::string(seg[2])}, {"finalized", false}}, !drained);
    }
    if ((m == "GET" || m == "HEAD") && download) {
      return refuse(req, 404, "nothing is stored in discard mode", !drained);
    }
    return refuse(req, 404, "no such resource", !drained);
  }

  DiscardService& service_;
  const int fd_;
  const std::string remote_;
  const int remotePort_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;  // buffered bytes not consumed yet: [begin_, end_)
  size_t end_ = 0;
};

DiscardService::DiscardService(std::string host, int port, int readTimeoutSeconds,
                               size_t maxConnections)
    : host_(std::move(host)),
      port_(port),
      readTimeoutSeconds_(readTimeoutSeconds),
      maxConnections_(std::max<size_t>(maxConnections, 1)) {}

DiscardService::~DiscardService() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

Result<int> DiscardService::bind() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port_);
  int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return fail(errorf("cannot listen on %s port %d: %s", host_.c_str(), port_, gai_strerror(rc)));
  }
  std::string cause = "the address is not available";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      cause = std::strerror(errno);
      continue;
    }
    // Only a quick restart over connections in TIME_WAIT; no shared port.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      cause = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    ::freeaddrinfo(found);
    listenFd_ = fd;
    return port;
  }
  ::freeaddrinfo(found);
  return fail(errorf("cannot listen on %s port %d: %s", host_.c_str(), port_, cause.c_str()));
}

void DiscardService::serve() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || open_.size() < maxConnections_; });
      if (stopping_) break;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      // Out of descriptors or memory: connections that end make room again.
      if (errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    timeval readTimeout{readTimeoutSeconds_, 0}, writeTimeout{kWriteTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readTimeout, sizeof readTimeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &writeTimeout, sizeof writeTimeout);
    char text[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (peer.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    } else if (peer.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      open_.insert(fd);
    }
    try {
      std::thread([this, fd, remote = std::string(text), port] {
        DiscardConnection(*this, fd, remote, port).run();
        ended(fd);
      }).detach();
    } catch (const std::system_error&) {
      ended(fd);  // no thread for it: the connection is closed at once
    }
  }
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return open_.empty(); });
}

void DiscardService::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  // Wakes the accept call; the descriptor is closed with the service.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  for (int fd : idle_) ::shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
}

bool DiscardService::markIdle(int fd) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  idle_.insert(fd);
  return true;
}

void DiscardService::markBusy(int fd) {
  std::lock_guard lock(mu_);
  idle_.erase(fd);
}

void DiscardService::ended(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(fd);
  idle_.erase(fd);
  // Closed under the lock, so that stop never shuts down a number reused meanwhile.
  ::close(fd);
  changed_.notify_all();
}

}  // namespace hoistr::server
