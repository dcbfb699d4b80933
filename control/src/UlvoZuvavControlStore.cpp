#include "UlvoZuvavControl/UlvoZuvavControlStore.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr std::string_view kRootName = "UlvoZuvavControl";
constexpr std::string_view kConfigurationName = "configuration.json";
constexpr auto kMaximumBytes = static_cast<std::size_t>(UlvoZuvavControlConstants::maximumMessageBytes);
constexpr auto kMaximumQueued = static_cast<std::size_t>(UlvoZuvavControlConstants::maximumQueuedMessages);

// Extension exactly "json", compared case-sensitively: "x.JSON" is not queued.
bool isQueuedFileName(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

// The queued names of an opened queue directory, ascending in byte order.
// Every name enqueue writes starts with a zero-filled 20-digit microsecond
// count, so name order is enqueue order. Names in one directory are
// distinct, so an unstable sort gives the same order as a stable one.
UlvoZuvavResult<std::vector<std::string>> queuedFileNames(UlvoZuvavDirectory& queue) {
  auto names = queue.contents();
  if (!names) return std::unexpected(names.error());
  std::erase_if(*names, [](const std::string& name) { return !isQueuedFileName(name); });
  std::ranges::sort(*names);
  return std::move(*names);
}

// The store's places relative to its container. Every operation opens its
// directory through the file manager, which checks the container and each
// directory below it on the way, every time: the store never trusts a
// directory because it was fine at start.
std::filesystem::path relativeQueue(UlvoZuvavControlDirection direction) {
  return std::filesystem::path(kRootName) / UlvoZuvavControlDirections::rawValue(direction);
}

// queueURL/name, built as one string: appending to a copy of the directory's
// path would copy and re-split all of its components for every file, which
// on a full queue costs more than the file system calls themselves.
std::filesystem::path queuedFileURL(const std::filesystem::path& queueURL, std::string_view name) {
  const std::string& directory = queueURL.native();
  std::string url;
  url.reserve(directory.size() + 1 + name.size());
  url += directory;
  if (!directory.empty() && directory.back() != '/') url += '/';
  url += name;
  return std::filesystem::path(std::move(url));
}

// Microseconds since 1970, truncated toward zero. A clock before 1970 (or
// absurdly far ahead) has no representable time stamp, and a wrapped or
// negative stamp would sort the message before everything already queued,
// so enqueue refuses instead of writing a misordered file.
std::expected<std::uint64_t, UlvoZuvavPlatformError> timeStamp(UlvoZuvavClock& clock) {
  const double microseconds = clock.secondsSince1970() * 1'000'000.0;
  if (!(microseconds >= 0.0 && microseconds < 18446744073709551616.0)) {
    return std::unexpected(UlvoZuvavPlatformError{std::make_error_code(std::errc::result_out_of_range),
                                                  "time-stamp the control message (the system clock is set "
                                                  "before 1970)",
                                                  ""});
  }
  return static_cast<std::uint64_t>(microseconds);
}

}  // namespace

UlvoZuvavResult<UlvoZuvavControlStore> UlvoZuvavControlStore::fromAppGroupIdentifier(
    std::string_view appGroupIdentifier, UlvoZuvavFileManager& fileManager) {
  auto container = fileManager.containerURL(appGroupIdentifier);
  if (!container) {
    return std::unexpected(UlvoZuvavControlError::appGroupUnavailable(std::string(appGroupIdentifier)));
  }
  return fromRootURL(*container, fileManager);
}

UlvoZuvavResult<UlvoZuvavControlStore> UlvoZuvavControlStore::fromRootURL(const std::filesystem::path& containerURL,
                                                                         UlvoZuvavFileManager& fileManager) {
  UlvoZuvavControlStore store(containerURL / kRootName);
  const auto container = store.containerURL();
  // Creating an existing directory is success, so every start of either
  // process can construct the store on the same tree without a lock.
  if (auto made = fileManager.createDirectory(container, kRootName); !made) return std::unexpected(made.error());
  for (const auto direction : UlvoZuvavControlDirections::allCases) {
    if (auto made = fileManager.createDirectory(container, relativeQueue(direction)); !made) {
      return std::unexpected(made.error());
    }
  }
  return store;
}

