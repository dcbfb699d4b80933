#pragma once

// The launcher agent: its logger, the global-shortcut wrapper and the
// application delegate. All of it is portable; the platform arrives through
// the seams of LauncherPlatform.hpp and the control library.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"
#include "UlvoZuvavControl/UlvoZuvavControl.hpp"

// --- launcherLogger ------------------------------------------------------------

// The launcher's one logger: subsystem "com.tarnwheel.ulvo.zuvav-launcher",
// category "lifecycle". Messages carry no trailing full stop; arguments are
// already formatted into the text. Thread-safe.
class LauncherLogger {
 public:
  static constexpr std::string_view subsystem = "com.tarnwheel.ulvo.zuvav-launcher";
  static constexpr std::string_view category = "lifecycle";

  // Not owning; the sink must outlive every later log call. Until one is set,
  // lines are dropped.
  void setSink(LauncherLogSink* sink) { sink_.store(sink, std::memory_order_release); }

  void log(LauncherLogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LauncherLogLevel::debug, message); }
  void notice(std::string_view message) const { log(LauncherLogLevel::defaultLevel, message); }
  void error(std::string_view message) const { log(LauncherLogLevel::error, message); }
  void fault(std::string_view message) const { log(LauncherLogLevel::fault, message); }

 private:
  std::atomic<LauncherLogSink*> sink_{nullptr};
};

// Created once on first use; safe when first used on two threads at once.
LauncherLogger& launcherLogger();

// --- LauncherHotKey --------------------------------------------------------------

// Owns the one system-wide shortcut on whichever hot-key back end the entry
// chose. Each press the back end reports only posts a main-actor task, and the
// task calls `handler`: one task per press, none coalesced. Always held by
// shared_ptr so a pending task keeps it alive. Destroying it releases nothing
// on the platform: the delegate owns it for the life of the process.
//
// A back end may bind asynchronously and may bind another trigger than the
// one asked for; the wrapper takes the back end's word for what is bound and
// logs it, so the journal always says whether a press can arrive.
class LauncherHotKey : public std::enable_shared_from_this<LauncherHotKey> {
 public:
  static std::shared_ptr<LauncherHotKey> make(LauncherHotKeyService& service, UlvoZuvavMainActor& mainActor,
                                              std::function<void()> handler);

  // Releases the shortcut in force, starts the back end once (again on the
  // next call when starting failed), and binds `chord`; logs its own outcome
  // and tells the caller nothing. A release that is refused keeps the old
  // binding and nothing new is bound.
  // (Named registerChord: `register` is a reserved word in C++.)
  void registerChord(UlvoZuvavShortcutChord chord);
  // True when no shortcut is held afterwards, a bind still waiting for the
  // desktop's answer included; false (logged) when the release was refused
  // and the binding stays in force.
  bool unregister();

  // Told every time what is bound changes as the back end reports it: a bind
  // that succeeded (at once or later), one that failed, a release, a binding
  // lost. Not told of a bind still pending.
  void setBindingObserver(std::function<void(const LauncherHotKeyBinding&)> observer) {
    bindingObserver_ = std::move(observer);
  }
  // Told, from a main-actor task of its own, when the back end has lost its
  // desktop connection for good (the wrapper has logged why by then): no
  // press can arrive in this process any more.
  void setConnectionLostHandler(std::function<void()> handler) { connectionLostHandler_ = std::move(handler); }

  // The chord in the words every back end uses for it: "Super+Shift+Space",
  // "Super+Alt+Space".
  static std::string_view triggerText(UlvoZuvavShortcutChord chord);

  // True while the back end says a trigger is bound.
  bool isRegistered() const { return state_ == State::bound; }
  // True while a bind waits for the desktop's answer.
  bool isPending() const { return state_ == State::pending; }

 private:
  enum class State { none, pending, bound };

