// ulvo-zuvav-control: the main application's side of the control protocol as
// a command-line tool. Data goes to standard output, one item a line; what a
// person reads goes to standard error. Exit status: 0 success, 1 the
// operation failed, 2 usage error.

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LoopTimer.hpp"
#include "ReaderLock.hpp"
#include "StopHandshake.hpp"
#include "UlvoZuvavControl/UlvoZuvavControl.hpp"

#ifndef ULVO_ZUVAV_VERSION
#error "ULVO_ZUVAV_VERSION must be defined by the build"
#endif

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

using Direction = UlvoZuvavControlDirection;
using Kind = UlvoZuvavControlMessage::Kind;

// Flushed per line: a watch feeding a pipe must hand each message on at once.
void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void printError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

UlvoZuvavFileManager& fileManager() { return UlvoZuvavFileManager::defaultManager(); }

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += text;
  }
  return joined;
}

template <class Cases, class RawValue>
std::vector<std::string> wireTexts(const Cases& cases, RawValue rawValue) {
  std::vector<std::string> texts;
  for (const auto& value : cases) texts.emplace_back(rawValue(value));
  return texts;
}

std::vector<std::string> directionTexts() {
  return wireTexts(UlvoZuvavControlDirections::allCases, UlvoZuvavControlDirections::rawValue);
}
std::vector<std::string> kindTexts() {
  return wireTexts(UlvoZuvavControlMessage::allKinds,
                   [](Kind kind) { return UlvoZuvavControlMessage::rawValue(kind); });
}
std::vector<std::string> chordTexts() {
  return wireTexts(UlvoZuvavShortcutChords::allCases, UlvoZuvavShortcutChords::rawValue);
}

// Wire texts are exact and case-sensitive; a miss is a usage error that lists
// every valid text, so a person need not look them up.
CLI::Validator wireText(const std::string& what, std::vector<std::string> valid) {
  const std::string list = join(valid, ", ");
  return CLI::Validator(
      [what, valid, list](std::string& text) -> std::string {
        for (const auto& candidate : valid) {
          if (candidate == text) return {};
        }
        return "unknown " + what + " \"" + text + "\" (valid: " + list + ")";
      },
      "{" + join(valid, ",") + "}");
}

CLI::Validator uuidText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (UlvoZuvavUUID::fromString(text)) return {};
        return "\"" + text + "\" is not a UUID (8-4-4-4-12 hexadecimal digits, either case)";
      },
      "UUID");
}

// --- the store ---------------------------------------------------------------

struct StoreChoice {
  std::string container;  // empty: the application group's own container
};

std::optional<UlvoZuvavControlStore> openStore(const StoreChoice& choice) {
  auto store = [&] {
    if (choice.container.empty()) {
      return UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier,
                                                           fileManager());
    }
    std::error_code ignored;
    auto container = std::filesystem::absolute(choice.container, ignored);
    if (container.empty()) container = choice.container;
    return UlvoZuvavControlStore::fromRootURL(container, fileManager());
  }();
  if (!store) {
    printError(store.error().localizedDescription());
    return std::nullopt;
  }
  return *store;
}

std::optional<ReaderLock> takeReaderLock(const UlvoZuvavControlStore& store) {
  auto lock = ReaderLock::acquire(store.rootURL());
  if (!lock) {
    printError(ReaderLock::describe(lock.error()));
    return std::nullopt;
  }
  return std::move(*lock);
}

std::string describeSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// --- commands ----------------------------------------------------------------

int runEnqueue(const StoreChoice& choice, Direction direction, Kind kind, const std::string& identifierText) {
  auto store = openStore(choice);
  if (!store) return kFailure;
  const UlvoZuvavUUID identifier =
      identifierText.empty() ? UlvoZuvavUUID::random() : *UlvoZuvavUUID::fromString(identifierText);
  auto url = store->enqueue(UlvoZuvavControlMessage(kind, identifier), direction, fileManager());
  if (!url) {
    printError(url.error().localizedDescription());
    return kFailure;
  }
  printLine(url->filename().string());
  return kSuccess;
}

