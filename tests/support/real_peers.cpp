/*
 * Runs real programs as network peers for tests. Each peer's constructor looks its program up,
 * then writes a configuration into its own temporary directory and spawns the program on a port
 * that the kernel picked a moment before. A connection probe then decides whether the peer is up;
 * if not, the whole step is repeated with a new port and a new configuration. The certificates
 * come from three openssl runs whose files feed one another, so their order matters.
 */
#include "support/real_peers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace hoistr::testing {
namespace {

// Walks PATH entry by entry and returns the first executable match. The system directories are
// appended because an ordinary user's PATH often lacks /usr/sbin, where daemons are installed.
// With PATH unset the list begins with ":", and that empty entry is skipped by the end > start
// test.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error(name + " is not installed (scripts/setup.sh installs it)");
}

// Runs the command in cwd, so callers can pass bare file names. A failure carries the program's
// standard error, which is usually the only clue to what went wrong.
void runOrThrow(const std::vector<std::string>& argv, const std::string& cwd) {
  RunResult r = run(argv, RunOptions{.cwd = cwd, .env = {}, .input = ""});
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

// Starts a server on a free port, retrying with another port when the first
// one was taken meanwhile.
template <typename Start>
std::unique_ptr<Child> startOnFreePort(int& port, Start start) {
  // The port is the caller's own variable, so it holds the port of the child that is returned. The
  // start callback runs again for each attempt and must write the new port into its configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freePort();
    std::unique_ptr<Child> child = start(port);
    // A child that lost its port ends early and makes this return false without using up the full
    // wait. It is destroyed at the end of the iteration, before the next one starts.
    if (waitForPort(port, child.get())) return child;
  }
  throw std::runtime_error("a test peer did not start listening");
}

// A single probe without retry; waitForPort does the repeating. On loopback a port without a
// listener refuses at once, so the probe does not hang. The peer sees one connection that closes
// without a request.
bool connects(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port asks the kernel to choose an unused port, which getsockname then reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is closed by now, so another process may take the port before the caller uses it.
  // startOnFreePort copes with that by trying again.
  return ntohs(addr.sin_port);
}

bool waitForPort(int port, const Child* peer) {
  // The peer gives no other sign of being ready than accepting connections. One
  // that ended has lost the port to someone else or failed: no use waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    bool listening = connects("127.0.0.1", port);
    // Checked after the probe but before its result is believed: the connection may have reached a
    // stranger that took the port while our peer failed to bind and exited. Without a peer,
    // whoever listens counts.
    if (peer && peer->ended()) return false;
    if (listening) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string loopbackAlias() {
  char name[256] = {0};
  // The last byte of the buffer is never written, so even a truncated name ends in a zero.
  if (::gethostname(name, sizeof name - 1) == 0 && std::string(name) != "localhost") {
    addrinfo hints{};
    // IPv4 only, which is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
      bool loopback = found != nullptr;
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      }
      ::freeaddrinfo(found);
      if (loopback) return name;
    }
  }
  return "0.0.0.0";
}

// All files are written to dir, and the result holds only their paths, so dir must outlive every
// use of them.
TestCertificates makeTestCertificates(const TempDir& dir, const std::vector<std::string>& names) {
  std::string openssl = findProgram("openssl");
  std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const std::string& n : names) {
    bool isAddress = !n.empty() && n.find_first_not_of("0123456789.") == std::string::npos;
    san += (isAddress ? ",IP:" : ",DNS:") + n;
  }
  // The extensions go in a file of their own because the signing step takes them from -extfile;
  // the request made below carries none.
  writeFile(dir.file("server.ext"), san +
                                        "\nbasicConstraints=CA:FALSE\n"
                                        "keyUsage=digitalSignature\n"
                                        "extendedKeyUsage=serverAuth\n");
  // The authority signs with an RSA key. Wine's certificate chain check rejects an
  // ECDSA signature whose r or s is shorter than 32 bytes (CertGetCertificateChain
  // error mask 0x8, CERT_TRUST_IS_NOT_SIGNATURE_VALID), as one P-256 signature in a
  // few hundred is; Windows takes them. The server's own key stays P-256.
  runOrThrow({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
              "-out", "ca.crt", "-days", "2", "-subj", "/CN=hoistr test authority"},
             dir.path());
  // -nodes leaves the key unencrypted, so a server can load it without asking for a passphrase.
  runOrThrow({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
             dir.path());
  runOrThrow({openssl, "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
              "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext"},
             dir.path());
  return {dir.file("ca.crt"), dir.file("server.crt"), dir.file("server.key")};
}

