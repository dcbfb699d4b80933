// ulvo-zuvav-control: the main application's side of the control protocol as
// a command-line tool. Data goes to standard output, one item a line; what a
// person reads goes to standard error. Exit status: 0 success, 1 the
// operation failed, 2 usage error.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LoopTimer.hpp"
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

// The edit distance of two texts, counting a swap of neighbours as one edit
// (the commonest slip in typing).
std::size_t typingDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The valid text a mistyped one most likely meant: the only one that begins
// with it (a word cut short), else the closest within two edits; nothing
// when no guess is good.
std::optional<std::string> nearestText(std::string_view typed, const std::vector<std::string>& valid) {
  std::optional<std::string> best;
  if (!typed.empty()) {
    std::size_t beginning = 0;
    for (const auto& candidate : valid) {
      if (candidate.starts_with(typed) && candidate != best) {
        best = candidate;
        ++beginning;
      }
    }
    if (beginning == 1) return best;
    best.reset();
  }
  std::size_t bestDistance = 3;
  for (const auto& candidate : valid) {
    const auto distance = typingDistance(typed, candidate);
    // A short word is too easily near anything: at most one edit per three
    // letters typed.
    if (distance < bestDistance && distance * 3 <= typed.size()) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::string didYouMean(std::string_view typed, const std::vector<std::string>& valid) {
  auto nearest = nearestText(typed, valid);
  return nearest ? "; did you mean \"" + *nearest + "\"?" : "";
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
// The chords as people know them from Linux desktops, where the key the
// protocol calls Command is Super and Option is Alt.
struct ChordAlias {
  UlvoZuvavShortcutChord chord;
  std::string_view alias;
};
constexpr ChordAlias kChordAliases[] = {
    {UlvoZuvavShortcutChord::shiftCommandSpace, "super+shift+space"},
    {UlvoZuvavShortcutChord::optionCommandSpace, "super+alt+space"},
};

std::string_view aliasOf(UlvoZuvavShortcutChord chord) {
  for (const auto& entry : kChordAliases) {
    if (entry.chord == chord) return entry.alias;
  }
  return {};
}

// Both spellings, e.g. "shift-command-space (super+shift+space)".
std::string describeChord(UlvoZuvavShortcutChord chord) {
  return std::string(UlvoZuvavShortcutChords::rawValue(chord)) + " (" + std::string(aliasOf(chord)) + ")";
}

// The wire text exactly, or an alias in any letter case.
std::optional<UlvoZuvavShortcutChord> chordFromText(std::string_view text) {
  if (auto chord = UlvoZuvavShortcutChords::fromRawValue(text)) return chord;
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& entry : kChordAliases) {
    if (entry.alias == lower) return entry.chord;
  }
  return std::nullopt;
}

std::vector<std::string> chordTexts() {
  std::vector<std::string> texts;
  for (auto chord : UlvoZuvavShortcutChords::allCases) texts.push_back(describeChord(chord));
  return texts;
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
        return "unknown " + what + " \"" + text + "\"" + didYouMean(text, valid) + " (valid: " + list + ")";
      },
      "{" + join(valid, ",") + "}");
}

CLI::Validator chordText() {
  const std::string list = join(chordTexts(), ", ");
  std::vector<std::string> spellings;
  for (auto chord : UlvoZuvavShortcutChords::allCases) {
    spellings.emplace_back(UlvoZuvavShortcutChords::rawValue(chord));
    spellings.emplace_back(aliasOf(chord));
  }
  return CLI::Validator(
      [list, spellings](std::string& text) -> std::string {
        if (chordFromText(text)) return {};
        return "unknown chord \"" + text + "\"" + didYouMean(text, spellings) + " (valid: " + list + ")";
      },
      "{shift-command-space|super+shift+space,option-command-space|super+alt+space}");
}

// Numbers a person can read back in the refusal: a value out of range is
// never echoed as the converter's 309-digit expansion.
constexpr double kMaximumSeconds = 1e9;  // about 31 years
constexpr unsigned long long kMaximumCount = 1000000000ULL;

CLI::Validator secondsText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::string rule = "must be a number of seconds greater than 0 and at most 1000000000";
        if (text.empty() || text.size() > 32) return rule;
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value) || value <= 0 ||
            value > kMaximumSeconds) {
          return rule + " (got \"" + text + "\")";
        }
        return {};
      },
      "SECONDS");
}

