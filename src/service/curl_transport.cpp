#include "service/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ascii.h"
#include "platform/environment.h"
#include "platform/quote.h"
#include "platform/socket_options.h"
#include "platform/strings.h"
#include "platform/thread_annotations.h"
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
// libcurl calls onProgress at least once a second while it waits for the network.
// A longer gap between two calls is time that libcurl spent inside a call of the
// TLS library: Schannel checks the server's certificate, its revocation included,
// in calls that block until the check is over. Of such a gap, this much counts as
// waiting for the peer.
constexpr std::chrono::seconds kLongestWaitBetweenCalls{2};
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

// "30 s", or "1500 ms" for a limit that is no whole number of seconds.
std::string limitText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  return ms % 1000 == 0 ? format("%lld s", ms / 1000) : format("%lld ms", ms);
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

  // The time limits of a new connection.
  std::chrono::milliseconds connectLimit{}, tlsLimit{};
  bool usesTls = false;  // a TLS handshake follows the connection
  bool tunnels = false;  // the connection stands once the proxy has answered CONNECT
  Clock::time_point start{};
  // The sockets of the newest connections begun: more than one when a name has
  // several addresses and libcurl tries them side by side.
  std::array<curl_socket_t, 4> sockets{};
  size_t socketsBegun = 0;
  bool routeStood = false;
  Clock::time_point lastCall{};           // onProgress's call before this one
  std::chrono::milliseconds tlsWaited{};  // waited for the TLS peer since the route stood
  bool connected = false;  // the request is on its way: the connection's limits are over
  std::string limitCause;

  // The progress of a streamed body once the connection stands.
  bool watchBody = false;
  std::chrono::milliseconds stallLimit{};
  curl_off_t bodyTaken = 0;  // handed to libcurl by the reader
  bool bodyEnded = false;    // the reader has ended
  curl_off_t bodySent = 0;   // taken by the connection, as libcurl counts it
  Clock::time_point bodySentAt{};
  // The socket of the connection that the handle kept from its exchange before,
  // if any; libcurl reuses it when it still stands.
  curl_socket_t keptSocket = CURL_SOCKET_BAD;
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

