#include "http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>
#include <vector>

#include "request_log.h"

namespace hoistr::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A request head (request line and headers) larger than this is answered 431,
// a request target longer than this 414.
constexpr size_t kMaxHead = 16 << 10;
constexpr size_t kMaxTarget = 8192;
// What one read asks for: the start of a request in a small piece, a body in
// large ones.
constexpr size_t kHeadPiece = 4096;
constexpr size_t kBodyPiece = 1 << 20;
// The most a body's read waits for before it ends (see setLowWater).
constexpr size_t kBodyLowWater = 256 << 10;
// A chunked body whose chunk has less than that due waits that long for more
// chunks to come with it: its chunks are mostly small (curl sends 64 KiB), and a
// read for each cost more CPU than their bytes.
constexpr auto kGather = std::chrono::milliseconds(1);
// A chunked body whose bytes are dropped unread: a chunk's data from this size
// on is dropped off the socket, and the read that follows such a chunk asks for
// this little, so that it holds the next chunk's header and few of its bytes
// (copying them would cost more than the drop and the read save).
constexpr size_t kDropChunkFrom = 4096;
constexpr size_t kChunkHeadPiece = 512;
constexpr size_t kDownloadPiece = 1 << 20;
// Clients keep connections between parts; a short keep-alive would race their reuse.
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// After an answer that closes its connection, what the client still sends is
// read and dropped until it closes, for at most this long in all, and no longer
// than this after its last byte. A client that reads its answer while it sends
// (libcurl does) stops at once.
constexpr auto kLingerLimit = std::chrono::seconds(10);
constexpr auto kLingerSilence = std::chrono::seconds(2);
// File descriptors kept for the process itself (standard streams, the
// reactor, the listener, the data directory's lock, the log) and for each disk
// thread (a finalization holds two files open); each connection may hold two
// (its socket, and the file of its part or download).
constexpr size_t kFixedDescriptors = 16;
constexpr size_t kDescriptorsPerDiskThread = 2;
constexpr size_t kDescriptorsPerConnection = 2;
// A pause in accepting is logged at most this often; with nothing open to
// end, accepting tries again after this long.
constexpr auto kPauseLogInterval = std::chrono::minutes(1);
constexpr auto kAcceptRetry = std::chrono::seconds(1);

// A request body whose pieces go to an Exchange as the parser finds them in
// the read buffer, so that no byte is copied on the way.
struct ExchangeBody {
  struct value_type {
    Exchange* exchange = nullptr;
    bool stopped = false;  // the exchange wanted no more
    uint64_t taken = 0;    // bytes of the body so far
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class Buffers>
    size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      size_t used = 0;
      for (asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
        used += piece.size();
        body_.taken += piece.size();
        if (!body_.exchange->take(static_cast<const char*>(piece.data()), piece.size())) {
          body_.stopped = true;
          ec = http::error::body_limit;
          break;
        }
      }
      return used;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

Reply errorReply(int status, const std::string& message) {
  requestlog::note(message);
  Reply r;
  r.status = status;
  r.body = nlohmann::json{{"error", message}}.dump();
  r.close = true;
  return r;
}

bool knownMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

// The path and query of a target in absolute form (http://host/path?query),
// which a client sends through a proxy; any other target as it is.
std::string originForm(std::string_view target) {
  size_t scheme = target.find("://");
  if (target.empty() || target[0] == '/' || scheme == std::string_view::npos || scheme == 0) {
    return std::string(target);
  }
  for (char c : target.substr(0, scheme)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::string(target);
    }
  }
  std::string_view rest = target.substr(scheme + 3);
  size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

// A transfer coding of the head other than chunked, the only one decoded
// here: a body still coded otherwise would reach the handler as its bytes.
std::optional<std::string> foreignCoding(const http::request_header<>& message) {
  auto [from, to] = message.equal_range(http::field::transfer_encoding);
  for (auto field = from; field != to; ++field) {
    for (auto coding : http::token_list(field->value())) {
      if (!beast::iequals(coding, "chunked")) return std::string(coding);
    }
  }
  return std::nullopt;
}

// Whether an accept failed for want of descriptors or memory, which only an
// end of a connection (or of another process's use) gives back.
bool outOfRoom(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space ||
         ec == error_code(ENFILE, boost::system::system_category());
}

// Raises the soft limit of open files to the hard one; the limit then.
size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

size_t orProcessors(size_t n) {
  return n != 0 ? n : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct HttpServer::State {
  State(size_t ioThreads, size_t diskThreads)
      : context(static_cast<int>(ioThreads)), disk(diskThreads) {}

  asio::io_context context;
  // The listener's operations, its retry and the stop run on this strand.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(context);
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer retry{acceptStrand};
  asio::steady_timer grace{acceptStrand};
  std::optional<ssl::context> tls;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The handler's calls, which may block on the disk.
  asio::thread_pool disk;
};

// What the server knows of a connection: that it is open, and how to tell it
// of a stop. Counted open from its construction to its destruction.
class HttpServer::ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  explicit ConnectionBase(HttpServer& server) : server_(server) { server_.opened(this); }
  virtual ~ConnectionBase() { server_.ended(this); }
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  virtual void start() = 0;
  // Asks the connection to stop: at once when it waits for a request or when
  // forced, else after its request's answer. From any thread.
  virtual void stop(bool forced) = 0;

 protected:
  HttpServer& server_;
};

// One connection, from its first request to its end: a chain of asynchronous
// operations, each started by the completion of the one before, on a strand of
// the connection's own, so that its state needs no lock. The handler's calls
// go to the disk threads and come back to the strand. Deadlines: the stream's
// own (expires_after) for the TLS handshake, the wait for a request, writes
// and the drain after the last answer, where a lapse ends the connection; for
// a request's head and body, whose lapse is answered 408, the connection's
// timer, which cancels the read instead of closing the socket under the
// answer as the stream's deadline would.
template <bool kTls>
class HttpServer::Connection : public ConnectionBase {
 public:
  using Stream = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  Connection(HttpServer& server, tcp::socket socket)
      : ConnectionBase(server),
        stream_(makeStream(server, std::move(socket))),
        timer_(stream_.get_executor()),
        gather_(stream_.get_executor()) {}