CLI::Validator countText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::string rule = "must be a whole number from 1 to 1000000000";
        if (text.empty() || text.size() > 32 ||
            !std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; })) {
          return rule + (text.size() > 32 ? std::string() : " (got \"" + text + "\")");
        }
        const unsigned long long value = text.size() > 10 ? kMaximumCount + 1 : std::strtoull(text.c_str(), nullptr, 10);
        if (value < 1 || value > kMaximumCount) return rule + " (got \"" + text + "\")";
        return {};
      },
      "N");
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
    // The store's own words stay as they are; what to do about it follows.
    const auto* controlError = store.error().controlError();
    if (controlError != nullptr && controlError->errorCase() == UlvoZuvavControlError::Case::appGroupUnavailable) {
      if (auto diagnosis = ulvoZuvavDiagnoseContainer(controlError->payload())) printError(diagnosis->description);
    }
    return std::nullopt;
  }
  return *store;
}

// A container named on the command line must exist: making a whole tree
// because of a typo would leave a second, silent store that no launcher reads.
bool isExistingContainer(const StoreChoice& choice) {
  if (choice.container.empty()) return true;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(choice.container, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    printError("The container directory " + choice.container + " does not exist (--container names an existing directory).");
    return false;
  }
  return true;
}

std::optional<UlvoZuvavReaderLock> takeReaderLock(const UlvoZuvavControlStore& store) {
  auto lock = UlvoZuvavReaderLock::acquire(store.rootURL());
  if (!lock) {
    printError(UlvoZuvavReaderLock::describe(lock.error()));
    return std::nullopt;
  }
  return std::move(*lock);
}

// --- the launcher that runs now ---------------------------------------------

// Who answers, as the launcher's record tells, and the notification center
// through which it hears: the launcher may have been started with another
// runtime directory than this program (a service manager's environment, a
// shell without XDG_RUNTIME_DIR), so it names its own in the record.
struct LauncherContact {
  enum class State {
    running,  // the record's lock is held
    none,     // nobody holds it, or there is no record
    unknown,  // something other than a record stands in its place
  };
  State state = State::none;
  UlvoZuvavLauncherInstance::Record record;
  // unknown: what stands in the record's place. running: why the launcher
  // cannot be woken from here, when `center` is null.
  std::string problem;
  UlvoZuvavNotificationCenter* center = nullptr;
  std::unique_ptr<UlvoZuvavNotificationCenter> ownedCenter;

  std::string pidText() const { return record.pid ? "pid " + std::to_string(*record.pid) : "pid unknown"; }
  std::string who() const { return "The launcher (" + pidText() + ")"; }
};

LauncherContact contactLauncher(const std::filesystem::path& storeRoot) {
  LauncherContact contact;
  auto inspection = UlvoZuvavLauncherInstance::inspect(storeRoot);
  if (!inspection.problem.empty()) {
    contact.state = LauncherContact::State::unknown;
    contact.problem = std::move(inspection.problem);
    return contact;
  }
  if (!inspection.running) return contact;
  contact.state = LauncherContact::State::running;
  contact.record = std::move(*inspection.running);
  auto& own = UlvoZuvavNotificationCenter::darwinNotifyCenter();
  const auto& theirs = contact.record.notificationDirectory;
  if (!theirs || (!theirs->empty() && *theirs == own.directory())) {
    // A record that does not say is taken to mean ours.
    if (own.directory().empty()) {
      contact.problem = "This program found no private notification directory to post in (a runtime directory of "
                        "yours with mode 0700, or ~/.cache), so it cannot wake the launcher.";
    } else {
      contact.center = &own;
    }
    return contact;
  }
  if (theirs->empty()) {
    contact.problem = contact.who() +
                      " has no private notification directory, so nothing can wake it; its log says why "
                      "(\"No private notification directory\").";
    return contact;
  }
  if (auto why = ulvoZuvavNotificationDirectoryProblem(*theirs); !why.empty()) {
    contact.problem = contact.who() + " listens in " + theirs->string() + ", which this program cannot use: " + why + ".";
    return contact;
  }
  contact.ownedCenter = makeUlvoZuvavInotifyCenter(*theirs, UlvoZuvavMainActor::shared());
  contact.center = contact.ownedCenter.get();
  return contact;
}

std::string noLauncherText(const UlvoZuvavControlStore& store) {
  return "No launcher runs for this user (no process holds " +
         UlvoZuvavLauncherInstance::recordURL(store.rootURL()).string() + ")";
}

// "1 second", "0.5 seconds", "2 seconds".
std::string describeSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string(text) + (seconds == 1 ? " second" : " seconds");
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
  std::optional<UlvoZuvavReaderLock> lock;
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

