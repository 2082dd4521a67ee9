// Real network peers for tests, started by the test itself from Debian packages
// on free ports in a temporary directory and killed when the object goes: nginx
// as a TLS + HTTP/2 front in front of a local backend, tinyproxy as a forward
// proxy, and a throw-away certificate authority made with openssl. Constructors
// throw std::runtime_error when a peer cannot be started. For test code only;
// each object belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace hoistr::testing {

// A port on 127.0.0.1 that was free when asked.
int freePort();
// Whether something accepts connections on 127.0.0.1:port: false once the peer
// (when given) has ended, or after longer than any working machine could need.
bool waitForPort(int port, const Child* peer = nullptr);

// A host name other than "localhost" that reaches this machine's loopback
// interface: the machine's own name when it resolves to 127.x, else "0.0.0.0".
// A client does not count it as loopback, so requests to it go through a proxy.
std::string loopbackAlias();

// A certificate authority of its own and a server certificate it signed for
// "localhost", 127.0.0.1, 127.0.0.2 (not in the certificate: for a name
// mismatch, see TlsFrontend) and the extra names given.
struct TestCertificates {
  std::string caFile;    // the authority's certificate (PEM), to trust
  std::string certFile;  // the server's certificate
  std::string keyFile;   // the server's key
};
TestCertificates makeTestCertificates(const TempDir& dir, const std::vector<std::string>& names);

// nginx serving HTTPS with HTTP/2 on 127.0.0.1:port and 127.0.0.2:port, and
// passing every request, body streamed, to an HTTP/1.1 backend.
class TlsFrontend {
 public:
  TlsFrontend(const std::string& backendUrl, const TestCertificates& certificates);
  ~TlsFrontend();
  int port() const { return port_; }
  // "https://<host>:<port>"
  std::string url(const std::string& host = "localhost") const;
  // nginx's access log so far: one line for each request it has answered, in
  // nginx's "combined" format, whose quoted request line ends in the protocol
  // ("HTTP/2.0", "HTTP/1.1").
  std::string accessLog() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> nginx_;
};

// tinyproxy on 127.0.0.1:port, forwarding plain requests and tunnelling CONNECT.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The proxy's log so far (one line per connection it handled, among others).
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> tinyproxy_;
};

}  // namespace hoistr::testing