  void start() override {
    asio::dispatch(stream_.get_executor(), [self = self()] { self->begin(); });
  }

  void stop(bool forced) override {
    asio::post(stream_.get_executor(), [self = self(), forced] {
      self->stopAsked_ = true;
      if (forced || self->waiting_) self->close();
    });
  }

 private:
  static Stream makeStream(HttpServer& server, tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *server.state_->tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }
  beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(stream_); }
  const ServerConfig& config() const { return server_.config_; }

  void begin() {
    error_code ec;
    tcpStream().socket().set_option(tcp::no_delay(true), ec);
    if (auto peer = tcpStream().socket().remote_endpoint(ec); !ec) {
      remote_ = peer.address().to_string();
      remotePort_ = peer.port();
    }
    waiting_ = true;
    if constexpr (kTls) {
      tcpStream().expires_after(config().readTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = self()](error_code e) {
        if (e) return self->close();
        self->waitForRequest(self->config().readTimeout);
      });
    } else {
      waitForRequest(config().readTimeout);
    }
  }

  // Runs `work` on a disk thread, with the request's note at hand, then
  // `then` with its result back on the strand.
  template <class Work, class Then>
  void offDisk(Work work, Then then) {
    asio::post(server_.state_->disk,
               [self = self(), work = std::move(work), then = std::move(then)]() mutable {
                 auto result = [&] {
                   requestlog::NoteScope scope(self->note_);
                   return work();
                 }();
                 asio::post(self->stream_.get_executor(),
                            [then = std::move(then), result = std::move(result)]() mutable {
                              then(std::move(result));
                            });
               });
  }

  // The connection's timer for a read whose lapse is answered: it cancels the
  // read, which then ends with operation_aborted and late_ set. A body's reads
  // follow each other closely, so the timer is not set anew for each: a wait
  // that ends before the current deadline waits again for the rest.
  void arm(std::chrono::seconds timeout) {
    tcpStream().expires_never();
    late_ = false;
    readTimeout_ = timeout;
    deadline_ = Clock::now() + timeout;
    if (!timerWaits_) waitForDeadline();
  }
  void disarm() { deadline_.reset(); }