int runPost(const StoreChoice& choice) {
  UlvoZuvavDarwinSignal::post();
  // And where the running launcher listens, when that is elsewhere. Only
  // looked up, never made: a post needs no store.
  const auto container = choice.container.empty()
                             ? UlvoZuvavControlStore::groupContainerURL(UlvoZuvavControlConstants::appGroupIdentifier,
                                                                        fileManager())
                             : std::filesystem::absolute(choice.container);
  auto launcher = contactLauncher(container / "UlvoZuvavControl");
  if (launcher.ownedCenter) UlvoZuvavDarwinSignal::post(*launcher.ownedCenter);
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
  const std::string saved = "Shortcut set to " + describeChord(chord);
  // Looked at after the document is written: a launcher takes its record
  // before it reads the document at start, so one that this misses reads the
  // new chord anyway.
  auto launcher = contactLauncher(store->rootURL());
  if (launcher.state == LauncherContact::State::none) {
    // Nobody would read a configure now, and a launcher that starts reads the
    // document anyway: queueing one would only leave messages piling up
    // towards the queue's limit, each making the next launcher register its
    // shortcut twice.
    printError(saved + "; no launcher runs for this user, so it applies when the launcher next starts.");
    return kSuccess;
  }
  // Also when whether one runs cannot be told: a launcher running without its
  // record must not miss the change.
  const UlvoZuvavControlMessage configure(Kind::configure, UlvoZuvavUUID::random());
  if (auto url = store->enqueue(configure, Direction::appToLauncher, fileManager()); !url) {
    printError(url.error().localizedDescription());
    return kFailure;
  }
  if (launcher.center != nullptr) UlvoZuvavDarwinSignal::post(*launcher.center);
  switch (launcher.state) {
    case LauncherContact::State::running:
      if (launcher.center != nullptr) {
        printError(saved + "; the launcher (" + launcher.pidText() + ") was asked to apply it now.");
      } else {
        printError(launcher.problem);
        printError(saved + " and configure queued; the launcher applies it when it next reads its queue or starts.");
      }
      break;
    case LauncherContact::State::unknown:
      printError(launcher.problem);
      printError(saved + " and configure queued for a launcher that may run; otherwise it applies when the launcher "
                 "next starts.");
      break;
    case LauncherContact::State::none:
      break;
  }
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
  std::function<void()> onInterrupt;
  // Before anything else, so a signal never kills us half-way with the
  // default action.
  mainActor.onTerminationSignal([&](int) {
    if (isFinished) return;
    if (onInterrupt) {
      onInterrupt();
    } else {
      printError("Interrupted before the launcher acknowledged; terminate was not sent.");
      finish(kFailure);
    }
  });

  auto store = openStore(choice);
  if (!store) return kFailure;
  auto lock = takeReaderLock(*store);
  if (!lock) return kFailure;

  // A request nobody reads would be answered by nothing but the timeout: say
  // why now instead, and send nothing.
  auto launcher = contactLauncher(store->rootURL());
  if (launcher.state == LauncherContact::State::none) {
    printError(noLauncherText(*store) + "; there is nothing to stop.");
    return kFailure;
  }
  if (launcher.center == nullptr) {
    printError(launcher.problem);
    printError("Nothing was sent.");
    return kFailure;
  }

  UlvoZuvavStopHandshake handshake(*store, fileManager(), UlvoZuvavUUID::random(), launcher.center);
  // Giving up: a prepare-stop left queued would make the next launcher to
  // start release its shortcut at once, for a stop no one completes.
  auto giveUp = [&](const std::string& why) {
    auto withdrawn = handshake.withdrawPrepareStop();
    if (!withdrawn) {
      printError(why + "; the request could not be withdrawn: " + withdrawn.error().localizedDescription());
    } else if (*withdrawn) {
      printError(why + "; the request was withdrawn.");
    } else {
      printError(why + "; the launcher took the request but did not answer.");
    }
    finish(kFailure);
  };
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
    printError("Stopped the launcher (" + launcher.pidText() + "): it released its shortcut and was told to terminate.");
    finish(kSuccess);
  };

  // Observing before the request goes out, so the acknowledgement's signal
  // cannot come before we listen.
  auto observer = UlvoZuvavDarwinObserver::make(readMessages, *launcher.center, mainActor);
  observer->start();
  auto timer = LoopTimer::start(mainActor, std::chrono::duration<double>(timeoutSeconds), [&] {
    if (isFinished) return;
    giveUp("The launcher did not acknowledge the stop request " + handshake.identifier().uuidString() +
           " within " + describeSeconds(timeoutSeconds) + "; terminate was not sent");
  });
  if (!timer) {
    printError(timer.error().description());
    return kFailure;
  }
  if (auto sent = handshake.sendPrepareStop(); !sent) {
    printError(sent.error().localizedDescription());
    return kFailure;
  }
  onInterrupt = [&] { giveUp("Interrupted before the launcher acknowledged; terminate was not sent"); };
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
      printError("Timed out after " + describeSeconds(*timeoutSeconds) + " with " + std::to_string(taken) + " of " +
                 std::to_string(*count) + (*count == 1 ? " message." : " messages."));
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

