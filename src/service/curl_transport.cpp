#include "service/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/ascii.h"
#include "platform/environment.h"
#include "platform/quote.h"
#include "platform/socket_options.h"
#include "platform/strings.h"
#include "platform/thread_annotations.h"
#include "service/connection_watch.h"
#include "service/reason_phrase.h"
#include "service/url.h"

namespace hoistr::service {
namespace {

using Clock = std::chrono::steady_clock;

// Larger pieces than libcurl's default 64 KiB mean fewer callbacks and chunk
// headers for a 50 MiB part; 1 MiB keeps pace with loopback.
constexpr long kUploadPieceSize = 1 << 20;
// Of an answer body that nobody takes, at most this much is read.
constexpr size_t kDroppedBodyLimit = 1 << 20;
// libcurl's own words for a connection that closed before any answer came.
constexpr const char* kClosedWithoutAnswer = "Empty reply from server";
// A link that no longer answers ends its connection after about two and a half
// minutes, whether data waits for acknowledgement or the connection is idle
// (keep-alive probes after 30 s, then every 30 s), instead of the system's 15
// minutes or more of retransmissions. A live peer acknowledges both, however long
// it takes to answer. The system's limit lies a quarter beyond the body's stall
// limit, and at least 2 s (onProgress looks about once a second), so that a peer
// that stops reading a body (its window shut, which the system's limit also
// ends) fails the part with the stall's own words, never the system's
// "Connection timed out".
platform::DeadLinkLimits deadLinkLimits(std::chrono::milliseconds bodyStallLimit) {
  auto stall = std::chrono::ceil<std::chrono::seconds>(bodyStallLimit);
  return platform::DeadLinkLimits{
      .keepAliveIdle = std::chrono::seconds(30),
      .keepAliveInterval = std::chrono::seconds(30),
      .keepAliveProbes = 3,
      .unacknowledgedLimit =
          stall + std::max<std::chrono::seconds>(stall / 4, std::chrono::seconds(2)),
  };
}
// Revocation is checked as far as it can be: a revoked certificate fails, but a
// revocation server that cannot be reached (a firewall that blocks it, a proxy
// that inspects TLS) or a certificate that names none does not. Only Schannel
// checks revocation, and only it reads this option; OpenSSL ignores it, so every
// build sets it and there is one code path. Wine cannot show the difference: it
// takes a certificate whose revocation server cannot be reached either way.
constexpr long kRevocationBestEffort = CURLSSLOPT_REVOKE_BEST_EFFORT;
// Added to a certificate failure when SSL_CERT_DIR was set but the TLS library
// took no folder of certificates.
constexpr const char* kCaDirectoriesUnused =
    " (SSL_CERT_DIR was not used: Schannel takes no folder of certificates; name a PEM file "
    "in SSL_CERT_FILE instead)";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The message with every mention of the proxy setting shown without its password.
std::string hideProxyPassword(std::string message, const std::string& proxy) {
  const std::string hidden = redactPasswordLoosely(proxy);
  if (hidden == proxy) return message;
  for (size_t at = message.find(proxy); at != std::string::npos;
       at = message.find(proxy, at + hidden.size())) {
    message.replace(at, proxy.size(), hidden);
  }
  return message;
}

bool hasScheme(std::string_view url, std::string_view scheme) {
  return startsWithIgnoringAsciiCase(url, scheme) && url.substr(scheme.size()).starts_with("://");
}

struct ExchangeState {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  const char* errorText = nullptr;  // libcurl's error buffer for this exchange
  std::string statusText;
  int status = 0;
  bool headersWhole = false;  // the final answer's header block has ended
  std::string location;
  bool sinkStopped = false;  // the body's sink wanted no more
  size_t dropped = 0;        // bytes of a body that nobody takes
  Error readError;

  // Sending the request once only.
  bool sendOnce = false;
  int attempts = 0;
  std::string repeatCause;  // why libcurl wanted to send it again

