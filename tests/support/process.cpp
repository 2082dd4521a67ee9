/*
 * Starts a process with its three standard streams tied to files in a temporary directory of its
 * own, and reads the output back from there. Files rather than pipes mean that the child cannot
 * block on a full pipe while nobody reads, and that its output can be looked at while it runs.
 * wait() collects the process and may be called once; the destructor kills and collects a child
 * that was not waited for, then removes the directory.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace hoistr::testing {
namespace {

pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options,
            const std::string& dir) {
  // The whole input is in place before the start, so the child reads it and then meets the end of
  // file.
  writeFile(dir + "/stdin", options.input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir + "/stdin").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Actions run in the order they were added, so the files are opened before the directory
  // changes.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // A map lets an override replace the inherited value instead of adding a second entry of that
  // name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers lead into the strings, so the vectors must be complete first and stay alive
  // until posix_spawn returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  // The child starts with default signal handling whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  // No search through PATH takes place, and the error comes back as the result, not in errno. argv
  // needs at least one element.
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int waitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child ended by SIGKILL, signal 9, gives 137, the same as one that exits with 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  Child child(argv, options);
  return child.wait();
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options)
    : dir_(detail::makeTempDir()) {
  pid_ = spawn(argv, options, dir_);
}

Child::~Child() {
  // The check on pid_ matters because kill with -1 would signal every process it may reach.
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// For use before wait() only: once the process is collected, the system may give its number to
// another.
void Child::signal(int sig) { ::kill(pid_, sig); }

bool Child::ended() const {
  if (waited_) return true;
  // WNOWAIT leaves the ended process to be collected by wait().
  siginfo_t info{};
  int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  // With WNOHANG the call also succeeds while the child still runs; si_pid then stays 0.
  return rc == 0 && info.si_pid == pid_;
}

RunResult Child::wait() {
  RunResult r;
  r.status = waitFor(pid_);
  waited_ = true;
  // Read only after the end, when the child can write no more.
  r.out = readFile(dir_ + "/stdout");
  r.err = readFile(dir_ + "/stderr");
  return r;
}

std::string Child::outSoFar() const { return readFile(dir_ + "/stdout"); }
std::string Child::errSoFar() const { return readFile(dir_ + "/stderr"); }

}  // namespace hoistr::testing
