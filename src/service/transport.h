// Transport is the HTTP client underneath the service requests: it makes one
// exchange (one request, one answer, no redirect followed) and reports what came
// back. The real one is libcurl (curl_transport.h); a test can put its own in its
// place. A Transport is shared by every request of a run: exchange() may be
// called from several threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/reader.h"
#include "service/url.h"

namespace hoistr::service {

// Takes an answer's body as it arrives: decoded, in pieces, on the thread that
// called exchange(). Returns false when it wants no more of it: the transfer
// ends there, and the answer counts as if its body had ended.
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpRequest {
  enum class Body {
    None,    // no body, no length announced (HEAD, GET)
    Empty,   // an empty body of announced length 0
    Stream,  // read from `reader` until it ends, length not announced
  };
  std::string method{};                // "HEAD", "GET", "PUT" or "POST"
  Url url{};                           // an "http" or "https" URL, parsed
  std::vector<std::string> headers{};  // "Name: value", the program's own headers only
  Body body = Body::None;
  platform::Reader* reader = nullptr;  // for Body::Stream; closed once the exchange is over
  bool acceptGzip = false;             // ask for gzip and decode it before the body is taken
  BodySink takeBody{};                 // none: the answer's body is read and dropped
  // Called once the request is about to take a connection, on the calling
  // thread; none: nobody asks.
  std::function<void()> goes{};
};

struct HttpResponse {
  int status = 0;
  // The three-digit code, a space and the reason phrase: on HTTP/1.x what follows
  // the protocol version on the status line, on HTTP/2 the standard phrase.
  std::string statusText;
  int httpMajorVersion = 1;
  std::string location;  // the Location header, empty when absent
  // Set when the connection failed after the status and headers had come: the
  // answer counts, and the sink has taken what arrived of its body.
  std::string bodyError{};
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The answer, or the cause when none came (name lookup, connection, proxy, TLS,
  // a time limit of a new connection, a request body that stopped going out, a
  // transfer broken before the answer's headers were whole, a failed read of the
  // request body). The cause holds no URL; its kind is ErrorKind::kLinkDown
  // when the service stayed silent past a time limit (connecting, the TLS
  // handshake, the body's progress, the system's own limits of a connection) or
  // the system has no way to it (the network down or unreachable).
  // A request with a body is sent once: never again on a second connection when
  // the first one dies under it.
  virtual Result<HttpResponse> exchange(const HttpRequest& request) = 0;
};

}  // namespace hoistr::service
