#include "upload/curl_transport.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <mutex>
#include <vector>

#include "platform/environment.h"
#include "platform/strings.h"
#include "upload/reason_phrase.h"
#include "upload/url.h"

namespace hoistr::upload {
namespace {

// Larger pieces than libcurl's default 64 KiB mean fewer callbacks and chunk
// headers for a 50 MiB part; 1 MiB keeps pace with loopback.
constexpr long kUploadPieceSize = 1 << 20;
// The finalization answer is a small JSON object; an answer larger than this is
// cut here and read from what arrived. Reading a broken answer takes a few times
// its size (the JSON reader's token and message hold it again), so the cut
// bounds the client's memory, and the length of a message that quotes it.
constexpr size_t kMaxKeptBody = 1 << 20;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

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

struct ExchangeState {
  const HttpRequest* request = nullptr;
  std::string statusText;
  int status = 0;
  bool headersWhole = false;  // the final answer's header block has ended
  std::string location;
  std::string body;
  bool bodyCut = false;
  Error readError;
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
  } else if (startsWithIgnoringCase(line, "location:")) {
    st->location = std::string(trimmed(line.substr(9)));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* st = static_cast<ExchangeState*>(userdata);
  size_t n = size * count;
  if (!st->request->keepBody) return n;
  if (st->body.size() + n > kMaxKeptBody) {
    st->bodyCut = true;
    return 0;
  }
  st->body.append(data, n);
  return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* userdata) {
  auto* st = static_cast<ExchangeState*>(userdata);
  platform::ReadResult r = st->request->reader->read(buffer, size * count);
  if (!r.error.ok()) {
    st->readError = r.error;
    return CURL_READFUNC_ABORT;
  }
  return r.count;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportSettings settings) : settings_(std::move(settings)) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  Result<HttpResponse> exchange(const HttpRequest& request) override {
    Result<Url> url = parseUrl(request.url);
    if (!url) return fail(url.error());
    CURL* h = takeHandle();
    if (h == nullptr) return fail(Error("cannot set up the HTTP client: out of memory"));
    ExchangeState st;
    st.request = &request;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const std::string& header : request.headers) {
      headers = curl_slist_append(headers, header.c_str());
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
    if (!settings_.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, settings_.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, settings_.caFile.c_str());
    }
    if (!settings_.caDirectories.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, settings_.caDirectories.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, settings_.caDirectories.c_str());
    }
    // An empty proxy also keeps libcurl from reading the environment itself.
    std::string proxy = settings_.proxies.proxyFor(*url);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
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
    long status = 0, version = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    // Nothing of this exchange stays attached to the handle in the pool.
    curl_easy_reset(h);
    giveBack(h);
    curl_slist_free_all(headers);
    if (request.reader != nullptr) request.reader->close();

    if (rc == CURLE_WRITE_ERROR && st.bodyCut) rc = CURLE_OK;
    HttpResponse response;
    // libcurl takes a connection closed inside the head for the end of an answer
    // without body; no whole answer came.
    if (rc == CURLE_OK && !st.headersWhole) {
      return fail(Error("the connection closed before the answer's headers were complete"));
    }
    if (rc != CURLE_OK) {
      Error cause = rc == CURLE_ABORTED_BY_CALLBACK && !st.readError.ok()
                        ? st.readError
                        : Error(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
      // libcurl quotes a proxy setting it cannot use in full, password included.
      if (!proxy.empty()) cause = Error(hideProxyPassword(cause.message(), proxy));
      // Once the status and headers are in, there is an answer, even if its
      // body broke off.
      if (!st.headersWhole || status == 0) return fail(cause);
      response.bodyError = cause.message();
    }
    response.status = static_cast<int>(status);
    response.httpMajorVersion = version >= CURL_HTTP_VERSION_2_0 ? 2 : 1;
    if (response.httpMajorVersion >= 2 || st.statusText.empty()) {
      response.statusText =
          format("%03ld %s", status, std::string(standardReasonPhrase(response.status)).c_str());
    } else {
      response.statusText = std::move(st.statusText);
    }
    response.location = std::move(st.location);
    response.body = std::move(st.body);
    return response;
  }

 private:
  CURL* takeHandle() {
    {
      std::lock_guard lock(poolMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void giveBack(CURL* h) {
    std::lock_guard lock(poolMu_);
    idle_.push_back(h);
  }

  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlTransport*>(self)->shareLocks_[data].lock();
  }
  static void unlockShared(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlTransport*>(self)->shareLocks_[data].unlock();
  }

  TransportSettings settings_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  std::mutex poolMu_;
  std::vector<CURL*> idle_;  // the most recently used last, so it is reused first
};

}  // namespace

TransportSettings transportSettingsFromEnvironment(std::string userAgent) {
  TransportSettings s;
  s.userAgent = std::move(userAgent);
  s.proxies = ProxyRules(proxyEnvironment());
  s.caFile = platform::environmentVariable("SSL_CERT_FILE").value_or("");
  s.caDirectories = platform::environmentVariable("SSL_CERT_DIR").value_or("");
  return s;
}

void initCurl() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::unique_ptr<Transport> newCurlTransport(TransportSettings settings) {
  return std::make_unique<CurlTransport>(std::move(settings));
}

}  // namespace hoistr::upload
