#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControlConfiguration.hpp"
#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"
#include "UlvoZuvavControl/UlvoZuvavControlMessage.hpp"
#include "UlvoZuvavControl/UlvoZuvavFileManager.hpp"

// The control store: the directory tree both processes share inside the
// application-group container.
//
//   UlvoZuvavControl/                  rootURL
//   UlvoZuvavControl/app-to-launcher/  queue files for the launcher
//   UlvoZuvavControl/launcher-to-app/  queue files for the main application
//   UlvoZuvavControl/configuration.json
//
// A plain copyable value holding only its root. It takes no lock of any kind:
// safety between processes rests on atomic whole-file writes, unique
// time-ordered names and one reader per direction. Operations that write fail
// with an error value; operations that read never fail (bad input reads as
// nothing and bad queue files are removed).
//
// The container is where trust begins: every operation opens the directories
// it uses from the container down, without following links, checks them
// (checkDirectories), and then works only through the opened directory, so a
// path swapped between the check and the use cannot redirect it.
class UlvoZuvavControlStore {
 public:
  // Resolves the group's container through the file manager, then builds the
  // tree there. Fails with appGroupUnavailable (the identifier as given) when
  // there is no container, or with the directory creation's error.
  static UlvoZuvavResult<UlvoZuvavControlStore> fromAppGroupIdentifier(std::string_view appGroupIdentifier,
                                                                      UlvoZuvavFileManager& fileManager);

  // `containerURL` is the container, not the root: the root is
  // containerURL/UlvoZuvavControl. Creates the root and both queue
  // directories (existing ones are fine), stopping at the first failure.
  static UlvoZuvavResult<UlvoZuvavControlStore> fromRootURL(const std::filesystem::path& containerURL,
                                                           UlvoZuvavFileManager& fileManager);

  // <home>/Library/Group Containers/<identifier>; computes only, touches nothing.
  static std::filesystem::path groupContainerURL(std::string_view appGroupIdentifier,
                                                 UlvoZuvavFileManager& fileManager);

  const std::filesystem::path& rootURL() const { return rootURL_; }
  // The container the store was made in: rootURL without its last component.
  std::filesystem::path containerURL() const;
  std::filesystem::path queueURL(UlvoZuvavControlDirection direction) const;
  std::filesystem::path configurationURL() const;

  // Writes one queue file, checking in this order: the direction rule
  // (invalidDirection), opening the queue directory (its error, also for a
  // directory that fails the check of checkDirectories), the listing (its
  // error), the capacity of 256 queued
  // files (queueFull), the encoded size of 2048 bytes (messageTooLarge), the
  // clock, then an atomic write. Nothing is written on any failure. Never
  // creates the queue directory. Returns the new file's URL.
  UlvoZuvavResult<std::filesystem::path> enqueue(const UlvoZuvavControlMessage& message,
                                                 UlvoZuvavControlDirection direction,
                                                 UlvoZuvavFileManager& fileManager,
                                                 UlvoZuvavClock& clock = UlvoZuvavClock::system()) const;

  // Takes every queued file of the direction in name order, removing each
  // (a failed removal is ignored), and returns the valid messages, at most
  // 256. Never fails; an unlistable directory, or one that fails the check
  // of checkDirectories, is an empty queue and nothing is removed.
  std::vector<UlvoZuvavControlMessage> drain(UlvoZuvavControlDirection direction,
                                             UlvoZuvavFileManager& fileManager) const;

  // Whether a valid message of `kind` waits in the direction; changes nothing.
  bool hasQueuedMessage(UlvoZuvavControlMessage::Kind kind, UlvoZuvavControlDirection direction,
                        UlvoZuvavFileManager& fileManager) const;

  // The saved configuration, or nothing when it is missing, too large,
  // undecodable or of another version. Never fails, never repairs.
  std::optional<UlvoZuvavControlConfiguration> readConfiguration(UlvoZuvavFileManager& fileManager) const;

  // Checks the version (invalidConfiguration), then the size
  // (messageTooLarge), then replaces the document atomically and durably.
  UlvoZuvavResult<void> writeConfiguration(const UlvoZuvavControlConfiguration& configuration,
                                           UlvoZuvavFileManager& fileManager) const;

  // Whether the container, the root and both queue directories are as every
  // operation requires them: real directories (never symbolic links), owned
  // by the effective user, that no one else may write in, the container
  // granting others nothing at all. The first failure, naming the directory;
  // an operation meeting it fails (enqueue, writeConfiguration) or reads as
  // nothing (drain, hasQueuedMessage, readConfiguration). Changes nothing.
  UlvoZuvavResult<void> checkDirectories(UlvoZuvavFileManager& fileManager) const;

  // The queued files of a queue directory (not hidden, extension exactly
  // "json"), ascending by name in byte order. `queueURL` is a store's queue
  // (queueURL(direction)): it is opened and checked from its container, two
  // levels up, like every directory of the store.
  static UlvoZuvavResult<std::vector<std::filesystem::path>> queuedFileURLs(const std::filesystem::path& queueURL,
                                                                           UlvoZuvavFileManager& fileManager);

  friend bool operator==(const UlvoZuvavControlStore&, const UlvoZuvavControlStore&) = default;

 private:
  explicit UlvoZuvavControlStore(std::filesystem::path rootURL) : rootURL_(std::move(rootURL)) {}
  std::filesystem::path rootURL_;
};
