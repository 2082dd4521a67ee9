/*
 * Serves HTTP/1.1 on a loopback port inside the test process, records what clients send and
 * answers from a handler or a script. An accept thread gives each connection its own thread, which
 * loops: parse a head, let the interceptor cut in, read the body, record the request, call the
 * handler, write the reply. mu_ guards the request log, the open sockets and the stop flag that
 * these threads share with the destructor. Shutdown relies on a wake byte that is written once and
 * never read, so the wake socket stays readable for whoever polls it.
 */
#include "support/fake_http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace hoistr::testing {
namespace {

// The sockets, on each system. `stop` is the reading end of the server's wake
// pair: once it is readable the server is going away.
#ifdef _WIN32
using Socket = SOCKET;

// Winsock is started once for the process and stays up until it ends.
void startSockets() {
  static const int failed = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (failed != 0) throw std::runtime_error("WSAStartup failed: " + std::to_string(failed));
}

std::string socketError() {
  return "winsock error " + std::to_string(WSAGetLastError());
}

Socket newSocket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

Socket acceptConnection(Socket listener) {
  return ::accept(listener, nullptr, nullptr);
}

void closeSocket(Socket fd) {
  ::closesocket(fd);
}

void shutdownSocket(Socket fd) {
  ::shutdown(fd, SD_BOTH);
}

// Whether fd is ready for `events` before stop is readable. Windows does not
// promise that a shutdown from another thread ends a blocking recv or send, so
// the connections wait here, where the wake byte reaches them too.
bool ready(Socket fd, SHORT events, Socket stop) {
  WSAPOLLFD fds[2] = {{fd, events, 0}, {stop, POLLRDNORM, 0}};
  // The wait has no time limit. Stop wins when both are ready, so a busy connection can't delay
  // the shutdown.
  return ::WSAPoll(fds, 2, -1) > 0 && fds[1].revents == 0;
}

// Bytes sent, or <= 0 when the peer stopped reading.
int sendSome(Socket fd, std::string_view bytes, Socket stop) {
  if (!ready(fd, POLLWRNORM, stop)) return -1;
  return ::send(fd, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)), 0);
}

