#pragma once

// Fakes at the launcher's platform seams, for reaching the paths a real
// desktop will not produce on demand (a refused grab, a failed release, a
// failed launch). The store, the loop and the notification center stay real.

#include <mutex>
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
  static const char* names[] = {"default", "error", "fault"};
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

class FakeHotKeyService final : public LauncherHotKeyService {
 public:
  LauncherStatus installStatus = kLauncherNoErr;
  LauncherStatus registerStatus = kLauncherNoErr;
  LauncherStatus unregisterStatus = kLauncherNoErr;

  std::vector<std::string> calls;
  LauncherHotKeyCallback callback = nullptr;
  void* userData = nullptr;
  LauncherHotKeyRef active = 0;  // the registration in force
  std::uint32_t activeModifiers = 0;

  LauncherStatus installEventHandler(LauncherHotKeyCallback cb, void* data, LauncherEventHandlerRef* out) override {
    calls.push_back("install");
    if (installStatus != kLauncherNoErr) return installStatus;
    callback = cb;
    userData = data;
    *out = 1;
    return kLauncherNoErr;
  }
  LauncherStatus registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, LauncherHotKeyID id,
                                     std::uint32_t options, LauncherHotKeyRef* out) override {
    calls.push_back("register " + std::to_string(keyCode) + " " + std::to_string(modifiers) + " " +
                    std::to_string(id.signature) + "/" + std::to_string(id.id) + " " + std::to_string(options));
    if (registerStatus != kLauncherNoErr) return registerStatus;
    *out = ++nextRef_;
    active = *out;
    activeModifiers = modifiers;
    return kLauncherNoErr;
  }
  LauncherStatus unregisterEventHotKey(LauncherHotKeyRef ref) override {
    calls.push_back("unregister");
    if (unregisterStatus != kLauncherNoErr) return unregisterStatus;
    if (ref == active) active = 0;
    return kLauncherNoErr;
  }
  // A physical press of the registered chord, as the platform reports it.
  LauncherStatus press() const { return callback(userData); }

 private:
  LauncherHotKeyRef nextRef_ = 100;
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
  bool hasRunningApplication(std::string_view id) override { return running && identifier && *identifier == id; }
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
  void removeObserver(void* observer, std::string_view name) override { real_.removeObserver(observer, name); }

 private:
  UlvoZuvavNotificationCenter& real_;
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
