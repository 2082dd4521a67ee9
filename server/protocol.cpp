/*
 * Routes each request by method and path, and decides from its head whether to answer at once or
 * to take the body first. An immediate answer is a Reply; otherwise an Exchange is returned, which
 * gets the body through take and ends in finish, or in broken when the body fails. Work that
 * depends on a complete body, such as creating, finalizing or storing a part, waits for finish, so
 * a broken body never reaches it. Refusals from the store and from the checks here pass through
 * refuse, which makes the JSON answer and the log note. Requests share only the store pointer and
 * the read timeout, both constant.
 */
#include "protocol.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "request_log.h"
#include "secrets.h"

namespace hoistr::server {
namespace {

using nlohmann::json;

// Bodies nobody wants (of a finalization, of a request on no route) are read
// this far and dropped, so that the connection stays usable; a longer one is
// cut off with the connection.
constexpr uint64_t kDrainLimit = kPartSize;
// Counted in bytes, not characters. The rule text in parsePartRequest repeats this number by hand,
// as it does the highest part number, so a change must be made in both places.
constexpr size_t kMaxFilename = 1024;

// The switch has no default, so that a compiler that checks switches can report a Problem added
// without a status; the last return covers a value outside the enum.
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

// By default dump throws on a string that is not valid UTF-8. Decoded request text can hold such
// bytes (an ID of "%FF" in discard mode), so they are written as the replacement character
// instead.
Reply answer(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

// The members of details go beside "error" at the top level, so a detail named "error" would
// overwrite the message. logDetail goes to the request log only; the client does not see it.
Reply refuse(const Refusal& r) {
  json body = {{"error", r.message}};
  if (r.details.is_object()) {
    for (const auto& [k, v] : r.details.items()) body[k] = v;
  }
  requestlog::note(r.logDetail.empty() ? r.message : r.message + ": " + r.logDetail);
  return answer(statusOf(r.problem), body);
}

// A refusal decided from the head: a body that follows is not read, and the
// HTTP layer closes the connection after the answer, so that a client still
// sending it stops.
Reply refuseBeforeBody(const RequestHead& head, const Refusal& r) {
  Reply reply = refuse(r);
  if (head.hasBody())
    requestlog::note(r.message + "; the body was not read, the connection closed");
  return reply;
}

Refusal badRequest(std::string message, json details = json::object()) {
  return Refusal{Problem::kBadRequest, std::move(message), std::move(details)};
}

Refusal malformedId() {
  return badRequest("the upload ID must be 32 lowercase hexadecimal characters");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; in a query, "+" is a space as well.
std::string decoded(std::string_view s, bool query) {
  // Decodes once, from left to right: "%41" becomes 4 * 16 + 1 = 65, "A", and "%2541" becomes
  // "%41", not "A". An incomplete or invalid escape, such as "%4" at the end or "%zz", is kept as
  // it stands.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Eight digits at most keep stoll far from overflow, and they are as many as the limit of 10000000
// has. The leading 0 is refused, which excludes zero too.
bool isPartNumber(const std::string& s) {
  if (s.empty() || s.size() > 8 || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoll(s) <= kMaxPartNumber;
}

// Bytes from 0x80 up pass, so names in UTF-8 are accepted; whether they form valid UTF-8 is not
// checked. The loop variable is unsigned, or those bytes would be negative and count as below
// 0x20.
bool isFilename(const std::string& s) {
  if (s.empty() || s.size() > kMaxFilename) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Gives the name twice: a plain ASCII form for clients that know only filename, and the exact
// bytes percent-encoded in filename*. For a"é.txt the first is a___.txt, since é is two bytes and
// each becomes "_", and the second is a%22%C3%A9.txt.
std::string contentDisposition(const std::string& filename) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string fallback, encoded;
  // Unsigned, because isalnum needs a value in that range and c >> 4 is an index into kHex: 0xC3
  // gives 12 and 3, "C3".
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

// Reads a body nobody wants and drops it, up to a limit, then gives the answer.
class DrainExchange : public Exchange {
 public:
  // The answer is a function, not a ready Reply, so that what it does to the store happens only
  // when finish calls it, after the body.
  DrainExchange(uint64_t limit, std::function<Reply()> answer)
      : limit_(limit), answer_(std::move(answer)) {}

  // A body of exactly the limit is still accepted; the first byte beyond it stops the reading. The
  // count stays above the limit, which is how finish knows to refuse instead of running the
  // answer.
  bool take(const char*, size_t size) override {
    received_ += size;
    return received_ <= limit_;
  }
  bool takeBlocks() const override { return false; }
  Reply finish() override {
    if (received_ > limit_) {
      return refuse(Refusal{Problem::kTooLarge, format("the request body is larger than %llu bytes",
                                                       static_cast<unsigned long long>(limit_))});
    }
    return answer_();
  }
  Reply broken(BodyEnd) override {
    return refuse(badRequest("the request body could not be read to its end"));
  }

 private:
  const uint64_t limit_;
  std::function<Reply()> answer_;
  uint64_t received_ = 0;
};

// A part's body into the store.
class PartExchange : public Exchange {
 public:
  PartExchange(Store& store, std::unique_ptr<IncomingPart> part, std::chrono::seconds readTimeout)
      : store_(store), part_(std::move(part)), readTimeout_(readTimeout) {}

  bool take(const char* data, size_t size) override { return part_->append(data, size); }

  // The size limit is checked here, before anything is handed to the store. Number and size are
  // copied out first, because finishPart takes the part over and part_ is empty afterwards.
  Reply finish() override {
    if (part_->tooLarge()) return refuse(partTooLarge());
    const PartRequest request = part_->request();
    uint64_t size = part_->received();
    auto stored = store_.finishPart(std::move(part_));
    if (!stored) return refuse(stored.error());
    requestlog::note(format("part %lld stored, %llu bytes%s", (long long)request.number,
                            (unsigned long long)size,
                            stored->replaced ? ", replacing another" : ""));
    return answer(201, {{"part_number", request.number}, {"size", size}});
  }

  // The temporary file goes with the exchange.
  Reply broken(BodyEnd end) override {
    unsigned long long received = part_->received();
    switch (end) {
      case BodyEnd::kStalled:
        return refuse(Refusal{Problem::kTimeout,
                              format("the part's body stalled after %llu bytes: nothing came for "
                                     "%lld s",
                                     received, static_cast<long long>(readTimeout_.count()))});
      case BodyEnd::kEnded:
        return refuse(badRequest(format("the part's body ended after %llu bytes", received)));
      case BodyEnd::kMalformed:
        break;
    }
    return refuse(badRequest(
        format("the part's body breaks its chunked framing after %llu bytes", received)));
  }

 private:
  Store& store_;
  std::unique_ptr<IncomingPart> part_;
  const std::chrono::seconds readTimeout_;
};

// A part's body in discard mode: counted and dropped, whatever its size.
class DiscardExchange : public Exchange {
 public:
  explicit DiscardExchange(std::chrono::seconds readTimeout) : readTimeout_(readTimeout) {}

  bool take(const char*, size_t size) override {
    received_ += size;
    return true;
  }
  bool takeBlocks() const override { return false; }
  // Discard mode is for benchmarks: the kernel drops the bytes (MSG_TRUNC),
  // so that the server's CPU is that of carrying them, not of copying them.
  bool dropsUnread() const override { return true; }
  // Returns the number of bytes dropped, an empty optional when nothing has arrived yet, or an
  // error. A count of 0 is the end of the stream, so it must not be mixed up with the empty
  // optional. MSG_DONTWAIT keeps the calling thread from blocking, and a call interrupted by a
  // signal is simply repeated.
  Result<std::optional<size_t>> drop(int socket, size_t most) override {
    for (;;) {
      ssize_t n = ::recv(socket, nullptr, most, MSG_TRUNC | MSG_DONTWAIT);
      if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
      if (errno != EINTR) return fail(Error(std::strerror(errno)));
    }
  }
  Reply finish() override {
    requestlog::note(format("%llu bytes dropped", static_cast<unsigned long long>(received_)));
    return answer(201, json::object());
  }
  Reply broken(BodyEnd end) override {
    if (end == BodyEnd::kStalled) {
      return refuse(Refusal{Problem::kTimeout,
                            format("the body stalled after %llu bytes: nothing came for %lld s",
                                   static_cast<unsigned long long>(received_),
                                   static_cast<long long>(readTimeout_.count()))});
    }
    return refuse(badRequest("the body could not be read to its end"));
  }

 private:
  const std::chrono::seconds readTimeout_;
  uint64_t received_ = 0;
};

// Wraps an answer so that it is given only after the body has been read, within the limit.
Decision drained(uint64_t limit, std::function<Reply()> then) {
  return std::make_unique<DrainExchange>(limit, std::move(then));
}

Reply nowhere() {
  return refuse(Refusal{Problem::kNotFound, "no such resource"});
}

}  // namespace

// A request target: its decoded path split at "/", and its decoded query.
struct Protocol::Target {
  std::vector<std::string> segments;  // of "/a/b": "a", "b"
  std::multimap<std::string, std::string> query;

  // The "?" is looked for before decoding, so "%3F" stays part of the path. The path is decoded
  // before it is split, so "%2F" separates segments like a plain slash. A target that does not
  // start with "/" gets no segments and so matches no route.
  explicit Target(std::string_view target) {
    size_t q = target.find('?');
    std::string path = decoded(target.substr(0, q), false);
    if (!path.empty() && path[0] == '/') {
      for (size_t at = 1;;) {
        size_t slash = path.find('/', at);
        // A trailing slash adds an empty segment: "/api/uploads/" gives "api", "uploads", "",
        // which matches neither create, with its two segments, nor upload, whose third must not be
        // empty.
        segments.push_back(path.substr(at, slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
    }
    if (q == std::string_view::npos) return;
    std::string_view rest = target.substr(q + 1);
    while (true) {
      size_t amp = rest.find('&');
      // The query is split at "&" and "=" before decoding, so "%26" and "%3D" can stand inside a
      // value. Only the first "=" counts: "a=b=c" gives "a" the value "b=c", while "a" alone gets
      // an empty one. Empty pairs, as in "a=1&&b=2", are skipped.
      std::string_view pair = rest.substr(0, amp);
      if (!pair.empty()) {
        size_t eq = pair.find('=');
        query.emplace(decoded(pair.substr(0, eq), true),
                      eq == std::string_view::npos ? "" : decoded(pair.substr(eq + 1), true));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }

  bool is(std::initializer_list<const char*> shape) const {
    if (segments.size() != shape.size()) return false;
    size_t i = 0;
    for (const char* s : shape) {
      const std::string& seg = segments[i++];
      if (s == nullptr ? seg.empty() : seg != s) return false;
    }
    return true;
  }
  // /api/uploads/ID, /api/uploads/ID/DIGEST/_finalize, /d/SLUG: a null in the
  // shape is any segment that is not empty.
  bool upload() const { return is({"api", "uploads", nullptr}); }
  bool create() const { return is({"api", "uploads"}); }
  bool finalize() const { return is({"api", "uploads", nullptr, nullptr, "_finalize"}); }
  bool download() const { return is({"d", nullptr}); }

  // The one value of a query parameter, or why there is none.
  std::expected<std::string, Refusal> single(const char* name) const {
    // The query is a multimap so that repeated parameters survive until this count; they are
    // refused rather than one of them being picked.
    size_t count = query.count(name);
    json which = {{"parameter", name}};
    if (count == 0)
      return std::unexpected(badRequest(format("missing parameter \"%s\"", name), which));
    if (count > 1) {
      return std::unexpected(
          badRequest(format("parameter \"%s\" is given more than once", name), which));
    }
    return query.find(name)->second;
  }
};

namespace {

// Takes the target as auto because Protocol::Target is private and cannot be named by a function
// outside the class. The ID is checked first, then the parameters in the order of the table, and
// the first failure is the one reported.
std::expected<PartRequest, Refusal> parsePartRequest(const std::string& id, const auto& target) {
  if (!isUploadId(id)) return std::unexpected(malformedId());
  PartRequest r;
  r.uploadId = id;
  struct Param {
    const char* name;
    std::string* out;
    bool (*valid)(const std::string&);
    const char* rule;
  };
  // The part number is held as text until its check has passed; only then is stoll certain to
  // succeed.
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
    auto value = target.single(p.name);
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

// The header wins over the "token" parameter, which is used when there is no Bearer header or
// nothing follows the scheme's space. The scheme matches in any case and further spaces are
// skipped: "bearer  abc" gives "abc". Without a token the result is empty, and judging it is left
// to the store.
std::string bearerToken(const RequestHead& head, const auto& target) {
  const std::string& auth = head.authorization;
  if (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) {
    size_t start = auth.find_first_not_of(' ', 7);
    return start == std::string::npos ? std::string() : auth.substr(start);
  }
  auto token = target.query.find("token");
  return token == target.query.end() ? std::string() : token->second;
}

}  // namespace

Protocol::Protocol(Store* store, std::chrono::seconds readTimeout)
    : store_(store), readTimeout_(readTimeout) {}

// The target lives only during this call, while a returned Exchange runs later; whatever that
// needs from the target must be copied.
Decision Protocol::begin(const RequestHead& head) {
  Target target(head.target);
  return store_ ? beginStoring(head, target) : beginDiscarding(head, target);
}

Decision Protocol::beginStoring(const RequestHead& head, const Target& target) {
  const std::string& m = head.method;
  // A local copy, so that the lambdas below capture the store pointer itself and not this.
  Store* store = store_;
  if ((m == "GET" || m == "HEAD") && target.upload()) {
    const std::string& id = target.segments[2];
    // A malformed ID is a 404 here, as for an upload that does not exist; PUT and finalize answer
    // it with 400.
    if (!isUploadId(id)) return refuse(Refusal{Problem::kNotFound, "no upload with this ID"});
    auto finalized = store->isFinalized(id);
    if (!finalized) return refuse(finalized.error());
    return answer(200, {{"id", id}, {"finalized", *finalized}});
  }
  if ((m == "GET" || m == "HEAD") && target.download()) {
    auto download = store->download(target.segments[1], bearerToken(head, target));
    if (!download) return refuse(download.error());
    requestlog::note(format("%llu bytes", (unsigned long long)download->size));
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.headers.emplace_back("Content-Disposition", contentDisposition(download->filename));
    // An empty download is answered with its headers alone; no file is opened or attached.
    if (download->size == 0) return reply;
    auto file = disk::FileReader::open(download->path);
    if (!file) {
      return refuse(storageFailure(file.error()));
    }
    reply.file.emplace(std::move(*file));
    reply.fileSize = download->size;
    return reply;
  }
  if (m == "PUT" && target.upload()) {
    // Refused from the query alone (a malformed query, an unknown or finalized
    // upload, a part stored already with this digest): the body is not read.
    auto request = parsePartRequest(target.segments[2], target);
    if (!request) return refuseBeforeBody(head, request.error());
    // A body without a declared length counts as 0 and passes; its size is judged when it has been
    // read, in PartExchange::finish. This comes before beginPart, so that a part known to be too
    // large never reaches the store.
    if (head.contentLength.value_or(0) > kPartSize) return refuseBeforeBody(head, partTooLarge());
    auto part = store->beginPart(*request);
    if (!part) return refuseBeforeBody(head, part.error());
    return std::make_unique<PartExchange>(*store, std::move(*part), readTimeout_);
  }
  if (m == "POST" && target.create()) {
    return drained(kDrainLimit, [store] {
      auto id = store->create();
      if (!id) return refuse(id.error());
      requestlog::note("created " + *id);
      return answer(201, {{"id", *id}});
    });
  }
  if (m == "POST" && target.finalize()) {
    // Copied, since the lambda runs after begin has returned and the target is gone. The ID and
    // digest are checked inside it, so that even a refusal comes after the body has been drained
    // and the connection can be kept.
    std::string id = target.segments[2], digest = target.segments[3];
    return drained(kDrainLimit, [store, id, digest] {
      if (!isUploadId(id)) return refuse(malformedId());
      if (!isDigestText(digest)) {
        return refuse(badRequest("the file digest must be 64 lowercase hexadecimal characters"));
      }
      auto done = store->finalize(id, digest);
      if (!done) return refuse(done.error());
      requestlog::note("finalized as " + done->slug);
      return answer(200, {{"slug", done->slug}, {"token", done->token}});
    });
  }
  // An unknown route is answered at once for GET and HEAD; with other methods a body is likely, so
  // it is drained first.
  if (m == "GET" || m == "HEAD") return nowhere();
  return drained(kDrainLimit, nowhere);
}

// Runs with a null store, so nothing here may use store_. IDs, digests and part parameters are not
// checked: any segment that is not empty passes as an upload ID.
Decision Protocol::beginDiscarding(const RequestHead& head, const Target& target) {
  const std::string& m = head.method;
  if ((m == "GET" || m == "HEAD") && target.upload()) {
    return answer(200, {{"id", target.segments[2]}, {"finalized", false}});
  }
  if ((m == "GET" || m == "HEAD") && target.download()) {
    return refuse(Refusal{Problem::kNotFound, "nothing is stored in discard mode"});
  }
  if (m == "PUT" && target.upload()) return std::make_unique<DiscardExchange>(readTimeout_);
  if (m == "POST" && target.create()) {
    // No count can exceed this limit, so the 413 of DrainExchange cannot occur on this route.
    return drained(UINT64_MAX, [] {
      auto id = newUploadId();
      if (!id) return answer(500, {{"error", id.error().message()}});
      return answer(201, {{"id", *id}});
    });
  }
  if (m == "POST" && target.finalize()) {
    return drained(UINT64_MAX, [] {
      auto slug = newSlug();
      auto token = newToken();
      if (!slug || !token) return answer(500, {{"error", "the random generator failed"}});
      return answer(200, {{"slug", *slug}, {"token", *token}});
    });
  }
  if (m == "GET" || m == "HEAD") return nowhere();
  return drained(kDrainLimit, nowhere);
}

}  // namespace hoistr::server
