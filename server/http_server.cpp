#include "http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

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
// What one read asks for: a head comes in small pieces, a body in large ones.
constexpr size_t kHeadPiece = 4096;
constexpr size_t kBodyPiece = 1 << 20;
// While at least this much of a body is surely still due (the rest of a sized
// body or of a chunk), the connection wakes up only once that much is there:
// fewer, larger reads cost less than one per segment that arrives.
constexpr size_t kBodyLowWater = 256 << 10;
// A chunked body that is only counted, while less of its chunk is due, wakes
// the connection once that much is there, else after this long: its chunks
// are mostly small (curl sends 64 KiB), and a wake-up with its calls for each
// chunk cost more CPU than the bytes (a slow body costs at most one wake-up
// per this time).
constexpr int kGatherMilliseconds = 1;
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

enum StopLevel : int {
  kServing = 0,
  kStopping = 1,  // closes between requests; a request in progress ends first
  kForced = 2,    // every wait ends at once
};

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

struct IoResult {
  error_code ec;
  size_t bytes = 0;
  bool late = false;  // the deadline passed first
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

}  // namespace

struct HttpServer::State {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::optional<ssl::context> tls;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::steady_timer retry{context};
};

// One connection, served on a thread of its own from its first request to its
// end; its I/O runs on a context of its own, one operation at a time, each under
// the connection's timer.
class Connection {
 public:
  Connection(const ServerConfig& config, Handler& handler, ssl::context* tls)
      : config_(config), handler_(handler), tlsContext_(tls) {}

  asio::io_context& context() { return context_; }

  void run(tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    if (auto peer = socket.remote_endpoint(ec); !ec) {
      remote_ = peer.address().to_string();
      remotePort_ = peer.port();
    }
    if (tlsContext_ != nullptr) {
      tls_.emplace(std::move(socket), *tlsContext_);
      waiting_ = true;
      IoResult shaken = await(Clock::now() + config_.readTimeout, [&](auto done) {
        tls_->async_handshake(ssl::stream_base::server,
                              [done](error_code e) mutable { done(e, 0); });
      });
      waiting_ = false;
      if (shaken.ec) return;
    } else {
      plain_.emplace(std::move(socket));
    }
    if (serveRequests()) lingerAndClose();
  }

  // Asks the connection to stop: at once when it waits for a request or
  // always, else after its request. Called under the server's lock.
  void requestStop(bool always) {
    stop_.store(always ? kForced : kStopping);
    asio::post(context_, [this] {
      if (stop_.load() == kForced || waiting_) cancelIo();
    });
  }

 private:
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  void cancelIo() {
    error_code ignored;
    socket().cancel(ignored);
  }

  // Runs one asynchronous operation on this connection's context until it
  // completes or the deadline passes, when the timer cancels it. `start`
  // starts it with a completion handler of (error_code, size_t).
  template <class Start>
  IoResult await(Clock::time_point deadline, Start start) {
    IoResult result;
    if (stop_.load() == kForced || (waiting_ && stop_.load() != kServing)) {
      result.ec = asio::error::operation_aborted;
      return result;
    }
    bool done = false;
    timer_.expires_at(deadline);
    timer_.async_wait([&](error_code ec) {
      if (ec || done) return;
      result.late = true;
      cancelIo();
    });
    start([&](error_code ec, size_t bytes) {
      result.ec = ec;
      result.bytes = bytes;
      done = true;
      timer_.cancel();
    });
    context_.restart();
    context_.run();
    return result;
  }

  // Reads what the connection has into the buffer, at most `most` bytes.
  IoResult fill(Clock::time_point deadline, size_t most) {
    auto space = buffer_.prepare(most);
    IoResult r;
    if (tls_) {
      r = await(deadline, [&](auto done) { tls_->async_read_some(space, std::move(done)); });
    } else {
      r = readPlain(space, deadline);
    }
    buffer_.commit(r.ec ? 0 : r.bytes);
    return r;
  }

  // Reads what the connection has into the buffer, at most `most` bytes,
  // without waiting: would_block when nothing is there.
  IoResult fillNow(size_t most) {
    IoResult r;
    r.bytes = socket().read_some(buffer_.prepare(most), r.ec);
    buffer_.commit(r.ec ? 0 : r.bytes);
    return r;
  }

