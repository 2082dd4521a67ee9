#include "http_service.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lingering_close.h"
#include "request_log.h"
#include "secrets.h"

namespace hoistr::server {
namespace {

using nlohmann::json;

const char kUploadRoute[] = R"(/api/uploads/([^/]+))";
const char kFinalizeRoute[] = R"(/api/uploads/([^/]+)/([^/]+)/_finalize)";
const char kDownloadRoute[] = R"(/d/([^/]+))";
const char kUploadsPrefix[] = "/api/uploads/";

// Bodies nobody wants (of a finalization, of a request on no route) are read
// this far and dropped, so that the connection stays usable; a longer one is
// cut off with the connection. A refused part's body is not read at all.
constexpr uint64_t kDrainLimit = kPartSize;
constexpr size_t kMaxFilename = 1024;
constexpr size_t kDownloadChunk = 1 << 20;

int statusOf(Problem p) {
  switch (p) {
    case Problem::kBadRequest:
      return 400;
    case Problem::kForbidden:
      return 403;
    case Problem::kNotFound:
      return 404;
    case Problem::kTimeout:
      return 408;
    case Problem::kConflict:
      return 409;
    case Problem::kTooLarge:
      return 413;
    case Problem::kStorage:
      return 500;
  }
  return 500;
}

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void refuse(httplib::Response& res, const Refusal& r) {
  json body = {{"error", r.message}};
  if (r.details.is_object()) {
    for (const auto& [k, v] : r.details.items()) body[k] = v;
  }
  requestlog::note(r.message);
  answer(res, statusOf(r.problem), body);
}

Refusal badRequest(std::string message, json details = json::object()) {
  return Refusal{Problem::kBadRequest, std::move(message), std::move(details)};
}

Refusal malformedId() {
  return badRequest("the upload ID must be 32 lowercase hexadecimal characters");
}

// A request with neither a length nor chunks has no body. The library would read
// such a body up to the end of the connection, so it is never asked to.
bool hasBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

bool drain(const httplib::Request& req, const httplib::ContentReader& reader,
           uint64_t limit = kDrainLimit) {
  if (!hasBody(req)) return true;
  uint64_t total = 0;
  bool whole = reader([&](const char*, size_t n) {
    total += n;
    return total <= limit;
  });
  // The rest of the body would be taken for a next request.
  if (!whole) lingering::closeAfterAnswer();
  return whole;
}

// A part refused from its request line and headers alone is answered at once:
// its body is left unread, and the connection closes after the answer, so that
// a client still sending it stops (lingering_close.h).
void refuseBeforeBody(const httplib::Request& req, httplib::Response& res, const Refusal& r) {
  refuse(res, r);
  bool announced =
      req.has_header("Transfer-Encoding") || req.get_header_value<uint64_t>("Content-Length") > 0;
  if (!announced) return;
  lingering::closeAfterAnswer();
  requestlog::note(r.message + "; the body was not read, the connection closed");
}

// Discard mode reads every body to its end, whatever its size.
bool drainAll(const httplib::Request& req, const httplib::ContentReader& reader) {
  return drain(req, reader, UINT64_MAX);
}

Refusal unreadableBody(const httplib::Response& res) {
  if (res.status == 413) {
    return Refusal{Problem::kTooLarge, format("the request body is larger than %llu bytes",
                                              static_cast<unsigned long long>(kDrainLimit))};
  }
  return badRequest("the request body could not be read to its end");
}

// The one value of a query parameter, or why there is none.
std::expected<std::string, Refusal> single(const httplib::Request& req, const char* name) {
  size_t count = req.get_param_value_count(name);
  json which = {{"parameter", name}};
  if (count == 0)
    return std::unexpected(badRequest(format("missing parameter \"%s\"", name), which));
  if (count > 1) {
    return std::unexpected(
        badRequest(format("parameter \"%s\" is given more than once", name), which));
  }
  return req.get_param_value(name);
}

bool isPartNumber(const std::string& s) {
  if (s.empty() || s.size() > 8 || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoll(s) <= kMaxPartNumber;
}

bool isFilename(const std::string& s) {
  if (s.empty() || s.size() > kMaxFilename) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The upload ID of a part upload's path, which the expect handler sees before routing.
std::optional<std::string> partPathId(const std::string& path) {
  if (path.rfind(kUploadsPrefix, 0) != 0) return std::nullopt;
  std::string id = path.substr(sizeof kUploadsPrefix - 1);
  if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
  return id;
}

std::expected<PartRequest, Refusal> parsePartRequest(const std::string& id,
                                                     const httplib::Request& req) {
  if (!isUploadId(id)) return std::unexpected(malformedId());
  PartRequest r;
  r.uploadId = id;
  struct Param {
    const char* name;
    std::string* out;
    bool (*valid)(const std::string&);
    const char* rule;
  };
  std::string number;
  const Param params[] = {
      {"file_digest", &r.fileDigest, [](const std::string& s) { return isDigestText(s); },
       "must be 64 lowercase hexadecimal characters"},
      {"filename", &r.filename, isFilename,
       "must be 1 to 1024 bytes long without control characters"},
      {"part_digest", &r.partDigest, [](const std::string& s) { return isDigestText(s); },
       "must be 64 lowercase hexadecimal characters"},
      {"part_number", &number, isPartNumber,
       "must be a whole number from 1 to 10000000 without leading zeros"},
  };
  for (const Param& p : params) {
    auto value = single(req, p.name);
    if (!value) return std::unexpected(value.error());
    if (!p.valid(*value)) {
      return std::unexpected(
          badRequest(format("parameter \"%s\" %s", p.name, p.rule), {{"parameter", p.name}}));
    }
    *p.out = std::move(*value);
  }
  r.number = std::stoll(number);
  return r;
}

std::string bearerToken(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  if (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) {
    size_t start = auth.find_first_not_of(' ', 7);
    return start == std::string::npos ? std::string() : auth.substr(start);
  }
  return req.get_param_value("token");
}

std::string contentDisposition(const std::string& filename) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string fallback, encoded;
  for (unsigned char c : filename) {
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    fallback.push_back(plain ? static_cast<char>(c) : '_');
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

std::string defaultMessage(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 404:
      return "no such resource";
    case 408:
      return "the request came too slowly";
    case 413:
      return "the request body is too large";
    case 414:
      return "the request target is too long";
    case 500:
      return "internal error";
    default:
      return format("request refused with status %d", status);
  }
}

}  // namespace

HttpService::HttpService(const ServiceConfig& config, Store* store,
                         std::unique_ptr<httplib::Server> server)
    : config_(config), store_(store), server_(std::move(server)) {}

HttpService::~HttpService() = default;

Result<std::unique_ptr<HttpService>> HttpService::create(const ServiceConfig& config,
                                                         Store* store) {
  std::unique_ptr<httplib::Server> server;
  if (config.tlsCert.empty() != config.tlsKey.empty()) {
    return fail(Error("--tls-cert and --tls-key go together"));
  }
  if (!config.tlsCert.empty()) {
    server = std::make_unique<httplib::SSLServer>(config.tlsCert.c_str(), config.tlsKey.c_str());
    if (!server->is_valid()) {
      return fail(errorf("cannot use the TLS certificate %s with the key %s",
                         config.tlsCert.c_str(), config.tlsKey.c_str()));
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }
  size_t workers = config.workers;
  server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // A part of 50 MiB may come slowly; a silent peer is given up after the read
  // limit (a minute by default).
  server->set_read_timeout(config.readTimeoutSeconds);
  server->set_write_timeout(60);
  // Clients keep connections between parts; a short keep-alive would race their reuse.
  server->set_keep_alive_timeout(30);
  server->set_keep_alive_max_count(1000);
  server->set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, with which a second server
  // would share the port and take half of the connections, to its own data
  // directory. Only a quick restart over connections in TIME_WAIT is wanted.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Discard mode reads every body to its end, whatever its size.
  if (!config.discard) server->set_payload_max_length(kPartSize);
  auto service = std::unique_ptr<HttpService>(new HttpService(config, store, std::move(server)));
  service->route();
  return service;
}

void HttpService::route() {
  httplib::Server& s = *server_;

  s.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestlog::begin();
    lingering::reset();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& res) { lingering::prepareAnswer(res); });
  // The library calls the logger once the answer is written.
  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    requestlog::finish(req.remote_addr, req.remote_port, req.method, req.target, res.status);
    lingering::finishAnswer(req);
  });
  // Whatever the library answers by itself (a broken request line, an unknown
  // path or method) still gets a JSON body.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string message = defaultMessage(res.status);
    requestlog::note(message);
    res.set_content(json{{"error", message}}.dump(), "application/json");
  });
  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        requestlog::note("exception: " + what);
        answer(res, 500, {{"error", "internal error"}});
      });

  if (config_.discard) {
    routeDiscarding();
  } else {
    routeStoring();
  }
  // Requests on no route: their bodies are read only when announced. Left to
  // itself the library would read the body of such a request up to the end of
  // the connection, holding the client for a minute before its 404.
  auto nowhere = [](const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
    drain(req, reader);
    refuse(res, Refusal{Problem::kNotFound, "no such resource"});
  };
  s.Post(".*", nowhere);
  s.Put(".*", nowhere);
  s.Patch(".*", nowhere);
  s.Delete(".*", nowhere);
}

