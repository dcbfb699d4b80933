// The launcher agent's entry. It reads no command line, no environment and no
// preferences; only the platform back ends read what their platform reads
// (the display, the home and runtime directories, the journal).

#include <malloc.h>

#include <csignal>

#include "UlvoZuvavLauncher.hpp"
#include "linux/LauncherHotKeyBackEnds.hpp"
#include "linux/LauncherJournalLogSink.hpp"
#include "linux/LauncherLinuxWorkspace.hpp"
#include "linux/LauncherX11HotKeyService.hpp"

namespace {

// The launcher's delegate, plus one step once launching is over: start-up
// (the X connection and its keyboard map, the configuration, the first drain)
// leaves freed memory in the allocator's heap that an idle agent would keep
// for its whole life; hand it back to the kernel.
class LauncherIdleTrimmingDelegate final : public LauncherApplicationDelegate {
 public:
  explicit LauncherIdleTrimmingDelegate(LauncherApplicationDelegate& delegate) : delegate_(delegate) {}

  void applicationDidFinishLaunching() override {
    delegate_.applicationDidFinishLaunching();
    ::malloc_trim(0);
  }
  void applicationWillTerminate() override { delegate_.applicationWillTerminate(); }

 private:
  LauncherApplicationDelegate& delegate_;
};

}  // namespace

int main() {
  // A vanished log reader must not kill the agent; a failed write is simply lost.
  std::signal(SIGPIPE, SIG_IGN);

  auto& mainActor = UlvoZuvavMainActor::shared();
  // First, before any thread exists, so SIGTERM/SIGINT stay blocked everywhere
  // and arrive only through the loop.
  LauncherMainActorApplication application(mainActor);

  LauncherJournalLogSink logSink;
  launcherLogger().setSink(&logSink);

  // Without a private notification directory the change signal fails
  // closed: the agent would never be woken, so say it once.
  if (!ulvoZuvavNotificationDirectory()) {
    launcherLogger().error("No private notification directory, so control messages will not wake the launcher");
  }

  // X11, the GlobalShortcuts portal, sway or none, from the session.
  auto chosenHotKeyService = makeLauncherHotKeyService(mainActor);
  auto& hotKeyService = *chosenHotKeyService;
  // Alive without its display the agent would be deaf for good; exiting with
  // a failure lets the service manager start it again once there is one.
  int exitStatus = 0;
  if (auto* x11 = dynamic_cast<LauncherX11HotKeyService*>(&hotKeyService)) {
    x11->setDisplayUnavailableHandler([&](LauncherX11HotKeyService::DisplayProblem problem) {
      launcherLogger().error(problem == LauncherX11HotKeyService::DisplayProblem::lost
                                 ? "X display connection lost; exiting so that the service restarts the launcher"
                                 : "X display unavailable; exiting so that the service restarts the launcher");
      exitStatus = 1;
      application.terminate();
    });
  }
  LauncherLinuxWorkspace workspace;
  workspace.setFailureHandler([](const std::string& message) { launcherLogger().error(message); });

  const LauncherEnvironment environment{application,
                                        hotKeyService,
                                        workspace,
                                        UlvoZuvavFileManager::defaultManager(),
                                        UlvoZuvavNotificationCenter::darwinNotifyCenter(),
                                        mainActor,
                                        UlvoZuvavIdentifierSource::system()};
  auto delegate = LauncherDelegate::make(environment);
  // Only a launcher that will register the shortcut says where; one without
  // its store says nothing but its one fault.
  if (delegate->resolvedStore()) launcherLogger().notice(launcherHotKeyBackEndLine(hotKeyService));
  LauncherIdleTrimmingDelegate trimmingDelegate(*delegate);
  application.setDelegate(&trimmingDelegate);
  application.run();

  application.setDelegate(nullptr);
  delegate.reset();
  return exitStatus;
}
