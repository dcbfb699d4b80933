/*
 * Sends prepare-stop and terminate messages for one fixed identifier, and filters drained batches
 * for the launcher's matching acknowledgement, which it records in isAcknowledged_.
 */
#include "StopHandshake.hpp"

#include <utility>

#include "UlvoZuvavControl/UlvoZuvavDarwinSignal.hpp"

using Kind = UlvoZuvavControlMessage::Kind;

StopHandshake::StopHandshake(UlvoZuvavControlStore store, UlvoZuvavFileManager& fileManager,
                             UlvoZuvavUUID identifier)
    : store_(std::move(store)), fileManager_(fileManager), identifier_(identifier) {}

UlvoZuvavResult<void> StopHandshake::sendPrepareStop() const { return send(Kind::prepareStop); }

UlvoZuvavResult<void> StopHandshake::sendTerminate() const { return send(Kind::terminate); }

UlvoZuvavResult<void> StopHandshake::send(Kind kind) const {
  const UlvoZuvavControlMessage message(kind, identifier_);
  auto written = store_.enqueue(message, UlvoZuvavControlDirection::appToLauncher, fileManager_);
  // A failed enqueue returns its error before posting, so the launcher is never woken for a
  // message that was not written.
  if (!written) return std::unexpected(written.error());
  UlvoZuvavDarwinSignal::post();
  return {};
}

std::vector<UlvoZuvavControlMessage> StopHandshake::take(const std::vector<UlvoZuvavControlMessage>& batch) {
  std::vector<UlvoZuvavControlMessage> others;
  for (const auto& message : batch) {
    // A repeated acknowledgement of X after the first is just another message.
    if (!isAcknowledged_ && message.kind() == Kind::didUnregisterHotKey && message.identifier() == identifier_) {
      isAcknowledged_ = true;
      continue;
    }
    // Every other message keeps its batch order, including acknowledgements that name other
    // identifiers.
    others.push_back(message);
  }
  return others;
}
