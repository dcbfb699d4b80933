#include "tools/support/ScriptedLauncher.hpp"

#include <cstdlib>
#include <utility>

namespace toolsupport {

ScriptedLauncher::Messages ScriptedLauncher::acknowledge(const UlvoZuvavControlMessage& prepareStop) {
  return {UlvoZuvavControlMessage(UlvoZuvavControlMessage::Kind::didUnregisterHotKey, prepareStop.identifier())};
}

ScriptedLauncher::ScriptedLauncher(UlvoZuvavControlStore store, std::filesystem::path notificationDirectory,
                                   Script script, bool answersPresses)
    : store_(std::move(store)), script_(std::move(script)) {
  // The directory is used here before it is moved into the thread's lambda.
  auto instance = UlvoZuvavLauncherInstance::acquire(store_.rootURL(), notificationDirectory);
  if (!instance) std::abort();
  instance->update("none", "ulvo-zuvav-control press");
  instance_.emplace(std::move(*instance));
  thread_ = std::thread([this, answersPresses, directory = std::move(notificationDirectory)] {
    run(directory, answersPresses);
  });
  std::unique_lock lock(mutex_);
  // The test may enqueue as soon as the constructor returns, so it waits until the loop observes
  // the signal and aborts after 30 s.
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return isObserving_; })) std::abort();
}

ScriptedLauncher::~ScriptedLauncher() { stop(); }

// A second call finds no instance and no joinable thread and just returns taken_, so the
// destructor's call after an explicit stop does nothing more.
ScriptedLauncher::Messages ScriptedLauncher::stop() {
  // Gone, as a launcher that exits: its record's lock is let go.
  instance_.reset();
  if (thread_.joinable()) {
    {
      // Under the mutex: the loop thread destroys the actor only once this
      // call has left it.
      std::lock_guard lock(mutex_);
      // mainActor_ is null before run publishes it and after run has left the loop.
      if (mainActor_ != nullptr) mainActor_->stop();
    }
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  return taken_;
}

void ScriptedLauncher::run(std::filesystem::path notificationDirectory, bool answersPresses) {
  // The loop is bound to this thread; everything on it is made and ended here.
  std::unique_ptr<UlvoZuvavMainActor> mainActor = makeUlvoZuvavEpollMainActor();
  // Teardown below runs in reverse: the observer goes first, then the press registration and the
  // center, and the actor the other two were made with goes last.
  std::unique_ptr<UlvoZuvavNotificationCenter> center = makeUlvoZuvavInotifyCenter(notificationDirectory, *mainActor);
  auto observer = UlvoZuvavDarwinObserver::make([this] { readMessages(); }, *center, *mainActor);
  observer->start();
  if (answersPresses) center->addObserver(this, pressCallback, UlvoZuvavLauncherInstance::pressSignalName);
  {
    std::lock_guard lock(mutex_);
    mainActor_ = mainActor.get();
    center_ = center.get();
    isObserving_ = true;
  }
  changed_.notify_all();
  // This first drain picks up messages enqueued before observing began.
  readMessages();
  // Blocks until stop calls stop on the actor.
  mainActor->run();
  {
    std::lock_guard lock(mutex_);
    // Cleared under the mutex, so stop never calls stop on an actor about to be destroyed.
    mainActor_ = nullptr;
  }
  // Tasks still queued hold the observer; stopped, its destructor leaves the
  // center alone when the actor drops them.
  observer->stop();
  observer.reset();
  center->removeObserver(this, UlvoZuvavLauncherInstance::pressSignalName);
  center.reset();
  mainActor.reset();
}

void ScriptedLauncher::readMessages() {
  auto& fileManager = UlvoZuvavFileManager::defaultManager();
  for (const auto& message : store_.drain(UlvoZuvavControlDirection::appToLauncher, fileManager)) {
    if (message.kind() == UlvoZuvavControlMessage::Kind::prepareStop) {
      bool sent = false;
      for (const auto& reply : script_(message)) {
        // `|| sent` comes last so every reply is still enqueued after one succeeds; a single post
        // follows if any reply was enqueued.
        sent = store_.enqueue(reply, UlvoZuvavControlDirection::launcherToApp, fileManager).has_value() || sent;
      }
      if (sent) UlvoZuvavDarwinSignal::post(*center_);
    }
    {
      std::lock_guard lock(mutex_);
      // Every drained message is kept in drain order, prepare-stops included.
      taken_.push_back(message);
    }
    changed_.notify_all();
  }
}

void ScriptedLauncher::pressCallback(UlvoZuvavNotificationCenter*, void* observer, std::string_view) {
  static_cast<ScriptedLauncher*>(observer)->press();
}

void ScriptedLauncher::press() {
  // Each press gets a fresh random identifier, and the post is made only if the enqueue succeeded.
  const UlvoZuvavControlMessage toggle(UlvoZuvavControlMessage::Kind::toggle, UlvoZuvavUUID::random());
  if (store_.enqueue(toggle, UlvoZuvavControlDirection::launcherToApp, UlvoZuvavFileManager::defaultManager())) {
    UlvoZuvavDarwinSignal::post(*center_);
  }
}

ScriptedLauncher::Messages ScriptedLauncher::waitUntil(const std::function<bool(const Messages&)>& isDone,
                                                       std::chrono::seconds safetyNet) {
  std::unique_lock lock(mutex_);
  // Returns a copy of taken_ even when the safety net ran out first, so the caller must check it
  // again; isDone runs with the mutex held.
  changed_.wait_for(lock, safetyNet, [&] { return isDone(taken_); });
  return taken_;
}

}  // namespace toolsupport
