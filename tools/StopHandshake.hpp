#pragma once

#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControlStore.hpp"
#include "UlvoZuvavControl/UlvoZuvavFileManager.hpp"

// The main application's half of the stop handshake:
//   1. enqueue prepare-stop X into "app-to-launcher" and post;
//   2. wait for did-unregister-hotkey X in "launcher-to-app";
//   3. enqueue terminate X and post.
// The launcher terminates only on a terminate naming the prepare-stop it
// carried out, so X is fixed for the life of one handshake. Every enqueue is
// followed by a post: the launcher reads its queue only at start and on the
// signal. The object does no waiting itself; its owner drains
// "launcher-to-app" (it must be the one reader) and hands each batch to
// take().
class StopHandshake {
 public:
  StopHandshake(UlvoZuvavControlStore store, UlvoZuvavFileManager& fileManager, UlvoZuvavUUID identifier);

  const UlvoZuvavUUID& identifier() const { return identifier_; }

  [[nodiscard]] UlvoZuvavResult<void> sendPrepareStop() const;

  // Notes whether the batch holds the acknowledgement of X and returns every
  // other message, in order: a drain removes what it returns, so the caller
  // must handle them (an acknowledgement of another identifier among them).
  std::vector<UlvoZuvavControlMessage> take(const std::vector<UlvoZuvavControlMessage>& batch);
  bool isAcknowledged() const { return isAcknowledged_; }

  // Only meaningful once acknowledged; sending it earlier would be ignored by
  // the launcher, which has not prepared for X yet.
  [[nodiscard]] UlvoZuvavResult<void> sendTerminate() const;

 private:
  UlvoZuvavResult<void> send(UlvoZuvavControlMessage::Kind kind) const;

  UlvoZuvavControlStore store_;
  UlvoZuvavFileManager& fileManager_;
  UlvoZuvavUUID identifier_;
  bool isAcknowledged_ = false;
};