  void waitForDeadline() {
    timerWaits_ = true;
    timer_.expires_at(*deadline_);
    timer_.async_wait([self = self()](error_code ec) {
      self->timerWaits_ = false;
      if (ec || !self->deadline_) return;
      if (Clock::now() < *self->deadline_) return self->waitForDeadline();
      // Bytes that the low-water mark held back are progress all the same:
      // only a wait without any is a stall.
      if (self->lowWater_ > 1) {
        self->setLowWater(1);
        error_code e;
        if (self->tcpStream().socket().available(e) > 0 && !e) {
          self->deadline_ = Clock::now() + self->readTimeout_;
          return self->waitForDeadline();
        }
      }
      self->late_ = true;
      self->tcpStream().cancel();
    });
  }

  // Sets how many bytes must be there before a read ends (TLS reads whole
  // records and keeps to one byte): fewer, larger reads cost less than one per
  // segment that arrives. At most a quarter of the socket's receive buffer:
  // Linux makes room for a larger mark by growing the buffer and clamping the
  // receive window to the mark, which then holds a long link's transfer at the
  // mark per round trip (256 KiB per 150 ms) until the window's own tuning
  // catches up, seconds later.
  void setLowWater(size_t bytes) {
    if constexpr (kTls) return;
    auto& socket = tcpStream().socket();
    if (bytes > lowWaterCap_) {
      asio::socket_base::receive_buffer_size buffer;
      error_code ec;
      socket.get_option(buffer, ec);
      if (!ec && buffer.value() > 0) lowWaterCap_ = static_cast<size_t>(buffer.value()) / 4;
      bytes = std::max<size_t>(std::min(bytes, lowWaterCap_), 1);
    }
    if (bytes == lowWater_) return;
    error_code ec;
    socket.set_option(asio::socket_base::receive_low_watermark(static_cast<int>(bytes)), ec);
    if (!ec) lowWater_ = bytes;
  }

  bool lapsed(const error_code& ec) const { return late_ && ec == asio::error::operation_aborted; }

  // Between requests: a stop or a silent client ends the connection here.
  void waitForRequest(std::chrono::seconds idle) {
    if (stopAsked_) return close();
    waiting_ = true;
    if (buffer_.size() > 0) return readHead();
    tcpStream().expires_after(idle);
    stream_.async_read_some(buffer_.prepare(kHeadPiece), [self = self()](error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->readHead();
    });
  }

  // The head must come whole within the read timeout of its first byte,
  // however it trickles in.
  void readHead() {
    start_ = Clock::now();
    note_.clear();
    head_.emplace();
    head_->header_limit(kMaxHead);
    head_->body_limit(boost::none);  // the protocol limits bodies
    arm(config().readTimeout);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = self()](error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(error_code ec) {
    disarm();
    waiting_ = false;
    requestlog::NoteScope scope(note_);
    if (lapsed(ec)) {
      return answer(errorReply(408, format("the request head did not come whole within %lld s",
                                           static_cast<long long>(config().readTimeout.count()))));
    }
    if (ec == http::error::header_limit) {
      return answer(errorReply(431, format("the request head is larger than %zu bytes", kMaxHead)));
    }
    if (ec) {
      // A head that breaks the grammar is answered; a client that left (or a
      // stop) before a whole head leaves nobody to answer.
      bool malformed = ec.category() == error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (!malformed) return close();
      logTarget_ = requestLine();
      return answer(errorReply(400, "malformed request"));
    }

    const auto& message = head_->get();
    request_ = RequestHead{};
    request_.method = std::string(message.method_string());
    logTarget_ = {request_.method, std::string(message.target())};
    if (!knownMethod(request_.method)) return answer(errorReply(400, "malformed request"));
    if (message.target().size() > kMaxTarget) {
      return answer(errorReply(414, "the request target is too long"));
    }
    if (message.version() >= 11 && message.count(http::field::host) == 0) {
      return answer(errorReply(400, "an HTTP/1.1 request must have a Host header"));
    }
    // Answered before the body, which is left unread.
    if (auto coding = foreignCoding(message)) {
      return answer(
          errorReply(501, format("the transfer coding \"%s\" is not supported", coding->c_str())));
    }
    request_.target = originForm(message.target());
    request_.authorization = std::string(message[http::field::authorization]);
    if (auto length = head_->content_length()) request_.contentLength = *length;
    request_.chunked = head_->chunked();
    keepAlive_ = head_->keep_alive();
    expectsContinue_ =
        beast::iequals(message[http::field::expect], "100-continue") && message.version() == 11;

    offDisk([this] { return server_.handler_.begin(request_); },
            [self = self()](Decision decision) { self->decided(std::move(decision)); });
  }

  void decided(Decision decision) {
    if (auto* now = std::get_if<Reply>(&decision)) {
      // Refused from its head: a body that follows is left unread.
      if (request_.hasBody() || !keepAlive_) now->close = true;
      return answer(std::move(*now));
    }
    exchange_ = std::move(std::get<std::unique_ptr<Exchange>>(decision));
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(boost::none);
    body_->eager(true);
    body_->get().body().exchange = exchange_.get();
    chunkEnd_ = 0;
    lastChunk_ = 0;
    body_->on_chunk_header(onChunk_);
    if (body_->is_done()) return endBody(std::nullopt);
    if (!expectsContinue_) return feed();
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    tcpStream().expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                      [self = self()](error_code ec, size_t) {
                        if (ec) return self->endBody(BodyEnd::kEnded);
                        self->feed();
                      });
  }