int runDrain(const StoreChoice& choice, Direction direction) {
  auto store = openStore(choice);
  if (!store) return kFailure;
  // The launcher drains "app-to-launcher" and takes no lock we could see;
  // "launcher-to-app" is the main application's, and a second reader would
  // steal from it.
  std::optional<ReaderLock> lock;
  if (direction == Direction::launcherToApp) {
    lock = takeReaderLock(*store);
    if (!lock) return kFailure;
  }
  for (const auto& message : store->drain(direction, fileManager())) printLine(message.encode());
  return kSuccess;
}

int runHas(const StoreChoice& choice, Kind kind, Direction direction) {
  auto store = openStore(choice);
  if (!store) return kFailure;
  const bool found = store->hasQueuedMessage(kind, direction, fileManager());
  printLine(found ? "true" : "false");
  return found ? kSuccess : kFailure;
}

int runPost() {
  UlvoZuvavDarwinSignal::post();
  return kSuccess;
}

int runConfig(const StoreChoice& choice) {
  auto store = openStore(choice);
  if (!store) return kFailure;
  auto configuration = store->readConfiguration(fileManager());
  if (!configuration) {
    printError("There is no valid configuration document at " + store->configurationURL().string() + ".");
    return kFailure;
  }
  printLine(configuration->encode());
  return kSuccess;
}

int runSetShortcut(const StoreChoice& choice, UlvoZuvavShortcutChord chord) {
  auto store = openStore(choice);
  if (!store) return kFailure;
  // The document first: a configure carries no chord, the launcher reads it
  // from the document when the message arrives.
  if (auto written = store->writeConfiguration(UlvoZuvavControlConfiguration(chord), fileManager()); !written) {
    printError(written.error().localizedDescription());
    return kFailure;
  }
  const UlvoZuvavControlMessage configure(Kind::configure, UlvoZuvavUUID::random());
  if (auto url = store->enqueue(configure, Direction::appToLauncher, fileManager()); !url) {
    printError(url.error().localizedDescription());
    return kFailure;
  }
  UlvoZuvavDarwinSignal::post();
  return kSuccess;
}

int runStop(const StoreChoice& choice, double timeoutSeconds) {
  UlvoZuvavMainActor& mainActor = UlvoZuvavMainActor::shared();
  int exitCode = kFailure;
  bool isFinished = false;
  auto finish = [&](int code) {
    isFinished = true;
    exitCode = code;
    mainActor.stop();
  };
  // Before anything else, so a signal never kills us half-way with the
  // default action.
  mainActor.onTerminationSignal([&](int) {
    if (isFinished) return;
    printError("Interrupted before the launcher acknowledged; terminate was not sent.");
    finish(kFailure);
  });

  auto store = openStore(choice);
  if (!store) return kFailure;
  auto lock = takeReaderLock(*store);
  if (!lock) return kFailure;

  StopHandshake handshake(*store, fileManager(), UlvoZuvavUUID::random());
  auto readMessages = [&] {
    if (isFinished) return;
    for (const auto& other : handshake.take(store->drain(Direction::launcherToApp, fileManager()))) {
      printLine(other.encode());
    }
    if (!handshake.isAcknowledged()) return;
    if (auto sent = handshake.sendTerminate(); !sent) {
      printError(sent.error().localizedDescription());
      finish(kFailure);
      return;
    }
    finish(kSuccess);
  };

  // Observing before the request goes out, so the acknowledgement's signal
  // cannot come before we listen.
  auto observer = UlvoZuvavDarwinObserver::make(readMessages);
  observer->start();
  auto timer = LoopTimer::start(mainActor, std::chrono::duration<double>(timeoutSeconds), [&] {
    if (isFinished) return;
    printError("The launcher did not acknowledge the stop request " + handshake.identifier().uuidString() +
               " within " + describeSeconds(timeoutSeconds) + " seconds; terminate was not sent.");
    finish(kFailure);
  });
  if (!timer) {
    printError(timer.error().description());
    return kFailure;
  }
  if (auto sent = handshake.sendPrepareStop(); !sent) {
    printError(sent.error().localizedDescription());
    return kFailure;
  }
  readMessages();
  if (!isFinished) mainActor.run();
  observer->stop();
  return exitCode;
}

