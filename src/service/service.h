// The three requests to the upload service: the existence check (HEAD), the
// part upload (PUT) and the finalization (POST). Each reports an outcome and
// prints nothing; its caller decides what the user sees. Messages about a failed
// exchange read `Put "URL": cause` (Head, Put, Post), about a URL that does not
// parse `parse "URL": cause`; a password in the URL shows as "***".
//
// Threads: every function here may run on any thread, putPart on many at once;
// they share the caller's Transport and its connections, and only read the
// endpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/reader.h"
#include "service/endpoint.h"

namespace hoistr::service {

class Transport;

struct ExistsOutcome {
  bool exists = false;
  Error error;  // set only when no answer came
};
// Status 200: exists. Any other status: does not exist, no error.
ExistsOutcome uploadExists(Transport& client, const Endpoint& endpoint);

struct PutOutcome {
  enum Kind { NotBuilt, NoResponse, Accepted, OtherStatus } kind;
  std::string text;  // the client's message (NotBuilt, NoResponse) or the status text (OtherStatus)
  // NoResponse: the link looks down: the service stayed silent past a time
  // limit (connecting timed out, no progress sending, the connection's own
  // limits) or the network has no way to it. A refused or reset connection is
  // not that.
  bool linkDown = false;
};
// Sends the body, read from the reader until it ends, as part partNr; `goes` is
// told when the request is about to take a connection, after any wait for room
// on the link. Status 201 or 409: accepted. A 307 or 308 answer to the PUT is not followed (the
// body cannot be read twice); 301 to 303 lead to a GET, as for any request. The reader is closed
// once the client is done with it.
PutOutcome putPart(Transport& client, const Endpoint& endpoint, const std::string& fileDigest,
                   int64_t partNr, const std::string& partDigest, platform::Reader& body,
                   std::function<void()> goes = {});

struct FinalizeOutcome {
  enum Kind { NoResponse, Refused, Unreadable, Finalized } kind;
  // The client's message (NoResponse), the status text (Refused) or the JSON
  // reader's message (Unreadable).
  std::string text;
  // Finalized: absent when missing; a value that is not text keeps its JSON text.
  std::optional<std::string> slug, token;
};
// Status 200 with a JSON object or null at the start of the body: finalized.
// The body is read as it arrives, keeping little more than "slug" and "token";
// one whose first value has not ended within 4 MiB is unreadable.
FinalizeOutcome finalizeUpload(Transport& client, const Endpoint& endpoint,
                               const std::string& fileDigest);

// "%s/d/%s" with ApiURL and the slug: where the finalized file is downloaded,
// shown without a password the URL may hold.
std::string downloadUrl(const Endpoint& endpoint, const std::string& slug);

// "hoistr/" and the version: the User-Agent of every request.
std::string userAgent();

}  // namespace hoistr::service
