// The seam between the HTTP layer (http_server.h) and the upload protocol
// (protocol.h): a request head as the protocol needs it, the answer it gives,
// and the exchange that takes a request's body piece by piece. The HTTP layer
// reads, times and frames; the protocol decides. The calls may block on the
// disk, so the HTTP layer makes them on its disk threads (take too, unless the
// exchange says it never blocks); an Exchange is called by one thread at a
// time, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "disk.h"
#include "error.h"

namespace hoistr::server {

struct RequestHead {
  std::string method;  // as sent: GET, HEAD, POST, PUT, PATCH or DELETE
  std::string target;  // as sent, undecoded
  std::string authorization;
  std::optional<uint64_t> contentLength;
  bool chunked = false;

  // Whether a body follows the head.
  bool hasBody() const { return chunked || contentLength.value_or(0) > 0; }
};

// One answer. A JSON body unless `file` is set, whose `fileSize` bytes are the
// body then.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<disk::FileReader> file;
  uint64_t fileSize = 0;
  // The connection closes after this answer.
  bool close = false;
};

// Why a body did not come whole.
enum class BodyEnd {
  kStalled,    // nothing came for the read timeout
  kEnded,      // the connection ended first
  kMalformed,  // its chunked framing is broken
};

// One request whose body is read: the body's pieces go to take in order, then
// finish or broken gives the answer.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Takes the next piece of the body; false stops the reading, and the
  // connection closes after the answer that finish then gives.
  virtual bool take(const char* data, size_t size) = 0;
  // Whether take may block (writes to the disk, say). One that never does (it
  // counts or drops the bytes) is given each piece where it is read, without
  // a trip to a disk thread.
  virtual bool takeBlocks() const { return true; }
  // Whether the body's bytes may be dropped where they wait, unread: an
  // exchange that keeps nothing of them (discard mode) has drop take them off
  // the connection's socket (plain HTTP, within a sized body or a chunk's data)
  // without a copy, and take is then given their count with bytes of no meaning.
  virtual bool dropsUnread() const { return false; }
  // Drops at most `most` bytes waiting on the socket: how many, 0 at the end of
  // the stream, nullopt when none are there after all, or the failure.
  virtual Result<std::optional<size_t>> drop(int socket, size_t most) {
    (void)socket;
    (void)most;
    return std::optional<size_t>();
  }
  // The answer once the body has come whole or take has stopped it.
  virtual Reply finish() = 0;
  // The answer to a body that did not come whole.
  virtual Reply broken(BodyEnd end) = 0;
};

// What the protocol makes of a head: an answer now, without reading any body
// (the connection then closes if a body was announced), or an exchange.
using Decision = std::variant<Reply, std::unique_ptr<Exchange>>;

// The protocol behind the HTTP layer. Called from many threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Decision begin(const RequestHead& head) = 0;
};

}  // namespace hoistr::server
