#include "UlvoZuvavControl/UlvoZuvavStopHandshake.hpp"

#include <cerrno>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavDarwinSignal.hpp"
#include "UlvoZuvavControl/UlvoZuvavLauncherInstance.hpp"

using Kind = UlvoZuvavControlMessage::Kind;

UlvoZuvavStopHandshake::UlvoZuvavStopHandshake(UlvoZuvavControlStore store, UlvoZuvavFileManager& fileManager,
                                               UlvoZuvavUUID identifier, UlvoZuvavNotificationCenter* center)
    : store_(std::move(store)), fileManager_(fileManager), identifier_(identifier), center_(center) {}

UlvoZuvavResult<void> UlvoZuvavStopHandshake::sendPrepareStop() const {
  // With no launcher nothing would ever answer: the caller learns it now
  // instead of at the end of its wait, and no request is left behind for a
  // launcher that starts later (it would release its shortcut at once).
  const auto launcher = UlvoZuvavLauncherInstance::inspect(store_.rootURL());
  if (!launcher.running) {
    const auto record = UlvoZuvavLauncherInstance::recordURL(store_.rootURL()).string();
    if (!launcher.problem.empty()) {
      return std::unexpected(UlvoZuvavPlatformError{std::make_error_code(std::errc::invalid_argument),
                                                    "trust the launcher record, which is not a regular file,", record});
    }
    return std::unexpected(UlvoZuvavPlatformError{std::make_error_code(std::errc::no_such_process),
                                                  "find a running launcher: no process holds", record});
  }
  return send(Kind::prepareStop);
}

UlvoZuvavResult<void> UlvoZuvavStopHandshake::sendTerminate() const { return send(Kind::terminate); }

UlvoZuvavResult<void> UlvoZuvavStopHandshake::send(Kind kind) const {
  const UlvoZuvavControlMessage message(kind, identifier_);
  auto written = store_.enqueue(message, UlvoZuvavControlDirection::appToLauncher, fileManager_);
  if (!written) return std::unexpected(written.error());
  if (center_ != nullptr) {
    UlvoZuvavDarwinSignal::post(*center_);
  } else {
    UlvoZuvavDarwinSignal::post();
  }
  return {};
}

std::vector<UlvoZuvavControlMessage> UlvoZuvavStopHandshake::take(const std::vector<UlvoZuvavControlMessage>& batch) {
  std::vector<UlvoZuvavControlMessage> others;
  for (const auto& message : batch) {
    // A repeated acknowledgement of X after the first is just another message.
    if (!isAcknowledged_ && message.kind() == Kind::didUnregisterHotKey && message.identifier() == identifier_) {
      isAcknowledged_ = true;
      continue;
    }
    others.push_back(message);
  }
  return others;
}

UlvoZuvavResult<bool> UlvoZuvavStopHandshake::withdrawPrepareStop() const {
  const UlvoZuvavControlMessage ours(Kind::prepareStop, identifier_);
  const auto queueURL = store_.queueURL(UlvoZuvavControlDirection::appToLauncher);
  // Through the checked directory, like the store's own operations: a queue
  // swapped for a link leads nowhere.
  auto directory = fileManager_.openDirectory(store_.containerURL(), queueURL.lexically_relative(store_.containerURL()));
  if (!directory) return std::unexpected(directory.error());
  auto names = (*directory)->contents();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (!name.ends_with(".json")) continue;
    // Judged by content, not by name: the entry is removed only when its
    // message is ours, whatever else shares the queue.
    auto data = (*directory)->readRegularFile(name, static_cast<std::size_t>(UlvoZuvavControlConstants::maximumMessageBytes));
    if (!data) continue;
    auto message = UlvoZuvavControlMessage::decode(*data);
    if (!message || *message != ours) continue;
    auto removed = (*directory)->removeItem(name);
    if (removed) return true;
    // The launcher drained it between our read and our removal.
    if (removed.error().code == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(removed.error());
  }
  return false;
}
