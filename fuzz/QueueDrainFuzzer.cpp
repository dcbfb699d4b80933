// A whole drain of a queue directory built from the fuzzer's bytes, on the
// real file system through the real POSIX file manager, checked against what
// the drain promises: at most 256 messages, each valid for the direction, in
// name order; every queued entry it can remove is gone; nothing else is
// touched; no link is followed; no entry is read past its bound. Before the
// drain, hasQueuedMessage and enqueue meet the same directory.
//
// The input is a direction byte ('l' drains launcher-to-app, anything else
// app-to-launcher) and then entries, each ended by a NUL byte:
//
//   <type><name>/<content>
//
//   f  regular file holding <content> (also any type not listed here)
//   m  regular file holding a message; <content>[0] picks its kind and
//      <content>[1], when present, its version
//   M  200 to 327 valid messages named <name>-<index>.json: past the cap
//   b  regular file of 2040 + 4 * <content>[0] bytes: a valid message padded
//      with spaces, so only the size can refuse it
//   h  1 GiB sparse regular file starting with a valid message
//   r  hard link to a valid message file outside the queue
//   l  symbolic link to a valid message file outside the queue
//   z  symbolic link to /dev/zero
//   g  symbolic link to a 1 GiB sparse file outside the queue
//   d  dangling symbolic link
//   D  symbolic link to a directory outside the queue
//   p  FIFO (no writer ever opens it)
//   s  socket
//   e  empty directory
//   n  directory holding a message file
//
// The seeds in fuzz/corpus/queue-drain are in this form.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "control/support/ObservingFileManager.hpp"

namespace {

using Direction = UlvoZuvavControlDirection;
using Kind = UlvoZuvavControlMessage::Kind;

constexpr std::size_t kLimit = static_cast<std::size_t>(UlvoZuvavControlConstants::maximumMessageBytes);
constexpr std::size_t kCap = static_cast<std::size_t>(UlvoZuvavControlConstants::maximumQueuedMessages);
constexpr off_t kHuge = off_t{1} << 30;
// Keeps one input's work small enough for thousands of runs a second.
constexpr std::size_t kMaximumEntries = 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "queue-drain: %s\n", what.c_str());
  std::abort();
}

void require(bool condition, const std::string& what) {
  if (!condition) fail(what);
}

std::string readWhole(const std::filesystem::path& path) {
  std::string data;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return data;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return data;
}

