#include "upload/service.h"

#include <memory>
#include <utility>
#include <vector>

#include "console/text.h"
#include "upload/curl_transport.h"
#include "upload/finalize_answer.h"
#include "upload/request_layout.h"
#include "upload/transport.h"
#include "upload/url.h"

namespace hoistr::upload {
namespace {

// After this many redirects in a row the request ends without an answer.
constexpr int kRedirectLimit = 10;

struct Plan {
  std::string method{};
  std::vector<std::string> headers{};
  HttpRequest::Body body = HttpRequest::Body::None;
  platform::Reader* reader = nullptr;
  bool keepBody = false;
};

// What a request came to: an answer, or the message that says why none came.
struct Sent {
  std::optional<HttpResponse> response{};
  std::string message{};
  bool urlUnparsable = false;
};

// The method as the messages name it: Head, Put, Post.
std::string methodWord(const std::string& method) {
  std::string word = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) {
    word += static_cast<char>(method[i] >= 'A' && method[i] <= 'Z' ? method[i] + 32 : method[i]);
  }
  return word;
}

// Makes the request and follows its redirects: after 301, 302 and 303 a GET
// without body (a HEAD stays a HEAD); after 307 and 308 the same request again,
// unless its body was a stream, which cannot be read a second time.
Sent send(Transport& client, const std::string& urlText, Plan plan) {
  const std::string op = methodWord(plan.method);
  Result<Url> parsed = parseUrl(urlText);
  if (!parsed) {
    // The parser's cause may quote a piece of a password written with a "#",
    // "/" or "?" unescaped (as an invalid port, say): the cause is the one of
    // the text as shown, and when that parses, the fault lay in the password.
    std::string shown = redactPassword(urlText);
    Result<Url> again = parseUrl(shown);
    std::string cause = again ? "invalid userinfo" : again.error().message();
    return {std::nullopt, "parse " + console::quote(shown) + ": " + cause, true};
  }
  Url url = std::move(*parsed);
  auto failure = [&op](const Url& at, const std::string& cause) {
    return Sent{std::nullopt, op + " " + console::quote(at.redacted()) + ": " + cause};
  };
  for (int redirects = 0;;) {
    if (url.scheme != "http" && url.scheme != "https") {
      return failure(url, "unsupported protocol scheme " + console::quote(url.scheme));
    }
    if (url.host.empty()) return failure(url, "no Host in request URL");
    HttpRequest request;
    request.method = plan.method;
    request.url = url.requestText();
    request.headers = plan.headers;
    request.body = plan.body;
    request.reader = plan.reader;
    request.acceptGzip = plan.method != "HEAD";
    request.keepBody = plan.keepBody;
    Result<HttpResponse> answer = client.exchange(request);
    if (!answer) return failure(url, answer.error().message());

    int status = answer->status;
    bool toGet = status == 301 || status == 302 || status == 303;
    bool again = status == 307 || status == 308;
    if (!toGet && !again) return {std::move(*answer)};
    if (again && plan.body == HttpRequest::Body::Stream) return {std::move(*answer)};
    if (answer->location.empty()) return {std::move(*answer)};
    Result<Url> next = resolveReference(url, answer->location);
    if (!next) {
      return failure(url, "failed to parse Location header " +
                              console::quote(redactPassword(answer->location)) + ": " +
                              next.error().message());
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

std::string userAgent() {
  return std::string("hoistr/") + HOISTR_BUILD_VERSION;
}

void initHttpClient() {
  initCurl();
  sharedHttpClient();
}

Transport& sharedHttpClient() {
  static const std::unique_ptr<Transport> client =
      newCurlTransport(transportSettingsFromEnvironment(userAgent()));
  return *client;
}

ExistsOutcome uploadExists(Transport& client, const UploadCmd& cmd) {
  Sent sent = send(client, existsUrl(cmd), Plan{.method = "HEAD"});
  if (!sent.response) return {false, Error(sent.message)};
  return {sent.response->status == 200, Error::OK()};
}

PutOutcome putPart(Transport& client, const UploadCmd& cmd, const std::string& fileDigest,
                   int64_t partNr, const std::string& partDigest, platform::Reader& body) {
  Sent sent = send(client, putUrl(cmd, fileDigest, partNr, partDigest),
                   Plan{.method = "PUT", .body = HttpRequest::Body::Stream, .reader = &body});
  if (!sent.response) {
    return {sent.urlUnparsable ? PutOutcome::NotBuilt : PutOutcome::NoResponse, sent.message};
  }
  int status = sent.response->status;
  if (status == 201 || status == 409) return {PutOutcome::Accepted, ""};
  return {PutOutcome::OtherStatus, sent.response->statusText};
}

FinalizeOutcome finalizeUpload(Transport& client, const UploadCmd& cmd,
                               const std::string& fileDigest) {
  Sent sent = send(client, finalizeUrl(cmd, fileDigest),
                   Plan{.method = "POST",
                        .headers = {"Content-Type: application/json"},
                        .body = HttpRequest::Body::Empty,
                        .keepBody = true});
  if (!sent.response) return {FinalizeOutcome::NoResponse, sent.message, {}, {}};
  if (sent.response->status != 200) {
    return {FinalizeOutcome::Refused, sent.response->statusText, {}, {}};
  }
  Result<FinalizeAnswer> answer = readFinalizeAnswer(sent.response->body);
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

ExistsOutcome uploadExists(const UploadCmd& cmd) {
  return uploadExists(sharedHttpClient(), cmd);
}

PutOutcome putPart(const UploadCmd& cmd, const std::string& fileDigest, int64_t partNr,
                   const std::string& partDigest, platform::Reader& body) {
  return putPart(sharedHttpClient(), cmd, fileDigest, partNr, partDigest, body);
}

FinalizeOutcome finalizeUpload(const UploadCmd& cmd, const std::string& fileDigest) {
  return finalizeUpload(sharedHttpClient(), cmd, fileDigest);
}

}  // namespace hoistr::upload