void HttpService::routeDiscarding() {
  httplib::Server& s = *server_;
  s.set_expect_100_continue_handler([](const httplib::Request&, httplib::Response&) {
    requestlog::begin();
    lingering::reset();
    return 100;
  });
  s.Post("/api/uploads", [](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    drainAll(req, reader);
    auto id = newUploadId();
    if (!id) return answer(res, 500, {{"error", id.error().message()}});
    answer(res, 201, {{"id", *id}});
  });
  s.Get(kUploadRoute, [](const httplib::Request& req, httplib::Response& res) {
    answer(res, 200, {{"id", req.matches[1].str()}, {"finalized", false}});
  });
  s.Put(kUploadRoute, [](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    uint64_t received = 0;
    bool complete = !hasBody(req) || reader([&](const char*, size_t n) {
      received += n;
      return true;
    });
    if (!complete) return answer(res, 400, {{"error", "the body could not be read to its end"}});
    requestlog::note(format("%llu bytes dropped", (unsigned long long)received));
    answer(res, 201, json::object());
  });
  s.Post(kFinalizeRoute, [](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    drainAll(req, reader);
    auto slug = newSlug();
    auto token = newToken();
    if (!slug || !token) return answer(res, 500, {{"error", "the random generator failed"}});
    answer(res, 200, {{"slug", *slug}, {"token", *token}});
  });
  s.Get(kDownloadRoute, [](const httplib::Request&, httplib::Response& res) {
    refuse(res, Refusal{Problem::kNotFound, "nothing is stored in discard mode"});
  });
}

