/*
 * Test clients at two levels: httpRequest lets callbacks on a fresh libcurl handle fill an
 * HttpResponse, while RawConnection moves bytes directly over a loopback socket, plain or TLS. The
 * reading methods of RawConnection share pending_, which keeps bytes that came but were not handed
 * out yet, so answers that arrive in one read can still be taken one after another. The helpers
 * for hashing and for repeatable data keep no state between calls.
 */
#include "support/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

namespace hoistr::testing {
namespace {

// A read position in a body it does not own; the string has to outlive the transfer.
struct Upload {
  const std::string* body;
  size_t offset = 0;
};

// The 0 returned once offset reaches the end tells libcurl that the upload is complete. A body of
// 10 bytes with room for 4 goes out as 4, 4, 2 and then 0.
size_t readBody(char* buf, size_t size, size_t n, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  size_t len = std::min(size * n, up->body->size() - up->offset);
  std::memcpy(buf, up->body->data() + up->offset, len);
  up->offset += len;
  return len;
}

// Any other count than the one passed in would make libcurl abort the transfer.
size_t writeBody(char* data, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. Lines without a colon, such as the blank one that ends
// the head, are passed over, and a repeated name keeps its last value only.
size_t writeHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(userdata);
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    size_t start = line.find_first_not_of(' ', colon + 1);
    // An empty value makes end fall before start: in "X:\r\n" start is 2, the carriage return, and
    // end is 1, the colon, so the value stored is "".
    size_t end = line.find_last_not_of("\r\n");
    (*headers)[name] =
        start == std::string::npos || end < start ? "" : line.substr(start, end - start + 1);
  }
  return size * n;
}

}  // namespace

HttpResponse httpRequest(const HttpRequest& request) {
  // Requests may start on several threads at once, so the global setup is run exactly once before
  // the first handle exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResponse response;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  Upload upload{&request.body};
  if (request.method == "HEAD") {
    // Naming HEAD as a custom method would leave libcurl waiting for a body; this option sends
    // HEAD and expects none.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    // With no size announced, libcurl falls back to chunked transfer coding on HTTP/1.1.
    if (!request.chunked) {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, and the explicit size lets the body
    // contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    // Only the method name changes here: the exchange otherwise runs as a GET, and request.body is
    // not sent.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  struct curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  curl_off_t uploaded = 0;
  // Asked on failure too, so a test can see how much of a cut upload went out.
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  response.uploaded = uploaded;
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  } else {
    // status stays 0 here even if a status line had come; headers and body keep whatever arrived
    // before the failure.
    response.error = curl_easy_strerror(rc);
  }
  // The handle only points to this list, so it is freed after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high four bits come first: 0xAF becomes "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  size_t i = 0;
  // Whole words take one draw for eight bytes, the tail one draw per byte: size 11 uses one draw
  // for the first 8 bytes and three more for the rest.
  for (; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<char>(gen());
  return out;
}

RawConnection::RawConnection(int port, bool tls) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  // A test that sends a whole request must never be stuck on a server that
  // waits for more: give up reading after a while, as a failure.
  timeval tv{120, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The receive timeout is already set, so it bounds the reads of the TLS handshake below as well.
  if (!tls) return;
  // OpenSSL writes to the socket itself, without MSG_NOSIGNAL: a write to a
  // connection that the server has closed must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  tls_ = context ? SSL_new(context) : nullptr;
  SSL_CTX_free(context);  // the connection holds its own reference
  if (tls_ == nullptr || SSL_set_fd(tls_, fd_) != 1 || SSL_connect(tls_) != 1) {
    // The destructor does not run when a constructor throws, so the socket and the TLS object are
    // released here.
    close();
    throw std::runtime_error("TLS handshake failed");
  }
}

RawConnection::~RawConnection() {
  close();
}

// Both members are reset, which makes a second call, or the destructor after an explicit close, do
// nothing. SSL_free sends no close_notify, so a TLS peer sees a bare end of the stream.
void RawConnection::close() {
  if (tls_ != nullptr) SSL_free(tls_);
  tls_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// One write may take only part of the bytes, so the loop drops what was taken and goes on. True
// means the system accepted them, not that the peer read them.
bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = tls_ ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && !tls_ && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long RawConnection::receive(char* buf, size_t size) {
  while (true) {
    if (tls_ == nullptr) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      // A signal may interrupt the read before data comes; a timeout has another errno and is
      // returned as a failure.
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
    int n = SSL_read(tls_, buf, static_cast<int>(size));
    if (n > 0) return n;
    // Only the peer's close_notify is a clean end; a bare end of the stream is not.
    return SSL_get_error(tls_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
}

std::string RawConnection::readUntil(std::string_view text) {
  char buf[4096];
  // Searching all of pending_ each time finds a text that was split between two reads.
  while (pending_.find(text) == std::string::npos) {
    long n = receive(buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  size_t at = pending_.find(text);
  // With "ab\r\n\r\ncd" pending and a blank line sought, the call returns "ab\r\n\r\n" and leaves
  // "cd". If the text never came, everything is handed out.
  size_t upto = at == std::string::npos ? pending_.size() : at + text.size();
  std::string out = pending_.substr(0, upto);
  pending_.erase(0, upto);
  return out;
}

bool RawConnection::readsEnd() {
  char buf[4096];
  while (true) {
    long n = receive(buf, sizeof buf);
    // Bytes left over from an earlier read count as unread too, so they also make the result
    // false.
    if (n == 0) return pending_.empty();
    if (n < 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Must not be used for an answer to HEAD that announces a length: it would wait for a body that
// never comes.
std::string RawConnection::readAnswer() {
  std::string head = readUntil("\r\n\r\n");
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  size_t at = lower.find("\r\ncontent-length:");
  // An interim 100 is returned alone, so the next call reads the final answer. Without a
  // Content-Length, body bytes stay in pending_.
  if (at == std::string::npos || head.rfind("HTTP/1.1 100 ", 0) == 0) return head;
  // 17 is the length of the text searched for, line break included; stoul skips the space and
  // stops at the line's end.
  size_t length = std::stoul(head.substr(at + 17));
  char buf[4096];
  while (pending_.size() < length) {
    long n = receive(buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  size_t take = std::min(length, pending_.size());
  head += pending_.substr(0, take);
  pending_.erase(0, take);
  return head;
}

}  // namespace hoistr::testing
