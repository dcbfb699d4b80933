#pragma once

// The launcher's platform seams. Each stands in for a facility of the desktop
// the launcher was designed on; linux/ holds the real back ends, tests hold
// fakes that reach the failure paths.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class UlvoZuvavMainActor;

// --- Global hot keys ---------------------------------------------------------

// Key codes and modifier masks in the launcher's own vocabulary; back ends map
// them to their platform (on X11: the space keysym, Super, Alt, Shift).
inline constexpr std::uint32_t kLauncherKeyCodeSpace = 49;  // 0x31
inline constexpr std::uint32_t kLauncherCmdKey = 0x0100;
inline constexpr std::uint32_t kLauncherShiftKey = 0x0200;
inline constexpr std::uint32_t kLauncherOptionKey = 0x0800;

using LauncherStatus = std::int32_t;
inline constexpr LauncherStatus kLauncherNoErr = 0;
inline constexpr LauncherStatus kLauncherEventNotHandledErr = -9874;

struct LauncherHotKeyID {
  std::uint32_t signature;
  std::uint32_t id;
};

// Opaque registration and handler references; 0 means absent.
using LauncherHotKeyRef = std::uintptr_t;
using LauncherEventHandlerRef = std::uintptr_t;

// The hot-key-pressed listener: the event itself is never examined.
using LauncherHotKeyCallback = LauncherStatus (*)(void* userData);

class LauncherHotKeyService {
 public:
  virtual ~LauncherHotKeyService() = default;

  // Installs the application's one hot-key-pressed listener. Returns 0 and
  // fills `out`, or a non-zero status (e.g. no display). The service calls
  // `callback(userData)` once per physical press of any registered chord.
  virtual LauncherStatus installEventHandler(LauncherHotKeyCallback callback, void* userData,
                                             LauncherEventHandlerRef* out) = 0;
  // Registers a key combination system-wide. Returns 0 and fills `out`, or a
  // non-zero status (e.g. another client holds the chord) with `out` left 0.
  virtual LauncherStatus registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, LauncherHotKeyID id,
                                             std::uint32_t options, LauncherHotKeyRef* out) = 0;
  virtual LauncherStatus unregisterEventHotKey(LauncherHotKeyRef ref) = 0;
};

// --- Workspace ----------------------------------------------------------------

class LauncherWorkspace {
 public:
  // Called once, off the main actor or later on it, with no value on success
  // or the failure's integer code.
  using OpenCompletion = std::function<void(std::optional<long> errorCode)>;

  struct OpenConfiguration {
    bool activates = true;
    bool addsToRecentItems = true;
  };

  virtual ~LauncherWorkspace() = default;

  // The URL of the running program's own bundle.
  virtual std::filesystem::path mainBundleURL() = 0;
  // The identifier of the bundle at `bundleURL`; no value when there is no
  // bundle there or it names none.
  virtual std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundleURL) = 0;
  // Whether any application with that bundle identifier runs for this user.
  virtual bool hasRunningApplication(std::string_view bundleIdentifier) = 0;
  // Starts the application at `bundleURL` asynchronously; never blocks.
  virtual void openApplication(const std::filesystem::path& bundleURL, const OpenConfiguration& configuration,
                               OpenCompletion completion) = 0;
};

// --- Logging ------------------------------------------------------------------

enum class LauncherLogLevel { defaultLevel, error, fault };

class LauncherLogSink {
 public:
  virtual ~LauncherLogSink() = default;
  // Thread-safe. `message` is final text, already formatted.
  virtual void write(LauncherLogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) = 0;
};

// --- Application object -------------------------------------------------------

enum class LauncherActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

class LauncherApplicationDelegate {
 public:
  virtual ~LauncherApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
  virtual void applicationWillTerminate() = 0;
};

class LauncherApplication {
 public:
  virtual ~LauncherApplication() = default;
  virtual void setActivationPolicy(LauncherActivationPolicy policy) = 0;
  // Not owning.
  virtual void setDelegate(LauncherApplicationDelegate* delegate) = 0;
  // Calls applicationDidFinishLaunching on the loop, then runs the loop until
  // terminate(). SIGTERM and SIGINT terminate too.
  virtual void run() = 0;
  // Main thread: runs applicationWillTerminate, then leaves the loop.
  virtual void terminate() = 0;
};
