#include "create_command.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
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
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  using boost::system::error_code;
  asio::io_context context;
  beast::tcp_stream stream(context);
  beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, "/api/uploads/" + id, 11};
  request.set(http::field::host, host + ":" + std::to_string(port));
  http::response_parser<http::string_body> answer;
  answer.body_limit(kMaxProbeAnswer);
  bool connected = false;
  asio::ip::tcp::endpoint server(asio::ip::make_address(host), static_cast<unsigned short>(port));
  // A listener on loopback answers at once or not at all.
  stream.expires_after(std::chrono::seconds(2));
  stream.async_connect(server, [&](error_code ec) {
    if (ec) return;
    connected = true;
    stream.expires_after(std::chrono::seconds(5));
    http::async_write(stream, request, [&](error_code ec, size_t) {
      if (!ec) http::async_read(stream, buffer, answer, [](error_code, size_t) {});
    });
  });
  context.run();
  if (!connected) return Seen::kNoServer;
  if (!answer.is_done()) return Seen::kUnknown;
  auto j = nlohmann::json::parse(answer.get().body(), nullptr, false);
  if (!j.is_object()) return Seen::kUnknown;
  int status = answer.get().result_int();
  if (status == 200 && j.value("id", "") == id) return Seen::kYes;
  if (status == 404 && j.contains("error")) return Seen::kNo;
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
