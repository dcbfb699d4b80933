#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// epoll's user data carries a token, not the descriptor: a descriptor number
// can be unwatched, closed and reused between epoll_wait returning a batch and
// the batch being dispatched, and a stale readiness must not reach whoever
// watches the new descriptor under the old number.
constexpr std::uint64_t kPostedTasksToken = 0;
constexpr std::uint64_t kSignalToken = 1;
constexpr std::uint64_t kFirstWatchToken = 2;

[[noreturn]] void abortWithoutLoop(const char* step) {
  // The control library does not log; this is the last word of a process that
  // cannot have a loop at all.
  std::fprintf(stderr, "UlvoZuvavMainActor: cannot %s: %s\n", step, std::strerror(errno));
  std::abort();
}

class EpollMainActor final : public UlvoZuvavMainActor {
 public:
  EpollMainActor() : mainThread_(std::this_thread::get_id()) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) abortWithoutLoop("create the epoll instance");
    postedTasksFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (postedTasksFd_ < 0) abortWithoutLoop("create the task eventfd");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kPostedTasksToken;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, postedTasksFd_, &event) != 0) abortWithoutLoop("watch the task eventfd");
  }

  ~EpollMainActor() override {
    if (signalFd_ >= 0) {
      close(signalFd_);
      if (isMainThread()) pthread_sigmask(SIG_UNBLOCK, &signalsBlockedByUs_, nullptr);
    }
    close(postedTasksFd_);
    close(epollFd_);
  }

  void post(Task task) override {
    {
      std::lock_guard lock(queueMutex_);
      queue_.push_back(std::move(task));
    }
    // A task posted by the loop itself (an observer's callback, a hot-key
    // press) runs right after the current dispatch: going round through the
    // eventfd would cost a write, an epoll_wait and a read per event.
    if (isMainThread() && isRunning_) {
      postedByLoop_ = true;
      return;
    }
    wake();
  }

  void watchReadable(int fd, std::function<void()> onReadable) override {
    unwatch(fd);
    auto watch = std::make_shared<Watch>(Watch{nextToken_++, fd, std::move(onReadable)});
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = watch->token;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) return;
    watches_.push_back(std::move(watch));
  }

  void unwatch(int fd) override {
    auto found = std::ranges::find_if(watches_, [fd](const auto& watch) { return watch->fd == fd; });
    if (found == watches_.end()) return;
    // EBADF when the caller closed the descriptor first; epoll already forgot it.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(found);
  }

  void onTerminationSignal(std::function<void(int)> handler) override {
    terminationHandler_ = std::move(handler);
    if (signalFd_ >= 0) return;

    sigset_t terminationSignals;
    sigemptyset(&terminationSignals);
    sigaddset(&terminationSignals, SIGTERM);
    sigaddset(&terminationSignals, SIGINT);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &terminationSignals, &previous);
    // An ignored signal is discarded when sent and never reaches the signalfd.
    // Shells start background jobs with SIGINT ignored, and a parent may have
    // ignored SIGTERM: take both back, or the process could not be stopped.
    for (int signal : {SIGTERM, SIGINT}) {
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        sigaction(signal, &defaults, nullptr);
      }
    }
    // Only what was not blocked before is ours to unblock later.
    sigemptyset(&signalsBlockedByUs_);
    for (int signal : {SIGTERM, SIGINT}) {
      if (sigismember(&previous, signal) == 0) sigaddset(&signalsBlockedByUs_, signal);
    }

    signalFd_ = signalfd(-1, &terminationSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) abortWithoutLoop("create the signalfd");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSignalToken;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, signalFd_, &event) != 0) abortWithoutLoop("watch the signalfd");
  }

  void run() override {
    // Tasks left behind by a stop() in an earlier run() consumed their wake-up.
    bool hasLeftovers = false;
    {
      std::lock_guard lock(queueMutex_);
      hasLeftovers = !queue_.empty();
    }
    if (hasLeftovers) wake();

    isRunning_ = true;
    postedByLoop_ = false;
    std::array<epoll_event, 16> events{};
    bool handledSinceSleep = true;  // start-up work came before the first sleep
    while (!stopRequested_.load(std::memory_order_acquire)) {
      if (handledSinceSleep && idleHandler_) idleHandler_();
      int count = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), -1);
      handledSinceSleep = count > 0;
      if (count < 0) {
        if (errno == EINTR) continue;
        abortWithoutLoop("wait for events");
      }
      for (int i = 0; i < count && !stopRequested_.load(std::memory_order_acquire); ++i) {
        dispatch(events[static_cast<std::size_t>(i)].data.u64);
      }
      if (postedByLoop_ && !stopRequested_.load(std::memory_order_acquire)) {
        postedByLoop_ = false;
        runPostedTasks();
        // Tasks that keep posting tasks go round through the eventfd, so
        // they cannot starve the descriptors.
        if (postedByLoop_) {
          postedByLoop_ = false;
          wake();
        }
      }
    }
    isRunning_ = false;
    stopRequested_.store(false, std::memory_order_release);
  }

  void stop() override {
    stopRequested_.store(true, std::memory_order_release);
    wake();
  }

  void onIdle(std::function<void()> handler) override { idleHandler_ = std::move(handler); }

  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

 private:
  struct Watch {
    std::uint64_t token;
    int fd;
    std::function<void()> onReadable;
  };

  void wake() {
    std::uint64_t one = 1;
    // Only fails when the counter is near overflow, i.e. a wake-up is pending anyway.
    while (write(postedTasksFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void dispatch(std::uint64_t token) {
    if (token == kPostedTasksToken) {
      runPostedTasks();
    } else if (token == kSignalToken) {
      deliverSignals();
    } else {
      auto found = std::ranges::find_if(watches_, [token](const auto& watch) { return watch->token == token; });
      if (found == watches_.end()) return;  // unwatched earlier in this batch
      // Held by value: the callback may unwatch its own fd, which would
      // otherwise destroy the function while it runs.
      std::shared_ptr<Watch> watch = *found;
      watch->onReadable();
    }
  }

  void runPostedTasks() {
    std::uint64_t counter = 0;
    while (read(postedTasksFd_, &counter, sizeof counter) < 0 && errno == EINTR) {
    }
    // Only the tasks queued now: tasks that keep posting tasks must not starve
    // the descriptors. Anything posted from here on wrote the eventfd after the
    // read above, so the loop comes back for it.
    std::size_t pending = 0;
    {
      std::lock_guard lock(queueMutex_);
      pending = queue_.size();
    }
    for (; pending > 0 && !stopRequested_.load(std::memory_order_acquire); --pending) {
      Task task;
      {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (task) task();
      // Destroyed here, outside the lock: what it captured may post.
    }
  }

  void deliverSignals() {
    signalfd_siginfo info{};
    while (!stopRequested_.load(std::memory_order_acquire)) {
      ssize_t got = read(signalFd_, &info, sizeof info);
      if (got < 0 && errno == EINTR) continue;
      if (got != static_cast<ssize_t>(sizeof info)) return;
      // A copy: the handler may replace itself.
      auto handler = terminationHandler_;
      if (handler) handler(static_cast<int>(info.ssi_signo));
    }
  }

  const std::thread::id mainThread_;
  int epollFd_ = -1;
  int postedTasksFd_ = -1;
  int signalFd_ = -1;
  sigset_t signalsBlockedByUs_{};
  std::atomic<bool> stopRequested_{false};
  // Main thread only: inside run(), and whether a task was posted from the
  // loop's own thread since the last dispatch.
  bool isRunning_ = false;
  bool postedByLoop_ = false;

  std::mutex queueMutex_;
  std::deque<Task> queue_;

  // Main thread only.
  std::vector<std::shared_ptr<Watch>> watches_;
  std::uint64_t nextToken_ = kFirstWatchToken;
  std::function<void(int)> terminationHandler_;
  std::function<void()> idleHandler_;
};

}  // namespace

std::unique_ptr<UlvoZuvavMainActor> makeUlvoZuvavEpollMainActor() { return std::make_unique<EpollMainActor>(); }

UlvoZuvavMainActor& UlvoZuvavMainActor::shared() {
  // Never destroyed: notification centres and observers that outlive main()
  // may still refer to it while static destructors run.
  static UlvoZuvavMainActor& actor = *makeUlvoZuvavEpollMainActor().release();
  return actor;
}
