#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>

namespace testsupport {

// A real second process that takes a lock and holds it until it is killed.
// The locks under test belong to an open file description, so a second lock
// taken in the test's own process would say nothing about another process.
// `take` runs in the child: it tries to take the lock, hands whether it did
// to `ready`, and keeps what it took alive by never returning (the child
// waits in pause() after `ready`).
class HolderProcess {
 public:
  using Take = std::function<void(const std::function<void(bool)>& ready)>;

  explicit HolderProcess(const Take& take) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      take([&](bool acquired) {
        const char answer = acquired ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        ::pause();
      });
      ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    (void)::read(ready[0], &answer, 1);
    ::close(ready[0]);
    acquired_ = answer == 'y';
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;
  ~HolderProcess() { kill(); }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool acquired() const { return acquired_; }

 private:
  pid_t pid_ = -1;
  bool acquired_ = false;
};

}  // namespace testsupport
