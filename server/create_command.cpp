#include "create_command.h"

#include <httplib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "store.h"

namespace hoistr::server {
namespace {

// The answer to a probe needs only a short JSON object; anything longer is
// not hoistr-server's.
constexpr size_t kMaxProbeAnswer = 64 << 10;

enum class Seen {
  kNoServer,  // nothing listens there
  kYes,       // the server knows the upload
  kNo,        // a hoistr-server answers that it has no such upload
  kUnknown,   // something answered that is not hoistr-server as we know it
};

// Asks the server at the default address whether it knows the upload.
Seen askDefaultServer(const std::string& host, int port, const std::string& id) {
  httplib::Client client(host, port);
  // A listener on loopback answers at once or not at all.
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  client.set_write_timeout(5);
  std::string body;
  auto answer = client.Get("/api/uploads/" + id, [&](const char* data, size_t n) {
    body.append(data, n);
    return body.size() <= kMaxProbeAnswer;
  });
  if (!answer) {
    return answer.error() == httplib::Error::Connection ? Seen::kNoServer : Seen::kUnknown;
  }
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return Seen::kUnknown;
  if (answer->status == 200 && j.value("id", "") == id) return Seen::kYes;
  if (answer->status == 404 && j.contains("error")) return Seen::kNo;
  return Seen::kUnknown;
}

}  // namespace

int runCreate(const ServerOptions& options) {
  auto id = createUpload(options.dataDir);
  if (!id) {
    std::fprintf(stderr, "hoistr-server: cannot create an upload: %s\n",
                 id.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", id->c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "Created upload %s in %s\n", id->c_str(), options.dataDir.c_str());
  const std::string host = ServerOptions{}.host;
  const int port = defaultPort();
  if (askDefaultServer(host, port, *id) == Seen::kNo) {
    std::fprintf(stderr,
                 "hoistr-server: warning: the hoistr-server on %s:%d does not see this upload: "
                 "it serves another data directory than %s (its first log line names it)\n",
                 host.c_str(), port, options.dataDir.c_str());
  }
  return 0;
}

}  // namespace hoistr::server
