// FakeHttpServer is a scriptable HTTP/1.1 server for tests: it listens on
// 127.0.0.1 on a free port, records every request as it arrived (request line,
// headers in order, the chunked framing of the body, the body) and answers each
// one with raw bytes that the test scripts, so a test can send what no real
// server would: custom reason phrases, redirect loops, broken connections, a body
// cut short, an answer without end or one that trickles in. A request can also
// be intercepted once its head has come: the connection is reset in the middle
// of its body, or the server stops reading and never answers.
//
//   FakeHttpServer server([](const RecordedRequest& r) {
//     return Reply::status(201, "Created");
//   });
//   ... send requests to server.url() + "/api/uploads/x" ...
//   EXPECT_EQ(server.requests()[0].method, "PUT");
//
// Each connection is served by a thread of its own, so parallel clients are
// answered in parallel; the handler may therefore run on several threads at once.
// A request is recorded before its handler runs, so once a client has its answer
// (or has seen the connection close) the request is in requests(). The
// destructor closes every connection and waits for the threads. For test code
// only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace hoistr::testing {

struct RecordedRequest {
  size_t connection = 0;  // index of the connection it came on, from 0 in order of accepting
  std::string method;     // as in the request line
  std::string target;     // as in the request line, not decoded
  std::string version;    // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order; names as sent
  bool chunked = false;            // the body came with chunked transfer coding
  std::vector<size_t> chunkSizes;  // sizes of the data chunks in order, the closing 0 left out
  std::string body;                // the body without framing (empty when bodies are not kept)
  size_t bodySize = 0;             // length of the body without framing
  bool intercepted = false;        // cut by an Interception: no body kept, no answer given

  // The value of the first header of that name (compared ignoring case).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name came.
  size_t headerCount(std::string_view name) const;
};

// What the server does after reading a request.
struct Reply {
  std::string bytes;   // written back exactly as they are
  bool close = false;  // close the connection once they are written
  // Further bytes after `bytes`: called again and again, each piece written as
  // it comes, until it returns false or the client stops reading. It may sleep
  // to make a slow answer. Runs on the connection's thread.
  std::function<bool(std::string& piece)> more{};

  // "HTTP/1.1 <code> <reason>", the headers, a Content-Length for the body, the body.
  static Reply status(int code, std::string_view reason,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string_view body = {});
  // A redirect answer with that Location and an empty body.
  static Reply redirect(int code, std::string_view location);
  // Raw bytes, then the connection stays open or is closed.
  static Reply raw(std::string bytes, bool close = false);
  // No answer at all: the connection is closed right away.
  static Reply hangUp();
  // `head`, then the pieces of `more`; the connection is closed at the end.
  static Reply stream(std::string head, std::function<bool(std::string& piece)> more);
};

// What happens to a request instead of an answer, decided when its head has come.
struct Interception {
  enum Action {
    kReset,  // the connection is reset (RST): a crash of the server or of the network
    kStall,  // the server stops reading and never answers, until it is destroyed
  };
  Action action = kStall;
  size_t afterBodyBytes = 0;  // bytes of the body, framing included, read before acting
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  struct Options {
    bool keepBodies = true;  // false: bodies are counted and dropped (large uploads)
    // Called with every request's head before its body is read (on the
    // connection's thread); an interception takes the place of the handler.
    std::function<std::optional<Interception>(const RecordedRequest& head)> intercept{};
  };

  explicit FakeHttpServer(Handler handler);
  FakeHttpServer(Handler handler, Options options);
  // Answers the requests with the replies in order; the last one answers any
  // further request.
  explicit FakeHttpServer(std::vector<Reply> script);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Every request so far, in the order they were read.
  std::vector<RecordedRequest> requests() const;
  // How many connections were accepted so far.
  size_t connections() const;

 private:
  // A file descriptor; on Windows a SOCKET.
#ifdef _WIN32
  using Socket = std::uintptr_t;
  static constexpr Socket kNoSocket = ~Socket{0};
#else
  using Socket = int;
  static constexpr Socket kNoSocket = -1;
#endif

  void acceptLoop();
  void serve(Socket fd, size_t index);

  Handler handler_;
  Options options_;
  Socket listenFd_ = kNoSocket;
  Socket wakeFds_[2] = {kNoSocket, kNoSocket};  // a byte written to [1] ends the accept loop
  int port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;  // wakes the stalled connections
  bool stopping_ = false;
  std::vector<Socket> openFds_;
  std::vector<std::thread> connectionThreads_;
  std::vector<RecordedRequest> requests_;
  size_t connectionCount_ = 0;
};

}  // namespace hoistr::testing
