// Running a built binary in a test: the exit status and everything it wrote to
// standard output and standard error, each captured separately through a file.
// For test code only; each object belongs to one thread. POSIX only.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace hoistr::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd{};                                   // empty: the test's own
  std::map<std::string, std::optional<std::string>> env{};  // set, or unset with nullopt
  std::string input{};                                 // fed to standard input
};

// Runs argv[0] (a path) with the arguments and waits for it to end.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A process started in the background, its output going to files; ended with
// SIGKILL when the object goes unless it was waited for.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Whether the process has ended (false when that cannot be told); it is left
  // for wait() to collect.
  bool ended() const;
  // Waits for the end and collects the output.
  RunResult wait();
  // What the child has written to standard output so far.
  std::string outSoFar() const;
  std::string errSoFar() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
  bool waited_ = false;
};

}  // namespace hoistr::testing
