// The launcher agent's entry. It reads no command line, no environment and no
// preferences; only the platform back ends read what their platform reads
// (the display, the home and runtime directories, the journal).

#include <csignal>

#include "UlvoZuvavLauncher.hpp"
#include "linux/LauncherJournalLogSink.hpp"
#include "linux/LauncherLinuxWorkspace.hpp"
#include "linux/LauncherX11HotKeyService.hpp"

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

  LauncherX11HotKeyService hotKeyService(mainActor);
  hotKeyService.setDisplayLostHandler(
      [] { launcherLogger().error("Display connection lost; the global shortcut is unavailable"); });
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
  application.setDelegate(delegate.get());
  application.run();

  application.setDelegate(nullptr);
  delegate.reset();
  return 0;
}