void HttpService::routeStoring() {
  httplib::Server& s = *server_;
  Store* store = store_;

  // A part that is sure to be refused is refused before its body comes, when the
  // client waits for "100 Continue" (as libcurl does for large bodies).
  // A client that does not wait (the standard lets it send the body anyway) has
  // its body left unread, as in the route below.
  s.set_expect_100_continue_handler([store](const httplib::Request& req, httplib::Response& res) {
    requestlog::begin();
    lingering::reset();
    if (req.method != "PUT") return 100;
    auto id = partPathId(req.path);
    if (!id) return 100;  // routing answers it
    auto part = parsePartRequest(*id, req);
    if (!part) {
      refuseBeforeBody(req, res, part.error());
      return res.status;
    }
    if (req.has_header("Content-Length") &&
        req.get_header_value<uint64_t>("Content-Length") > kPartSize) {
      refuseBeforeBody(req, res, partTooLarge());
      return res.status;
    }
    if (auto r = store->checkPart(*part); !r) {
      refuseBeforeBody(req, res, r.error());
      return res.status;
    }
    return 100;
  });

  s.Post("/api/uploads", [store](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    if (!drain(req, reader)) return refuse(res, unreadableBody(res));
    auto id = store->create();
    if (!id) return refuse(res, id.error());
    requestlog::note("created " + *id);
    answer(res, 201, {{"id", *id}});
  });

  s.Get(kUploadRoute, [store](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1].str();
    if (!isUploadId(id)) return refuse(res, Refusal{Problem::kNotFound, "no upload with this ID"});
    auto finalized = store->isFinalized(id);
    if (!finalized) return refuse(res, finalized.error());
    answer(res, 200, {{"id", id}, {"finalized", *finalized}});
  });

  const std::chrono::seconds readLimit(config_.readTimeoutSeconds);
  s.Put(kUploadRoute, [store, readLimit](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    // Refused from the query alone (an unknown or finalized upload, a part
    // stored already with this digest): the body is not read.
    auto request = parsePartRequest(req.matches[1].str(), req);
    if (!request) return refuseBeforeBody(req, res, request.error());
    auto part = store->beginPart(*request);
    if (!part) return refuseBeforeBody(req, res, part.error());
    IncomingPart& incoming = **part;
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastPiece = Clock::now();
    bool complete = !hasBody(req) || reader([&](const char* data, size_t n) {
      lastPiece = Clock::now();
      return incoming.append(data, n);
    });
    if (incoming.tooLarge() || (!complete && res.status == 413)) {
      if (!complete) lingering::closeAfterAnswer();
      return refuse(res, partTooLarge());
    }
    if (!complete) {
      // The temporary file goes with `part`, and the connection after the
      // answer: its framing is lost. The library reports a body that ended
      // and one that stalled alike; a stalled one has had no byte for the
      // whole read limit, since each read waits that long for one.
      lingering::closeAfterAnswer();
      unsigned long long received = incoming.received();
      if (Clock::now() - lastPiece >= readLimit - std::chrono::milliseconds(100)) {
        return refuse(res, Refusal{Problem::kTimeout,
                                   format("the part's body stalled after %llu bytes: nothing came "
                                          "for %lld s",
                                          received, (long long)readLimit.count())});
      }
      return refuse(res, badRequest(format("the part's body ended after %llu bytes", received)));
    }
    uint64_t size = incoming.received();
    auto stored = store->finishPart(std::move(*part));
    if (!stored) return refuse(res, stored.error());
    requestlog::note(format("part %lld stored, %llu bytes%s", (long long)request->number,
                            (unsigned long long)size,
                            stored->replaced ? ", replacing another" : ""));
    answer(res, 201, {{"part_number", request->number}, {"size", size}});
  });

  s.Post(kFinalizeRoute, [store](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    if (!drain(req, reader)) return refuse(res, unreadableBody(res));
    std::string id = req.matches[1].str(), digest = req.matches[2].str();
    if (!isUploadId(id)) return refuse(res, malformedId());
    if (!isDigestText(digest)) {
      return refuse(res, badRequest("the file digest must be 64 lowercase hexadecimal characters"));
    }
    auto done = store->finalize(id, digest);
    if (!done) return refuse(res, done.error());
    requestlog::note("finalized as " + done->slug);
    answer(res, 200, {{"slug", done->slug}, {"token", done->token}});
  });

  s.Get(kDownloadRoute, [store](const httplib::Request& req, httplib::Response& res) {
    auto download = store->download(req.matches[1].str(), bearerToken(req));
    if (!download) return refuse(res, download.error());
    res.set_header("Content-Disposition", contentDisposition(download->filename));
    requestlog::note(format("%llu bytes", (unsigned long long)download->size));
    if (download->size == 0) return res.set_content("", "application/octet-stream");
    auto file = disk::FileReader::open(download->path);
    if (!file) {
      return refuse(res, Refusal{Problem::kStorage, "storage error: " + file.error().message()});
    }
    struct Source {
      disk::FileReader file;
      std::unique_ptr<char[]> buf{new char[kDownloadChunk]};
    };
    auto source = std::make_shared<Source>(Source{std::move(*file)});
    res.status = 200;
    auto provide = [source](size_t offset, size_t length, httplib::DataSink& sink) {
      auto got = source->file.readAt(offset, source->buf.get(), std::min(length, kDownloadChunk));
      // A file that shrank or cannot be read cuts the answer short.
      if (!got || *got == 0) return false;
      return sink.write(source->buf.get(), *got);
    };
    res.set_content_provider(download->size, "application/octet-stream", provide);
  });
}

Result<int> HttpService::bind() {
  errno = 0;
  int port = config_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(config_.host);
  } else if (!server_->bind_to_port(config_.host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::string cause = errno ? std::strerror(errno) : "the address is not available";
    return fail(errorf("cannot listen on %s port %d: %s", config_.host.c_str(), config_.port,
                       cause.c_str()));
  }
  return port;
}

void HttpService::serve() {
  server_->listen_after_bind();
}

void HttpService::stop() {
  server_->stop();
}

}  // namespace hoistr::server
