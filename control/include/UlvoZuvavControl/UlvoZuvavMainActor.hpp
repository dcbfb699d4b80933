#pragma once

#include <functional>
#include <memory>

// The main actor: the one loop that owns the main thread. Work bound to it
// runs there, one piece at a time, in the order it was posted.
class UlvoZuvavMainActor {
 public:
  using Task = std::function<void()>;

  // Tasks still queued are destroyed without running. Destroy on the main
  // thread, after everything that watches descriptors through it.
  virtual ~UlvoZuvavMainActor() = default;

  // Queues a task to run on the main thread; callable from any thread. Tasks
  // run in FIFO order, each to completion before the next. A task posted by a
  // task runs after every task already queued.
  virtual void post(Task task) = 0;

  // Main thread only: calls `onReadable` on the loop whenever `fd` is
  // readable (or has hung up or failed, so the reader sees end of file or the
  // error), until unwatched. Watching an fd again replaces its callback. The
  // caller keeps owning the descriptor and unwatches it before closing it. A
  // descriptor the kernel cannot watch (not pollable, out of memory) is never
  // reported. Callbacks may watch and unwatch, their own fd included; an fd
  // unwatched while its readiness is pending gets no further call.
  virtual void watchReadable(int fd, std::function<void()> onReadable) = 0;
  virtual void unwatch(int fd) = 0;

  // Main thread only: SIGTERM and SIGINT, delivered as descriptors, become a
  // call of `handler` with the signal number on the loop. The signals are
  // blocked in the calling thread; call before starting other threads so
  // they inherit the mask. A later call replaces the handler. Destroying the
  // actor on the main thread unblocks what this call blocked.
  virtual void onTerminationSignal(std::function<void(int)> handler) = 0;

  // Main thread only: calls `handler` on the loop each time it is about to
  // sleep after handling something (a task, a signal, a readable descriptor),
  // once per wake-up and never while idle, so an owner can give back memory
  // the work freed before the process sleeps. A later call replaces the
  // handler; an empty one removes it.
  virtual void onIdle(std::function<void()> handler) = 0;

  // Runs the loop on the main thread until stop(); not re-entrant. Sleeps in
  // the kernel while idle: no timers, no polling.
  virtual void run() = 0;
  // Leaves run() after the task or handler now running; callable from any
  // thread. Tasks still queued stay queued for the next run(). A stop() while
  // the loop is not running makes the next run() return at once.
  virtual void stop() = 0;

  // True on the thread that runs (or will run) the loop.
  virtual bool isMainThread() const = 0;

  // The process's main actor, bound to the thread that first asks for it.
  // Never destroyed.
  static UlvoZuvavMainActor& shared();
};

// A fresh epoll loop bound to the calling thread (tests, embedders). Aborts
// the process when the kernel refuses the loop's own descriptors (out of
// descriptors or memory): a program without its loop cannot do anything.
std::unique_ptr<UlvoZuvavMainActor> makeUlvoZuvavEpollMainActor();