bool writeWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Bytes this thread has read through read(2) and its kin, from the kernel's
// own count: the drain's reads are measured where they happen, not where the
// file manager says they happen.
std::uint64_t bytesReadByThisThread() {
  const std::string io = readWhole("/proc/thread-self/io");
  const auto at = io.find("rchar: ");
  if (at == std::string::npos) fail("no rchar in /proc/thread-self/io");
  return std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

UlvoZuvavUUID identifierFor(std::uint64_t serial) {
  UlvoZuvavUUID::Bytes bytes{};
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(serial >> (8 * i));
  bytes[0] = 0xF0;
  return UlvoZuvavUUID(bytes);
}

Kind permittedKind(Direction direction) {
  return direction == Direction::appToLauncher ? Kind::configure : Kind::toggle;
}

// The file manager the drain gets: the real one, with every read checked
// against the bound the drain must ask for.
class BoundCheckingFileManager final : public testsupport::ObservingFileManager {
 public:
  std::size_t reads = 0;

 private:
  void didRead(std::string_view /*name*/, std::size_t limit, const ReadResult& data) override {
    ++reads;
    require(limit == kLimit, "a read asked for " + std::to_string(limit) + " bytes");
    if (data) require(data->size() <= kLimit, "a read returned more than the bound");
  }
};

enum class EntryType { regular, hugeRegular, hardLink, symlink, fifo, socket, emptyDirectory, fullDirectory };

struct Entry {
  std::string name;
  EntryType type = EntryType::regular;
  // What a reader of the entry meets: the bytes of a regular file (a hard
  // link's too); unset for everything that is not a regular file or is over
  // the bound.
  std::optional<std::string> contents;
};

// Fixtures outside the queue, made once: what links point at, checked after
// every run to be exactly as made.
struct Outside {
  std::filesystem::path directory;
  std::filesystem::path message[2];  // a valid message for each direction
  std::string messageBytes[2];
  std::filesystem::path sparse;
  std::filesystem::path linkedDirectory;
  std::string innerBytes;
};

struct World {
  std::filesystem::path root;
  std::optional<UlvoZuvavControlStore> store;
  Outside outside;
  std::uint64_t serial = 0;
};

World* world = nullptr;

void removeWorld() {
  if (world == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(world->root, ignored);
}

std::string validMessage(Direction direction, std::uint64_t serial) {
  return UlvoZuvavControlMessage(permittedKind(direction), identifierFor(serial)).encode();
}

void makeWorld() {
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern = std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
                        "/ulvo-zuvav-queue-drain-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the temporary directory");
  world = new World;
  world->root = pattern;
  std::atexit(removeWorld);

  auto store = UlvoZuvavControlStore::fromRootURL(world->root / "container", UlvoZuvavFileManager::defaultManager());
  if (!store) fail("cannot make the store: " + store.error().localizedDescription());
  world->store = *store;

  Outside& outside = world->outside;
  outside.directory = world->root / "outside";
  std::filesystem::create_directory(outside.directory);
  for (const auto direction : UlvoZuvavControlDirections::allCases) {
    const auto index = static_cast<std::size_t>(direction);
    outside.message[index] = outside.directory / ("message-" + std::to_string(index) + ".json");
    outside.messageBytes[index] = validMessage(direction, 0xA000 + index);
    int fd = ::open(outside.message[index].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !writeWhole(fd, outside.messageBytes[index])) fail("cannot write an outside message");
    ::close(fd);
  }
  outside.sparse = outside.directory / "sparse.json";
  int fd = ::open(outside.sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !writeWhole(fd, outside.messageBytes[0]) || ::ftruncate(fd, kHuge) != 0) {
    fail("cannot make the sparse file");
  }
  ::close(fd);
  outside.linkedDirectory = outside.directory / "linked";
  std::filesystem::create_directory(outside.linkedDirectory);
  outside.innerBytes = outside.messageBytes[0];
  fd = ::open((outside.linkedDirectory / "inner.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !writeWhole(fd, outside.innerBytes)) fail("cannot write into the linked directory");
  ::close(fd);
}

void checkOutsideUntouched() {
  const Outside& outside = world->outside;
  for (int index = 0; index < 2; ++index) {
    require(readWhole(outside.message[index]) == outside.messageBytes[index], "a hard-linked or linked file changed");
  }
  struct stat info {};
  require(::lstat(outside.sparse.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == kHuge,
          "the sparse link target changed");
  require(readWhole(outside.linkedDirectory / "inner.json") == outside.innerBytes,
          "the linked directory's content changed");
}

// The rule of the store, stated again: not hidden, extension exactly "json".
bool isQueued(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.substr(dot + 1) == "json";
}

bool isUsableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX;
}

class Builder {
 public:
  Builder(int directoryFd, Direction direction) : directoryFd_(directoryFd), direction_(direction) {}

  std::vector<Entry> entries;

  void add(char type, const std::string& name, std::string_view content) {
    if (entries.size() >= kMaximumEntries || !isUsableName(name)) return;
    const auto index = static_cast<std::size_t>(direction_);
    const Outside& outside = world->outside;
    switch (type) {
      case 'm': {
        auto kind = content.empty() ? permittedKind(direction_)
                                    : UlvoZuvavControlMessage::allKinds[static_cast<unsigned char>(content[0]) % 5];
        std::string bytes = UlvoZuvavControlMessage(kind, identifierFor(++world->serial)).encode();
        if (content.size() > 1) {
          // Another version: the wire form with its number replaced.
          bytes.replace(bytes.rfind(':') + 1, 1, std::to_string(static_cast<int>(content[1]) - '0'));
        }
        regular(name, bytes);
        break;
      }
      case 'M': {
        const int count = 200 + (content.empty() ? 0 : static_cast<unsigned char>(content[0]) % 128);
        for (int i = 0; i < count; ++i) {
          char suffix[16];
          std::snprintf(suffix, sizeof suffix, "-%03d.json", i);
          if (!isUsableName(name + suffix)) return;
          regular(name + suffix, validMessage(direction_, ++world->serial));
        }
        break;
      }
      case 'b': {
        const std::size_t size = 2040 + 4 * (content.empty() ? 0 : static_cast<unsigned char>(content[0]));
        std::string bytes = validMessage(direction_, ++world->serial);
        bytes.resize(size, ' ');
        regular(name, bytes);
        break;
      }
      case 'h': {
        int fd = ::openat(directoryFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const bool made = writeWhole(fd, validMessage(direction_, ++world->serial)) && ::ftruncate(fd, kHuge) == 0;
        ::close(fd);
        if (!made) fail("cannot make a huge file");
        entries.push_back({name, EntryType::hugeRegular, std::nullopt});
        break;
      }
      case 'r':
        if (::linkat(AT_FDCWD, outside.message[index].c_str(), directoryFd_, name.c_str(), 0) == 0) {
          entries.push_back({name, EntryType::hardLink, outside.messageBytes[index]});
        }
        break;
      case 'l':
        link(name, outside.message[index]);
        break;
      case 'z':
        link(name, "/dev/zero");
        break;
      case 'g':
        link(name, outside.sparse);
        break;
      case 'd':
        link(name, outside.directory / "missing.json");
        break;
      case 'D':
        link(name, outside.linkedDirectory);
        break;
      case 'p':
        if (::mkfifoat(directoryFd_, name.c_str(), 0600) == 0) entries.push_back({name, EntryType::fifo, {}});
        break;
      case 's':
        if (::mknodat(directoryFd_, name.c_str(), S_IFSOCK | 0600, 0) == 0) {
          entries.push_back({name, EntryType::socket, {}});
        }
        break;
      case 'e':
        if (::mkdirat(directoryFd_, name.c_str(), 0700) == 0) {
          entries.push_back({name, EntryType::emptyDirectory, {}});
        }
        break;
      case 'n':
        if (::mkdirat(directoryFd_, name.c_str(), 0700) == 0) {
          int inner = ::openat(directoryFd_, (name + "/inner.json").c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (inner < 0 || !writeWhole(inner, outside.innerBytes)) fail("cannot fill a directory");
          ::close(inner);
          entries.push_back({name, EntryType::fullDirectory, {}});
        }
        break;
      default:
        regular(name, content);
        break;
    }
  }

 private:
  void regular(const std::string& name, std::string_view bytes) {
    int fd = ::openat(directoryFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;  // a name given twice
    if (!writeWhole(fd, bytes)) fail("cannot write a queue entry");
    ::close(fd);
    entries.push_back({name, EntryType::regular, std::string(bytes)});
  }

  void link(const std::string& name, const std::filesystem::path& target) {
    if (::symlinkat(target.c_str(), directoryFd_, name.c_str()) == 0) {
      entries.push_back({name, EntryType::symlink, std::nullopt});
    }
  }

  int directoryFd_;
  Direction direction_;
};

// What a valid read of the entry gives, by the store's own rules.
std::optional<UlvoZuvavControlMessage> readable(const Entry& entry) {
  if (!entry.contents || entry.contents->size() > kLimit) return std::nullopt;
  auto message = UlvoZuvavControlMessage::decode(*entry.contents);
  if (!message) return std::nullopt;
  return *message;
}

void clear(const std::filesystem::path& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::string describe(const std::vector<UlvoZuvavControlMessage>& messages) {
  std::string text;
  for (const auto& message : messages) text += message.encode() + "\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const Direction direction =
      !input.empty() && input.front() == 'l' ? Direction::launcherToApp : Direction::appToLauncher;
  if (!input.empty()) input.remove_prefix(1);

  const UlvoZuvavControlStore& store = *world->store;
  const auto queue = store.queueURL(direction);
  auto& real = UlvoZuvavFileManager::defaultManager();

  int directoryFd = ::open(queue.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) fail("cannot open the queue directory");
  Builder builder(directoryFd, direction);
  while (!input.empty()) {
    const auto end = std::min(input.find('\0'), input.size());
    std::string_view record = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    if (record.empty()) continue;
    const char type = record.front();
    record.remove_prefix(1);
    const auto slash = record.find('/');
    const std::string name(record.substr(0, slash));
    const std::string_view content = slash == std::string_view::npos ? std::string_view() : record.substr(slash + 1);
    builder.add(type, name, content);
  }
  ::close(directoryFd);
  std::vector<Entry>& entries = builder.entries;

  // Enqueue counts every queued entry, whatever it is, and refuses at the cap.
  std::size_t queuedCount = 0;
  for (const auto& entry : entries) queuedCount += isQueued(entry.name);
  const UlvoZuvavControlMessage ours(permittedKind(direction), identifierFor(++world->serial));
  auto enqueued = store.enqueue(ours, direction, real);
  if (queuedCount >= kCap) {
    require(!enqueued && enqueued.error().controlError() != nullptr &&
                enqueued.error().controlError()->errorCase() == UlvoZuvavControlError::Case::queueFull,
            "enqueue did not refuse a full queue (" + std::to_string(queuedCount) + " queued)");
  } else {
    require(enqueued.has_value(), "enqueue failed beside " + std::to_string(queuedCount) + " queued entries");
    require(enqueued->parent_path() == queue, "enqueue wrote outside the queue");
    entries.push_back({enqueued->filename().string(), EntryType::regular, ours.encode()});
  }

  std::vector<const Entry*> queued;
  for (const auto& entry : entries) {
    if (isQueued(entry.name)) queued.push_back(&entry);
  }
  std::ranges::sort(queued, [](const Entry* a, const Entry* b) { return a->name < b->name; });

  // hasQueuedMessage: the direction rule first, then any readable version-1
  // message of the kind; it removes nothing.
  for (const auto kind : UlvoZuvavControlMessage::allKinds) {
    bool expected = false;
    if (UlvoZuvavControlMessage::isPermitted(kind, direction)) {
      for (const Entry* entry : queued) {
        auto message = readable(*entry);
        expected = expected || (message && message->version() == UlvoZuvavControlConstants::protocolVersion &&
                                message->kind() == kind);
      }
    }
    require(store.hasQueuedMessage(kind, direction, real) == expected, "hasQueuedMessage disagrees");
  }

  // The drain, by its own rules: name order, the first 256 valid messages.
  std::vector<UlvoZuvavControlMessage> expected;
  for (const Entry* entry : queued) {
    if (expected.size() >= kCap) break;
    if (auto message = readable(*entry); message && message->isAcceptable(direction)) expected.push_back(*message);
  }

  BoundCheckingFileManager watching;
  const std::uint64_t readBefore = bytesReadByThisThread();
  const auto drained = store.drain(direction, watching);
  const std::uint64_t readAfter = bytesReadByThisThread();

  require(drained.size() <= kCap, "more than 256 messages");
  for (const auto& message : drained) require(message.isAcceptable(direction), "a message invalid for the direction");
  if (drained != expected) {
    fail("the drain returned\n" + describe(drained) + "instead of\n" + describe(expected));
  }
  require(watching.reads <= queued.size(), "more reads than queued entries");
  // Everything read: at most one byte past the bound per entry, plus the
  // two small reads of the counter itself.
  require(readAfter - readBefore <= watching.reads * (kLimit + 1) + 4096,
          "the drain read " + std::to_string(readAfter - readBefore) + " bytes for " +
              std::to_string(watching.reads) + " entries");

  // Every queued entry the file manager can remove is gone (a link as a
  // link, a directory only when empty); everything else is as it was.
  std::size_t kept = 0;
  for (const auto& entry : entries) {
    const auto path = queue / entry.name;
    struct stat info {};
    const bool exists = ::lstat(path.c_str(), &info) == 0;
    const bool stays = !isQueued(entry.name) || entry.type == EntryType::fullDirectory;
    if (!stays) {
      require(!exists, "the queued entry " + entry.name + " is still there");
      continue;
    }
    require(exists, "the entry " + entry.name + " was removed");
    ++kept;
    switch (entry.type) {
      case EntryType::regular:
      case EntryType::hardLink:
        require(S_ISREG(info.st_mode) && readWhole(path) == *entry.contents, "the entry " + entry.name + " changed");
        break;
      case EntryType::hugeRegular:
        require(S_ISREG(info.st_mode) && info.st_size == kHuge, "the entry " + entry.name + " changed");
        break;
      case EntryType::symlink:
        require(S_ISLNK(info.st_mode), "the link " + entry.name + " changed");
        break;
      case EntryType::fifo:
        require(S_ISFIFO(info.st_mode), "the FIFO " + entry.name + " changed");
        break;
      case EntryType::socket:
        require(S_ISSOCK(info.st_mode), "the socket " + entry.name + " changed");
        break;
      case EntryType::emptyDirectory:
        require(S_ISDIR(info.st_mode), "the directory " + entry.name + " changed");
        break;
      case EntryType::fullDirectory:
        require(S_ISDIR(info.st_mode) && readWhole(path / "inner.json") == world->outside.innerBytes,
                "the directory " + entry.name + " or its content changed");
        break;
    }
  }
  std::size_t present = 0;
  for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(queue)) ++present;
  require(present == kept, "the drain left or made entries nobody put there");
  checkOutsideUntouched();

  clear(queue);
  return 0;
}