  enum class Fed { kMore, kDone, kStopped, kMalformed };

  // Hands the parser what the buffer holds, up to the end of the body.
  Fed parse() {
    while (buffer_.size() > 0 && !body_->is_done()) {
      error_code ec;
      size_t used = body_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (body_->get().body().stopped) return Fed::kStopped;
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) return Fed::kMalformed;
    }
    return body_->is_done() ? Fed::kDone : Fed::kMore;
  }

  // Parses what the buffer holds, on a disk thread when the exchange's take
  // may block, then goes on with the body.
  void feed() {
    if (buffer_.size() == 0) return readBody();
    if (!exchange_->takeBlocks()) return fed(parse());
    offDisk([this] { return parse(); }, [self = self()](Fed f) { self->fed(f); });
  }

  void fed(Fed f) {
    switch (f) {
      case Fed::kMore:
        return readBody();
      case Fed::kDone:
        return endBody(std::nullopt);
      case Fed::kStopped:
        bodyStopped_ = true;
        return endBody(std::nullopt);
      case Fed::kMalformed:
        return endBody(BodyEnd::kMalformed);
    }
  }

  // A body may go the read timeout without a byte. The read ends once the
  // bytes surely due before the parser can go on (the rest of a sized body, or
  // of the current chunk) are there, up to a low-water mark.
  void readBody() {
    auto sized = body_->content_length_remaining();
    uint64_t due = sized.value_or(chunkEnd_ - body_->get().body().taken);
    const bool drops = !kTls && exchange_->dropsUnread();
    if (drops && due > 0 && (sized || due >= kDropChunkFrom)) {
      if (sized) return dropBody(due);
      return dropChunk(due);
    }
    if (drops && !sized && lastChunk_ >= kDropChunkFrom) {
      // Between chunks whose data is dropped: their header, in a small read.
      // Small chunks are read many at a time instead, as in any body.
      setLowWater(1);
      arm(config().readTimeout);
      stream_.async_read_some(buffer_.prepare(kChunkHeadPiece),
                              [self = self()](error_code ec, size_t n) {
                                ++self->reads_;
                                self->disarm();
                                self->buffer_.commit(n);
                                if (!ec) return self->feed();
                                self->readFailed(ec);
                              });
      return;
    }
    bool gather = !kTls && !sized && due < kBodyLowWater;
    setLowWater(gather ? kBodyLowWater
                       : static_cast<size_t>(std::clamp<uint64_t>(due, 1, kBodyLowWater)));
    arm(config().readTimeout);
    if (gather) {
      gather_.expires_after(kGather);
      gather_.async_wait([self = self(), read = reads_](error_code ec) {
        if (!ec && read == self->reads_) self->setLowWater(1);
      });
    }
    stream_.async_read_some(buffer_.prepare(kBodyPiece), [self = self()](error_code ec, size_t n) {
      ++self->reads_;
      self->disarm();
      self->buffer_.commit(n);
      if (!ec) return self->feed();
      self->readFailed(ec);
    });
  }

  void readFailed(error_code ec) {
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      error_code e;
      body_->put_eof(e);
      return endBody(!e && body_->is_done() ? std::nullopt : std::optional(BodyEnd::kEnded));
    }
    endBody(lapsed(ec) ? BodyEnd::kStalled : BodyEnd::kEnded);
  }

  // Bytes surely due of a body whose exchange drops them unread: once some
  // are there, the exchange drops them off the socket, and the parser, which
  // frames the body, is handed as many bytes of no meaning in their place.
  void dropBody(uint64_t due, bool lowWater = true) {
    setLowWater(lowWater ? static_cast<size_t>(std::min<uint64_t>(due, kBodyLowWater)) : 1);
    arm(config().readTimeout);
    tcpStream().socket().async_wait(tcp::socket::wait_read, [self = self(), due](error_code ec) {
      self->disarm();
      if (ec) return self->readFailed(ec);
      auto dropped = self->exchange_->drop(self->tcpStream().socket().native_handle(),
                                           static_cast<size_t>(std::min<uint64_t>(due, 1 << 30)));
      if (!dropped) return self->endBody(BodyEnd::kEnded);
      if (!*dropped) return self->readBody();
      if (**dropped == 0) return self->readFailed(asio::error::eof);
      self->fed(self->putBlanks(**dropped));
    });
  }

  // A chunk's data in a body dropped unread: dropped at once if it is there (a
  // socket that keeps up has it), else once the socket has some. A chunk not
  // dropped whole waits for the rest: it never drops in a loop of its own.
  void dropChunk(uint64_t due) {
    auto dropped = exchange_->drop(tcpStream().socket().native_handle(),
                                   static_cast<size_t>(std::min<uint64_t>(due, 1 << 30)));
    if (!dropped) return endBody(BodyEnd::kEnded);
    if (!*dropped) return dropBody(due, false);
    if (**dropped == 0) return readFailed(asio::error::eof);
    Fed f = putBlanks(**dropped);
    if (f != Fed::kMore || **dropped == due) return fed(f);
    dropBody(due - **dropped, false);
  }

  // Hands the parser as many bytes of no meaning as were dropped unread.
  Fed putBlanks(size_t count) {
    static const char kBlank[kBodyPiece] = {};
    for (size_t left = count; left > 0;) {
      error_code e;
      size_t used = body_->put(asio::buffer(kBlank, std::min(left, sizeof kBlank)), e);
      left -= used;
      if (body_->get().body().stopped) return Fed::kStopped;
      // Within the bytes surely due the parser takes all it is given.
      if (e || used == 0) return Fed::kMalformed;
    }
    return body_->is_done() ? Fed::kDone : Fed::kMore;
  }

  // The exchange's answer, made on a disk thread; what the exchange holds (a
  // temporary file) goes there too, before the request is logged.
  void endBody(std::optional<BodyEnd> end) {
    setLowWater(1);
    // A body not read to its end leaves no way to find the next request.
    bool close = end || bodyStopped_ || !keepAlive_;
    offDisk(
        [exchange = std::move(exchange_), end]() mutable {
          Reply reply = end ? exchange->broken(*end) : exchange->finish();
          exchange.reset();
          return reply;
        },
        [self = self(), close](Reply reply) {
          if (close) reply.close = true;
          self->answer(std::move(reply));
        });
  }

  void answer(Reply reply) {
    reply_.emplace(std::move(reply));
    if (stopAsked_) reply_->close = true;
    res_.emplace(static_cast<http::status>(reply_->status), 11);
    res_->set(http::field::content_type, reply_->contentType);
    for (const auto& [name, value] : reply_->headers) res_->set(name, value);
    if (reply_->close) {
      res_->set(http::field::connection, "close");
    } else {
      res_->set("Keep-Alive", format("timeout=%lld", static_cast<long long>(kKeepAlive.count())));
    }
    const bool headOnly = request_.method == "HEAD";
    if (reply_->file) {
      res_->content_length(reply_->fileSize);
    } else {
      res_->body() = std::move(reply_->body);
      res_->prepare_payload();
      if (headOnly) res_->body().clear();  // the length stays that of a GET
    }
    tcpStream().expires_after(kWriteTimeout);
    http::async_write(stream_, *res_, [self = self(), headOnly](error_code ec, size_t) {
      if (ec) return self->answered(false);
      if (!self->reply_->file || headOnly) return self->answered(true);
      self->sent_ = 0;
      self->sendFile();
    });
  }

  // The file of a download, a piece at a time: read on a disk thread, written here.
  void sendFile() {
    if (sent_ == reply_->fileSize) return answered(true);
    if (!piece_) piece_.reset(new char[kDownloadPiece]);
    size_t want = static_cast<size_t>(std::min<uint64_t>(reply_->fileSize - sent_, kDownloadPiece));
    // What came of the read: its bytes, or why none came (the file shrank or
    // cannot be read, which cuts the answer short).
    struct Piece {
      size_t bytes = 0;
      std::string failure;
    };
    offDisk(
        [this, want] {
          auto got = reply_->file->readAt(sent_, piece_.get(), want);
          if (!got) return Piece{0, got.error().message()};
          if (*got == 0) return Piece{0, "the file ended early"};
          return Piece{*got, ""};
        },
        [self = self()](Piece got) {
          if (got.bytes == 0) return self->cut(got.failure);
          self->tcpStream().expires_after(kWriteTimeout);
          asio::async_write(self->stream_, asio::buffer(self->piece_.get(), got.bytes),
                            [self](error_code ec, size_t n) {
                              self->sent_ += n;
                              if (ec) return self->cut(ec.message());
                              self->sendFile();
                            });
        });
  }

  void cut(const std::string& why) {
    std::string cut =
        format("cut short after %llu of %llu bytes: %s", static_cast<unsigned long long>(sent_),
               static_cast<unsigned long long>(reply_->fileSize), why.c_str());
    note_ = note_.empty() ? cut : note_ + "; " + cut;
    answered(false);
  }

  // Logs the request; then the next one, or the end of the connection.
  void answered(bool sent) {
    requestlog::finish(remote_, remotePort_, logTarget_.first, logTarget_.second, reply_->status,
                       start_, note_);
    bool close = !sent || reply_->close;
    reply_.reset();
    res_.reset();
    head_.reset();
    body_.reset();
    piece_.reset();
    bodyStopped_ = false;
    logTarget_ = {};
    if (!sent) return this->close();
    if (close) return linger();
    // An idle connection does not keep a large buffer.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    waitForRequest(kKeepAlive);
  }

  // After an answer that closes the connection: the end of the stream follows
  // the answer, and what the client still sends is read and dropped until it
  // closes, so that closing with unread bytes does not reset the connection
  // under the answer.
  void linger() {
    lingerUntil_ = Clock::now() + kLingerLimit;
    if constexpr (kTls) {
      tcpStream().expires_after(kLingerSilence);
      stream_.async_shutdown([self = self()](error_code) { self->shutSending(); });
    } else {
      shutSending();
    }
  }

  void shutSending() {
    error_code ec;
    tcpStream().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    drain();
  }

  void drain() {
    auto now = Clock::now();
    if (now >= lingerUntil_) return close();
    tcpStream().expires_after(std::min<Clock::duration>(kLingerSilence, lingerUntil_ - now));
    tcpStream().async_read_some(buffer_.prepare(16 << 10), [self = self()](error_code ec, size_t) {
      if (ec) return self->close();
      self->buffer_.clear();
      self->drain();
    });
  }

  void close() {
    disarm();
    timer_.cancel();
    gather_.cancel();
    tcpStream().close();
  }

  // The method and target of a head that does not parse, for the log: those
  // of its request line as far as it splits at spaces.
  std::pair<std::string, std::string> requestLine() const {
    if (!head_->get().method_string().empty()) {
      return {std::string(head_->get().method_string()), std::string(head_->get().target())};
    }
    std::string_view line(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    line = line.substr(0, std::min(line.find("\r\n"), kMaxTarget));
    size_t space = line.find(' ');
    std::pair<std::string, std::string> request{std::string(line.substr(0, space)), ""};
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      request.second = std::string(rest.substr(0, rest.find(' ')));
    }
    return request;
  }

  Stream stream_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> deadline_;  // of the read in progress that the timer guards
  std::chrono::seconds readTimeout_{0};        // that read's timeout
  bool timerWaits_ = false;
  bool late_ = false;  // the deadline passed
  size_t lowWater_ = 1;
  size_t lowWaterCap_ = 0;     // a quarter of the receive buffer when last read
  asio::steady_timer gather_;  // lowers the mark of a read that gathers chunks
  uint64_t reads_ = 0;         // body reads ended, so that a late gather timer is told stale
  beast::flat_buffer buffer_;
  std::string remote_;
  int remotePort_ = 0;
  bool waiting_ = false;    // for a request, its head or the TLS handshake: a stop ends it
  bool stopAsked_ = false;  // the connection closes after the answer in progress

  // The request in progress.
  Clock::time_point start_;
  std::string note_;
  std::pair<std::string, std::string> logTarget_;  // its method and target as sent
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<ExchangeBody>> body_;
  RequestHead request_;
  bool keepAlive_ = false;
  bool expectsContinue_ = false;
  std::unique_ptr<Exchange> exchange_;
  bool bodyStopped_ = false;
  // Where the current chunk of a chunked body ends, in bytes of the body.
  uint64_t chunkEnd_ = 0;
  uint64_t lastChunk_ = 0;  // the size of the body's latest chunk
  std::function<void(uint64_t, beast::string_view, error_code&)> onChunk_ =
      [this](uint64_t size, beast::string_view, error_code& ec) {
        chunkEnd_ = body_->get().body().taken + size;
        lastChunk_ = size;
        ec = {};
      };
  std::optional<Reply> reply_;
  std::optional<http::response<http::string_body>> res_;
  std::unique_ptr<char[]> piece_;
  uint64_t sent_ = 0;  // bytes of the downloaded file written
  Clock::time_point lingerUntil_;
};