// What the configuration document says, or why it is not read: a document
// that is present but refused is not the same as none at all.
std::string describeConfiguration(const UlvoZuvavControlStore& store) {
  if (auto configuration = store.readConfiguration(fileManager())) return configuration->encode();
  auto root = fileManager().openDirectory(store.containerURL(), store.rootURL().filename());
  if (!root) return "unreadable (" + root.error().description() + ")";
  const auto name = store.configurationURL().filename().string();
  auto data = (*root)->readRegularFile(name, static_cast<std::size_t>(UlvoZuvavControlConstants::maximumMessageBytes));
  if (!data) {
    if (data.error().code == std::errc::no_such_file_or_directory) return "none";
    return "unreadable (" + data.error().description() + ")";
  }
  auto decoded = UlvoZuvavControlConfiguration::decode(*data);
  if (!decoded) return "unreadable (" + decoded.error().description() + ")";
  return "unreadable (version " + std::to_string(decoded->version()) + "; only version " +
         std::to_string(UlvoZuvavControlConstants::protocolVersion) + " is read)";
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
  if (auto holder = UlvoZuvavReaderLock::holder(store->rootURL())) {
    printLine("launcher-to-app reader: " + (holder->pid ? "pid " + std::to_string(*holder->pid) : "pid unknown"));
  } else {
    printLine("launcher-to-app reader: none");
  }
  const auto inspection = UlvoZuvavLauncherInstance::inspect(store->rootURL());
  if (const auto& launcher = inspection.running) {
    printLine("launcher: " + (launcher->pid ? "pid " + std::to_string(*launcher->pid) : "pid unknown"));
    if (launcher->backEnd.empty()) {
      printLine("back end: not chosen yet");
    } else {
      printLine("back end: " + launcher->backEnd + " (trigger " +
                (launcher->trigger.empty() ? std::string("unknown") : launcher->trigger) + ")");
    }
    if (!launcher->problem.empty()) printLine("shortcut problem: " + launcher->problem);
    if (launcher->notificationDirectory) {
      printLine("launcher notifications: " + (launcher->notificationDirectory->empty()
                                                  ? std::string("none (nothing can wake it)")
                                                  : launcher->notificationDirectory->string()));
    }
  } else if (!inspection.problem.empty()) {
    printLine("launcher: unknown (" + inspection.problem + ")");
  } else {
    printLine("launcher: none");
  }
  const std::string configuration = describeConfiguration(*store);
  printLine("configuration: " + configuration);
  // What the launcher registers: the document's chord, or its default when
  // there is no valid document.
  const auto chord = store->readConfiguration(fileManager());
  printLine("shortcut: " + describeChord(chord ? chord->chord() : UlvoZuvavShortcutChord::shiftCommandSpace) +
            (chord ? "" : ", the default"));
  return kSuccess;
}