  // A read from the socket itself: at once when bytes wait, else when they come.
  IoResult readPlain(asio::mutable_buffer space, Clock::time_point deadline) {
    // A body's bytes mostly come after the last read took all there was: its
    // wait goes first (it ends at once when bytes are there).
    if (!waiting_) {
      if (IoResult r = waitReadable(deadline); r.ec) return r;
    }
    for (;;) {
      IoResult r;
      r.bytes = socket().read_some(space, r.ec);
      if (r.ec != asio::error::would_block) return r;
      if (waiting_) {
        // A stop ends this wait at once: it runs on the context, under the timer.
        r = await(deadline, [&](auto done) {
          socket().async_wait(tcp::socket::wait_read, [done](error_code e) mutable { done(e, 0); });
        });
      } else {
        r = waitReadable(deadline);
      }
      if (r.ec) return r;
    }
  }

  // Waits in the kernel until the socket can be read (its end too) or the
  // deadline passes, as a body streams in: a wait through the context would
  // cost the server more CPU than the bytes themselves. Only a forced stop
  // ends it early, within a second.
  IoResult waitReadable(Clock::time_point deadline) {
    IoResult r;
    pollfd p{socket().native_handle(), POLLIN, 0};
    while (true) {
      if (stop_.load() == kForced) {
        r.ec = asio::error::operation_aborted;
        return r;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // Bytes that the low-water mark held back are progress all the same:
        // only a wait without any is a stall.
        if (lowWater_ > 1) {
          setLowWater(1);
          if (::poll(&p, 1, 0) > 0) return r;
        }
        r.ec = asio::error::timed_out;
        r.late = true;
        return r;
      }
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready > 0) return r;
      if (ready < 0 && errno != EINTR) {
        r.ec = error_code(errno, boost::system::system_category());
        return r;
      }
    }
  }

  template <class Buffers>
  IoResult write(const Buffers& buffers) {
    return await(Clock::now() + kWriteTimeout, [&](auto done) {
      if (tls_) {
        asio::async_write(*tls_, buffers, std::move(done));
      } else {
        asio::async_write(*plain_, buffers, std::move(done));
      }
    });
  }

  template <class Message>
  IoResult writeMessage(Message& message) {
    return await(Clock::now() + kWriteTimeout, [&](auto done) {
      if (tls_) {
        http::async_write(*tls_, message, std::move(done));
      } else {
        http::async_write(*plain_, message, std::move(done));
      }
    });
  }

  // Serves requests until the connection ends; true when it ends after an
  // answer that closes it, which the client must be able to read.
  bool serveRequests() {
    auto firstWait = config_.readTimeout;
    while (true) {
      if (buffer_.size() == 0) {
        // Between requests: a stop or a silent client ends the connection here.
        if (stop_.load() != kServing) return false;
        waiting_ = true;
        IoResult r = fill(Clock::now() + firstWait, kHeadPiece);
        waiting_ = false;
        if (r.ec) return false;
      }
      firstWait = kKeepAlive;
      requestlog::begin();
      if (!serveRequest()) return !unanswered_;
      // An idle connection does not keep a large buffer.
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
    }
  }

  // Serves one request whose first bytes are in the buffer; false when the
  // connection closes after it.
  bool serveRequest() {
    http::request_parser<http::empty_body> head;
    head.header_limit(kMaxHead);
    head.body_limit(boost::none);  // the protocol limits bodies
    // The head must come whole within the read timeout of its first byte,
    // however it trickles in.
    const Clock::time_point deadline = Clock::now() + config_.readTimeout;
    error_code ec;
    waiting_ = true;
    while (true) {
      size_t used = head.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more) break;
      IoResult r = fill(deadline, kHeadPiece);
      if (r.late) {
        waiting_ = false;
        return answer({},
                      errorReply(408, format("the request head did not come whole within "
                                             "%lld s",
                                             static_cast<long long>(config_.readTimeout.count()))));
      }
      if (r.ec) {
        waiting_ = false;
        unanswered_ = true;  // the client left or the server stops: nobody to answer
        return false;
      }
    }
    waiting_ = false;
    if (ec == http::error::header_limit) {
      return answer({},
                    errorReply(431, format("the request head is larger than %zu bytes", kMaxHead)));
    }
    if (ec) return answer(requestLineOf(head), errorReply(400, "malformed request"));

    const auto& message = head.get();
    RequestHead request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    if (!knownMethod(request.method)) {
      return answer(request, errorReply(400, "malformed request"));
    }
    // Beast takes a request with another transfer coding for one without a body.
    if (message.count(http::field::transfer_encoding) != 0 && !head.chunked()) {
      return answer(request, errorReply(400, "malformed request"));
    }
    if (request.target.size() > kMaxTarget) {
      return answer(request, errorReply(414, "the request target is too long"));
    }
    request.authorization = std::string(message[http::field::authorization]);
    if (auto length = head.content_length()) request.contentLength = *length;
    request.chunked = head.chunked();
    const bool keepAlive = head.keep_alive();

    Decision decision = handler_.begin(request);
    if (auto* now = std::get_if<Reply>(&decision)) {
      // Refused from its head: a body that follows is left unread.
      if (request.hasBody() || !keepAlive) now->close = true;
      return answer(request, std::move(*now));
    }
    Exchange& exchange = *std::get<std::unique_ptr<Exchange>>(decision);
    if (head.is_done()) {
      Reply reply = exchange.finish();
      if (!keepAlive) reply.close = true;
      std::get<std::unique_ptr<Exchange>>(decision).reset();
      return answer(request, std::move(reply));
    }
    if (beast::iequals(message[http::field::expect], "100-continue") && message.version() == 11) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (write(asio::buffer(kContinue, sizeof kContinue - 1)).ec) return false;
    }
    std::optional<BodyEnd> end = readBody(head, exchange);
    Reply reply = end ? exchange.broken(*end) : exchange.finish();
    // A body not read to its end leaves no way to find the next request.
    if (end || bodyStopped_ || !keepAlive) reply.close = true;
    // What the exchange holds (a temporary file) goes before the request is logged.
    std::get<std::unique_ptr<Exchange>>(decision).reset();
    return answer(request, std::move(reply));
  }

  // The method and target of a head that does not parse, for the log: those
  // of its request line as far as it splits at spaces.
  RequestHead requestLineOf(const http::request_parser<http::empty_body>& head) {
    RequestHead request;
    if (!head.get().method_string().empty()) {
      request.method = std::string(head.get().method_string());
      request.target = std::string(head.get().target());
      return request;
    }
    std::string_view line(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    line = line.substr(0, std::min(line.find("\r\n"), kMaxTarget));
    size_t space = line.find(' ');
    request.method = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      request.target = std::string(rest.substr(0, rest.find(' ')));
    }
    return request;
  }

  // Reads the body into the exchange; nothing when it came whole or the
  // exchange stopped it (bodyStopped_), else how it broke.
  std::optional<BodyEnd> readBody(http::request_parser<http::empty_body>& head,
                                  Exchange& exchange) {
    http::request_parser<ExchangeBody> body(std::move(head));
    body.body_limit(boost::none);
    body.eager(true);
    body.get().body().exchange = &exchange;
    bodyStopped_ = false;
    // Where the current chunk of a chunked body ends, in bytes of the body.
    uint64_t chunkEnd = 0;
    auto chunkHeader = [&](uint64_t size, beast::string_view, error_code& ec) {
      chunkEnd = body.get().body().taken + size;
      ec = {};
    };
    body.on_chunk_header(chunkHeader);
    struct LowWater {
      Connection& c;
      ~LowWater() { c.setLowWater(1); }
    } restore{*this};
    while (!body.is_done()) {
      if (buffer_.size() > 0) {
        error_code ec;
        size_t used = body.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (body.get().body().stopped) {
          bodyStopped_ = true;
          return std::nullopt;
        }
        if (ec && ec != http::error::need_more) return BodyEnd::kMalformed;
        if (used > 0) continue;
      }
      // The bytes surely due before the parser can go on: the rest of a sized
      // body, or of the current chunk; at least one.
      uint64_t due = body.content_length_remaining().value_or(chunkEnd - body.get().body().taken);
      // Body bytes that the exchange only counts are dropped by the kernel,
      // never copied here; the parser is handed as many zeros in their place.
      // Small chunks are read and skipped here instead, many at a time.
      bool counting = !tls_ && exchange.countsOnly();
      bool sized = body.content_length_remaining().has_value();
      bool dropping = counting && due > 0 && (sized || due >= kBodyLowWater);
      Clock::time_point deadline = Clock::now() + config_.readTimeout;
      IoResult r;
      if (counting && !dropping) {
        r = gather(deadline);
      } else {
        setLowWater(static_cast<size_t>(std::clamp<uint64_t>(due, 1, kBodyLowWater)));
        r = dropping ? drop(deadline, due) : fill(deadline, kBodyPiece);
      }
      if (r.ec == asio::error::eof || r.ec == ssl::error::stream_truncated) {
        error_code ec;
        body.put_eof(ec);
        return !ec && body.is_done() ? std::nullopt : std::optional(BodyEnd::kEnded);
      }
      if (r.ec) return r.late ? BodyEnd::kStalled : BodyEnd::kEnded;
      for (size_t left = dropping ? r.bytes : 0; left > 0;) {
        static const char kZeros[kBodyPiece] = {};
        error_code ec;
        size_t used = body.put(asio::buffer(kZeros, std::min(left, sizeof kZeros)), ec);
        left -= used;
        if (body.get().body().stopped) {
          bodyStopped_ = true;
          return std::nullopt;
        }
        // Within the bytes surely due the parser takes all it is given.
        if (ec || used == 0) return BodyEnd::kMalformed;
      }
    }
    return std::nullopt;
  }

  // Reads what the connection has once a low-water mark's worth is there, or
  // a moment after fewer came; waits as `fill` does when nothing came.
  IoResult gather(Clock::time_point deadline) {
    setLowWater(kBodyLowWater);
    pollfd p{socket().native_handle(), POLLIN, 0};
    ::poll(&p, 1, kGatherMilliseconds);
    // A read that does not wait takes what is there, below the mark too.
    IoResult r = fillNow(kBodyPiece);
    if (r.ec != asio::error::would_block) return r;
    setLowWater(1);
    return fill(deadline, kBodyPiece);
  }

  // Waits until bytes of the body are there and has the kernel drop at most
  // `most` of them.
  IoResult drop(Clock::time_point deadline, uint64_t most) {
    for (;;) {
      if (IoResult r = waitReadable(deadline); r.ec) return r;
      IoResult r;
      ssize_t n =
          ::recv(socket().native_handle(), nullptr,
                 static_cast<size_t>(std::min<uint64_t>(most, 1u << 30)), MSG_TRUNC | MSG_DONTWAIT);
      if (n > 0) {
        r.bytes = static_cast<size_t>(n);
        return r;
      }
      if (n == 0) {
        r.ec = asio::error::eof;
        return r;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        r.ec = error_code(errno, boost::system::system_category());
        return r;
      }
    }
  }

  // Sets how many bytes must be there before a wait for reading ends (TLS
  // reads whole records and keeps to one byte). At most a quarter of the
  // socket's receive buffer: Linux makes room for a larger mark by growing the
  // buffer and clamping the receive window to the mark, which then holds a
  // long link's transfer at the mark per round trip (256 KiB per 150 ms) until
  // the window's own tuning catches up, seconds later.
  void setLowWater(size_t bytes) {
    if (tls_) return;
    if (bytes > lowWaterCap_) {
      asio::socket_base::receive_buffer_size buffer;
      error_code ec;
      plain_->get_option(buffer, ec);
      if (!ec && buffer.value() > 0) lowWaterCap_ = static_cast<size_t>(buffer.value()) / 4;
      bytes = std::max<size_t>(std::min(bytes, lowWaterCap_), 1);
    }
    if (bytes == lowWater_) return;
    error_code ec;
    plain_->set_option(asio::socket_base::receive_low_watermark(static_cast<int>(bytes)), ec);
    if (!ec) lowWater_ = bytes;
  }

  // Writes the answer and the request's log line; false when the connection
  // closes after it.
  bool answer(const RequestHead& request, Reply reply) {
    if (stop_.load() != kServing) reply.close = true;
    bool sent = send(request, reply);
    requestlog::finish(remote_, remotePort_, request.method, request.target, reply.status);
    return sent && !reply.close;
  }

  bool send(const RequestHead& request, Reply& reply) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    if (reply.close) {
      res.set(http::field::connection, "close");
    } else {
      res.set("Keep-Alive", format("timeout=%lld", static_cast<long long>(kKeepAlive.count())));
    }
    const bool headOnly = request.method == "HEAD";
    if (reply.file) {
      res.content_length(reply.fileSize);
    } else {
      res.body() = std::move(reply.body);
      res.prepare_payload();
      if (headOnly) res.body().clear();  // the length stays that of a GET
    }
    if (writeMessage(res).ec) return false;
    if (!reply.file || headOnly) return true;
    std::unique_ptr<char[]> piece(new char[kDownloadPiece]);
    for (uint64_t offset = 0; offset < reply.fileSize;) {
      size_t want =
          static_cast<size_t>(std::min<uint64_t>(reply.fileSize - offset, kDownloadPiece));
      auto got = reply.file->readAt(offset, piece.get(), want);
      // A file that shrank or cannot be read cuts the answer short.
      if (!got || *got == 0) {
        reply.close = true;
        return false;
      }
      if (write(asio::buffer(piece.get(), *got)).ec) return false;
      offset += *got;
    }
    return true;
  }

  // After an answer that closes the connection: the end of the stream follows
  // the answer, and what the client still sends is read and dropped until it
  // closes, so that closing with unread bytes does not reset the connection
  // under the answer.
  void lingerAndClose() {
    const Clock::time_point until = Clock::now() + kLingerLimit;
    if (tls_) {
      await(std::min(until, Clock::now() + kLingerSilence),
            [&](auto done) { tls_->async_shutdown([done](error_code e) mutable { done(e, 0); }); });
    }
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[16 << 10];
    while (!ec && Clock::now() < until) {
      auto silence = std::min(until, Clock::now() + kLingerSilence);
      IoResult r = readPlain(asio::buffer(scratch), silence);
      ec = r.ec;
    }
    socket().close(ec);
  }

  const ServerConfig& config_;
  Handler& handler_;
  ssl::context* tlsContext_;
  asio::io_context context_{1};
  asio::steady_timer timer_{context_};
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  beast::flat_buffer buffer_;
  std::string remote_;
  int remotePort_ = 0;
  std::atomic<int> stop_{kServing};
  // The rest belongs to the connection's thread (the stop handler runs there).
  bool waiting_ = false;  // for a request to start or its head to come
  bool bodyStopped_ = false;
  bool unanswered_ = false;  // the connection ended in a request's head
  size_t lowWater_ = 1;
  size_t lowWaterCap_ = 0;  // a quarter of the receive buffer when last read
};