std::filesystem::path UlvoZuvavControlStore::groupContainerURL(std::string_view appGroupIdentifier,
                                                               UlvoZuvavFileManager& fileManager) {
  return fileManager.homeDirectoryForCurrentUser() / "Library" / "Group Containers" / appGroupIdentifier;
}

std::filesystem::path UlvoZuvavControlStore::queueURL(UlvoZuvavControlDirection direction) const {
  return rootURL_ / UlvoZuvavControlDirections::rawValue(direction);
}

std::filesystem::path UlvoZuvavControlStore::configurationURL() const { return rootURL_ / kConfigurationName; }

std::filesystem::path UlvoZuvavControlStore::containerURL() const { return rootURL_.parent_path(); }

UlvoZuvavResult<void> UlvoZuvavControlStore::checkDirectories(UlvoZuvavFileManager& fileManager) const {
  // Opening a queue checks the container and the root on the way.
  for (const auto direction : UlvoZuvavControlDirections::allCases) {
    if (auto opened = fileManager.openDirectory(containerURL(), relativeQueue(direction)); !opened) {
      return std::unexpected(opened.error());
    }
  }
  return {};
}

UlvoZuvavResult<std::vector<std::filesystem::path>> UlvoZuvavControlStore::queuedFileURLs(
    const std::filesystem::path& queueURL, UlvoZuvavFileManager& fileManager) {
  // A queue directory lies two levels below its container; it is opened and
  // checked from there like every other directory of the store.
  const auto queue = queueURL.has_filename() ? queueURL : queueURL.parent_path();
  const auto root = queue.parent_path();
  auto directory = fileManager.openDirectory(root.parent_path(), root.filename() / queue.filename());
  if (!directory) return std::unexpected(directory.error());
  auto names = queuedFileNames(**directory);
  if (!names) return std::unexpected(names.error());
  std::vector<std::filesystem::path> urls;
  urls.reserve(names->size());
  for (const auto& name : *names) urls.push_back(queuedFileURL(queue, name));
  return urls;
}

UlvoZuvavResult<std::filesystem::path> UlvoZuvavControlStore::enqueue(const UlvoZuvavControlMessage& message,
                                                                      UlvoZuvavControlDirection direction,
                                                                      UlvoZuvavFileManager& fileManager,
                                                                      UlvoZuvavClock& clock) const {
  if (!message.isAcceptable(direction)) return std::unexpected(UlvoZuvavControlError::invalidDirection());
  // Never creates a missing queue directory: a failure to open or list it
  // is the answer, and so is a directory that fails the check.
  auto directory = fileManager.openDirectory(containerURL(), relativeQueue(direction));
  if (!directory) return std::unexpected(directory.error());
  auto& queue = **directory;
  // Only the count matters here, so the names are neither sorted nor made
  // into URLs: this runs between a key press and the toggle.
  auto names = queue.contents();
  if (!names) return std::unexpected(names.error());
  // Every queued file counts, valid or not. The check and the write are two
  // steps, so racing writers may overshoot a little; drain bounds its take.
  if (static_cast<std::size_t>(std::ranges::count_if(*names, isQueuedFileName)) >= kMaximumQueued) {
    return std::unexpected(UlvoZuvavControlError::queueFull());
  }
  const std::string data = message.encode();
  if (data.size() > kMaximumBytes) return std::unexpected(UlvoZuvavControlError::messageTooLarge());
  auto stamp = timeStamp(clock);
  if (!stamp) return std::unexpected(stamp.error());

  char name[64];
  std::snprintf(name, sizeof name, "%020" PRIu64 "-%s.json", *stamp, message.identifier().uuidString().c_str());
  // Not made durable: a queue file is a live wake-up for a process that is
  // running now. After a power loss a lost toggle is harmless, while an fsync
  // per key press would put disk latency between the press and the toggle.
  if (auto written = queue.writeAtomically(name, data, /*durable=*/false); !written) {
    return std::unexpected(written.error());
  }
  return queuedFileURL(queueURL(direction), name);
}