Result<std::unique_ptr<HttpServer>> HttpServer::create(const ServerConfig& config,
                                                       Handler& handler) {
  auto state =
      std::make_unique<State>(orProcessors(config.ioThreads), orProcessors(config.diskThreads));
  if (config.tlsCert.empty() != config.tlsKey.empty()) {
    return fail(Error("--tls-cert and --tls-key go together"));
  }
  if (!config.tlsCert.empty()) {
    ssl::context& tls = state->tls.emplace(ssl::context::tls_server);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    tls.use_certificate_chain_file(config.tlsCert, ec);
    if (!ec) tls.use_private_key_file(config.tlsKey, ssl::context::pem, ec);
    if (ec) {
      return fail(errorf("cannot use the TLS certificate %s with the key %s",
                         config.tlsCert.c_str(), config.tlsKey.c_str()));
    }
  }
  return std::unique_ptr<HttpServer>(new HttpServer(config, handler, std::move(state)));
}

HttpServer::HttpServer(const ServerConfig& config, Handler& handler, std::unique_ptr<State> state)
    : config_(config), handler_(handler), state_(std::move(state)) {
  size_t files = raiseDescriptorLimit();
  size_t reserved =
      kFixedDescriptors + kDescriptorsPerDiskThread * orProcessors(config_.diskThreads);
  size_t allowed = files > reserved ? (files - reserved) / kDescriptorsPerConnection : 0;
  limit_ = std::max<size_t>(1, std::min(config_.maxConnections, allowed));
  limitLine_ = format("Serving at most %zu connections at once", limit_);
  if (limit_ < config_.maxConnections) {
    limitLine_ += format(": the limit of %zu open files allows no more", files);
  }
}

