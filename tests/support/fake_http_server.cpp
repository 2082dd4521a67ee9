#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace hoistr::testing {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// False when the peer stopped reading (closed or reset the connection).
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Bytes read from a connection and not consumed yet.
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}

  // Makes at least n unconsumed bytes available; false when the peer closed first.
  bool need(size_t n) {
    while (data_.size() - pos_ < n) {
      if (pos_ > (1u << 20)) {
        data_.erase(0, pos_);
        pos_ = 0;
      }
      char buffer[256 * 1024];
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      data_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // The text up to the delimiter (consumed with it); nullopt when the peer closed.
  std::optional<std::string> until(std::string_view delimiter) {
    while (true) {
      size_t at = data_.find(delimiter, pos_);
      if (at != std::string::npos) {
        std::string text = data_.substr(pos_, at - pos_);
        pos_ = at + delimiter.size();
        return text;
      }
      if (!need(data_.size() - pos_ + 1)) return std::nullopt;
    }
  }

  // Consumes n bytes, appending them to out when it is given.
  bool take(size_t n, std::string* out) {
    while (n > 0) {
      if (!need(1)) return false;
      size_t chunk = std::min(n, data_.size() - pos_);
      if (out != nullptr) out->append(data_, pos_, chunk);
      pos_ += chunk;
      n -= chunk;
    }
    return true;
  }

 private:
  int fd_;
  std::string data_;
  size_t pos_ = 0;
};

// Reads one request's line and headers; nullopt when the connection ended first.
std::optional<RecordedRequest> readHead(Input& in) {
  auto head = in.until("\r\n\r\n");
  if (!head) return std::nullopt;
  RecordedRequest r;
  std::string_view rest = *head;
  size_t lineEnd = rest.find("\r\n");
  std::string_view requestLine = rest.substr(0, lineEnd);
  rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(requestLine.substr(0, sp1));
  r.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(requestLine.substr(sp2 + 1));
  while (!rest.empty()) {
    lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim(line.substr(colon + 1))));
  }
  return r;
}

// Reads the body of the request whose head is in r; false when the connection
// ended before the whole body came.
bool readBody(Input& in, RecordedRequest& r, bool keepBody) {
  std::string* body = keepBody ? &r.body : nullptr;
  auto encoding = r.header("Transfer-Encoding");
  if (encoding && equalsIgnoringCase(*encoding, "chunked")) {
    r.chunked = true;
    while (true) {
      auto sizeLine = in.until("\r\n");
      if (!sizeLine) return false;
      size_t size = std::stoul(sizeLine->substr(0, sizeLine->find(';')), nullptr, 16);
      if (size == 0) {
        while (true) {  // trailers up to the blank line
          auto trailer = in.until("\r\n");
          if (!trailer) return false;
          if (trailer->empty()) break;
        }
        break;
      }
      r.chunkSizes.push_back(size);
      r.bodySize += size;
      if (!in.take(size, body) || !in.take(2, nullptr)) return false;
    }
  } else if (auto length = r.header("Content-Length")) {
    r.bodySize = std::stoul(*length);
    if (!in.take(r.bodySize, body)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& header : headers) count += equalsIgnoringCase(header.first, name) ? 1 : 0;
  return count;
}

Reply Reply::status(int code, std::string_view reason,
                    std::vector<std::pair<std::string, std::string>> headers,
                    std::string_view body) {
  std::string bytes = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  bytes += body;
  return Reply{bytes, false};
}

Reply Reply::redirect(int code, std::string_view location) {
  return status(code, "Redirect", {{"Location", std::string(location)}});
}

Reply Reply::raw(std::string bytes, bool close) {
  return Reply{std::move(bytes), close};
}

Reply Reply::hangUp() {
  return Reply{"", true};
}

Reply Reply::stream(std::string head, std::function<bool(std::string& piece)> more) {
  return Reply{std::move(head), true, std::move(more)};
}

FakeHttpServer::FakeHttpServer(Handler handler) : FakeHttpServer(std::move(handler), Options{}) {}

FakeHttpServer::FakeHttpServer(std::vector<Reply> script)
    : FakeHttpServer([script = std::move(script), next = std::make_shared<size_t>(0),
                      mu = std::make_shared<std::mutex>()](const RecordedRequest&) {
        std::lock_guard lock(*mu);
        size_t i = std::min(*next, script.size() - 1);
        ++*next;
        return script.at(i);
      }) {}

FakeHttpServer::FakeHttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  char wake = 'x';
  (void)!::write(wakeFds_[1], &wake, 1);
  acceptThread_.join();
  for (std::thread& t : connectionThreads_) t.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string FakeHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::connections() const {
  std::lock_guard lock(mu_);
  return connectionCount_;
}

void FakeHttpServer::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    size_t index = connectionCount_++;
    connectionThreads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void FakeHttpServer::serve(int fd, size_t index) {
  Input in(fd);
  bool reset = false;
  while (true) {
    std::optional<RecordedRequest> request = readHead(in);
    if (!request) break;
    request->connection = index;
    std::optional<Interception> cut;
    if (options_.intercept) cut = options_.intercept(*request);
    if (cut) {
      request->intercepted = true;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
      }
      in.take(cut->afterBodyBytes, nullptr);
      if (cut->action == Interception::kReset) {
        reset = true;
      } else {
        std::unique_lock lock(mu_);
        stopped_.wait(lock, [&] { return stopping_; });
      }
      break;
    }
    if (!readBody(in, *request, options_.keepBodies)) break;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*request);
    }
    Reply reply = handler_(*request);
    bool open = writeAll(fd, reply.bytes);
    for (std::string piece; open && reply.more && reply.more(piece); piece.clear()) {
      open = writeAll(fd, piece);
    }
    bool http10 = request->version == "HTTP/1.0" &&
                  !equalsIgnoringCase(request->header("Connection").value_or(""), "keep-alive");
    if (reply.close || http10 || !open) break;
  }
  std::lock_guard lock(mu_);
  if (reset) {
    // Closing with a zero linger time sends RST instead of FIN.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  ::close(fd);
  std::erase(openFds_, fd);
}

}  // namespace hoistr::testing