std::vector<UlvoZuvavControlMessage> UlvoZuvavControlStore::drain(UlvoZuvavControlDirection direction,
                                                                  UlvoZuvavFileManager& fileManager) const {
  std::vector<UlvoZuvavControlMessage> result;
  // A directory that is missing, unlistable or fails the check is an empty
  // queue: nothing behind a link or in another user's tree is read or removed.
  auto directory = fileManager.openDirectory(containerURL(), relativeQueue(direction));
  if (!directory) return result;
  auto& queue = **directory;
  auto names = queuedFileNames(queue);
  if (!names) return result;
  result.reserve(std::min(names->size(), kMaximumQueued));
  for (const auto& name : *names) {
    if (result.size() < kMaximumQueued) {
      // The file manager refuses anything but a regular file of at most the
      // boundary, without following links and without blocking; such an
      // entry is removed below like any unreadable file.
      if (auto data = queue.readRegularFile(name, kMaximumBytes)) {
        if (auto message = UlvoZuvavControlMessage::decode(*data); message && message->isAcceptable(direction)) {
          result.push_back(*message);
        }
      }
    }
    // Every listed file goes, valid or not, so one bad file cannot wedge the
    // queue. A failed removal leaves it for a later drain to meet again.
    (void)queue.removeItem(name);
  }
  return result;
}

bool UlvoZuvavControlStore::hasQueuedMessage(UlvoZuvavControlMessage::Kind kind, UlvoZuvavControlDirection direction,
                                             UlvoZuvavFileManager& fileManager) const {
  if (!UlvoZuvavControlMessage::isPermitted(kind, direction)) return false;
  auto directory = fileManager.openDirectory(containerURL(), relativeQueue(direction));
  if (!directory) return false;
  auto& queue = **directory;
  auto names = queuedFileNames(queue);
  if (!names) return false;
  for (const auto& name : *names) {
    auto data = queue.readRegularFile(name, kMaximumBytes);
    if (!data) continue;
    auto message = UlvoZuvavControlMessage::decode(*data);
    if (!message || message->version() != UlvoZuvavControlConstants::protocolVersion) continue;
    if (message->kind() == kind) return true;
  }
  return false;
}

std::optional<UlvoZuvavControlConfiguration> UlvoZuvavControlStore::readConfiguration(
    UlvoZuvavFileManager& fileManager) const {
  auto root = fileManager.openDirectory(containerURL(), kRootName);
  if (!root) return std::nullopt;
  auto data = (*root)->readRegularFile(kConfigurationName, kMaximumBytes);
  if (!data) return std::nullopt;
  auto configuration = UlvoZuvavControlConfiguration::decode(*data);
  if (!configuration || configuration->version() != UlvoZuvavControlConstants::protocolVersion) return std::nullopt;
  return *configuration;
}

UlvoZuvavResult<void> UlvoZuvavControlStore::writeConfiguration(const UlvoZuvavControlConfiguration& configuration,
                                                                UlvoZuvavFileManager& fileManager) const {
  if (configuration.version() != UlvoZuvavControlConstants::protocolVersion) {
    return std::unexpected(UlvoZuvavControlError::invalidConfiguration());
  }
  const std::string data = configuration.encode();
  if (data.size() > kMaximumBytes) return std::unexpected(UlvoZuvavControlError::messageTooLarge());
  auto root = fileManager.openDirectory(containerURL(), kRootName);
  if (!root) return std::unexpected(root.error());
  // The document is the user's lasting choice of shortcut: flushed before it
  // replaces the old one, so a crash leaves the old or the new, never none.
  if (auto written = (*root)->writeAtomically(kConfigurationName, data, /*durable=*/true); !written) {
    return std::unexpected(written.error());
  }
  return {};
}
