// The launcher agent's entry. It reads no command line, no environment
// variable and no preferences; only the platform back ends read what their
// platform reads (the display, the home and runtime directories, the
// journal).

#include <csignal>
#include <string>

#include "LauncherCommandLine.hpp"
#include "UlvoZuvavLauncher.hpp"
#include "linux/LauncherHotKeyBackEnds.hpp"
#include "linux/LauncherJournalLogSink.hpp"
#include "linux/LauncherLinuxWorkspace.hpp"
#include "linux/LauncherProcessResources.hpp"
#include "linux/LauncherTimerFdTimer.hpp"

namespace {

// The shipped launcher always waits the real bound. A build made for the
// tests alone (never installed) shortens it at compile time, so that a test
// can outlive a prepared stop's deadline without waiting ten seconds.
#ifdef ULVO_ZUVAV_TESTING_PREPARED_STOP_TIMEOUT_MS
constexpr std::chrono::milliseconds kPreparedStopTimeout(ULVO_ZUVAV_TESTING_PREPARED_STOP_TIMEOUT_MS);
#else
constexpr std::chrono::milliseconds kPreparedStopTimeout = LauncherEnvironment::defaultPreparedStopTimeout;
#endif

// Says where notifications go when it is not the first place looked at, and
// why not there; or why nowhere.
void reportNotificationDirectory() {
  const auto choice = ulvoZuvavChooseNotificationDirectory();
  std::string passedOver;
  for (const auto& [directory, reason] : choice.passedOver) {
    passedOver += (passedOver.empty() ? "" : "; ") + directory.string() + ": " + reason;
  }
  if (!choice.directory) {
    // Without a private notification directory the change signal fails
    // closed: the agent would never be woken, so say it once.
    launcherLogger().error("No private notification directory, so control messages will not wake the launcher (" +
                           passedOver + ")");
  } else if (!choice.passedOver.empty()) {
    launcherLogger().notice("Notification directory: " + choice.directory->string() + " (passed over " +
                            passedOver + ")");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --help, --version or a usage error: answered before anything is touched.
  if (auto status = launcherHandleCommandLine(argc, argv)) return *status;
  // A vanished log reader must not kill the agent; a failed write is simply lost.
  std::signal(SIGPIPE, SIG_IGN);
  launcherUseOneHeap();

  auto& mainActor = UlvoZuvavMainActor::shared();
  // First, before any thread exists, so SIGTERM/SIGINT stay blocked everywhere
  // and arrive only through the loop.
  LauncherMainActorApplication application(mainActor);

  // Never destroyed: the threads that watch launched applications are not
  // joined and may log ("Exact app launch completed", an early exit) until
  // the process itself ends, after main has returned.
  auto* logSink = new LauncherJournalLogSink;
  launcherLogger().setSink(logSink);

  // X11, the GlobalShortcuts portal, sway or none, from the session. A back
  // end that loses its desktop connection for good says so through the
  // hot-key seam, and the delegate then ends the run with status 1 (alive
  // without it the agent would be deaf for good; the service manager, or the
  // session, starts it again).
  auto chosenHotKeyService = makeLauncherHotKeyService(mainActor);
  auto& hotKeyService = *chosenHotKeyService;
  LauncherLinuxWorkspace workspace;
  workspace.setFailureHandler([](const std::string& message) { launcherLogger().error(message); });
  LauncherTimerFdTimer preparedStopTimer(mainActor);

  const LauncherEnvironment environment{application,
                                        hotKeyService,
                                        workspace,
                                        UlvoZuvavFileManager::defaultManager(),
                                        UlvoZuvavNotificationCenter::darwinNotifyCenter(),
                                        mainActor,
                                        UlvoZuvavIdentifierSource::system(),
                                        &preparedStopTimer,
                                        kPreparedStopTimeout};
  auto delegate = LauncherDelegate::make(environment);
  // A process short of descriptors reads as one without its container.
  if (!delegate->resolvedStore()) {
    if (auto shortage = launcherDescriptorShortage()) delegate->explainStoreFailure(*shortage);
  }
  // Only a launcher that will register the shortcut says where; one without
  // its store says nothing but its one fault.
  if (const auto& store = delegate->resolvedStore()) {
    // One launcher per user: a second one would fail its grab yet drain the
    // queue, and could take the first one's stop. It leaves before it touches
    // a queue or a key.
    auto instance = UlvoZuvavLauncherInstance::acquire(store->rootURL());
    if (!instance && instance.error().heldByAnother) {
      const auto& pid = instance.error().heldByAnother->record.pid;
      launcherLogger().notice("Another launcher (pid " + (pid ? std::to_string(*pid) : std::string("unknown")) +
                              ") runs for this user; exiting");
      delegate.reset();
      return 0;
    }
    if (!instance) {
      // Running unguarded beats not running: the user keeps the shortcut.
      auto reason = instance.error().platformError.description();
      if (reason.ends_with('.')) reason.pop_back();  // log lines carry no full stop
      launcherLogger().error("Cannot tell whether another launcher runs for this user: " + reason);
    } else {
      delegate->keepInstance(std::move(*instance));
    }
    reportNotificationDirectory();
    launcherLogger().notice(launcherHotKeyBackEndLine(hotKeyService));
  }
  // Before each sleep that follows work (start-up, a press, a bind answered
  // by the desktop).
  mainActor.onIdle(launcherReturnFreedHeap);
  application.setDelegate(delegate.get());
  application.run();

  application.setDelegate(nullptr);
  const int exitStatus = delegate->exitStatus();
  delegate.reset();
  return exitStatus;
}
