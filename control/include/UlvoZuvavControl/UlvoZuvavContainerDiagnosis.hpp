#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "UlvoZuvavControl/UlvoZuvavEntitlements.hpp"
#include "UlvoZuvavControl/UlvoZuvavFileManager.hpp"

// Why an application group's container is unavailable. The store reports only
// appGroupUnavailable, in fixed words that programs and logs rely on; this
// says what a person can do about it, as a second line beside that text.
struct UlvoZuvavContainerDiagnosis {
  enum class Reason {
    notEntitled,    // the program's embedded entitlements do not name the group
    symbolicLink,   // the container is a link (never followed)
    notADirectory,  // something other than a directory stands there
    wrongOwner,     // owned by another user
    notPrivate,     // grants the group or others some permission
    cannotCreate,   // missing, and making it failed (a parent is in the way)
  };

  Reason reason;
  std::filesystem::path containerURL;  // empty for notEntitled
  std::string description;             // one sentence for a person, with what to do
};

// The reason the container of `appGroupIdentifier` cannot be used, or nothing
// when it can (the problem may have been mended meanwhile). Changes nothing,
// except that a missing container is made, as resolving the store would.
std::optional<UlvoZuvavContainerDiagnosis> ulvoZuvavDiagnoseContainer(
    std::string_view appGroupIdentifier, UlvoZuvavFileManager& fileManager = UlvoZuvavFileManager::defaultManager(),
    const UlvoZuvavEntitlements& entitlements = UlvoZuvavEntitlements::embedded());
