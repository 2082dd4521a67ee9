// A hoistr-server process for tests: started on a free port of 127.0.0.1 (the
// server binds port 0 and names the port it got in its first log line), with a
// data directory of the test's choosing, or in discard mode. Its standard error,
// the request log, is collected by a reader thread, so a test can wait for a log
// line instead of sleeping. The process is killed when the object goes. One
// object belongs to one test thread; log() and waitForLog() are safe beside the
// reader thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hoistr::testing {

struct ServerConfig {
  std::string dataDir{};  // passed as --data unless empty
  bool discard = false;
  std::string tlsCert{};  // both set: HTTPS
  std::string tlsKey{};
  std::string cwd{};  // working directory of the process; empty: the test's own
  std::vector<std::string> extraArgs{};
  // When set, the process's limit of open files, soft and hard (ulimit -n).
  int openFiles = 0;
};

class ServerProcess {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error,
  // with what it wrote to standard error, when it ends or stays silent instead.
  explicit ServerProcess(ServerConfig config);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The base URL, such as http://127.0.0.1:41234.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Ends the process with SIGKILL, as a crash or a power cut would, and waits for it.
  void kill();
  // Asks the process to stop (SIGTERM) and waits; its exit status.
  int stop();
  // Asks the process to stop (SIGTERM) and returns at once.
  void requestStop();

  // Everything the process has written to standard error so far.
  std::string log() const;
  // Waits until at least `count` log lines contain the text; false after the timeout.
  bool waitForLog(const std::string& text, size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits as waitForLog does for a line that contains the text; the first such
  // line without its end, or "" after the timeout.
  std::string logLine(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  int end(int sig);
  void readLog(int fd);
  size_t countLines(const std::string& text) const;

  pid_t pid_ = -1;
  std::string url_;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string log_;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_: the process closed standard error
};

// The path of the built hoistr-server.
std::string serverBinary();
// Runs `hoistr-server create --data DIR`; the upload ID it printed, without the
// line end. Throws std::runtime_error when the command fails.
std::string createUpload(const std::string& dataDir);

}  // namespace hoistr::testing