  LauncherHotKey(LauncherHotKeyService& service, UlvoZuvavMainActor& mainActor, std::function<void()> handler)
      : handler_(std::move(handler)), service_(service), mainActor_(mainActor) {}

  LauncherHotKeyService::Events events();
  void bindingChanged(const LauncherHotKeyBinding& binding);
  void connectionLost(const std::string& reason);

  void tellBindingObserver(const LauncherHotKeyBinding& binding) const {
    if (bindingObserver_) bindingObserver_(binding);
  }

  State state_ = State::none;
  bool started_ = false;
  bool lost_ = false;
  // While the back end's bind() runs: a failure it reports through
  // bindingChanged before answering `failed` carries the reason, kept here.
  bool binding_ = false;
  std::string bindProblem_;
  std::function<void(const LauncherHotKeyBinding&)> bindingObserver_;
  std::function<void()> connectionLostHandler_;
  const std::function<void()> handler_;
  LauncherHotKeyService& service_;
  UlvoZuvavMainActor& mainActor_;
};

// --- LauncherDelegate ------------------------------------------------------------

// What the delegate runs on. The entry wires the real back ends; tests wire
// fakes where they must reach a failure.
struct LauncherEnvironment {
  // How long a prepared stop waits for its terminate before the launcher
  // takes its shortcut back: a main application that asked to stop and then
  // crashed, hung or gave up would otherwise leave the user without the
  // shortcut until the next login. Ten seconds is far beyond the handshake's
  // usual round trip (milliseconds) and short enough that a user who finds
  // the shortcut dead tries again and it works. The stop itself is still
  // honoured afterwards: a main application that saved its state or asked
  // its user first sends its terminate late, and it is verified all the same
  // until a configure or another prepare-stop replaces the identifier.
  static constexpr std::chrono::milliseconds defaultPreparedStopTimeout = std::chrono::seconds(10);

  LauncherApplication& application;
  LauncherHotKeyService& hotKeyService;
  LauncherWorkspace& workspace;
  UlvoZuvavFileManager& fileManager;
  UlvoZuvavNotificationCenter& notificationCenter;
  UlvoZuvavMainActor& mainActor;
  UlvoZuvavIdentifierSource& identifiers;
  // Bounds how long a prepared stop keeps the shortcut released; without one
  // it stays released until the stop or a new configuration.
  LauncherTimer* preparedStopTimer = nullptr;
  std::chrono::milliseconds preparedStopTimeout = defaultPreparedStopTimeout;
};

