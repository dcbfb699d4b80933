// ulvo-zuvav-demo-app: a stand-in for the product's main application, for
// demos and end-to-end tests. It is the one reader of "launcher-to-app": it
// takes what is queued when it starts (the launcher queues a toggle before
// launching it and sends nothing after), then drains again on every signal.
// Each message it takes becomes one line, its wire form, in
// "<store root>/demo-app.log"; a toggle flips a pretend window between shown
// and hidden, which it says on standard error (the journal, when the launcher
// started it under systemd) and, where a notification server answers on the
// session bus, in a desktop notification: a press visibly does something
// without a GUI toolkit.
//
// Quitting (SIGTERM, SIGINT) leaves the launcher running, so the shortcut
// still works and starts the application again. Stopping the launcher is an
// act of its own: SIGUSR1 ("quit and stop the launcher") runs the two-step
// stop handshake before the application exits, as a real main application
// being removed for good would.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LoopTimer.hpp"
#include "UlvoZuvavControl/UlvoZuvavControl.hpp"

#ifndef ULVO_ZUVAV_VERSION
#error "ULVO_ZUVAV_VERSION must be defined by the build"
#endif

namespace {

constexpr std::chrono::seconds kAcknowledgementTimeout{5};

void log(std::string_view text) {
  std::fprintf(stderr, "ulvo-zuvav-demo-app: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

UlvoZuvavFileManager& fileManager() { return UlvoZuvavFileManager::defaultManager(); }

extern "C" char** environ;

// A desktop notification through org.freedesktop.Notifications, sent by GLib's
// gdbus tool when it is installed (every desktop that runs a notification
// server has it): nothing is linked in for it, and where no server answers the
// tool fails on its own. Not waited for; SIGCHLD is ignored, so it is reaped
// by the kernel.
void notifyDesktop(const std::string& body) {
  static const std::string gdbus = [] {
    for (const char* path : {"/usr/bin/gdbus", "/bin/gdbus"}) {
      if (::access(path, X_OK) == 0) return std::string(path);
    }
    return std::string();
  }();
  if (gdbus.empty() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
  std::vector<std::string> arguments{gdbus,        "call",
                                     "--session",  "--timeout",
                                     "2",          "--dest",
                                     "org.freedesktop.Notifications",
                                     "--object-path",
                                     "/org/freedesktop/Notifications",
                                     "--method",   "org.freedesktop.Notifications.Notify",
                                     "Ulvo Zuvav", "0",
                                     "",           "Ulvo Zuvav",
                                     body,         "[]",
                                     "{}",         "3000"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, gdbus.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) log(std::string("no desktop notification: ") + std::strerror(rc));
}

// SIGUSR1 as a descriptor on the loop: the demo's "quit and stop the launcher".
int stopRequestDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// The record a test reads: one line per message taken, appended with a single
// write so a reader never sees half a line.
class MessageRecord {
 public:
  static std::optional<MessageRecord> open(const std::filesystem::path& url) {
    int fd = -1;
    do {
      fd = ::open(url.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      log("cannot open " + url.string() + ": " + std::strerror(errno));
      return std::nullopt;
    }
    return MessageRecord(fd);
  }
  MessageRecord(MessageRecord&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MessageRecord(const MessageRecord&) = delete;
  MessageRecord& operator=(const MessageRecord&) = delete;
  ~MessageRecord() {
    if (fd_ >= 0) ::close(fd_);
  }

  void append(const UlvoZuvavControlMessage& message) const {
    const std::string line = message.encode() + "\n";
    ssize_t written = -1;
    do {
      written = ::write(fd_, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(line.size())) {
      log(std::string("cannot record a message: ") + std::strerror(errno));
    }
  }

 private:
  explicit MessageRecord(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A demo main application: reads launcher-to-app, records each message in <store root>/demo-app.log, "
               "says shown/hidden on each toggle (standard error, and a desktop notification where one is shown). "
               "SIGTERM or SIGINT quits and leaves the launcher running; SIGUSR1 quits and stops the launcher with "
               "the handshake.",
               "ulvo-zuvav-demo-app"};
  app.set_version_flag("--version", std::string("ulvo-zuvav-demo-app ") + ULVO_ZUVAV_VERSION);
  std::string container;
  app.add_option("--container", container,
                 "Use DIR as the application-group container instead of the group's own (for tests)")
      ->type_name("DIR");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }

  UlvoZuvavMainActor& mainActor = UlvoZuvavMainActor::shared();
  bool isStopping = false;
  std::function<void()> beginStop;
  std::optional<UlvoZuvavStopHandshake> handshake;
  // Before anything else, so a signal never kills us with the default action.
  mainActor.onTerminationSignal([&](int) {
    if (!isStopping) {
      // Quitting the application is not stopping the launcher: the shortcut
      // stays and brings the application back.
      log("quitting; the launcher keeps running");
      mainActor.stop();
    } else {
      log("termination signal while stopping the launcher; leaving without waiting for it");
      // Not waiting must not leave a request behind for the next launcher.
      if (handshake && !handshake->isAcknowledged()) (void)handshake->withdrawPrepareStop();
      mainActor.stop();
    }
  });
  const int stopRequests = stopRequestDescriptor();
  if (stopRequests < 0) log(std::string("SIGUSR1 cannot be taken: ") + std::strerror(errno));
  // Notifications are not waited for.
  ::signal(SIGCHLD, SIG_IGN);

  auto store = container.empty()
                   ? UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier,
                                                                   fileManager())
                   : UlvoZuvavControlStore::fromRootURL(container, fileManager());
  if (!store) {
    log(store.error().localizedDescription());
    return 1;
  }
  auto lock = UlvoZuvavReaderLock::acquire(store->rootURL());
  if (!lock) {
    log(UlvoZuvavReaderLock::describe(lock.error()));
    return 1;
  }
  auto record = MessageRecord::open(store->rootURL() / "demo-app.log");
  if (!record) return 1;

  bool isShown = false;
  auto handle = [&](const UlvoZuvavControlMessage& message) {
    record->append(message);
    if (message.kind() == UlvoZuvavControlMessage::Kind::toggle) {
      isShown = !isShown;
      log(isShown ? "shown" : "hidden");
      notifyDesktop(isShown ? "Shown (the shortcut was pressed)" : "Hidden (the shortcut was pressed)");
    }
  };

  std::unique_ptr<LoopTimer> acknowledgementTimer;
  auto readMessages = [&] {
    auto batch = store->drain(UlvoZuvavControlDirection::launcherToApp, fileManager());
    if (!handshake) {
      for (const auto& message : batch) handle(message);
      return;
    }
    const bool wasAcknowledged = handshake->isAcknowledged();
    for (const auto& message : handshake->take(batch)) handle(message);
    if (wasAcknowledged || !handshake->isAcknowledged()) return;
    // The acknowledgement is a message taken like any other.
    record->append(UlvoZuvavControlMessage(UlvoZuvavControlMessage::Kind::didUnregisterHotKey,
                                           handshake->identifier()));
    if (auto sent = handshake->sendTerminate(); !sent) {
      log("cannot send terminate: " + sent.error().localizedDescription());
    } else {
      log("the launcher released its shortcut; terminate sent");
    }
    mainActor.stop();
  };

  beginStop = [&] {
    isStopping = true;
    handshake.emplace(*store, fileManager(), UlvoZuvavUUID::random());
    log("stopping the launcher (prepare-stop " + handshake->identifier().uuidString() + ")");
    auto timer = LoopTimer::start(mainActor, kAcknowledgementTimeout, [&] {
      // No launcher answered: take the request back, or the next launcher to
      // start would release its shortcut for a stop no one completes.
      auto withdrawn = handshake->withdrawPrepareStop();
      if (!withdrawn) {
        log("the launcher did not acknowledge within 5 seconds; terminate was not sent, and the request could not "
            "be withdrawn: " + withdrawn.error().localizedDescription());
      } else if (*withdrawn) {
        log("the launcher did not acknowledge within 5 seconds; terminate was not sent and the request was withdrawn");
      } else {
        log("the launcher took the request but did not acknowledge within 5 seconds; terminate was not sent");
      }
      mainActor.stop();
    });
    if (!timer) {
      log(timer.error().description());
      mainActor.stop();
      return;
    }
    acknowledgementTimer = std::move(*timer);
    if (auto sent = handshake->sendPrepareStop(); !sent) {
      log("cannot send prepare-stop: " + sent.error().localizedDescription());
      mainActor.stop();
    }
  };

  if (stopRequests >= 0) {
    mainActor.watchReadable(stopRequests, [&] {
      signalfd_siginfo info;
      while (::read(stopRequests, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      if (!isStopping) beginStop();
    });
  }

  auto observer = UlvoZuvavDarwinObserver::make(readMessages);
  observer->start();
  readMessages();
  log("reading launcher-to-app in " + store->rootURL().string() + " (pid " + std::to_string(::getpid()) + ")");
  mainActor.run();
  observer->stop();
  acknowledgementTimer.reset();
  if (stopRequests >= 0) {
    mainActor.unwatch(stopRequests);
    ::close(stopRequests);
  }
  return 0;
}
