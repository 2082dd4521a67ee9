// HTTP exchanges for tests, made with libcurl (one easy handle per request, no
// connection kept), and a raw TCP connection for requests that no HTTP client
// would send. Safe from any thread; each RawConnection belongs to one thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;

namespace hoistr::testing {

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT
  std::string url;
  std::string body;
  bool chunked = false;              // PUT: send the body in chunks, announcing no length
  std::vector<std::string> headers;  // "Name: value"
  std::string caFile;                // HTTPS: the certificate to trust
};

struct HttpResponse {
  long status = 0;                             // 0 when no answer came
  std::string error;                           // libcurl's message when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  long long uploaded = 0;  // bytes of the request body that libcurl sent
};

HttpResponse httpRequest(const HttpRequest& request);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view data);
// Bytes that look random and are the same for the same seed.
std::string randomBytes(size_t size, unsigned seed);

class RawConnection {
 public:
  // Connects to 127.0.0.1 at the port, over TLS (any certificate taken) when
  // asked; throws std::runtime_error on failure.
  explicit RawConnection(int port, bool tls = false);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all the bytes; false when the peer has closed the connection.
  bool send(std::string_view bytes);
  // Reads until the text has come or the peer closes; everything read so far.
  std::string readUntil(std::string_view text);
  // Reads one whole HTTP answer (status line, headers, and a body announced by
  // Content-Length); what came when the peer closes first.
  std::string readAnswer();
  // Reads until the peer closes the connection: true when it did with nothing
  // more to read (over TLS: with its close_notify), false when bytes came or
  // the read timed out or failed.
  bool readsEnd();
  // Closes the connection at once.
  void close();

 private:
  // What came, up to size bytes: 0 at a clean end, below 0 on a failure.
  long receive(char* buf, size_t size);

  int fd_ = -1;
  ssl_st* tls_ = nullptr;
  std::string pending_;
};

}  // namespace hoistr::testing
