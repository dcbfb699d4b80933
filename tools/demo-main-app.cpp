// ulvo-zuvav-demo-app: a stand-in for the product's main application, for
// demos and end-to-end tests. It is the one reader of "launcher-to-app": it
// takes what is queued when it starts (the launcher queues a toggle before
// launching it and sends nothing after), then drains again on every signal.
// Each message it takes becomes one line, its wire form, in
// "<store root>/demo-app.log"; a toggle flips a pretend window between shown
// and hidden. On SIGTERM or SIGINT it stops the launcher with the handshake
// before it exits, as a real main application quitting for good would.

#include <fcntl.h>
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
               "and stops the launcher with the handshake on SIGTERM or SIGINT.",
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
      beginStop();
    } else {
      log("second termination signal; leaving without waiting for the launcher");
      // Not waiting must not leave a request behind for the next launcher.
      if (handshake && !handshake->isAcknowledged()) (void)handshake->withdrawPrepareStop();
      mainActor.stop();
    }
  });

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

  auto observer = UlvoZuvavDarwinObserver::make(readMessages);
  observer->start();
  readMessages();
  log("reading launcher-to-app in " + store->rootURL().string() + " (pid " + std::to_string(::getpid()) + ")");
  mainActor.run();
  observer->stop();
  acknowledgementTimer.reset();
  return 0;
}