Result<std::unique_ptr<HttpServer>> HttpServer::create(const ServerConfig& config,
                                                       Handler& handler) {
  auto state = std::make_unique<State>();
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
    : config_(config), handler_(handler), state_(std::move(state)) {}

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

void HttpServer::accept() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (connections_.size() >= config_.maxConnections) {
      if (!waitingForRoom_) {
        requestlog::line(
            format("%zu connections are open: the next waits until one ends", connections_.size()));
      }
      waitingForRoom_ = true;
      return;
    }
  }
  ssl::context* tls = state_->tls ? &*state_->tls : nullptr;
  auto connection = std::make_unique<Connection>(config_, handler_, tls);
  asio::io_context& context = connection->context();
  state_->acceptor.async_accept(
      context, [this, c = connection.release()](error_code ec, tcp::socket socket) {
        std::unique_ptr<Connection> connection(c);
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors or memory: connections that end make room again.
          state_->retry.expires_after(std::chrono::milliseconds(100));
          state_->retry.async_wait([this](error_code e) {
            if (!e) accept();
          });
          return;
        }
        joinEnded();
        {
          // The thread is filed under the lock that its end takes too.
          std::lock_guard lock(mu_);
          if (stopping_) return;
          connections_.insert(c);
          try {
            threads_.emplace(c, std::thread([this, c, s = std::move(socket)]() mutable {
              try {
                c->run(std::move(s));
              } catch (const std::exception& e) {
                // Out of memory, say: this connection ends, the server goes on.
                requestlog::line(format("A connection ended on an error: %s", e.what()));
              }
              ended(c);
            }));
            connection.release();
          } catch (const std::system_error&) {
            // No thread for it: the connection closes at once.
            connections_.erase(c);
          }
        }
        accept();
      });
}