  // The time limits of the connection and of the body's progress.
  std::optional<ConnectionWatch> watch;
  std::string limitCause;  // the limit that ended the exchange, if one did
  bool tunnels = false;    // the connection stands once the proxy has answered CONNECT
  // The sockets of the newest connections begun and not closed: more than one
  // when a name has several addresses and libcurl tries them side by side. A
  // socket that libcurl closes leaves the list at once (onCloseSocket), so a
  // number that the system gives again to another thread's socket is never
  // taken for this exchange's connection.
  std::array<curl_socket_t, 4> sockets{};
  size_t socketsBegun = 0;

  curl_off_t bodyTaken = 0;  // handed to libcurl by the reader
  bool bodyEnded = false;    // the reader has ended
};

// A handle of the pool. The connections it keeps call onCloseSocket with this
// record whichever exchange closes them, and at the handle's cleanup: libcurl
// binds the callback to a connection when it makes it.
struct PooledHandle {
  CURL* curl = nullptr;
  ExchangeState* current = nullptr;  // the exchange under way on it, if any
};

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* st = static_cast<ExchangeState*>(userdata);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx one): its status line is what follows
    // the protocol version.
    size_t space = line.find(' ');
    std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    st->statusText = std::string(rest);
    st->status = 0;
    for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      st->status = st->status * 10 + (rest[i] - '0');
    }
    st->headersWhole = false;
    st->location.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx answer is not the end of the answer's head.
    st->headersWhole = st->status >= 200;
  } else if (startsWithIgnoringAsciiCase(line, "location:")) {
    st->location = std::string(trimmed(line.substr(9)));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* st = static_cast<ExchangeState*>(userdata);
  size_t n = size * count;
  if (!st->request->takeBody) {
    // A body that nobody reads is dropped as it comes; a service that sends far
    // more than an answer needs is not read to its end, the connection is closed.
    st->dropped += n;
    if (st->dropped <= kDroppedBodyLimit) return n;
  } else if (st->request->takeBody(std::string_view(data, n))) {
    return n;
  }
  st->sinkStopped = true;
  return 0;
}

// libcurl sends a request again, on a new connection, when the connection it
// reused dies before any answer came, and says nothing of it: a finalization
// arrives twice, and a part fails with "rewind wasn't possible" instead of the
// cause. A request that must go once ends there instead, with the first
// attempt's cause: at its second start, or, when a body has gone out, at the
// rewind of its body that comes before.
void noteRepeat(ExchangeState* st) {
  st->repeatCause = st->errorText[0] != '\0' ? st->errorText : kClosedWithoutAnswer;
}

int onRequestStart(void* userdata, char*, char*, int, int) {
  auto* st = static_cast<ExchangeState*>(userdata);
  if (++st->attempts == 1 || !st->sendOnce) return CURL_PREREQFUNC_OK;
  noteRepeat(st);
  return CURL_PREREQFUNC_ABORT;
}

// The body is read once, from its start to its end: any seek is a rewind.
int onSeek(void* userdata, curl_off_t, int) {
  noteRepeat(static_cast<ExchangeState*>(userdata));
  return CURL_SEEKFUNC_FAIL;
}

// Whether the exchange's TCP connection stands. libcurl says nothing of one
// (neither its time nor its local port) until the TLS handshake on it is done
// too: the sockets are asked. Through a proxy, the tunnel stands once the proxy
// has answered.
bool routeStands(ExchangeState* st) {
  long proxyAnswer = 0;
  if (st->tunnels) curl_easy_getinfo(st->handle, CURLINFO_HTTP_CONNECTCODE, &proxyAnswer);
  auto begun = st->sockets.begin() + std::min(st->socketsBegun, st->sockets.size());
  bool tcpStands = std::any_of(st->sockets.begin(), begun, [](curl_socket_t s) {
    return s != CURL_SOCKET_BAD && platform::socketConnected(s);
  });
  return tcpStands && (!st->tunnels || proxyAnswer != 0);
}

