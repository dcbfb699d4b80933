#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Application bundles on Linux.
//
// A bundle is a directory holding a manifest at `Contents/Info.desktop`, a
// desktop-entry file (freedesktop syntax):
//
//     [Desktop Entry]
//     Type=Application
//     Name=Ulvo Zuvav
//     X-Bundle-Identifier=com.tarnwheel.ulvo.zuvav
//     X-Bundle-Executable=Contents/Linux/Ulvo Zuvav
//
// Only the first `[Desktop Entry]` group is read; other groups, other keys
// (Type and Name are there for desktop tools and are not checked), localised
// keys, comment lines (`#`) and blank lines are ignored. Spaces around the
// first `=` are ignored and a value is taken as written up to the end of the
// line, so names with spaces need no quoting; the desktop-entry escapes
// `\s \n \t \r \\` are decoded. There is no shell expansion and no Exec field
// code: the launcher never reads Exec.
//
// X-Bundle-Identifier is the bundle's identifier; empty, or given twice in the
// group, means none. X-Bundle-Executable is the program to start, relative to
// the bundle directory, without `..` components; an absolute path, an empty
// value or a repeated key means the manifest names no executable.
//
// A program's bundle is the nearest ancestor directory of its executable file
// that holds a manifest; an executable with no such ancestor is a bare
// executable, and its bundle is its own directory (which names no identifier).
// An inner bundle (the launcher's, four levels inside the main application's)
// is therefore its own bundle, not part of the outer one.
struct LauncherBundleManifest {
  // Relative to a bundle directory.
  static constexpr std::string_view path = "Contents/Info.desktop";

  std::optional<std::string> identifier;
  std::optional<std::filesystem::path> executable;

  // The keys of the first [Desktop Entry] group of a manifest's text.
  static LauncherBundleManifest parse(std::string_view text);
  // The manifest of the bundle at `bundleURL`; no value when it is missing,
  // not a regular file, unreadable or implausibly large.
  //
  // A press asks for the same one or two manifests every time, so the last
  // few read are kept, each with the identity of the file it came from
  // (device, inode, size, modification and change times). One stat of the
  // path then answers: a file replaced, renamed over, written, truncated or
  // touched has another identity and is read anew. A file is kept only once
  // its change time lies two seconds before the read (the coarsest timestamp
  // a local file system keeps), so a write in the same timestamp tick as the
  // read, which would leave the identity as it was, can never be missed.
  static std::optional<LauncherBundleManifest> read(const std::filesystem::path& bundleURL);

  friend bool operator==(const LauncherBundleManifest&, const LauncherBundleManifest&) = default;
};

// The manifests LauncherBundleManifest::read keeps, by the manifest file's
// path, with the identity of the file each was read from. Thread-safe; a
// handful of entries, all dropped when it is full, so a scan that meets many
// bundles cannot make it grow.
class LauncherManifestCache {
 public:
  // A file changed (its change time, which no one can set) this many seconds
  // or less before it was read is not kept.
  static constexpr time_t settledSeconds = 2;
  static constexpr std::size_t capacity = 8;

  // The manifest kept for `path` when `status`, a stat of that path taken
  // now, names the very file and content it was read from: same device,
  // inode, size, modification and change times to the nanosecond.
  std::optional<LauncherBundleManifest> find(const std::string& path, const struct stat& status);

  // Keeps `manifest`, read from the file `status` describes (a stat of the
  // descriptor it was read through), unless that file changed no more than
  // settledSeconds before `now` (wall-clock time).
  void keep(const std::string& path, const struct stat& status, const LauncherBundleManifest& manifest,
            const timespec& now);

  // The one LauncherBundleManifest::read uses.
  static LauncherManifestCache& shared();

 private:
  struct Entry {
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    LauncherBundleManifest manifest;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Whether `directory` holds a manifest (a regular file; its content unread).
bool launcherHoldsManifest(const std::filesystem::path& directory);

// What `directory` says of itself as a bundle: no value when it holds no
// manifest (launcherHoldsManifest); else its manifest, empty (no identifier,
// no executable) when the file cannot be read or is implausibly large. One
// stat when the manifest is one read before (LauncherBundleManifest::read).
std::optional<LauncherBundleManifest> launcherBundleManifestIn(const std::filesystem::path& directory);

// The nearest ancestor of `executable` holding a manifest.
std::optional<std::filesystem::path> launcherNearestBundle(const std::filesystem::path& executable);

// The whole of a regular file of at most `limit` bytes, opened relative to
// `directoryFd` without blocking (a FIFO or a device planted there is refused
// instead of hanging the caller). No value for anything else. /proc files
// report size 0, so for them only the read is bounded. The buffer is sized
// to the file (grown as a /proc file turns out longer), never to the limit.
std::optional<std::string> launcherReadSmallRegularFileAt(int directoryFd, const char* path, std::size_t limit);
