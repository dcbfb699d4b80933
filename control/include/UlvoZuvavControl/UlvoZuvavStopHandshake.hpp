#pragma once

#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControlStore.hpp"
#include "UlvoZuvavControl/UlvoZuvavFileManager.hpp"

class UlvoZuvavNotificationCenter;

// The main application's half of the stop handshake:
//   1. enqueue prepare-stop X into "app-to-launcher" and post;
//   2. wait for did-unregister-hotkey X in "launcher-to-app";
//   3. enqueue terminate X and post.
// The launcher terminates only on a terminate naming the prepare-stop it
// carried out, so X is fixed for the life of one handshake. Every enqueue is
// followed by a post: the launcher reads its queue only at start and on the
// signal. The object does no waiting itself; its owner drains
// "launcher-to-app" (it must be the one reader, see UlvoZuvavReaderLock) and
// hands each batch to take().
//
// Giving up: a prepare-stop nobody answered stays queued, and a launcher that
// starts later would drain it at once and release its shortcut for a stop
// that no one completes. An owner that stops waiting calls
// withdrawPrepareStop() to take it back.
class UlvoZuvavStopHandshake {
 public:
  // `center`: where the posts go; null for the process's own center.
  UlvoZuvavStopHandshake(UlvoZuvavControlStore store, UlvoZuvavFileManager& fileManager, UlvoZuvavUUID identifier,
                         UlvoZuvavNotificationCenter* center = nullptr);

  const UlvoZuvavUUID& identifier() const { return identifier_; }

  // Fails at once, sending nothing, when no launcher runs for the store: a
  // platform error with std::errc::no_such_process naming the launcher record
  // (see UlvoZuvavLauncherInstance). When something other than a regular file
  // stands in the record's place, whether a launcher runs cannot be told and
  // it fails with std::errc::invalid_argument. Otherwise fails only when the
  // enqueue does.
  [[nodiscard]] UlvoZuvavResult<void> sendPrepareStop() const;

  // Notes whether the batch holds the acknowledgement of X and returns every
  // other message, in order: a drain removes what it returns, so the caller
  // must handle them (an acknowledgement of another identifier among them).
  std::vector<UlvoZuvavControlMessage> take(const std::vector<UlvoZuvavControlMessage>& batch);
  bool isAcknowledged() const { return isAcknowledged_; }

  // Only meaningful once acknowledged; sending it earlier would be ignored by
  // the launcher, which has not prepared for X yet.
  [[nodiscard]] UlvoZuvavResult<void> sendTerminate() const;

  // Removes our prepare-stop X from "app-to-launcher" if it still waits
  // there: every queued file is read and only one whose message is exactly
  // prepare-stop X is removed; nothing else is touched. True when it was
  // removed, false when it was not queued any more (the launcher took it,
  // possibly while we looked). Fails with the platform's error when the queue
  // cannot be opened or listed, or the file cannot be removed. No post
  // follows: the launcher has nothing new to read.
  [[nodiscard]] UlvoZuvavResult<bool> withdrawPrepareStop() const;

 private:
  UlvoZuvavResult<void> send(UlvoZuvavControlMessage::Kind kind) const;

  UlvoZuvavControlStore store_;
  UlvoZuvavFileManager& fileManager_;
  UlvoZuvavUUID identifier_;
  UlvoZuvavNotificationCenter* center_;
  bool isAcknowledged_ = false;
};
