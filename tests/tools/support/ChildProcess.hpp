#pragma once

// A program under test run as a real child process: posix_spawn with a given
// environment, standard input from /dev/null, standard output and standard
// error captured through pipes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace toolsupport {

struct ChildOutcome {
  // True when the child exited by itself; then exitStatus is its status,
  // otherwise signal is what ended it.
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;
  // The safety net had to kill the child.
  bool timedOut = false;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Aborts the test program when the child cannot be started at all.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
  // Kills and reaps a child still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads until `text` has appeared on standard output (standard error);
  // false when the stream ended or the safety net ran out first.
  bool waitForOutput(std::string_view text, std::chrono::seconds safetyNet = std::chrono::seconds(30));
  bool waitForError(std::string_view text, std::chrono::seconds safetyNet = std::chrono::seconds(30));

  void sendSignal(int signal) const;

  // Reads both streams to their end and reaps the child. The safety net only
  // keeps a hanging child from hanging the suite.
  ChildOutcome finish(std::chrono::seconds safetyNet = std::chrono::seconds(60));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading whatever is ready; false when nothing more can come
  // before the deadline.
  bool readSome(std::chrono::steady_clock::time_point deadline);
  bool waitFor(const std::string& stream, std::string_view text, std::chrono::seconds safetyNet);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool isReaped_ = false;
};

// Runs a child to its end.
ChildOutcome runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment);

// This process's environment with some variables replaced or added.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

}  // namespace toolsupport