int runWatch(const StoreChoice& choice, std::optional<std::size_t> count, std::optional<double> timeoutSeconds) {
  UlvoZuvavMainActor& mainActor = UlvoZuvavMainActor::shared();
  int exitCode = kSuccess;
  bool isFinished = false;
  auto finish = [&](int code) {
    isFinished = true;
    exitCode = code;
    mainActor.stop();
  };
  mainActor.onTerminationSignal([&](int) {
    if (!isFinished) finish(kSuccess);
  });

  auto store = openStore(choice);
  if (!store) return kFailure;
  auto lock = takeReaderLock(*store);
  if (!lock) return kFailure;

  std::size_t taken = 0;
  auto readMessages = [&] {
    if (isFinished) return;
    // A drain removes every file it returns: all of them are printed, even
    // past the count.
    for (const auto& message : store->drain(Direction::launcherToApp, fileManager())) {
      printLine(message.encode());
      ++taken;
    }
    if (count && taken >= *count) finish(kSuccess);
  };

  auto observer = UlvoZuvavDarwinObserver::make(readMessages);
  observer->start();
  std::unique_ptr<LoopTimer> timer;
  if (timeoutSeconds) {
    auto started = LoopTimer::start(mainActor, std::chrono::duration<double>(*timeoutSeconds), [&] {
      if (isFinished) return;
      if (!count) {
        finish(kSuccess);
        return;
      }
      printError("Timed out after " + describeSeconds(*timeoutSeconds) + " seconds with " + std::to_string(taken) +
                 " of " + std::to_string(*count) + " messages.");
      finish(kFailure);
    });
    if (!started) {
      printError(started.error().description());
      return kFailure;
    }
    timer = std::move(*started);
  }
  // What was queued before we started, for instance the toggle that made the
  // launcher start the main application.
  readMessages();
  if (!isFinished) mainActor.run();
  observer->stop();
  return exitCode;
}