int runPress(const StoreChoice& choice) {
  auto store = openStore(choice);
  if (!store) return kFailure;
  // A post nobody observes would vanish without a trace; say so instead.
  auto launcher = contactLauncher(store->rootURL());
  if (launcher.state == LauncherContact::State::none) {
    printError(noLauncherText(*store) +
               "; nothing was pressed. Start it with `systemctl --user start ulvo-zuvav-launcher.service`, or "
               "log in again where the package's autostart entry runs it.");
    return kFailure;
  }
  if (launcher.center == nullptr) {
    printError(launcher.problem);
    printError("Nothing was pressed.");
    return kFailure;
  }
  launcher.center->postNotification(UlvoZuvavLauncherInstance::pressSignalName);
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
  const auto chords = chordText();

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
      "set-shortcut",
      "Save the shortcut in the configuration document, queue configure for the running launcher and post; with no "
      "launcher running only save it (a launcher reads the document when it starts)");
  setShortcut->add_option("CHORD", chordText, "The new shortcut: a wire text or super+shift+space, super+alt+space")
      ->required()
      ->check(chords);

  double stopTimeout = 5;
  auto* stop = app.add_subcommand(
      "stop",
      "Stop the launcher: send prepare-stop, wait for its did-unregister-hotkey, then send terminate. Other "
      "messages read meanwhile are printed. Exit 1 at once when no launcher runs; exit 1 on timeout or "
      "SIGINT/SIGTERM, without sending terminate and withdrawing the prepare-stop if the launcher has not taken it");
  stop->add_option("--timeout", stopTimeout, "Seconds to wait for the acknowledgement")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(secondsText());

  std::size_t watchCount = 0;
  double watchTimeout = 0;
  auto* watch = app.add_subcommand(
      "watch",
      "Read launcher-to-app as the main application does: at start and on every signal, printing each message. "
      "Runs until COUNT messages (exit 0), the timeout (exit 0, or 1 when COUNT was not reached), or SIGINT/SIGTERM "
      "(exit 0)");
  auto* watchCountOption =
      watch->add_option("--count", watchCount, "Stop after this many messages")->type_name("N")->check(countText());
  auto* watchTimeoutOption = watch->add_option("--timeout", watchTimeout, "Stop after this many seconds")
                                 ->type_name("SECONDS")
                                 ->check(secondsText());

  auto* status = app.add_subcommand(
      "status",
      "Describe the store and the launcher: container, root, queued files per direction, reader, the running "
      "launcher with its back end and trigger, configuration, shortcut");

  auto* press = app.add_subcommand(
      "press", "Make the running launcher act as if its shortcut were pressed; exit 1 when no launcher runs");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A mistyped option: name the one that was meant, among those of the
    // command given (and the global ones, which may follow it).
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
      for (const auto& extra : app.remaining(true)) {
        if (extra.size() < 2 || extra[0] != '-') continue;
        const std::string typed = extra.substr(0, extra.find('='));
        const CLI::App* command = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
        std::vector<std::string> options;
        for (const CLI::App* level : {command, static_cast<const CLI::App*>(&app)}) {
          for (const auto* option : level->get_options()) {
            for (const auto& name : option->get_lnames()) {
              if (std::ranges::find(options, "--" + name) == options.end()) options.push_back("--" + name);
            }
          }
          if (level == &app) break;
        }
        const std::string where = command == &app ? "" : " for " + command->get_name();
        const auto nearest = nearestText(typed, options);
        printError("unknown option \"" + typed + "\"" + where +
                   (nearest ? "; did you mean \"" + *nearest + "\"?" : " (valid: " + join(options, ", ") + ")"));
        printError("Run with --help for more information.");
        return kUsageError;
      }
    }
    // A mistyped command would otherwise read only as a missing one.
    if (app.get_subcommands().empty() && !app.remaining().empty()) {
      std::vector<std::string> commands;
      for (const auto* command : app.get_subcommands({})) commands.push_back(command->get_name());
      const std::string typed = app.remaining().front();
      printError("unknown command \"" + typed + "\"" + didYouMean(typed, commands) + " (valid: " +
                 join(commands, ", ") + ")");
      printError("Run with --help for more information.");
      return kUsageError;
    }
    // Help and version are successes and print to standard output.
    const int code = app.exit(error);
    return code == 0 ? kSuccess : kUsageError;
  }

  auto direction = [&] { return *UlvoZuvavControlDirections::fromRawValue(directionText); };
  auto kind = [&] { return *UlvoZuvavControlMessage::kindFromRawValue(kindText); };

  if (!isExistingContainer(choice)) return kFailure;
  if (enqueue->parsed()) return runEnqueue(choice, direction(), kind(), identifierText);
  if (drain->parsed()) return runDrain(choice, direction());
  if (has->parsed()) return runHas(choice, kind(), direction());
  if (post->parsed()) return runPost(choice);
  if (config->parsed()) return runConfig(choice);
  if (setShortcut->parsed()) return runSetShortcut(choice, *chordFromText(chordText));
  if (stop->parsed()) return runStop(choice, stopTimeout);
  if (watch->parsed()) {
    std::optional<std::size_t> count;
    if (watchCountOption->count() > 0) count = watchCount;
    std::optional<double> timeout;
    if (watchTimeoutOption->count() > 0) timeout = watchTimeout;
    return runWatch(choice, count, timeout);
  }
  if (status->parsed()) return runStatus(choice);
  if (press->parsed()) return runPress(choice);
  return kUsageError;
}
