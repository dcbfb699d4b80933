/*
 * Explains in words why an application group's container cannot be used on Linux. The checks run
 * in order and the first failure wins: the entitlement, then what lies at the container path (a
 * link, a non-directory, another owner, access for group or others), then whether it can be made.
 * No diagnosis means the container is usable. Every description except the entitlement one is
 * prefixed with a note about HOME when HOME was passed over.
 */
#include "UlvoZuvavControl/UlvoZuvavContainerDiagnosis.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "UlvoZuvavControl/UlvoZuvavControlStore.hpp"

namespace {

// Keeps the permission and special bits only, so a directory of mode 040755 prints as 0755.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The container lies under the home directory, which comes from HOME only
// when that is an absolute path. A HOME that was passed over is the likeliest
// cause of a container in an unexpected place, so it is named first.
std::string homeNote(const std::filesystem::path& home) {
  const char* value = std::getenv("HOME");
  // An absolute HOME was used as the home directory, so there is nothing to add.
  if (value != nullptr && value[0] == '/') return {};
  const std::string why = value == nullptr ? std::string("HOME is not set")
                                           : "HOME is \"" + std::string(value) + "\", not an absolute path, so it was ignored";
  return why + ", and " + home.string() + " was used as the home directory instead; set HOME to the absolute path of "
         "your home directory. ";
}

}  // namespace

namespace {

std::optional<UlvoZuvavContainerDiagnosis> diagnose(std::string_view appGroupIdentifier,
                                                    UlvoZuvavFileManager& fileManager,
                                                    const UlvoZuvavEntitlements& entitlements) {
  using Reason = UlvoZuvavContainerDiagnosis::Reason;
  const std::string group(appGroupIdentifier);
  if (!entitlements.grants(appGroupIdentifier)) {
    return UlvoZuvavContainerDiagnosis{
        Reason::notEntitled, {},
        "This program's embedded entitlements do not name the application group " + group +
            " (embed them with ulvo_zuvav_embed_entitlements, or ulvo-zuvav-embed-entitlements for pkg-config "
            "builds)."};
  }
  const auto container = UlvoZuvavControlStore::groupContainerURL(appGroupIdentifier, fileManager);
  const std::string where = container.string();
  struct stat status {};
  // lstat rather than stat, so a link is reported as a link instead of being judged by its target;
  // a failing lstat, as for a missing container, falls through to the creation step.
  if (::lstat(container.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) {
      return UlvoZuvavContainerDiagnosis{Reason::symbolicLink, container,
                                         "The container " + where +
                                             " is a symbolic link, which is never followed; put a directory there."};
    }
    if (!S_ISDIR(status.st_mode)) {
      return UlvoZuvavContainerDiagnosis{Reason::notADirectory, container,
                                         "The container " + where + " is not a directory."};
    }
    // Compared with the effective uid, the identity the process acts as when it opens and creates
    // files.
    if (status.st_uid != ::geteuid()) {
      return UlvoZuvavContainerDiagnosis{Reason::wrongOwner, container,
                                         "The container " + where + " belongs to uid " +
                                             std::to_string(status.st_uid) + ", not to this user (uid " +
                                             std::to_string(::geteuid()) + ")."};
    }
    // 077 covers every group and other bit: mode 0750 fails, 0700 passes.
    if ((status.st_mode & 077) != 0) {
      return UlvoZuvavContainerDiagnosis{Reason::notPrivate, container,
                                         "The container " + where + " has mode " + octal(status.st_mode) +
                                             "; it must grant the group and others nothing (chmod 700 " + where +
                                             ")."};
    }
  }
  // Reached when nothing is at the path or it passed every check above; if creation fails, its
  // error's description becomes the reason shown.
  if (auto made = fileManager.createDirectory(container, {}); !made) {
    return UlvoZuvavContainerDiagnosis{Reason::cannotCreate, container,
                                       "The container " + where + " cannot be made: " + made.error().description()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<UlvoZuvavContainerDiagnosis> ulvoZuvavDiagnoseContainer(std::string_view appGroupIdentifier,
                                                                      UlvoZuvavFileManager& fileManager,
                                                                      const UlvoZuvavEntitlements& entitlements) {
  auto diagnosis = diagnose(appGroupIdentifier, fileManager, entitlements);
  // The HOME note is left off notEntitled, which is decided before any path is looked at.
  if (diagnosis && diagnosis->reason != UlvoZuvavContainerDiagnosis::Reason::notEntitled) {
    diagnosis->description = homeNote(fileManager.homeDirectoryForCurrentUser()) + diagnosis->description;
  }
  return diagnosis;
}
