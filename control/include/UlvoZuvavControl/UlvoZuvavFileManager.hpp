#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"

// The file operations the store needs, at task level. The store holds no file
// manager; every operation is handed one, so tests can put a faulty one in
// place of the real file system.
class UlvoZuvavFileManager {
 public:
  virtual ~UlvoZuvavFileManager() = default;

  // The shared container of an application group, or nothing when this
  // program is not entitled to that group or the container is unsafe.
  virtual std::optional<std::filesystem::path> containerURL(std::string_view appGroupIdentifier) = 0;

  // The current user's home directory.
  virtual std::filesystem::path homeDirectoryForCurrentUser() = 0;

  // Creates the directory and any missing parents; an existing directory is
  // success, anything else in the way is an error.
  virtual std::expected<void, UlvoZuvavPlatformError> createDirectory(const std::filesystem::path& url) = 0;

  // The names of the directory's immediate entries, without hidden ones (a
  // leading full stop), in the order the file system lists them.
  virtual std::expected<std::vector<std::string>, UlvoZuvavPlatformError> contentsOfDirectory(
      const std::filesystem::path& url) = 0;

  // The whole content of a regular file of at most `limit` bytes. The entry is
  // opened without following a symbolic link and without blocking, its size is
  // taken from the opened descriptor, and at most limit + 1 bytes are ever
  // read: a link, a FIFO, a device, a directory, a larger file or one that
  // grew past the limit while being read is an error, never a hang.
  virtual std::expected<std::string, UlvoZuvavPlatformError> readRegularFile(const std::filesystem::path& url,
                                                                            std::size_t limit) = 0;

  // Writes `data` whole to a hidden temporary file beside `url` and renames it
  // into place, so a reader sees the old file, the new file, or none; never a
  // part. On any failure the temporary file is removed. With `durable` the
  // data is flushed to the disk before the rename.
  virtual std::expected<void, UlvoZuvavPlatformError> writeAtomically(const std::filesystem::path& url,
                                                                      std::string_view data, bool durable) = 0;

  // Removes one entry: a symbolic link as a link (never its target), a file,
  // or an empty directory. Never recurses.
  virtual std::expected<void, UlvoZuvavPlatformError> removeItem(const std::filesystem::path& url) = 0;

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