// libcurl calls this about once a second while it waits, and often during the
// transfer.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t bodySent) {
  auto* st = static_cast<ExchangeState*>(userdata);
  ConnectionWatch::Seen seen;
  seen.now = Clock::now();
  if (!st->watch->ready()) {
    curl_off_t pretransfer = 0, tlsDone = 0;
    curl_easy_getinfo(st->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(st->handle, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
    seen.ready = pretransfer > 0 || tlsDone > 0;
    if (!seen.ready && !st->watch->routeKnown()) seen.routeStands = routeStands(st);
  }
  seen.bodySent = bodySent;
  seen.bodyOver = st->status >= 200 || (st->bodyEnded && bodySent >= st->bodyTaken);
  st->limitCause = st->watch->look(seen);
  return st->limitCause.empty() ? 0 : 1;
}

// Every new connection, to the service or to a proxy, gives up on a dead link
// and paces its packets. A system that lacks one of the options keeps its own
// default for it: the connection is no worse than without, so the refusal is
// not an error. The sockets are kept, for routeStands to see when a connection
// stands.
int onSocket(void* userdata, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto* st = static_cast<ExchangeState*>(userdata);
  st->sockets[st->socketsBegun++ % st->sockets.size()] = socket;
  (void)platform::setDeadLinkLimits(socket, deadLinkLimits(st->watch->limits().stall));
  (void)platform::paceSending(socket);
  return CURL_SOCKOPT_OK;
}

// libcurl closes a socket: the exchange under way forgets it before its number
// can be given again.
int onCloseSocket(void* userdata, curl_socket_t socket) {
  auto* handle = static_cast<PooledHandle*>(userdata);
  if (handle->current != nullptr) {
    for (curl_socket_t& s : handle->current->sockets) {
      if (s == socket) s = CURL_SOCKET_BAD;
    }
  }
  return platform::closeSocket(static_cast<platform::NativeSocket>(socket)) ? 0 : 1;
}

// Appends a header line; false, with the list left as it was, when there is no
// memory for it.
bool appendHeader(curl_slist*& list, const char* line) {
  curl_slist* longer = curl_slist_append(list, line);
  if (longer == nullptr) return false;
  list = longer;
  return true;
}

size_t onRead(char* buffer, size_t size, size_t count, void* userdata) {
  auto* st = static_cast<ExchangeState*>(userdata);
  platform::ReadResult r = st->request->reader->read(buffer, size * count);
  if (!r.error.ok()) {
    st->readError = r.error;
    return CURL_READFUNC_ABORT;
  }
  st->bodyTaken += static_cast<curl_off_t>(r.count);
  if (r.count == 0) st->bodyEnded = true;
  return r.count;
}

#ifdef HOISTR_TEST_HOOKS
// The bounds of the body's stall limit that the test setting may choose.
constexpr std::chrono::seconds kShortestStallLimit{1}, kLongestStallLimit{120};

// The body's stall limit that the system tests ask for, held within its bounds;
// none when the text is not a whole number of seconds.
std::optional<std::chrono::seconds> stallLimitForTests(const std::string& text) {
  using Rep = std::chrono::seconds::rep;
  Rep seconds = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, seconds);
  if (ec == std::errc::invalid_argument || stop != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    seconds = text.front() == '-' ? 0 : std::numeric_limits<Rep>::max();
  }
  return std::chrono::seconds(
      std::clamp(seconds, kShortestStallLimit.count(), kLongestStallLimit.count()));
}
#endif

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportSettings settings) : settings_(std::move(settings)) {
    // Without the share every handle looks names up and opens TLS sessions on
    // its own: slower, but sound. A share without its locks would not be.
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    bool ready =
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShared) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShared) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ready) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }

  ~CurlTransport() override {
    for (const auto& kept : idle_) curl_easy_cleanup(kept->curl);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Result<HttpResponse> exchange(const HttpRequest& request) override {
    if (request.goes) request.goes();
    const Url& url = request.url;
    curl_slist* headers = nullptr;
    bool headersMade = appendHeader(headers, "Expect:");
    for (const std::string& header : request.headers) {
      headersMade = headersMade && appendHeader(headers, header.c_str());
    }
    std::unique_ptr<PooledHandle> pooled = headersMade ? takeHandle() : nullptr;
    // A handle keeps the system's error of a failed connect, send or receive
    // through its next transfers (libcurl 7.88 clears it neither on a reset nor
    // on a new transfer), and a later failure that sets none would be read with
    // it: a handle that holds one is not used again.
    long staleError = 0;
    if (pooled != nullptr &&
        curl_easy_getinfo(pooled->curl, CURLINFO_OS_ERRNO, &staleError) == CURLE_OK &&
        staleError != 0) {
      curl_easy_cleanup(pooled->curl);
      pooled->curl = curl_easy_init();
    }
    CURL* h = pooled != nullptr ? pooled->curl : nullptr;
    if (h == nullptr) {
      curl_slist_free_all(headers);
      if (request.reader != nullptr) request.reader->close();
      return fail(Error("cannot set up the HTTP client: out of memory"));
    }
    // An empty proxy also keeps libcurl from reading the environment itself.
    const std::string proxy = settings_.proxies.proxyFor(url);
    char errorText[CURL_ERROR_SIZE] = {0};
    ExchangeState st;
    st.request = &request;
    st.handle = h;
    st.errorText = errorText;
    // HEAD and GET change nothing at the service: libcurl may send them again.
    st.sendOnce = request.method != "HEAD" && request.method != "GET";
    st.watch.emplace(
        ConnectionWatch::Limits{
            .connect = settings_.connectLimit,
            .tls = settings_.tlsHandshakeLimit,
            .stall = settings_.bodyStallLimit,
            .usesTls = url.scheme() == "https" || hasScheme(proxy, "https"),
            .watchBody = request.body == HttpRequest::Body::Stream,
        },
        Clock::now());
    st.tunnels = url.scheme() == "https" && (hasScheme(proxy, "http") || hasScheme(proxy, "https"));
    pooled->current = &st;

    // The URL as parsed, not a text for libcurl to parse again; it takes a copy.
    curl_easy_setopt(h, CURLOPT_CURLU, url.handle());
    if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Only a fallback, for a libcurl that stopped calling onProgress, which
    // ends each phase at its own limit long before.
    curl_easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(2 * (settings_.connectLimit + settings_.tlsHandshakeLimit).count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onRequestStart);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &st);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &st);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, pooled.get());
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
    if (!settings_.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, settings_.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, settings_.caFile.c_str());
    }
    // Schannel has no folders of certificates: libcurl refuses them, and the
    // certificate is checked against the system's roots or SSL_CERT_FILE's. That
    // is said where it matters, with a certificate that fails the check.
    bool caDirectoriesUnused = false;
    if (!settings_.caDirectories.empty()) {
      caDirectoriesUnused =
          curl_easy_setopt(h, CURLOPT_CAPATH, settings_.caDirectories.c_str()) != CURLE_OK;
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, settings_.caDirectories.c_str());
    }
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, kRevocationBestEffort);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, kRevocationBestEffort);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // ProxyRules alone decide (proxy.h says why): otherwise libcurl would also go
    // direct to every host that NO_PROXY names by its own reading of it.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    if (request.acceptGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.body == HttpRequest::Body::Stream) {
      // No size given: chunked on HTTP/1.1, data frames on HTTP/2.
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadPieceSize);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &st);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &st);
      if (request.method != "PUT") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
      if (request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0, version = 0, systemError = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    // The system's error of the connect, send or receive that failed, if any.
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &systemError);
    // Nothing of this exchange stays attached to the handle in the pool.
    curl_easy_reset(h);
    pooled->current = nullptr;
    giveBack(std::move(pooled));
    curl_slist_free_all(headers);
    if (request.reader != nullptr) request.reader->close();

    if (rc == CURLE_WRITE_ERROR && st.sinkStopped) rc = CURLE_OK;
    HttpResponse response;
    // libcurl takes a connection closed inside the head for the end of an answer
    // without body; no whole answer came.
    if (rc == CURLE_OK && !st.headersWhole) {
      return fail(Error("the connection closed before the answer's headers were complete"));
    }
    if (rc != CURLE_OK) {
      Error cause(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
      if (rc == CURLE_ABORTED_BY_CALLBACK && !st.readError.ok()) cause = st.readError;
      if (rc == CURLE_ABORTED_BY_CALLBACK && !st.limitCause.empty()) cause = Error(st.limitCause);
      if (!st.repeatCause.empty()) cause = Error(st.repeatCause);
      // libcurl quotes a proxy setting it cannot use in full, password included.
      if (!proxy.empty()) cause = Error(hideProxyPassword(cause.message(), proxy));
      // libcurl's words may quote what a peer sent.
      cause = Error(shownText(cause.message()));
      if (rc == CURLE_PEER_FAILED_VERIFICATION && caDirectoriesUnused) {
        cause = Error(cause.message() + kCaDirectoriesUnused);
      }
      // Once the status and headers are in, there is an answer, even if its
      // body broke off.
      if (!st.headersWhole || status == 0) {
        // Silence past a limit, ours or the system's (a connect, or data or a
        // keep-alive probe unanswered), or no way to the peer (the network down
        // or unreachable): what a dead link looks like. A refused or reset
        // connection is the far end answering.
        bool linkDown =
            (rc == CURLE_ABORTED_BY_CALLBACK && !st.limitCause.empty()) ||
            rc == CURLE_OPERATION_TIMEDOUT ||
            ((rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) &&
             platform::meansLinkDown(systemError));
        return fail(Error(cause.message(), linkDown ? ErrorKind::kLinkDown : ErrorKind::kOther));
      }
      response.bodyError = cause.message();
    }
    response.status = static_cast<int>(status);
    response.httpMajorVersion = version >= CURL_HTTP_VERSION_2_0 ? 2 : 1;
    if (response.httpMajorVersion >= 2 || st.statusText.empty()) {
      response.statusText =
          format("%03ld %s", status, std::string(standardReasonPhrase(response.status)).c_str());
    } else {
      // The reason phrase is the service's or a proxy's own text.
      response.statusText = shownText(st.statusText);
    }
    response.location = std::move(st.location);
    return response;
  }

 private:
  // A handle from the pool, or a new one; none without memory for one.
  std::unique_ptr<PooledHandle> takeHandle() {
    {
      MutexLock lock(poolMu_);
      if (!idle_.empty()) {
        std::unique_ptr<PooledHandle> h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::unique_ptr<PooledHandle>(new (std::nothrow) PooledHandle);
    if (h != nullptr) h->curl = curl_easy_init();
    return h;
  }

  void giveBack(std::unique_ptr<PooledHandle> h) {
    MutexLock lock(poolMu_);
    idle_.push_back(std::move(h));
  }

  // libcurl takes and gives back the lock of its shared data in two calls, which
  // the lock analysis cannot pair.
  static void lockShared(CURL*, curl_lock_data data, curl_lock_access,
                         void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlTransport*>(self)->shareLocks_[data].lock();
  }
  static void unlockShared(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlTransport*>(self)->shareLocks_[data].unlock();
  }

  TransportSettings settings_;
  CURLSH* share_ = nullptr;
  std::array<Mutex, CURL_LOCK_DATA_LAST> shareLocks_;  // guard what libcurl shares
  Mutex poolMu_;
  // The handles not in use: the most recently used last, so that it is reused
  // first, with its connection still warm.
  std::vector<std::unique_ptr<PooledHandle>> idle_ GUARDED_BY(poolMu_);
};

}  // namespace

TransportSettings transportSettingsFromEnvironment(std::string userAgent) {
  TransportSettings s;
  s.userAgent = std::move(userAgent);
  s.proxies = ProxyRules(proxyEnvironment());
  s.caFile = platform::environmentVariable("SSL_CERT_FILE").value_or("");
  s.caDirectories = platform::environmentVariable("SSL_CERT_DIR").value_or("");
#ifdef HOISTR_TEST_HOOKS
  if (auto text = platform::environmentVariable("HOISTR_TEST_BODY_STALL_SECONDS")) {
    if (auto limit = stallLimitForTests(*text)) s.bodyStallLimit = *limit;
  }
#endif
  return s;
}

Error initCurl() {
  CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Error(std::string("cannot set up the HTTP client: ") + curl_easy_strerror(rc));
  }
  return Error::OK();
}

std::unique_ptr<Transport> newCurlTransport(TransportSettings settings) {
  return std::make_unique<CurlTransport>(std::move(settings));
}

}  // namespace hoistr::service
