#pragma once

// Fakes at the launcher's platform seams, for reaching the paths a real
// desktop will not produce on demand (a refused grab, a failed release, a
// failed launch). The store, the loop and the notification center stay real.

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UlvoZuvavLauncher.hpp"

namespace launcherfakes {

struct LogLine {
  LauncherLogLevel level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  static const char* names[] = {"debug", "default", "error", "fault"};
  return out << names[static_cast<int>(line.level)] << ": " << line.text;
}

inline LogLine notice(std::string text) { return {LauncherLogLevel::defaultLevel, std::move(text)}; }
inline LogLine error(std::string text) { return {LauncherLogLevel::error, std::move(text)}; }
inline LogLine fault(std::string text) { return {LauncherLogLevel::fault, std::move(text)}; }

class RecordingLogSink final : public LauncherLogSink {
 public:
  void write(LauncherLogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    std::lock_guard lock(mutex_);
    lastSubsystem = subsystem;
    lastCategory = category;
    lines_.push_back({level, std::string(message)});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::string lastSubsystem, lastCategory;

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// A hot-key back end whose answers the test sets: a start that fails (no
// display), a bind that is refused or answered later, a release the platform
// refuses. Records every call in order.
class FakeHotKeyService final : public LauncherHotKeyService {
 public:
  bool startSucceeds = true;
  LauncherBindResult bindResult = LauncherBindResult::bound;
  bool releaseSucceeds = true;
  // Told through bindingChanged by a bind that fails, before it answers.
  std::string bindProblem;
  // A start that fails reports the lost connection first, with this reason.
  std::optional<std::string> lossAtStart;
  // Runs inside release(), after the call is recorded: a peer acting while
  // the launcher is busy.
  std::function<void()> duringRelease;

  std::vector<std::string> calls;  // "start", "bind <chord wire value>", "release"
  Events events;
  std::optional<UlvoZuvavShortcutChord> held;  // what is bound or pending

  std::string_view backEndName() const override { return "fake"; }
  bool start(Events newEvents) override {
    calls.push_back("start");
    if (!startSucceeds) {
      if (lossAtStart && newEvents.connectionLost) newEvents.connectionLost(*lossAtStart);
      return false;
    }
    events = std::move(newEvents);
    return true;
  }
  LauncherBindResult bind(UlvoZuvavShortcutChord chord) override {
    calls.push_back("bind " + std::string(UlvoZuvavShortcutChords::rawValue(chord)));
    held = bindResult == LauncherBindResult::failed ? std::nullopt : std::optional(chord);
    if (bindResult == LauncherBindResult::failed && !bindProblem.empty()) events.bindingChanged({false, {}, bindProblem});
    return bindResult;
  }
  bool release() override {
    calls.push_back("release");
    if (duringRelease) duringRelease();
    if (!releaseSucceeds) return false;
    held.reset();
    return true;
  }

  // A physical press of the bound trigger, as the back end reports it.
  void press() const { events.pressed(); }
  // The desktop's word on what is bound, later.
  void answer(LauncherHotKeyBinding binding) const { events.bindingChanged(binding); }
  // The display, bus or socket is gone for good.
  void loseConnection(const std::string& reason) const { events.connectionLost(reason); }
};

class FakeWorkspace final : public LauncherWorkspace {
 public:
  std::filesystem::path bundle = "/Applications/Ulvo Zuvav.app/Contents/Library/LoginItems/Ulvo Zuvav Launcher.app";
  std::optional<std::string> identifier = "com.tarnwheel.ulvo.zuvav";
  bool running = false;
  std::optional<long> launchError;

  struct Open {
    std::filesystem::path url;
    bool activates;
    bool addsToRecentItems;
  };
  std::vector<Open> opens;
  std::vector<std::filesystem::path> identifierQueries;

  std::filesystem::path mainBundleURL() override { return bundle; }
  std::optional<std::string> bundleIdentifier(const std::filesystem::path& url) override {
    identifierQueries.push_back(url);
    return identifier;
  }
  // The process the fake reports as the running application.
  LauncherRunningApplication runningProcess{4242, "/Applications/Ulvo Zuvav.app/Contents/Linux/Ulvo Zuvav"};
  std::optional<LauncherRunningApplication> runningApplication(std::string_view id) override {
    if (running && identifier && *identifier == id) return runningProcess;
    return std::nullopt;
  }
  void openApplication(const std::filesystem::path& url, const OpenConfiguration& configuration,
                       OpenCompletion completion) override {
    opens.push_back({url, configuration.activates, configuration.addsToRecentItems});
    // Like the real workspace: the completion arrives later, on another thread.
    std::thread([completion = std::move(completion), error = launchError] { completion(error); }).join();
  }
};

// Forwards to a real center and counts posts.
class CountingCenter final : public UlvoZuvavNotificationCenter {
 public:
  explicit CountingCenter(UlvoZuvavNotificationCenter& real) : real_(real) {}
  int posts = 0;
  void postNotification(std::string_view name) override {
    ++posts;
    real_.postNotification(name);
  }
  void addObserver(void* observer, Callback callback, std::string_view name) override {
    real_.addObserver(observer, callback, name);
  }
  void addObserverOfSeenPosts(void* observer, Callback callback, std::string_view name) override {
    real_.addObserverOfSeenPosts(observer, callback, name);
  }
  void removeObserver(void* observer, std::string_view name) override { real_.removeObserver(observer, name); }
  void setDirectoryEventHandler(DirectoryEventHandler handler) override {
    real_.setDirectoryEventHandler(std::move(handler));
  }

 private:
  UlvoZuvavNotificationCenter& real_;
};

// A timer that fires when the test says so; it can refuse to be armed.
class FakeTimer final : public LauncherTimer {
 public:
  std::optional<std::string> failure;
  std::optional<std::chrono::milliseconds> scheduledDelay;  // while armed
  int schedules = 0;

  std::expected<void, std::string> schedule(std::chrono::milliseconds delay, std::function<void()> fired) override {
    ++schedules;
    if (failure) return std::unexpected(*failure);
    scheduledDelay = delay;
    fired_ = std::move(fired);
    return {};
  }
  void cancel() override {
    scheduledDelay.reset();
    fired_ = nullptr;
  }
  bool isArmed() const { return static_cast<bool>(fired_); }
  // The deadline passes.
  void fire() {
    scheduledDelay.reset();
    if (auto fired = std::exchange(fired_, nullptr)) fired();
  }

 private:
  std::function<void()> fired_;
};

class SequenceIdentifiers final : public UlvoZuvavIdentifierSource {
 public:
  UlvoZuvavUUID makeIdentifier() override {
    UlvoZuvavUUID::Bytes bytes{};
    bytes[15] = static_cast<std::uint8_t>(++next_);
    bytes[6] = 0x40;
    return UlvoZuvavUUID(bytes);
  }

 private:
  int next_ = 0;
};

}  // namespace launcherfakes
