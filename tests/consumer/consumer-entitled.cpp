// A main application built against the installed package with its default
// entitlements: it reaches the group container under $HOME and uses the
// main application's side of the library (reader lock, signal watch, stop
// handshake with its withdrawal), through the installed headers only.
#include <UlvoZuvavControl/UlvoZuvavControl.hpp>

#include <cstdio>

int main() {
  auto& fileManager = UlvoZuvavFileManager::defaultManager();
  auto store = UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier, fileManager);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().localizedDescription().c_str());
    return 1;
  }
  auto lock = UlvoZuvavReaderLock::acquire(store->rootURL());
  if (!lock) return 2;
  auto watch = UlvoZuvavSignalWatch::make();
  if (!watch) {
    std::fprintf(stderr, "%s\n", watch.error().description().c_str());
    return 3;
  }
  UlvoZuvavStopHandshake handshake(*store, fileManager, UlvoZuvavUUID::random());
  // With no launcher running the request is refused at once.
  if (handshake.sendPrepareStop()) return 8;
  // This program stands in for the running launcher from here on.
  auto launcher = UlvoZuvavLauncherInstance::acquire(store->rootURL());
  if (!launcher) return 9;
  if (!handshake.sendPrepareStop()) return 4;
  // Our own post reaches our own watch.
  if (!watch->dispatch()) return 5;
  auto withdrawn = handshake.withdrawPrepareStop();
  if (!withdrawn || !*withdrawn) return 6;
  if (!store->drain(UlvoZuvavControlDirection::appToLauncher, fileManager).empty()) return 7;
  std::puts("entitled consumer: store, reader lock, signal watch, handshake and withdrawal work");
  return 0;
}
