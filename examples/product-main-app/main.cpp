// "Example Notes", a product's own main application. The launcher agent
// starts it on a press when it is not running, after queueing the toggle that
// the press made; it takes the reader lock of "launcher-to-app", drains the
// queue at start and on every change signal, and answers each toggle. A real
// product would show or hide its window there; this one appends the
// message's kind to $XDG_STATE_HOME/example-notes/messages (default
// ~/.local/state), since a program started by the agent has no terminal.
// SIGTERM or SIGINT ends it with status 0. Quitting it leaves the agent
// running: stopping the agent is a separate act (ulvo-zuvav-control stop).

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <UlvoZuvavControl/UlvoZuvavControl.hpp>

namespace {

std::filesystem::path messageLog() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (state != nullptr && *state == '/') ? std::filesystem::path(state)
                                                                   : std::filesystem::path(home ? home : "/") /
                                                                         ".local/state";
  return base / "example-notes" / "messages";
}

void drain(const UlvoZuvavControlStore& store, const std::filesystem::path& log) {
  auto messages = store.drain(UlvoZuvavControlDirection::launcherToApp, UlvoZuvavFileManager::defaultManager());
  if (messages.empty()) return;
  std::ofstream out(log, std::ios::app);
  for (const auto& message : messages) {
    out << UlvoZuvavControlMessage::rawValue(message.kind()) << '\n';
  }
}

}  // namespace

int main() {
  auto& fileManager = UlvoZuvavFileManager::defaultManager();
  auto store = UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier, fileManager);
  if (!store) {
    std::fprintf(stderr, "example-notes: %s\n", store.error().localizedDescription().c_str());
    return 1;
  }
  auto lock = UlvoZuvavReaderLock::acquire(store->rootURL());
  if (!lock) {
    std::fprintf(stderr, "example-notes: %s\n", UlvoZuvavReaderLock::describe(lock.error()).c_str());
    return 1;
  }
  auto watch = UlvoZuvavSignalWatch::make();
  if (!watch) {
    std::fprintf(stderr, "example-notes: %s\n", watch.error().description().c_str());
    return 1;
  }
  const auto log = messageLog();
  std::error_code error;
  std::filesystem::create_directories(log.parent_path(), error);

  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  sigprocmask(SIG_BLOCK, &termination, nullptr);
  const int signals = signalfd(-1, &termination, SFD_CLOEXEC);

  drain(*store, log);
  std::fprintf(stderr, "example-notes: reading launcher-to-app\n");
  pollfd fds[2] = {{watch->fileDescriptor(), POLLIN, 0}, {signals, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0 && watch->dispatch()) drain(*store, log);
  }
  return 0;
}