HttpServer::~HttpServer() = default;

Result<int> HttpServer::bind() {
  error_code ec;
  tcp::resolver resolver(state_->context);
  auto found = resolver.resolve(config_.host, std::to_string(config_.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  std::string cause = ec ? ec.message() : "the address is not available";
  tcp::acceptor& acceptor = state_->acceptor;
  for (const auto& entry : found) {
    acceptor.open(entry.endpoint().protocol(), ec);
    // Only a quick restart over connections in TIME_WAIT; no shared port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor.local_endpoint().port();
    cause = ec.message();
    error_code ignored;
    acceptor.close(ignored);
  }
  return fail(
      errorf("cannot listen on %s port %d: %s", config_.host.c_str(), config_.port, cause.c_str()));
}

void HttpServer::serve() {
  requestlog::line(limitLine_);
  state_->work.emplace(state_->context.get_executor());
  asio::post(state_->acceptStrand, [this] { accept(); });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < orProcessors(config_.ioThreads); ++i) {
    threads.emplace_back([this] { runIo(); });
  }
  runIo();
  for (std::thread& t : threads) t.join();
  // Every connection has ended, and with it the disk work it asked for.
  state_->disk.join();
  // The I/O can end while stop is still on its way out; the caller may
  // destroy the server once this returns.
  MutexLock lock(mu_);
  while (stopping_ && !stopReturning_) stopReturns_.wait(mu_);
}

void HttpServer::runIo() {
  for (;;) {
    try {
      state_->context.run();
      return;
    } catch (const std::exception& e) {
      // Out of memory in a handler, say: that operation is lost, the server goes on.
      requestlog::line(format("An operation failed: %s", e.what()));
    }
  }
}

// On the accept strand.
void HttpServer::accept() {
  {
    MutexLock lock(mu_);
    if (stopping_ || accepting_ || paused_) return;
    if (connections_.size() >= limit_) {
      return pause(
          format("%zu connections are open: the next waits until one ends", connections_.size()));
    }
    accepting_ = true;
  }
  state_->acceptor.async_accept(
      asio::make_strand(state_->context), [this](error_code ec, tcp::socket socket) {
        {
          MutexLock lock(mu_);
          accepting_ = false;
          if (stopping_ || ec == asio::error::operation_aborted) return;
          if (outOfRoom(ec)) {
            pause(format("Cannot take a connection (%s): the next waits until one ends",
                         ec.message().c_str()));
            if (connections_.empty()) retryLater();
            return;
          }
        }
        // Any other failure was the client's connection, gone before it was taken.
        if (ec) return accept();
        std::shared_ptr<ConnectionBase> connection;
        try {
          if (state_->tls) {
            connection = std::make_shared<Connection<true>>(*this, std::move(socket));
          } else {
            connection = std::make_shared<Connection<false>>(*this, std::move(socket));
          }
        } catch (const std::exception& e) {
          // Out of memory: connections that end make room again.
          MutexLock lock(mu_);
          pause(format("Cannot take a connection (%s): the next waits until one ends", e.what()));
          if (connections_.empty()) retryLater();
          return;
        }
        bool stopping;
        {
          MutexLock lock(mu_);
          connections_[connection.get()] = connection;
          stopping = stopping_;
        }
        connection->start();
        // A stop that came while it was made passed it by.
        if (stopping) return connection->stop(/*forced=*/false);
        accept();
      });
}

void HttpServer::pause(const std::string& why) {
  paused_ = true;
  auto now = Clock::now();
  if (pauseLogged_ && now - *pauseLogged_ < kPauseLogInterval) return;
  pauseLogged_ = now;
  requestlog::line(why);
}

// With no connection open whose end would resume accepting.
void HttpServer::retryLater() {
  state_->retry.expires_after(kAcceptRetry);
  state_->retry.async_wait([this](error_code ec) {
    if (ec) return;
    {
      MutexLock lock(mu_);
      paused_ = false;
    }
    accept();
  });
}

void HttpServer::opened(ConnectionBase* connection) {
  MutexLock lock(mu_);
  connections_.emplace(connection, std::weak_ptr<ConnectionBase>());
}

void HttpServer::ended(ConnectionBase* connection) {
  MutexLock lock(mu_);
  connections_.erase(connection);
  if (stopping_) {
    if (connections_.empty()) asio::post(state_->acceptStrand, [this] { finishStop(); });
    return;
  }
  if (paused_) {
    paused_ = false;
    asio::post(state_->acceptStrand, [this] { accept(); });
  }
}

void HttpServer::stop() {
  bool none;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    none = connections_.empty();
  }
  stopConnections(/*forced=*/false);
  asio::post(state_->acceptStrand, [this, none] {
    error_code ignored;
    state_->acceptor.close(ignored);
    state_->retry.cancel();
    state_->grace.expires_after(config_.stopGrace);
    state_->grace.async_wait([this](error_code ec) {
      if (!ec) stopConnections(/*forced=*/true);
    });
    if (none) finishStop();
  });
  MutexLock lock(mu_);
  stopReturning_ = true;
  stopReturns_.signalAll();
}

void HttpServer::stopConnections(bool forced) {
  // Told outside the lock: the last reference to a connection, dropped here,
  // ends it, which takes the lock.
  std::vector<std::shared_ptr<ConnectionBase>> open;
  {
    MutexLock lock(mu_);
    for (auto& [c, weak] : connections_) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) connection->stop(forced);
}

// On the accept strand, once stopping and no connection is left: the I/O
// threads' run ends when nothing is left to do.
void HttpServer::finishStop() {
  state_->grace.cancel();
  state_->work.reset();
}

}  // namespace hoistr::server
