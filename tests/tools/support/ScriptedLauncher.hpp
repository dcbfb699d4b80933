#pragma once

// A scripted stand-in for the launcher, in a thread of the test program with
// its own loop and its own notification center on the tests' private runtime
// directory: it drains "app-to-launcher" at start and on every signal, keeps
// what it took, and answers each prepare-stop with the messages its script
// returns, enqueued into "launcher-to-app" and followed by a post.
//
// It is the user's running launcher as `ulvo-zuvav-control press`, `stop`,
// `set-shortcut` and `status` see it: it holds the launcher record of the
// store (back end "none", naming its notification directory) until it stops.
// With `answersPresses` it also answers each press signal with a toggle in
// "launcher-to-app", followed by a post, as a launcher whose main
// application already runs.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"

namespace toolsupport {

class ScriptedLauncher {
 public:
  using Messages = std::vector<UlvoZuvavControlMessage>;
  using Script = std::function<Messages(const UlvoZuvavControlMessage& prepareStop)>;

  // The launcher's answer: did-unregister-hotkey with the request's identifier.
  static Messages acknowledge(const UlvoZuvavControlMessage& prepareStop);

  // Returns once the stand-in observes the signal.
  ScriptedLauncher(UlvoZuvavControlStore store, std::filesystem::path notificationDirectory, Script script,
                   bool answersPresses = false);
  ~ScriptedLauncher();
  ScriptedLauncher(const ScriptedLauncher&) = delete;
  ScriptedLauncher& operator=(const ScriptedLauncher&) = delete;

  // Waits until what it has taken satisfies `isDone`, then returns it all;
  // the safety net only keeps a broken build from hanging the suite.
  Messages waitUntil(const std::function<bool(const Messages&)>& isDone,
                     std::chrono::seconds safetyNet = std::chrono::seconds(30));

  // Ends its loop; every drain it started has finished when this returns.
  // Returns everything it took.
  Messages stop();

 private:
  void run(std::filesystem::path notificationDirectory, bool answersPresses);
  void readMessages();
  void press();
  static void pressCallback(UlvoZuvavNotificationCenter* center, void* observer, std::string_view name);

  UlvoZuvavControlStore store_;
  Script script_;
  std::optional<UlvoZuvavLauncherInstance> instance_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool isObserving_ = false;
  Messages taken_;
  UlvoZuvavMainActor* mainActor_ = nullptr;
  UlvoZuvavNotificationCenter* center_ = nullptr;

  std::thread thread_;
};

}  // namespace toolsupport
