#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"

// Why the file manager refused a directory of the store although it exists:
// using it could lead an operation out of the user's own private tree. These
// codes travel in a UlvoZuvavPlatformError like the system's own.
enum class UlvoZuvavUnsafeDirectory {
  symbolicLink = 1,  // a link stands where the directory belongs; it is never followed
  notPrivate,        // not owned by the effective user, or others may write in it
};

const std::error_category& ulvoZuvavUnsafeDirectoryCategory();
std::error_code make_error_code(UlvoZuvavUnsafeDirectory problem);

template <>
struct std::is_error_code_enum<UlvoZuvavUnsafeDirectory> : std::true_type {};

// One directory of the store, opened for one operation once every directory
// from the container down to it has passed the check (see
// UlvoZuvavFileManager::openDirectory). Everything done through it happens in
// the directory that was checked, whatever is done to its path meanwhile:
// a `name` is always one entry of this directory, never a path.
class UlvoZuvavDirectory {
 public:
  virtual ~UlvoZuvavDirectory() = default;

  // The path it was opened by: for error texts and for naming files to the
  // caller, never used to reach the directory again.
  virtual const std::filesystem::path& url() const = 0;

  // The names of its immediate entries, without hidden ones (a leading full
  // stop), in the order the file system lists them.
  virtual std::expected<std::vector<std::string>, UlvoZuvavPlatformError> contents() = 0;

  // The whole content of a regular file of at most `limit` bytes. The entry is
  // opened without following a symbolic link and without blocking, its size is
  // taken from the opened descriptor, and at most limit + 1 bytes are ever
  // read: a link, a FIFO, a device, a directory, a larger file or one that
  // grew past the limit while being read is an error, never a hang.
  virtual std::expected<std::string, UlvoZuvavPlatformError> readRegularFile(std::string_view name,
                                                                            std::size_t limit) = 0;

  // Writes `data` whole to a hidden temporary file in this directory and
  // renames it to `name`, so a reader sees the old file, the new file, or
  // none; never a part. The file is readable by the owner only. On any
  // failure the temporary file is removed. With `durable` the data and then
  // the directory are flushed to the disk.
  virtual std::expected<void, UlvoZuvavPlatformError> writeAtomically(std::string_view name, std::string_view data,
                                                                      bool durable) = 0;

  // Removes one entry: a symbolic link as a link (never its target), a file,
  // or an empty directory. Never recurses.
  virtual std::expected<void, UlvoZuvavPlatformError> removeItem(std::string_view name) = 0;
};

// The file operations the store needs, at task level. The store holds no file
// manager; every operation is handed one, so tests can put a faulty one in
// place of the real file system.
//
// Every place of the store is named as a container and a path relative to it.
// The container is where the checked part begins: the path up to it is
// resolved as any program would (a home behind /home -> /var/home is fine),
// while the container itself and each directory below it is opened without
// following a link and must be a real directory owned by the effective user
// that no one else may write in; the container must moreover grant the group
// and others nothing at all. A directory is checked every time it is opened,
// so a tree swapped after one operation is refused by the next. (The POSIX
// file manager keeps the checked directories open between operations and
// checks each again by its name, one fstatat a level: still the directory
// it holds, still not a link, still ours alone.)
class UlvoZuvavFileManager {
 public:
  virtual ~UlvoZuvavFileManager() = default;

  // The shared container of an application group, made when missing, or
  // nothing when this program is not entitled to that group or the container
  // fails the check.
  virtual std::optional<std::filesystem::path> containerURL(std::string_view appGroupIdentifier) = 0;

  // The current user's home directory.
  virtual std::filesystem::path homeDirectoryForCurrentUser() = 0;

  // Makes the container (with any missing parents) and then each directory of
  // `relative` below it. Every directory it makes is mode 0700 whatever the
  // umask. A directory that exists is success when it passes the check;
  // anything else in the way is an error.
  virtual std::expected<void, UlvoZuvavPlatformError> createDirectory(const std::filesystem::path& container,
                                                                      const std::filesystem::path& relative) = 0;

  // Opens `relative` below the container (empty: the container itself),
  // checking the container and every directory on the way. Never creates
  // anything.
  virtual std::expected<std::unique_ptr<UlvoZuvavDirectory>, UlvoZuvavPlatformError> openDirectory(
      const std::filesystem::path& container, const std::filesystem::path& relative) = 0;

  // The process's file manager: the POSIX file system, with application-group
  // containers granted by the program's embedded entitlements.
  static UlvoZuvavFileManager& defaultManager();
};

// The wall clock; a seam so tests can put two messages in one microsecond.
class UlvoZuvavClock {
 public:
  virtual ~UlvoZuvavClock() = default;
  // Seconds since 1970-01-01 00:00:00 UTC; negative before 1970.
  virtual double secondsSince1970() = 0;

  static UlvoZuvavClock& system();
};
