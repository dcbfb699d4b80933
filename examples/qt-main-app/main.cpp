// A main application on Qt's event loop. It is the one reader of
// "launcher-to-app": it takes the reader lock, drains the queue at start (the
// launcher queues the toggle that made it start us before launching us) and
// again whenever the change signal's descriptor says so, printing each
// message's kind on standard output, one per line. SIGTERM or SIGINT ends it
// with exit status 0.

#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <string>

#include <UlvoZuvavControl/UlvoZuvavControl.hpp>

namespace {

void drain(const UlvoZuvavControlStore& store) {
  for (const auto& message :
       store.drain(UlvoZuvavControlDirection::launcherToApp, UlvoZuvavFileManager::defaultManager())) {
    // A real application would show or hide its window on "toggle".
    std::printf("%s\n", std::string(UlvoZuvavControlMessage::rawValue(message.kind())).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Termination signals arrive as a descriptor on the loop, like the change
  // signal: blocked before Qt starts any thread, so none of them takes one.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  const int signalFd = signalfd(-1, &termination, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd < 0) return 1;

  QCoreApplication application(argc, argv);

  auto& fileManager = UlvoZuvavFileManager::defaultManager();
  auto store = UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier, fileManager);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().localizedDescription().c_str());
    if (auto why = ulvoZuvavDiagnoseContainer(UlvoZuvavControlConstants::appGroupIdentifier)) {
      std::fprintf(stderr, "%s\n", why->description.c_str());
    }
    return 1;
  }
  // Before the first drain, held for the whole run.
  auto lock = UlvoZuvavReaderLock::acquire(store->rootURL());
  if (!lock) {
    std::fprintf(stderr, "%s\n", UlvoZuvavReaderLock::describe(lock.error()).c_str());
    return 1;
  }
  // Watching before the first drain: a post between the two is not lost.
  auto watch = UlvoZuvavSignalWatch::make();
  if (!watch) {
    std::fprintf(stderr, "%s\n", watch.error().description().c_str());
    return 1;
  }

  QSocketNotifier changes(watch->fileDescriptor(), QSocketNotifier::Read);
  QObject::connect(&changes, &QSocketNotifier::activated, [&] {
    // Reads every pending event and never blocks; false for posts of other names.
    if (watch->dispatch()) drain(*store);
  });
  QSocketNotifier terminations(signalFd, QSocketNotifier::Read);
  QObject::connect(&terminations, &QSocketNotifier::activated, [&] {
    signalfd_siginfo info{};
    while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    QCoreApplication::quit();
  });

  drain(*store);
  std::fprintf(stderr, "qt-main-app: reading launcher-to-app\n");
  const int status = QCoreApplication::exec();
  close(signalFd);
  return status;
}
