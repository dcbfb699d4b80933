// Entries of every kind in the launcher's inbound queue, end to end through
// the real launcher: links to /dev/zero, to a 1 GiB sparse file, to a
// directory and to nowhere, a FIFO nobody writes, a socket, directories named
// like queue files, a file another process keeps appending to, a 3000-byte
// file, a file the launcher may not read, and names the queue must ignore.
// The launcher must stay responsive, read no entry past its bound, remove
// exactly the queued entries it can remove, and leave every link target as
// it was. Each hostile entry that holds a message holds a prepare-stop: had
// the launcher taken one, it would have released its shortcut and
// acknowledged, which the test would see.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "control/support/ObservingFileManager.hpp"
#include "reliability/support/Reliability.hpp"

namespace {

using Direction = UlvoZuvavControlDirection;
using Kind = UlvoZuvavControlMessage::Kind;
using reliability::LauncherSandbox;
using testsupport::TemporaryDirectory;
using ::testing::HasSubstr;

constexpr off_t kHuge = off_t{1} << 30;
constexpr std::uint64_t kBound = UlvoZuvavControlConstants::maximumMessageBytes + 1;

std::string prepareStop(std::uint64_t serial) {
  return UlvoZuvavControlMessage(Kind::prepareStop, reliability::sequencedIdentifier(0xBAD, serial)).encode();
}

void writeBytes(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string readPrefix(const std::filesystem::path& path, std::size_t size) {
  std::string data(size, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd >= 0 ? ::pread(fd, data.data(), size, 0) : -1;
  if (fd >= 0) ::close(fd);
  data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return data;
}

timespec accessTimeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {-1, 0};
  return info.st_atim;
}

constexpr timespec kLongAgo{978307200, 0};  // 2001-01-01

void makeLongAgo(const std::filesystem::path& path) {
  const timespec times[2] = {kLongAgo, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool isLongAgo(const std::filesystem::path& path) {
  const timespec atime = accessTimeOf(path);
  return atime.tv_sec == kLongAgo.tv_sec && atime.tv_nsec == kLongAgo.tv_nsec;
}

// Whether reading a file moves its access time here (not on a noatime mount):
// only then does an unchanged access time prove a file was not read.
bool accessTimesTellReads(const std::filesystem::path& scratch) {
  const auto probe = scratch / "atime-probe";
  writeBytes(probe, "probe");
  makeLongAgo(probe);
  (void)testsupport::readFile(probe);
  return !isLongAgo(probe);
}

// A writer that keeps appending to a file, a byte every 50 microseconds,
// until it is killed: the file grows while the launcher lists, opens and
// reads it, and passes the bound about when the drain comes.
class Appender {
 public:
  explicit Appender(const std::filesystem::path& file) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const timespec pause{0, 50'000};
    for (int written = 0; fd >= 0 && written < (16 << 20); ++written) {
      if (::write(fd, " ", 1) != 1) break;
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
  }
  ~Appender() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

 private:
  pid_t pid_ = -1;
};

enum class Fate { removed, kept };

struct PlantedEntry {
  std::string name;
  Fate fate;
  // A hard link outside the queue to a file the drain must refuse unread,
  // so its access time can be looked at after the queue entry is gone.
  std::filesystem::path unreadAlias;
};

// The hostile entries and the link targets outside the queue.
class HostileQueue {
 public:
  // `unreadable`: add a file the reader may not read (only meaningful when
  // the reader is not root).
  HostileQueue(std::filesystem::path queue, std::filesystem::path outside, bool unreadable)
      : queue_(std::move(queue)), outside_(std::move(outside)), unreadable_(unreadable) {}
  ~HostileQueue() {
    if (socket_ >= 0) ::close(socket_);
  }
  HostileQueue(const HostileQueue&) = delete;
  HostileQueue& operator=(const HostileQueue&) = delete;

  const std::vector<PlantedEntry>& entries() const { return entries_; }
  std::filesystem::path message() const { return outside_ / "message.json"; }
  std::filesystem::path sparse() const { return outside_ / "sparse.json"; }
  std::filesystem::path directory() const { return outside_ / "directory"; }
  std::filesystem::path directoryContent() const { return directory() / "keep.json"; }

  void plant() {
    std::filesystem::create_directories(outside_);
    writeBytes(message(), prepareStop(1));
    writeBytes(sparse(), prepareStop(2));
    ASSERT_EQ(::truncate(sparse().c_str(), kHuge), 0);
    std::filesystem::create_directory(directory());
    writeBytes(directoryContent(), prepareStop(3));

    link("00000000000000000001-zero.json", "/dev/zero");
    link("00000000000000000002-sparse.json", sparse());
    link("00000000000000000003-message.json", message());
    link("00000000000000000004-dangling.json", outside_ / "missing.json");
    link("00000000000000000005-directory.json", directory());

    ASSERT_EQ(::mkfifo((queue_ / "00000000000000000006-fifo.json").c_str(), 0666), 0);
    entries_.push_back({"00000000000000000006-fifo.json", Fate::removed, {}});

    // Bound at a short path (sun_path is small) and moved into the queue.
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto bound = outside_.parent_path() / "s";
    ASSERT_LT(bound.native().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, bound.c_str());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(socket_, 1), 0);
    ASSERT_EQ(::rename(bound.c_str(), (queue_ / "00000000000000000007-socket.json").c_str()), 0);
    entries_.push_back({"00000000000000000007-socket.json", Fate::removed, {}});

    std::filesystem::create_directory(queue_ / "00000000000000000008-empty.json");
    entries_.push_back({"00000000000000000008-empty.json", Fate::removed, {}});
    std::filesystem::create_directory(queue_ / "00000000000000000009-full.json");
    writeBytes(queue_ / "00000000000000000009-full.json/keep.json", prepareStop(9));
    entries_.push_back({"00000000000000000009-full.json", Fate::kept, {}});

    // A terminate nobody prepared: harmless if a read catches it small.
    writeBytes(queue_ / "00000000000000000010-growing.json",
               UlvoZuvavControlMessage(Kind::terminate, reliability::sequencedIdentifier(0xBAD, 10)).encode());
    entries_.push_back({"00000000000000000010-growing.json", Fate::removed, {}});

    std::string large = prepareStop(11);
    large.resize(3000, ' ');
    unread("00000000000000000011-large.json", large, 0644);
    unread("00000000000000000012-huge.json", prepareStop(12), 0644);
    ASSERT_EQ(::truncate((queue_ / "00000000000000000012-huge.json").c_str(), kHuge), 0);
    if (unreadable_) {
      // Root-owned 0600 for a reader of another uid; 0000 for a reader that
      // is this very (non-root) user.
      unread("00000000000000000013-unreadable.json", prepareStop(13), reliability::isRoot() ? 0600 : 0000);
    }

    for (const auto* name : {".00000000000000000014-hidden.json", "00000000000000000015-upper.JSON",
                             "00000000000000000016-note.txt", "json"}) {
      writeBytes(queue_ / name, prepareStop(14));
      entries_.push_back({name, Fate::kept, {}});
    }
  }

  // Starts appending to the growing file; the returned writer stops when
  // destroyed.
  std::unique_ptr<Appender> startGrowing() const {
    return std::make_unique<Appender>(queue_ / "00000000000000000010-growing.json");
  }

  // Ages the access times of every file whose reading the test must rule out.
  void ageUnreadFiles() const {
    for (const auto& path : unreadFiles()) makeLongAgo(path);
  }

  std::vector<std::filesystem::path> unreadFiles() const {
    std::vector<std::filesystem::path> files{message(), sparse(), directoryContent()};
    for (const auto& entry : entries_) {
      if (!entry.unreadAlias.empty()) files.push_back(entry.unreadAlias);
    }
    return files;
  }

  std::set<std::string> keptNames() const {
    std::set<std::string> names;
    for (const auto& entry : entries_) {
      if (entry.fate == Fate::kept) names.insert(entry.name);
    }
    return names;
  }

  // The targets and the ignored entries are as planted.
  void expectUntouched() const {
    EXPECT_EQ(testsupport::readFile(message()), prepareStop(1));
    struct stat info {};
    ASSERT_EQ(::stat(sparse().c_str(), &info), 0);
    EXPECT_EQ(info.st_size, kHuge);
    EXPECT_EQ(readPrefix(sparse(), prepareStop(2).size()), prepareStop(2));
    EXPECT_EQ(testsupport::readFile(directoryContent()), prepareStop(3));
    EXPECT_EQ(testsupport::readFile(queue_ / "00000000000000000009-full.json/keep.json"), prepareStop(9));
    for (const auto& entry : entries_) {
      if (entry.fate == Fate::kept && entry.name != "00000000000000000009-full.json") {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(testsupport::readFile(queue_ / entry.name), prepareStop(14));
      }
    }
  }

 private:
  void link(const std::string& name, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, queue_ / name);
    entries_.push_back({name, Fate::removed, {}});
  }

  void unread(const std::string& name, std::string_view bytes, mode_t mode) {
    // Written outside and linked in: a running launcher may drain the queue
    // at any moment, and must find the entry whole, alias and all.
    const auto alias = outside_ / (name + ".alias");
    writeBytes(alias, bytes, 0644);
    ::chmod(alias.c_str(), mode);
    std::filesystem::create_hard_link(alias, queue_ / name);
    entries_.push_back({name, Fate::removed, alias});
  }

  std::filesystem::path queue_;
  std::filesystem::path outside_;
  bool unreadable_;
  int socket_ = -1;
  std::vector<PlantedEntry> entries_;
};

std::set<std::string> namesIn(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// --- end to end ------------------------------------------------------------

TEST(HostileQueueEntriesTest, TheLauncherDrainsThemBoundedAndStaysResponsive) {
  enum class Moment { beforeStart, whileRunning };
  for (const Moment moment : {Moment::beforeStart, Moment::whileRunning}) {
    SCOPED_TRACE(moment == Moment::beforeStart ? "planted before the launcher starts"
                                               : "planted while the launcher runs");
    // As root, the launcher runs as uid 65534, so a root-owned 0600 file is
    // one it may not read; otherwise it runs as this user and a 0000 file is.
    LauncherSandbox sandbox(LauncherSandbox::User::unprivilegedWhenRoot);
    ASSERT_EQ(sandbox.failure(), "");
    const bool checkAccessTimes = accessTimesTellReads(sandbox.work());
    const auto queue = sandbox.queue(Direction::appToLauncher);
    HostileQueue hostile(queue, sandbox.work() / "outside", /*unreadable=*/true);
    std::unique_ptr<Appender> growing;
    std::uint64_t readBefore = 0;

    auto plant = [&] {
      hostile.plant();
      hostile.ageUnreadFiles();
      growing = hostile.startGrowing();
    };
    if (moment == Moment::beforeStart) {
      sandbox.makeStore();
      ASSERT_NO_FATAL_FAILURE(plant());
      // A real configure queued last: its handling shows that a drain went
      // past every hostile entry before it. With no launcher running,
      // set-shortcut only saves the document, so the message is queued by hand.
      auto set = sandbox.tool({"set-shortcut", "option-command-space"});
      ASSERT_EQ(set.exitStatus, 0) << set.err;
      auto configure = sandbox.tool({"enqueue", "app-to-launcher", "configure"});
      ASSERT_EQ(configure.exitStatus, 0) << configure.err;
      sandbox.startLauncher();
    } else {
      sandbox.startLauncher();
      ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
      readBefore = reliability::bytesReadBy(sandbox.launcher().pid()).value_or(0);
      ASSERT_NO_FATAL_FAILURE(plant());
      auto set = sandbox.tool({"set-shortcut", "option-command-space"});
      ASSERT_EQ(set.exitStatus, 0) << set.err;
    }
    ASSERT_TRUE(sandbox.logged("Shortcut configuration applied")) << sandbox.launcher().err();
    const auto readAfter = reliability::bytesReadBy(sandbox.launcher().pid());
    growing.reset();

    // Exactly what the drain must leave: the ignored names and the directory
    // it cannot remove without recursing.
    EXPECT_EQ(namesIn(queue), hostile.keptNames());
    if (checkAccessTimes) {
      for (const auto& file : hostile.unreadFiles()) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(isLongAgo(file)) << "read, though it must never be";
      }
    }
    hostile.expectUntouched();
    // Every byte the launcher read since the entries were planted (the
    // kernel's count), against one bounded read per queue entry and the
    // configuration document, with room for its own small reads (inotify,
    // eventfd). A followed link to /dev/zero or the sparse file alone would
    // be a gibibyte; before the start, loading the program counts too.
    ASSERT_TRUE(readAfter.has_value());
    const std::uint64_t bound =
        (hostile.entries().size() + 2) * kBound + (moment == Moment::beforeStart ? 1 << 20 : 64 << 10);
    EXPECT_LE(*readAfter - readBefore, bound);

    // Still responsive: the stop handshake goes through, and the only
    // acknowledgement is the one for the tool's own prepare-stop.
    auto stop = sandbox.tool({"stop", "--timeout", "20"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.err;
    auto outcome = sandbox.finishLauncher();
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(reliability::countOccurrences(outcome.err, "Shortcut release acknowledged"), 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("Verified termination request received"));
    reliability::reportFigures(moment == Moment::beforeStart ? "hostile-entries-at-start" : "hostile-entries-running",
                               {{"entries", std::to_string(hostile.entries().size())},
                                {"launcher-bytes-read", std::to_string(*readAfter - readBefore)},
                                {"bound", std::to_string(bound)}});
  }
}

// --- the same entries through the file manager seam, in this process ---------

// The real POSIX file manager, with every read and removal the drain asks for
// written down.
class RecordingFileManager final : public testsupport::ObservingFileManager {
 public:
  struct Read {
    std::string name;
    std::size_t limit;
    std::optional<std::size_t> size;  // none: refused
  };
  std::vector<Read> reads;
  std::vector<std::string> removed;

 private:
  void didRead(std::string_view name, std::size_t limit, const ReadResult& data) override {
    reads.push_back({std::string(name), limit, data ? std::optional(data->size()) : std::nullopt});
  }
  void didRemove(std::string_view name, const RemoveResult& result) override {
    if (result) removed.emplace_back(name);
  }
};

std::uint64_t bytesReadByThisThread() {
  const std::string io = testsupport::readFile("/proc/thread-self/io");
  const auto at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

TEST(HostileQueueEntriesTest, TheDrainReadsEachEntryOnceWithinItsBoundAndRemovesWhatItListed) {
  TemporaryDirectory work;
  auto& files = UlvoZuvavFileManager::defaultManager();
  auto store = UlvoZuvavControlStore::fromRootURL(work.path() / "container", files);
  ASSERT_TRUE(store.has_value());
  const auto queue = store->queueURL(Direction::appToLauncher);
  // Root reads every file, so the unreadable entry only exists end to end.
  HostileQueue hostile(queue, work.path() / "outside", /*unreadable=*/!reliability::isRoot());
  ASSERT_NO_FATAL_FAILURE(hostile.plant());
  const auto growing = hostile.startGrowing();
  const auto valid = UlvoZuvavControlMessage(Kind::configure, reliability::sequencedIdentifier(1, 1));
  const auto enqueued = store->enqueue(valid, Direction::appToLauncher, files);
  ASSERT_TRUE(enqueued.has_value());

  RecordingFileManager recording;
  // A drain that waits on the FIFO for a writer would hang here for ever;
  // the alarm ends this test program instead.
  ::alarm(60);
  const auto before = bytesReadByThisThread();
  const auto drained = store->drain(Direction::appToLauncher, recording);
  const auto after = bytesReadByThisThread();
  ::alarm(0);

  // Only the real message: every hostile one is refused. The growing file
  // holds a terminate that a lucky early read may take.
  ASSERT_FALSE(drained.empty());
  EXPECT_EQ(drained.back(), valid);
  for (std::size_t i = 0; i + 1 < drained.size(); ++i) EXPECT_EQ(drained[i].kind(), Kind::terminate);

  // One read per queued entry, in name order, each asking for the bound and
  // getting no more than it.
  std::vector<std::string> queuedNames;
  for (const auto& entry : hostile.entries()) {
    if (entry.name.ends_with(".json") && !entry.name.starts_with(".")) queuedNames.push_back(entry.name);
  }
  std::ranges::sort(queuedNames);
  std::vector<std::string> readNames;
  for (const auto& read : recording.reads) {
    SCOPED_TRACE(read.name);
    readNames.push_back(read.name);
    EXPECT_EQ(read.limit, static_cast<std::size_t>(UlvoZuvavControlConstants::maximumMessageBytes));
    if (read.size) {
      EXPECT_LE(*read.size, static_cast<std::size_t>(UlvoZuvavControlConstants::maximumMessageBytes));
    }
  }
  // The real message sorts last: its name starts with today's time.
  std::vector<std::string> expectedReads = queuedNames;
  expectedReads.push_back(enqueued->filename());
  EXPECT_EQ(readNames, expectedReads);
  // What the kernel counted: at most one byte past the bound per read.
  EXPECT_LE(after - before, recording.reads.size() * kBound + 4096);

  // Removed: every queued entry but the directory that is not empty, as
  // links, never their targets; left: the rest.
  std::vector<std::string> expectedRemoved;
  for (const auto& name : expectedReads) {
    if (name != "00000000000000000009-full.json") expectedRemoved.push_back(name);
  }
  EXPECT_EQ(recording.removed, expectedRemoved);
  EXPECT_EQ(namesIn(queue), hostile.keptNames());
  hostile.expectUntouched();
  for (const auto& entry : hostile.entries()) {
    if (entry.unreadAlias.empty()) continue;
    SCOPED_TRACE(entry.name);
    const auto read = std::ranges::find(recording.reads, entry.name, &RecordingFileManager::Read::name);
    ASSERT_NE(read, recording.reads.end());
    EXPECT_FALSE(read->size.has_value()) << "a file over the bound or unreadable was taken";
  }
}

}  // namespace