void HttpServer::ended(Connection* connection) {
  std::lock_guard lock(mu_);
  connections_.erase(connection);
  if (auto thread = threads_.find(connection); thread != threads_.end()) {
    endedThreads_.push_back(std::move(thread->second));
    threads_.erase(thread);
  }
  delete connection;
  if (waitingForRoom_ && !stopping_) {
    waitingForRoom_ = false;
    asio::post(state_->context, [this] { accept(); });
  }
  changed_.notify_all();
}

void HttpServer::serve() {
  state_->work.emplace(state_->context.get_executor());
  accept();
  state_->context.run();
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, config_.stopGrace, [&] { return connections_.empty(); })) {
    for (Connection* c : connections_) c->requestStop(/*always=*/true);
    changed_.wait(lock, [&] { return connections_.empty(); });
  }
  lock.unlock();
  joinEnded();
}

void HttpServer::joinEnded() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(endedThreads_);
  }
  for (std::thread& thread : done) thread.join();
}

void HttpServer::stop() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  for (Connection* c : connections_) c->requestStop(/*always=*/false);
  asio::post(state_->context, [this] {
    error_code ignored;
    state_->acceptor.close(ignored);
    state_->retry.cancel();
    state_->work.reset();
  });
}

}  // namespace hoistr::server