int runStatus(const StoreChoice& choice) {
  auto store = openStore(choice);
  if (!store) return kFailure;
  printLine("container: " + store->rootURL().parent_path().string());
  printLine("store root: " + store->rootURL().string());
  for (Direction direction : UlvoZuvavControlDirections::allCases) {
    const std::string name(UlvoZuvavControlDirections::rawValue(direction));
    auto files = UlvoZuvavControlStore::queuedFileURLs(store->queueURL(direction), fileManager());
    if (files) {
      printLine(name + ": " + std::to_string(files->size()) + " queued");
    } else {
      printLine(name + ": unreadable (" + files.error().localizedDescription() + ")");
    }
  }
  if (auto holder = ReaderLock::holder(store->rootURL())) {
    printLine("launcher-to-app reader: " + (holder->pid ? "pid " + std::to_string(*holder->pid) : "pid unknown"));
  } else {
    printLine("launcher-to-app reader: none");
  }
  auto configuration = store->readConfiguration(fileManager());
  printLine("configuration: " + (configuration ? configuration->encode() : std::string("none")));
  return kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "The main application's side of the Ulvo Vazid control protocol: queue messages for the launcher, read "
      "its messages, change the shortcut and stop the launcher.\n"
      "Exit status: 0 success, 1 the operation failed, 2 usage error.",
      "ulvo-zuvav-control"};
  app.set_version_flag("--version", std::string("ulvo-zuvav-control ") + ULVO_ZUVAV_VERSION);
  app.require_subcommand(1);
  // Global options may also follow the subcommand.
  app.fallthrough();

  StoreChoice choice;
  app.add_option("--container", choice.container,
                 "Use DIR as the application-group container (the store is DIR/UlvoZuvavControl) instead of the "
                 "group's own container")
      ->type_name("DIR")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string { return text.empty() ? "must not be empty" : ""; }, ""));

  const auto directions = wireText("direction", directionTexts());
  const auto kinds = wireText("kind", kindTexts());
  const auto chords = wireText("chord", chordTexts());

  std::string directionText;
  std::string kindText;
  std::string identifierText;
  std::string chordText;

  auto* enqueue = app.add_subcommand("enqueue", "Queue one message (version 1) and print its queue file's name");
  enqueue->add_option("DIRECTION", directionText, "Queue to write")->required()->check(directions);
  enqueue->add_option("KIND", kindText, "Message kind")->required()->check(kinds);
  enqueue->add_option("IDENTIFIER", identifierText, "The message's UUID (either case); a fresh random one if omitted")
      ->check(uuidText());

  auto* drain = app.add_subcommand(
      "drain", "Take every queued message of a direction and print each in its wire form, oldest first");
  drain->add_option("DIRECTION", directionText, "Queue to drain")->required()->check(directions);

  auto* has = app.add_subcommand("has", "Print true (exit 0) or false (exit 1): does a valid KIND wait in DIRECTION?");
  has->add_option("KIND", kindText, "Message kind")->required()->check(kinds);
  has->add_option("DIRECTION", directionText, "Queue to look into")->required()->check(directions);

  auto* post = app.add_subcommand("post", "Post the control-changed signal");

  auto* config = app.add_subcommand(
      "config", "Print the configuration document in its wire form; exit 1 when there is no valid one");

  auto* setShortcut = app.add_subcommand(
      "set-shortcut", "Save the shortcut in the configuration document, queue configure for the launcher and post");
  setShortcut->add_option("CHORD", chordText, "The new shortcut")->required()->check(chords);

  double stopTimeout = 5;
  auto* stop = app.add_subcommand(
      "stop",
      "Stop the launcher: send prepare-stop, wait for its did-unregister-hotkey, then send terminate. Other "
      "messages read meanwhile are printed. Exit 1 on timeout, without sending terminate");
  stop->add_option("--timeout", stopTimeout, "Seconds to wait for the acknowledgement")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);

  std::size_t watchCount = 0;
  double watchTimeout = 0;
  auto* watch = app.add_subcommand(
      "watch",
      "Read launcher-to-app as the main application does: at start and on every signal, printing each message. "
      "Runs until COUNT messages (exit 0), the timeout (exit 0, or 1 when COUNT was not reached), or SIGINT/SIGTERM "
      "(exit 0)");
  auto* watchCountOption =
      watch->add_option("--count", watchCount, "Stop after this many messages")->type_name("N")->check(
          CLI::PositiveNumber);
  auto* watchTimeoutOption = watch->add_option("--timeout", watchTimeout, "Stop after this many seconds")
                                 ->type_name("SECONDS")
                                 ->check(CLI::PositiveNumber);

  auto* status = app.add_subcommand(
      "status", "Describe the store: container, root, queued files per direction, reader, configuration");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A mistyped command would otherwise read only as a missing one.
    if (app.get_subcommands().empty() && !app.remaining().empty()) {
      std::vector<std::string> commands;
      for (const auto* command : app.get_subcommands({})) commands.push_back(command->get_name());
      printError("unknown command \"" + app.remaining().front() + "\" (valid: " + join(commands, ", ") + ")");
      printError("Run with --help for more information.");
      return kUsageError;
    }
    // Help and version are successes and print to standard output.
    const int code = app.exit(error);
    return code == 0 ? kSuccess : kUsageError;
  }

  auto direction = [&] { return *UlvoZuvavControlDirections::fromRawValue(directionText); };
  auto kind = [&] { return *UlvoZuvavControlMessage::kindFromRawValue(kindText); };

  if (enqueue->parsed()) return runEnqueue(choice, direction(), kind(), identifierText);
  if (drain->parsed()) return runDrain(choice, direction());
  if (has->parsed()) return runHas(choice, kind(), direction());
  if (post->parsed()) return runPost();
  if (config->parsed()) return runConfig(choice);
  if (setShortcut->parsed()) return runSetShortcut(choice, *UlvoZuvavShortcutChords::fromRawValue(chordText));
  if (stop->parsed()) return runStop(choice, stopTimeout);
  if (watch->parsed()) {
    std::optional<std::size_t> count;
    if (watchCountOption->count() > 0) count = watchCount;
    std::optional<double> timeout;
    if (watchTimeoutOption->count() > 0) timeout = watchTimeout;
    return runWatch(choice, count, timeout);
  }
  if (status->parsed()) return runStatus(choice);
  return kUsageError;
}
