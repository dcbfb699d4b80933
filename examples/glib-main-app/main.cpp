// A main application on GLib's main loop. It is the one reader of
// "launcher-to-app": it takes the reader lock, drains the queue at start (the
// launcher queues the toggle that made it start us before launching us) and
// again whenever the change signal's descriptor says so, printing each
// message's kind on standard output, one per line. SIGTERM or SIGINT ends it
// with exit status 0.

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <UlvoZuvavControl/UlvoZuvavControl.hpp>

namespace {

struct App {
  UlvoZuvavControlStore store;
  UlvoZuvavSignalWatch watch;
  GMainLoop* loop;
};

void drain(App& app) {
  for (const auto& message :
       app.store.drain(UlvoZuvavControlDirection::launcherToApp, UlvoZuvavFileManager::defaultManager())) {
    // A real application would show or hide its window on "toggle".
    std::printf("%s\n", std::string(UlvoZuvavControlMessage::rawValue(message.kind())).c_str());
  }
  std::fflush(stdout);
}

gboolean onSignalReadable(gint, GIOCondition, gpointer data) {
  auto& app = *static_cast<App*>(data);
  // Reads every pending event and never blocks; false for posts of other names.
  if (app.watch.dispatch()) drain(app);
  return G_SOURCE_CONTINUE;
}

gboolean onTermination(gpointer data) {
  g_main_loop_quit(static_cast<App*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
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

  App app{*store, std::move(*watch), g_main_loop_new(nullptr, FALSE)};
  g_unix_fd_add(app.watch.fileDescriptor(), G_IO_IN, onSignalReadable, &app);
  g_unix_signal_add(SIGTERM, onTermination, &app);
  g_unix_signal_add(SIGINT, onTermination, &app);

  drain(app);
  std::fprintf(stderr, "glib-main-app: reading launcher-to-app\n");
  g_main_loop_run(app.loop);
  g_main_loop_unref(app.loop);
  return 0;
}
