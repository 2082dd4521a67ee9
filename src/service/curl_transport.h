// The Transport made of libcurl: one client for the whole run, shared by every
// request and safe for parallel ones. It keeps a pool of libcurl handles, each
// with its own open connections, so a request reuses the connection of the one
// before it, and parallel part uploads each get a connection of their own; name
// lookups and TLS sessions are shared between the handles under locks. The
// request body is read in libcurl's read callback, on the calling thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"
#include "service/proxy.h"
#include "service/transport.h"

namespace hoistr::service {

struct TransportSettings {
  std::string userAgent{};
  ProxyRules proxies{};
  // Trusted roots other than the system's, as the platform names them
  // (SSL_CERT_FILE, SSL_CERT_DIR); empty: the system's.
  std::string caFile{};
  std::string caDirectories{};
  // Limits of a new connection, each phase on its own: the connection itself
  // (name lookup, TCP, and the tunnel when a proxy carries TLS), then the TLS
  // handshake.
  std::chrono::milliseconds connectLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshakeLimit{std::chrono::seconds(10)};
  // Once the connection stands, a streamed body that makes no progress for this
  // long (not one byte of it taken by the connection: the peer stopped reading,
  // or the link is dead) ends the request. A slow service is never cut off: once
  // the body is out, the wait for the answer has no limit; only a link that no
  // longer answers at all ends it, after about two minutes (keep-alive probes
  // and the limit on unacknowledged data of every connection).
  std::chrono::milliseconds bodyStallLimit{std::chrono::seconds(120)};
};

// The settings this process's environment gives: proxies and trusted roots.
// For the system tests alone, which cannot wait two minutes for a stalled part, a
// build with the test hooks (the CMake option HOISTR_TEST_HOOKS; never a package)
// also reads HOISTR_TEST_BODY_STALL_SECONDS, which shortens the body's stall limit:
// a whole number of seconds, held within 1 to 120, so that it can neither remove
// nor lengthen the limit; a value that is not a whole number is ignored.
TransportSettings transportSettingsFromEnvironment(std::string userAgent);

// Sets up libcurl for the process; call once before any thread starts. The
// error reads "cannot set up the HTTP client: " and libcurl's cause.
[[nodiscard]] Error initCurl();

// A fresh client with its own pool of connections.
std::unique_ptr<Transport> newCurlTransport(TransportSettings settings);

}  // namespace hoistr::service
