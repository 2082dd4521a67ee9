// Closing a connection after its answer, for requests whose body the service
// does not read to its end: a part refused from its query alone, a body that
// broke off or stalled. cpp-httplib keeps every connection for a next request
// and never hands its socket to a handler; left alone it would read the rest of
// an unread body as requests, and a plain close with bytes still unread makes
// the kernel reset the connection, which can destroy the answer before the
// client has read it. So, once the answer is written, the socket is found by
// the request's addresses, its sending side is shut down after the answer,
// what the client still sends is read and dropped until it closes (for a
// bounded time), and the connection is closed under the library: its
// descriptor number then reads the end of /dev/null, which ends its loop.
//
// Thread safety: the state is the calling thread's own; a request is served on
// one thread from its start to its answer.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace hoistr::server::lingering {

// At the start of a request: no close is asked for.
void reset();
// Asks that the connection of the request this thread serves be closed once
// its answer is written.
void closeAfterAnswer();
// For the post-routing handler, before the answer is written: the answer of a
// connection that closes says "Connection: close" instead of the library's
// Keep-Alive. A client still sending stops once it has read that answer
// (libcurl does: "we are done reading and this is set to close, stop send").
void prepareAnswer(httplib::Response& res);
// For the logger, once the answer is written: closes the connection, if asked.
// Takes at most 10 s, for a client that neither stops sending nor closes.
void finishAnswer(const httplib::Request& req);

}  // namespace hoistr::server::lingering