// The application delegate. Every member runs on the main actor; there are
// no locks. The shortcut and observer handlers hold the delegate weakly.
class LauncherDelegate final : public LauncherApplicationDelegate,
                               public std::enable_shared_from_this<LauncherDelegate> {
 public:
  // Resolves the store once, here, before the loop runs; logs nothing.
  static std::shared_ptr<LauncherDelegate> make(const LauncherEnvironment& environment);
  // Stops listening for press requests.
  ~LauncherDelegate() override;

  // The per-user instance lock the entry took; kept for the delegate's life,
  // and its record kept up to date with what the hot-key back end bound.
  void keepInstance(UlvoZuvavLauncherInstance instance);
  // The true cause when the store failed for a reason of the process, not of
  // the container (out of descriptors): start-up says that instead.
  void explainStoreFailure(std::string reason) { storeFailureExplanation_ = std::move(reason); }

  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;

  // The saved chord, or shift-command-space when there is none.
  UlvoZuvavShortcutChord configuredChord();
  // One press: toggle queued, signal posted, the main application launched
  // when it does not run.
  void handleShortcutPress();
  // Takes the app-to-launcher queue and acts on each message in order.
  void drainControlMessages();
  // A press requested through the notification center (pressSignalName):
  // one press of the shortcut, unless the shortcut is released for a
  // prepared stop, when a press cannot arrive and this does nothing either.
  void handlePressRequest();

  // The main application's bundle: four path components above our own.
  std::filesystem::path containingApplicationURL();

  const UlvoZuvavResult<UlvoZuvavControlStore>& resolvedStore() const { return resolvedStore_; }
  const std::optional<UlvoZuvavUUID>& preparedStopRequest() const { return preparedStopRequest_; }
  // 0, or 1 once the hot-key back end lost its desktop connection for good:
  // the process then ends so that whoever started it starts it again.
  int exitStatus() const { return exitStatus_; }

 private:
  explicit LauncherDelegate(const LauncherEnvironment& environment);

  LauncherHotKey& hotKey();
  UlvoZuvavDarwinObserver& controlObserver();
  void startObservingPressRequests();
  void stopObservingPressRequests();
  static void pressRequested(UlvoZuvavNotificationCenter* center, void* observer, std::string_view name);
  void notificationDirectoryChanged(const UlvoZuvavNotificationCenter::DirectoryEvent& event);
  void enterPreparedStop(const UlvoZuvavUUID& identifier);
  void preparedStopExpired();
  void hotKeyConnectionLost();
  void recordBinding(const LauncherHotKeyBinding& binding);
  bool wasActedOnButNotRemoved(const UlvoZuvavControlMessage& message) const;
  void rememberUnremovedMessages(const std::vector<UlvoZuvavControlMessage>& actedOn);

  const UlvoZuvavResult<UlvoZuvavControlStore> resolvedStore_;
  std::shared_ptr<LauncherHotKey> hotKey_;
  std::shared_ptr<UlvoZuvavDarwinObserver> controlObserver_;
  std::optional<UlvoZuvavUUID> preparedStopRequest_;
  // The prepared stop outlived its deadline: the shortcut was taken back
  // (presses work again) while preparedStopRequest_ still verifies its
  // terminate.
  bool preparedStopExpired_ = false;
  int exitStatus_ = 0;
  // Messages acted on whose queue files the drain could not remove (a queue
  // directory turned read-only): every later drain returns them again, and
  // acting again would answer the launcher's own signal with another signal
  // for ever. Bounded: the queue hands over at most 256 per drain, and an
  // entry is forgotten once its file is gone.
  std::deque<std::pair<UlvoZuvavControlMessage::Kind, UlvoZuvavUUID>> unremovedMessages_;
  static constexpr auto maximumUnremovedMessages =
      static_cast<std::size_t>(2 * UlvoZuvavControlConstants::maximumQueuedMessages);
  bool isObservingPressRequests_ = false;
  std::optional<UlvoZuvavLauncherInstance> instance_;
  std::optional<std::string> storeFailureExplanation_;
  // The store check's failure last logged; cleared once the store reads again.
  std::optional<std::string> reportedStoreFailure_;
  LauncherEnvironment environment_;
};

// --- The application object on the main actor -------------------------------------

// Stands in for the desktop's application object: no windows, no menu, no
// dock presence; the main actor's loop is the event loop. SIGTERM and SIGINT
// terminate through the same sequence as terminate().
class LauncherMainActorApplication final : public LauncherApplication {
 public:
  // Routes SIGTERM/SIGINT to terminate() from here on; construct before any
  // thread is started so every thread keeps them blocked.
  explicit LauncherMainActorApplication(UlvoZuvavMainActor& mainActor);

  void setActivationPolicy(LauncherActivationPolicy policy) override { activationPolicy_ = policy; }
  void setDelegate(LauncherApplicationDelegate* delegate) override { delegate_ = delegate; }
  void run() override;
  void terminate() override;

  LauncherActivationPolicy activationPolicy() const { return activationPolicy_; }
  bool isTerminating() const { return terminating_; }

 private:
  UlvoZuvavMainActor& mainActor_;
  LauncherApplicationDelegate* delegate_ = nullptr;
  LauncherActivationPolicy activationPolicy_ = LauncherActivationPolicy::regular;
  bool terminating_ = false;
};