// libcurl has one limit for the whole way to a usable connection; ours has two
// phases, each with its own. Called while the connection is not yet known to stand.
// The TLS handshake's limit counts the time spent waiting for the peer, not the time
// that the TLS library spends inside one call: on Windows that is the certificate's
// revocation check, whose lookup may wait 15-20 s for a revocation server that drops
// packets (Windows' own limits, after which the check gives up and, best effort,
// goes on), longer than the whole handshake is given.
int waitForConnection(ExchangeState* st) {
  curl_off_t pretransfer = 0, tlsDone = 0;
  curl_easy_getinfo(st->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(st->handle, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
  Clock::time_point now = Clock::now();
  auto sinceLastCall = std::chrono::duration_cast<std::chrono::milliseconds>(now - st->lastCall);
  st->lastCall = now;
  if (pretransfer > 0 || tlsDone > 0) {
    st->connected = true;
    st->bodySentAt = now;
    return 0;
  }
  if (!st->routeStood) {
    // libcurl says nothing of a TCP connection that stands (neither its time
    // nor its local port) until the TLS handshake on it is done too: the socket
    // is asked. Through a proxy, the tunnel stands once the proxy has answered.
    long proxyAnswer = 0;
    if (st->tunnels) curl_easy_getinfo(st->handle, CURLINFO_HTTP_CONNECTCODE, &proxyAnswer);
    auto kept = st->sockets.begin() + std::min(st->socketsBegun, st->sockets.size());
    bool tcpStands = std::any_of(st->sockets.begin(), kept, platform::socketConnected);
    if (tcpStands && (!st->tunnels || proxyAnswer != 0)) {
      st->routeStood = true;
      return 0;
    }
    if (now - st->start >= st->connectLimit) {
      st->limitCause = "connecting timed out after " + limitText(st->connectLimit);
      return 1;
    }
    return 0;
  }
  if (!st->usesTls) return 0;
  st->tlsWaited += std::min<std::chrono::milliseconds>(sinceLastCall, kLongestWaitBetweenCalls);
  if (st->tlsWaited >= st->tlsLimit) {
    st->limitCause = "TLS handshake timed out after " + limitText(st->tlsLimit);
    return 1;
  }
  return 0;
}

// Whether the body has gone the stall limit without progress. libcurl counts the
// bytes that the connection took (on HTTP/1.1 the chunks' framing with them), so
// a peer that stopped reading, or a dead link, shows as a count that stands still.
// An answer, or the whole body taken, ends the watch: what is left is the wait
// for the answer, which has no limit. On HTTP/1.1 the count reaches the bytes
// read from the body while the last few hundred may still be on their way, the
// framing making up for them; the limits of the connection itself cover those.
bool bodyStalled(ExchangeState* st, curl_off_t sent) {
  if (st->status >= 200 || (st->bodyEnded && sent >= st->bodyTaken)) return false;
  Clock::time_point now = Clock::now();
  if (sent != st->bodySent) {
    st->bodySent = sent;
    st->bodySentAt = now;
    return false;
  }
  if (now - st->bodySentAt < st->stallLimit) return false;
  st->limitCause = "no progress sending the part for " + limitText(st->stallLimit);
  return true;
}

// The socket of the exchange's connection once it stands: the one it opened, or
// the one that the handle kept from its exchange before.
curl_socket_t connectionSocket(const ExchangeState* st) {
  auto kept = st->sockets.begin() + std::min(st->socketsBegun, st->sockets.size());
  auto standing = std::find_if(st->sockets.begin(), kept, platform::socketConnected);
  if (standing != kept) return *standing;
  if (st->socketsBegun == 0 && st->keptSocket != CURL_SOCKET_BAD &&
      platform::socketConnected(st->keptSocket)) {
    return st->keptSocket;
  }
  return CURL_SOCKET_BAD;
}

// libcurl calls this about once a second while it waits, and often during the
// transfer.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t bodySent) {
  auto* st = static_cast<ExchangeState*>(userdata);
  if (!st->connected) return waitForConnection(st);
  return st->watchBody && bodyStalled(st, bodySent) ? 1 : 0;
}

// Every new connection, to the service or to a proxy, gives up on a dead link
// and paces its packets. A system that lacks one of the options keeps its own
// default for it: the connection is no worse than without, so the refusal is
// not an error. The sockets are kept, for waitForConnection to see when a
// connection stands.
int onSocket(void* userdata, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto* st = static_cast<ExchangeState*>(userdata);
  st->sockets[st->socketsBegun++ % st->sockets.size()] = socket;
  (void)platform::setDeadLinkLimits(socket, deadLinkLimits(st->stallLimit));
  (void)platform::paceSending(socket);
  return CURL_SOCKOPT_OK;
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
    for (const auto& kept : idle_) curl_easy_cleanup(kept.first);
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
    curl_socket_t keptSocket = CURL_SOCKET_BAD;
    CURL* h = headersMade ? takeHandle(keptSocket) : nullptr;
    // A handle keeps the system's error of a failed connect, send or receive
    // through its next transfers (libcurl 7.88 clears it neither on a reset nor
    // on a new transfer), and a later failure that sets none would be read with
    // it: a handle that holds one is not used again.
    long staleError = 0;
    if (h != nullptr && curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &staleError) == CURLE_OK &&
        staleError != 0) {
      curl_easy_cleanup(h);
      h = curl_easy_init();
      keptSocket = CURL_SOCKET_BAD;
    }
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
    st.keptSocket = keptSocket;
    st.errorText = errorText;
    // HEAD and GET change nothing at the service: libcurl may send them again.
    st.sendOnce = request.method != "HEAD" && request.method != "GET";
    st.connectLimit = settings_.connectLimit;
    st.tlsLimit = settings_.tlsHandshakeLimit;
    st.usesTls = url.scheme() == "https" || hasScheme(proxy, "https");
    st.tunnels = url.scheme() == "https" && (hasScheme(proxy, "http") || hasScheme(proxy, "https"));
    st.start = Clock::now();
    st.lastCall = st.start;
    st.watchBody = request.body == HttpRequest::Body::Stream;
    st.stallLimit = settings_.bodyStallLimit;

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
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(2 * (st.connectLimit + st.tlsLimit).count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onRequestStart);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &st);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &st);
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
    giveBack(h, connectionSocket(&st));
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
  // A handle from the pool, with the socket of the connection it kept (if any),
  // or a new one.
  CURL* takeHandle(curl_socket_t& keptSocket) {
    {
      MutexLock lock(poolMu_);
      if (!idle_.empty()) {
        auto [h, socket] = idle_.back();
        idle_.pop_back();
        keptSocket = socket;
        return h;
      }
    }
    return curl_easy_init();
  }

  void giveBack(CURL* h, curl_socket_t socket) {
    MutexLock lock(poolMu_);
    idle_.emplace_back(h, socket);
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
  // The handles not in use, each with the socket of the connection it keeps (if
  // any): the most recently used last, so it is reused first.
  std::vector<std::pair<CURL*, curl_socket_t>> idle_ GUARDED_BY(poolMu_);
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
