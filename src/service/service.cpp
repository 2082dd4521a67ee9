#include "service/service.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/quote.h"
#include "service/finalize_answer.h"
#include "service/request_layout.h"
#include "service/transport.h"
#include "service/url.h"

namespace hoistr::service {
namespace {

// After this many redirects in a row the request ends without an answer.
constexpr int kRedirectLimit = 10;

struct Plan {
  std::string method{};
  std::vector<std::string> headers{};
  HttpRequest::Body body = HttpRequest::Body::None;
  platform::Reader* reader = nullptr;
  // Reads the body of the final answer; each answer, a redirect's too, starts
  // it over. None: bodies are dropped.
  FinalizeAnswerStream* answer = nullptr;
  // Told when the first request is about to take a connection.
  std::function<void()> goes{};
};

// What a request came to: an answer, or the message that says why none came.
struct Sent {
  std::optional<HttpResponse> response{};
  std::string message{};
  bool urlUnparsable = false;
  bool linkDown = false;  // the client's cause says the link looks down
};

// The method as the messages name it: Head, Put, Post.
std::string methodWord(const std::string& method) {
  std::string word = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) {
    word += asciiLower(method[i]);
  }
  return word;
}

// Why a URL text does not parse, as `"TEXT": cause`. The cause is that of the
// text with its possible password hidden, since the cause of the full text may
// quote a piece of the password ("invalid URL escape \"%pa\""). A text that a
// peer sent (a Location) is cut when long; the cause may quote it too.
std::string unparsable(std::string_view text, const Error& cause, bool fromPeer = false) {
  auto shown = [fromPeer](std::string_view t) { return fromPeer ? quoteShown(t) : quote(t); };
  std::string hidden = redactPasswordLoosely(text);
  if (hidden == text) {
    return shown(text) + ": " + (fromPeer ? shownText(cause.message()) : cause.message());
  }
  Result<Url> parsed = parseUrl(hidden);
  std::string why = parsed ? std::string("invalid userinfo") : parsed.error().message();
  return shown(hidden) + ": " + (fromPeer ? shownText(why) : why);
}

// Makes the request and follows its redirects: after 301, 302 and 303 a GET
// without body (a HEAD stays a HEAD); after 307 and 308 the same request again,
// unless its body was a stream, which cannot be read a second time.
Sent send(Transport& client, const std::string& urlText, Plan plan) {
  const std::string op = methodWord(plan.method);
  Result<Url> parsed = parseUrl(urlText);
  if (!parsed) {
    return {std::nullopt, "parse " + unparsable(urlText, parsed.error()), true};
  }
  Url url = std::move(*parsed);
  auto failure = [&op](const Url& at, const std::string& cause, bool linkDown = false) {
    return Sent{std::nullopt, op + " " + quote(at.shown()) + ": " + cause, false, linkDown};
  };
  for (int redirects = 0;;) {
    if (url.scheme() != "http" && url.scheme() != "https") {
      return failure(url, "unsupported protocol scheme " + quote(url.scheme()));
    }
    HttpRequest request;
    request.method = plan.method;
    request.url = url;
    request.headers = plan.headers;
    request.body = plan.body;
    request.reader = plan.reader;
    request.acceptGzip = plan.method != "HEAD";
    if (redirects == 0) request.goes = plan.goes;
    if (plan.answer != nullptr) {
      *plan.answer = FinalizeAnswerStream();
      request.takeBody = [answer = plan.answer](std::string_view piece) {
        return answer->take(piece);
      };
    }
    Result<HttpResponse> answer = client.exchange(request);
    if (!answer) {
      return failure(url, answer.error().message(), answer.error().kind() == ErrorKind::kLinkDown);
    }

    int status = answer->status;
    bool toGet = status == 301 || status == 302 || status == 303;
    bool again = status == 307 || status == 308;
    if (!toGet && !again) return {std::move(*answer)};
    if (again && plan.body == HttpRequest::Body::Stream) return {std::move(*answer)};
    if (answer->location.empty()) return {std::move(*answer)};
    Result<Url> next = resolveReference(url, answer->location);
    if (!next) {
      return failure(url, "failed to parse Location header " +
                              unparsable(answer->location, next.error(), /*fromPeer=*/true));
    }
    if (++redirects == kRedirectLimit) return failure(*next, "stopped after 10 redirects");
    if (toGet && plan.method != "HEAD") {
      plan.method = "GET";
      plan.headers.clear();
      plan.body = HttpRequest::Body::None;
      plan.reader = nullptr;
    }
    url = std::move(*next);
  }
}

}  // namespace

std::string downloadUrl(const Endpoint& endpoint, const std::string& slug) {
  return redactPassword(endpoint.ApiURL) + "/d/" + slug;
}

std::string userAgent() {
  return std::string("hoistr/") + HOISTR_BUILD_VERSION;
}

ExistsOutcome uploadExists(Transport& client, const Endpoint& endpoint) {
  Sent sent = send(client, existsUrl(endpoint), Plan{.method = "HEAD"});
  if (!sent.response) return {false, Error(sent.message)};
  return {sent.response->status == 200, Error::OK()};
}

PutOutcome putPart(Transport& client, const Endpoint& endpoint, const std::string& fileDigest,
                   int64_t partNr, const std::string& partDigest, platform::Reader& body,
                   std::function<void()> goes) {
  Sent sent = send(client, putUrl(endpoint, fileDigest, partNr, partDigest),
                   Plan{.method = "PUT",
                        .body = HttpRequest::Body::Stream,
                        .reader = &body,
                        .goes = std::move(goes)});
  if (!sent.response) {
    return {sent.urlUnparsable ? PutOutcome::NotBuilt : PutOutcome::NoResponse, sent.message,
            sent.linkDown};
  }
  int status = sent.response->status;
  if (status == 201 || status == 409) return {PutOutcome::Accepted, ""};
  return {PutOutcome::OtherStatus, sent.response->statusText};
}

FinalizeOutcome finalizeUpload(Transport& client, const Endpoint& endpoint,
                               const std::string& fileDigest) {
  FinalizeAnswerStream body;
  Sent sent = send(client, finalizeUrl(endpoint, fileDigest),
                   Plan{.method = "POST",
                        .headers = {"Content-Type: application/json"},
                        .body = HttpRequest::Body::Empty,
                        .answer = &body});
  if (!sent.response) return {FinalizeOutcome::NoResponse, sent.message, {}, {}};
  if (sent.response->status != 200) {
    return {FinalizeOutcome::Refused, sent.response->statusText, {}, {}};
  }
  Result<FinalizeAnswer> answer = body.finish();
  if (!answer) {
    // A body that broke off is read as far as it came; only when that is not
    // enough is the break the reason.
    const std::string& broke = sent.response->bodyError;
    return {FinalizeOutcome::Unreadable,
            broke.empty() ? answer.error().message() : "the answer broke off: " + broke,
            {},
            {}};
  }
  return {FinalizeOutcome::Finalized, "", std::move(answer->slug), std::move(answer->token)};
}

}  // namespace hoistr::service
