#pragma once

// The launcher's platform seams. Each stands in for a facility of the desktop
// the launcher was designed on; linux/ holds the real back ends, tests hold
// fakes that reach the failure paths.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "UlvoZuvavControl/UlvoZuvavControlConfiguration.hpp"  // UlvoZuvavShortcutChord

class UlvoZuvavMainActor;

// --- Global hot keys ---------------------------------------------------------

// What the desktop holds for the launcher after a bind, in the desktop's own words.
struct LauncherHotKeyBinding {
  // True when a trigger is bound and presses will arrive.
  bool isBound = false;
  // The desktop's description of the bound trigger (e.g. "Meta+Shift+Space"); empty when it
  // gave none (the user assigns one in the desktop's settings) or the back end has no words for it.
  std::string trigger = {};
  // When nothing is bound: one line saying why (the chord is held by another program, the
  // desktop refused) and what the user can do about it; empty otherwise. Shown by `status`.
  std::string problem = {};
};

enum class LauncherBindResult {
  bound,    // bound now; bindingChanged is not called for this bind
  pending,  // the answer arrives later through Events::bindingChanged
  failed,   // nothing is bound (chord held by another client, no connection, ...); the back end
            // has already said why through Events::bindingChanged, an unbound binding whose
            // `problem` tells the user what to do
};

// One back end owning the system-wide shortcut, at task level: bind a chord, release it, report
// each press and what the desktop actually bound. A desktop that binds asynchronously, or picks
// another trigger than the one asked for, fits the same seam as a synchronous key grab.
//
// Every member, and every callback, runs on the main actor's thread; back ends are driven by the
// main actor's epoll loop (watchReadable), with no threads of their own and no polling.
class LauncherHotKeyService {
 public:
  struct Events {
    // Once per physical press of the bound trigger (holding it, key repeat, is still one press).
    std::function<void()> pressed;
    // The asynchronous answer to a `pending` bind, and every later change of what is bound
    // (the desktop re-assigned the trigger, a compositor reload re-applied, a display that came
    // back and was grabbed again, the binding lost).
    std::function<void(const LauncherHotKeyBinding&)> bindingChanged;
    // The desktop connection the service depends on (display, bus, compositor socket) is gone
    // for good: nothing is bound and nothing will be again in this process. `reason` names what
    // was lost, for one log line. Called at most once per start().
    std::function<void(const std::string& reason)> connectionLost;
  };

  virtual ~LauncherHotKeyService() = default;

  // The back end's name for the one start-up log line: "X11", "GlobalShortcuts portal",
  // "sway", or "none".
  virtual std::string_view backEndName() const = 0;

  // Connects (display, bus, socket) and installs the events. Idempotent: a later call replaces the
  // events. False when the back end cannot run now (no display, no bus); the wrapper then logs
  // "Carbon event-handler installation failed".
  virtual bool start(Events events) = 0;

  // Binds `chord` (each back end maps the two chords itself: shiftCommandSpace is
  // Super+Shift+Space, optionCommandSpace is Super+Alt+Space), replacing whatever this service
  // held.
  virtual LauncherBindResult bind(UlvoZuvavShortcutChord chord) = 0;

  // Releases what is bound (also a bind still pending); presses stop. True when nothing is bound
  // afterwards, also when nothing was; false when the platform refused and the binding stays.
  virtual bool release() = 0;
};

// --- Workspace ----------------------------------------------------------------

// The process that counted as a running application, so a user can see which
// copy it was.
struct LauncherRunningApplication {
  long processIdentifier = 0;
  std::filesystem::path executableURL;

  friend bool operator==(const LauncherRunningApplication&, const LauncherRunningApplication&) = default;
};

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
  // One running application with that bundle identifier for this user,
  // whichever copy on disk it was started from; no value when none runs.
  virtual std::optional<LauncherRunningApplication> runningApplication(std::string_view bundleIdentifier) = 0;
  // Starts the application at `bundleURL` asynchronously; never blocks.
  virtual void openApplication(const std::filesystem::path& bundleURL, const OpenConfiguration& configuration,
                               OpenCompletion completion) = 0;
};

// --- One-shot timer -------------------------------------------------------------

// A deadline on the main actor's loop. While nothing is scheduled it costs no
// wake-up at all.
class LauncherTimer {
 public:
  virtual ~LauncherTimer() = default;
  // Main thread only. Calls `fired` once, on the main thread, `delay` from
  // now, replacing whatever was scheduled before. On failure nothing will
  // fire, and the error says which step failed and why.
  virtual std::expected<void, std::string> schedule(std::chrono::milliseconds delay, std::function<void()> fired) = 0;
  // Main thread only. Nothing scheduled fires any more; harmless when idle.
  virtual void cancel() = 0;
};

// --- Logging ------------------------------------------------------------------

// `debug` carries detail a user looks for when asking why (which process
// counted as the running application); the others are the agent's own lines.
enum class LauncherLogLevel { debug, defaultLevel, error, fault };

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