// Bytes read, 0 at the end of the stream, < 0 on a failure.
int receiveSome(Socket fd, char* buffer, size_t size, Socket stop) {
  if (!ready(fd, POLLRDNORM, stop)) return -1;
  return ::recv(fd, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}

// Two connected loopback sockets in place of a pipe: ends[1] writes, ends[0] reads.
void openWakePair(Socket ends[2]) {
  Socket listener = newSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  bool listening = listener != INVALID_SOCKET &&
                   ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                   ::listen(listener, 1) == 0 &&
                   ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ends[1] = listening ? newSocket() : INVALID_SOCKET;
  // One thread can do both ends: the connect completes against the listen backlog, before accept
  // is called.
  if (ends[1] != INVALID_SOCKET &&
      ::connect(ends[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ends[0] = ::accept(listener, nullptr, nullptr);
  }
  // Saved before closesocket, which may overwrite the last error.
  std::string error = socketError();
  if (listener != INVALID_SOCKET) ::closesocket(listener);
  if (ends[0] == INVALID_SOCKET) throw std::runtime_error("no wake pair: " + error);
}

void wake(Socket end) {
  char byte = 'x';
  ::send(end, &byte, 1, 0);
}

// True when a connection waits to be accepted, false once stop is readable.
bool awaitConnection(Socket listener, Socket stop) {
  return ready(listener, POLLRDNORM, stop);
}
#else
using Socket = int;

void startSockets() {}

std::string socketError() {
  return std::strerror(errno);
}

Socket newSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

Socket acceptConnection(Socket listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void closeSocket(Socket fd) {
  ::close(fd);
}

// Also ends the connection thread's blocking recv or send.
void shutdownSocket(Socket fd) {
  ::shutdown(fd, SHUT_RDWR);
}

ssize_t sendSome(Socket fd, std::string_view bytes, Socket /*stop*/) {
  while (true) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
    // default end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t receiveSome(Socket fd, char* buffer, size_t size, Socket /*stop*/) {
  while (true) {
    ssize_t got = ::recv(fd, buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

void openWakePair(Socket ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

void wake(Socket end) {
  char byte = 'x';
  (void)!::write(end, &byte, 1);
}

bool awaitConnection(Socket listener, Socket stop) {
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    return fds[1].revents == 0;
  }
}
#endif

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
bool writeAll(Socket fd, std::string_view bytes, Socket stop) {
  // send may accept only part of the bytes, so the rest is offered again. Empty input returns true
  // without touching the socket, as for Reply::hangUp.
  while (!bytes.empty()) {
    auto n = sendSome(fd, bytes, stop);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Bytes read from a connection and not consumed yet.
class Input {
 public:
  Input(Socket fd, Socket stop) : fd_(fd), stop_(stop) {}

  // Makes at least n unconsumed bytes available; false when the peer closed first.
  bool need(size_t n) {
    while (data_.size() - pos_ < n) {
      // Consumed bytes are dropped only past 1 MiB, so the remaining ones aren't moved on each
      // read. This shifts pos_, so offsets into data_ must not be kept across a call.
      if (pos_ > (1u << 20)) {
        data_.erase(0, pos_);
        pos_ = 0;
      }
      char buffer[256 * 1024];
      auto got = receiveSome(fd_, buffer, sizeof buffer, stop_);
      if (got <= 0) return false;
      data_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // The text up to the delimiter (consumed with it); nullopt when the peer closed.
  std::optional<std::string> until(std::string_view delimiter) {
    while (true) {
      // Searching again from pos_ finds a delimiter that arrived split over two reads.
      size_t at = data_.find(delimiter, pos_);
      if (at != std::string::npos) {
        std::string text = data_.substr(pos_, at - pos_);
        pos_ = at + delimiter.size();
        return text;
      }
      // Asks for one byte more than is buffered, which forces a read: with 10 unconsumed bytes it
      // is need(11).
      if (!need(data_.size() - pos_ + 1)) return std::nullopt;
    }
  }

  // Consumes n bytes, appending them to out when it is given.
  bool take(size_t n, std::string* out) {
    while (n > 0) {
      if (!need(1)) return false;
      // Works through what is buffered rather than waiting for all n, so a large body need not fit
      // in data_. If the peer closes midway, out holds the part that came.
      size_t chunk = std::min(n, data_.size() - pos_);
      if (out != nullptr) out->append(data_, pos_, chunk);
      pos_ += chunk;
      n -= chunk;
    }
    return true;
  }

 private:
  Socket fd_, stop_;
  std::string data_;
  // Everything in data_ before pos_ is consumed; pos_ never exceeds data_.size(), which keeps the
  // subtractions above from wrapping.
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
  // Splitting at the first and last space keeps spaces inside the target. For PUT /a HTTP/1.1 they
  // are at 3 and 6, so the target is the 2 characters from index 4.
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
  // Chunked framing goes before Content-Length when both are sent. With neither header the body is
  // empty and nothing is read.
  if (encoding && equalsIgnoringCase(*encoding, "chunked")) {
    r.chunked = true;
    while (true) {
      auto sizeLine = in.until("\r\n");
      if (!sizeLine) return false;
      // The size is hexadecimal and may carry an extension after a semicolon: 1a;x=y gives 26.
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

// Builds a complete response that leaves the connection open for the next request. Content-Length
// is always appended, so a caller who also passes one in headers sends it twice.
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

// Marked to close, since the end of the connection is what ends a body whose head states no
// length.
Reply Reply::stream(std::string head, std::function<bool(std::string& piece)> more) {
  return Reply{std::move(head), true, std::move(more)};
}

FakeHttpServer::FakeHttpServer(Handler handler) : FakeHttpServer(std::move(handler), Options{}) {}

// Plays the replies in the order of requests across all connections, not per connection. The
// shared pointers keep the lambda copyable, which a mutex member would prevent, and its copies
// advance the same position.
FakeHttpServer::FakeHttpServer(std::vector<Reply> script)
    : FakeHttpServer([script = std::move(script), next = std::make_shared<size_t>(0),
                      mu = std::make_shared<std::mutex>()](const RecordedRequest&) {
        std::lock_guard lock(*mu);
        // The last reply repeats: with 2 in the script, requests get 0, 1, 1, 1. The script must
        // not be empty.
        size_t i = std::min(*next, script.size() - 1);
        ++*next;
        return script.at(i);
      }) {}

FakeHttpServer::FakeHttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {
  startSockets();
  listenFd_ = newSocket();
  if (listenFd_ == kNoSocket) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("cannot listen: " + socketError());
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The wake pair must exist before the thread starts, as acceptLoop polls it at once. Clients may
  // connect already: the backlog holds them.
  openWakePair(wakeFds_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set in the same locked step as the shutdowns: a connection accepted later sees the flag in
    // acceptLoop and is closed there, so it never gets a thread that this loop missed.
    stopping_ = true;
    for (Socket fd : openFds_) shutdownSocket(fd);
  }
  stopped_.notify_all();
  wake(wakeFds_[1]);
  // The accept thread goes first because it alone adds to connectionThreads_. mu_ must be free
  // here, since serve takes it on its way out.
  acceptThread_.join();
  for (std::thread& t : connectionThreads_) t.join();
  // Closed only after the joins, as the threads may wait on these sockets until they end.
  closeSocket(listenFd_);
  closeSocket(wakeFds_[0]);
  closeSocket(wakeFds_[1]);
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
  while (awaitConnection(listenFd_, wakeFds_[0])) {
    Socket fd = acceptConnection(listenFd_);
    if (fd == kNoSocket) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      closeSocket(fd);
      return;
    }
    openFds_.push_back(fd);
    size_t index = connectionCount_++;
    connectionThreads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void FakeHttpServer::serve(Socket fd, size_t index) {
  Input in(fd, wakeFds_[0]);
  bool reset = false;
  while (true) {
    std::optional<RecordedRequest> request = readHead(in);
    if (!request) break;
    request->connection = index;
    std::optional<Interception> cut;
    // Runs on the head alone, before readBody, so it can cut the connection in the middle of an
    // upload.
    if (options_.intercept) cut = options_.intercept(*request);
    if (cut) {
      request->intercepted = true;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
      }
      // Counts raw bytes after the head, chunk framing included. The result is ignored because the
      // cut follows even if the peer closes early.
      in.take(cut->afterBodyBytes, nullptr);
      if (cut->action == Interception::kReset) {
        reset = true;
      } else {
        std::unique_lock lock(mu_);
        // Keeps the connection open and silent until the server is destroyed. The predicate covers
        // a stop that came before the wait.
        stopped_.wait(lock, [&] { return stopping_; });
      }
      break;
    }
    if (!readBody(in, *request, options_.keepBodies)) break;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a client that has its reply finds the request in
      // requests().
      requests_.push_back(*request);
    }
    // Called without mu_, so the handler may call requests(), and handlers of several connections
    // may run at once.
    Reply reply = handler_(*request);
    bool open = writeAll(fd, reply.bytes, wakeFds_[0]);
    // piece is empty at each call of more. What it holds when more returns false isn't sent.
    for (std::string piece; open && reply.more && reply.more(piece); piece.clear()) {
      open = writeAll(fd, piece, wakeFds_[0]);
    }
    bool http10 = request->version == "HTTP/1.0" &&
                  !equalsIgnoringCase(request->header("Connection").value_or(""), "keep-alive");
    if (reply.close || http10 || !open) break;
  }
  // Closing and erasing happen under one lock. Otherwise the destructor could shut down a closed
  // fd whose number the system has given to another socket.
  std::lock_guard lock(mu_);
  // The reset path skips shutdownSocket, which would send a FIN first.
  if (reset) {
    // Closing with a zero linger time sends RST instead of FIN.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  } else {
    shutdownSocket(fd);
  }
  closeSocket(fd);
  std::erase(openFds_, fd);
}

}  // namespace hoistr::testing