TlsFrontend::TlsFrontend(const std::string& backendUrl, const TestCertificates& certificates) {
  std::string nginx = findProgram("nginx");
  const std::string& d = dir_.path();
  nginx_ = startOnFreePort(port_, [&](int port) {
    std::string p = std::to_string(port);
    // Without a daemon or a master, nginx stays the one process that Child started, so watching or
    // ending the child acts on the server itself. The temporary paths point into dir_ because the
    // built-in ones may not be writable for the test's user. A body size of 0 lifts the limit, and
    // HTTP/1.1 with buffering off lets bodies stream to the backend in both directions.
    writeFile(dir_.file("nginx.conf"),
              "daemon off;\n"
              "master_process off;\n"
              "worker_processes 1;\n"
              "error_log " +
                  d +
                  "/error.log info;\n"
                  "pid " +
                  d +
                  "/nginx.pid;\n"
                  "events { worker_connections 256; }\n"
                  "http {\n"
                  "  access_log " +
                  d +
                  "/access.log;\n"
                  "  client_body_temp_path " +
                  d +
                  "/client_body;\n"
                  "  proxy_temp_path " +
                  d +
                  "/proxy;\n"
                  "  fastcgi_temp_path " +
                  d +
                  "/fastcgi;\n"
                  "  uwsgi_temp_path " +
                  d +
                  "/uwsgi;\n"
                  "  scgi_temp_path " +
                  d +
                  "/scgi;\n"
                  "  client_max_body_size 0;\n"
                  "  server {\n"
                  "    listen 127.0.0.1:" +
                  p +
                  " ssl http2;\n"
                  "    listen 127.0.0.2:" +
                  p +
                  " ssl http2;\n"
                  "    ssl_certificate " +
                  certificates.certFile +
                  ";\n"
                  "    ssl_certificate_key " +
                  certificates.keyFile +
                  ";\n"
                  "    location / {\n"
                  "      proxy_pass " +
                  backendUrl +
                  ";\n"
                  "      proxy_http_version 1.1;\n"
                  "      proxy_set_header Connection \"\";\n"
                  "      proxy_request_buffering off;\n"
                  "      proxy_buffering off;\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
    // -e is needed besides error_log: nginx opens its error log before it has read the
    // configuration, and would otherwise try the built-in path.
    return std::make_unique<Child>(
        std::vector<std::string>{nginx, "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
  });
}

// Members go in reverse order of declaration, so nginx_ is destroyed before the directory it
// writes to.
TlsFrontend::~TlsFrontend() = default;

std::string TlsFrontend::url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

std::string TlsFrontend::accessLog() const {
  std::error_code ec;
  // A log that does not exist yet reads as empty. nginx writes a request's line when it has
  // finished with it, so the line can appear shortly after the client has its response.
  if (!std::filesystem::exists(dir_.file("access.log"), ec)) return "";
  return readFile(dir_.file("access.log"));
}

ForwardProxy::ForwardProxy() {
  std::string tinyproxy = findProgram("tinyproxy");
  const std::string& d = dir_.path();
  tinyproxy_ = startOnFreePort(port_, [&](int port) {
    writeFile(dir_.file("tinyproxy.conf"), "Port " + std::to_string(port) +
                                               "\n"
                                               "Listen 127.0.0.1\n"
                                               "Timeout 60\n"
                                               "LogFile \"" +
                                               d +
                                               "/tinyproxy.log\"\n"
                                               "LogLevel Info\n"
                                               "PidFile \"" +
                                               d +
                                               "/tinyproxy.pid\"\n"
                                               "MaxClients 32\n"
                                               "Allow 127.0.0.1\n");
    // -d keeps tinyproxy in the foreground; as a daemon it would leave the process that Child
    // watches.
    return std::make_unique<Child>(
        std::vector<std::string>{tinyproxy, "-d", "-c", d + "/tinyproxy.conf"});
  });
}

ForwardProxy::~ForwardProxy() = default;

std::string ForwardProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ForwardProxy::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_.file("tinyproxy.log"), ec)) return "";
  return readFile(dir_.file("tinyproxy.log"));
}

}  // namespace hoistr::testing
