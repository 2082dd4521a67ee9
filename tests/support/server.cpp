/*
 * Starts a server with its standard error on a pipe and turns that stream into a log that tests
 * can wait on. A reader thread appends to log_ and signals changed_, while the constructor and the
 * waiting methods sleep on that condition under mu_. The end of the pipe sets closed_, which wakes
 * waiters early when the process dies. Stopping goes through end(), which signals, reaps, then
 * joins the reader.
 */
#include "support/server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/process.h"

extern char** environ;

namespace hoistr::testing {
namespace {

// A signal's number is added to 128 as a shell does, so SIGKILL (9) gives 137; -1 means the status
// could not be had.
int waitStatus(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

std::string serverBinary() {
  return HOISTR_SERVER_BIN;
}

std::string createUpload(const std::string& dataDir) {
  RunResult r = run({serverBinary(), "create", "--data", dataDir});
  // 33 bytes are the 32 of the ID plus its line end, which the return cuts off.
  if (r.status != 0 || r.out.size() != 33) {
    throw std::runtime_error("hoistr-server create failed: " + r.err);
  }
  return r.out.substr(0, 32);
}

ServerProcess::ServerProcess(ServerConfig config) {
  std::vector<std::string> args = {serverBinary(), "--listen", "127.0.0.1:0"};
  if (!config.dataDir.empty()) args.insert(args.end(), {"--data", config.dataDir});
  if (config.discard) args.push_back("--discard");
  if (!config.tlsCert.empty()) {
    args.insert(args.end(), {"--tls-cert", config.tlsCert, "--tls-key", config.tlsKey});
  }
  args.insert(args.end(), config.extraArgs.begin(), config.extraArgs.end());
  // After the script, sh takes the server's path as $0 and its arguments as "$@", so none is split
  // again. Because of exec the server keeps the shell's pid, and signals sent to pid_ reach it.
  if (config.openFiles > 0) {
    // The shell sets the limit and becomes the server.
    args.insert(args.begin(),
                {"/bin/sh", "-c",
                 "ulimit -n " + std::to_string(config.openFiles) + " && exec \"$0\" \"$@\""});
  }

  int fds[2];
  // Close-on-exec keeps the pipe out of other programs the test starts; a stray write end there
  // would hold back the end of file. The dup2 onto 2 survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (!config.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, config.cwd.c_str());
  // The server starts with default signal handling whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  // The thread owns the read end and closes it.
  reader_ = std::thread([this, fd = fds[0]] { readLog(fd); });

  // The first log line names the address: "... Listening on http://127.0.0.1:PORT (...".
  const std::string kListening = "Listening on ";
  auto listening = [&] {
    size_t at = log_.find(kListening);
    if (at == std::string::npos) return false;
    size_t end = log_.find(' ', at + kListening.size());
    if (end == std::string::npos) return false;
    url_ = log_.substr(at + kListening.size(), end - at - kListening.size());
    return true;
  };
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(60), [&] { return closed_ || listening(); });
  size_t colon = url_.rfind(':');
  if (url_.empty() || colon == std::string::npos) {
    std::string log = log_;
    // end() joins the reader, which needs mu_ to finish, so holding the lock here would deadlock.
    // The join must come before the throw: no destructor runs for a half-built object, and
    // destroying a joinable thread terminates the program.
    lock.unlock();
    end(SIGKILL);
    throw std::runtime_error("hoistr-server did not start: " + log);
  }
  port_ = std::stoi(url_.substr(colon + 1));
}

ServerProcess::~ServerProcess() {
  end(SIGKILL);
}

void ServerProcess::readLog(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read() returns, so a silent server doesn't block log().
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      closed_ = true;
      changed_.notify_all();
      break;
    }
    log_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

int ServerProcess::end(int sig) {
  int status = -1;
  if (pid_ > 0) {
    ::kill(pid_, sig);
    status = waitStatus(pid_);
    // Makes a later call, such as the destructor's after stop(), skip the signal and return -1;
    // the reaped pid may by then belong to another process.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return status;
}

void ServerProcess::kill() {
  end(SIGKILL);
}

void ServerProcess::requestStop() {
  // pid_ stays set, so stop() or the destructor still has to reap the process.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

int ServerProcess::stop() {
  return end(SIGTERM);
}

std::string ServerProcess::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

// The caller holds mu_. A line counts once however often it contains the text.
size_t ServerProcess::countLines(const std::string& text) const {
  size_t count = 0, start = 0;
  while (start < log_.size()) {
    size_t end = log_.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    if (std::string_view(log_).substr(start, end - start).find(text) != std::string_view::npos) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

bool ServerProcess::waitForLog(const std::string& text, size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // closed_ ends the wait early, so the count is checked again to tell success from a dead server.
  return changed_.wait_for(lock, timeout, [&] { return countLines(text) >= count || closed_; }) &&
         countLines(text) >= count;
}

std::string ServerProcess::logLine(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  if (!waitForLog(text, 1, timeout)) return "";
  // waitForLog has released the lock, but the log only grows, so the line it saw is still there.
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t start = 0, end; (end = log_.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = log_.substr(start, end - start);
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

}  // namespace hoistr::testing
