/*
 * Tests the launcher log sink, which is built from a descriptor, a flag choosing the journal, an
 * optional sender for journal fields and an optional clock giving microseconds since the epoch.
 * Without the journal, each write becomes one line of UTC stamp, level, subsystem, category and
 * verbatim text on the descriptor. The tests cover concurrent sinks on one pipe and a reader that
 * has gone away. With the journal, the fields go to the sender, and a refusal falls back to the
 * line. The static journalStreamMatches decides the journal by comparing a "device:inode" value
 * with what fstat reports for the descriptor.
 */
#include "linux/LauncherJournalLogSink.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Level = LauncherLogLevel;

// Passed to every write; they appear verbatim in each line and as the journal's subsystem,
// category and identifier fields.
constexpr std::string_view kSubsystem = "com.tarnwheel.ulvo.zuvav-launcher";
constexpr std::string_view kCategory = "lifecycle";

// 2026-12-13T01:02:03.123456Z
constexpr std::int64_t kInstant = 1797123723LL * 1'000'000 + 123456;

class Pipe {
 public:
  // If pipe2 fails both ends stay -1, which each test checks through writeEnd() before using the
  // pipe.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    // Goes through closeWriteEnd, so an end a test already closed is not closed a second time.
    closeWriteEnd();
    if (read_ != -1) ::close(read_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int writeEnd() const { return write_; }
  void closeWriteEnd() {
    if (write_ != -1) ::close(write_);
    // Resetting to -1 makes a second call a no-op.
    write_ = -1;
  }
  // Everything up to end of file; the write end must be closed first.
  std::string drain() {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(read_, buffer, sizeof buffer);
      // A read cut short by a signal is retried; only end of file (0) or another error (-1) stops
      // the loop.
      if (n == -1 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  int readEnd() const { return read_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

// A time zone far from UTC, so a local-time slip shows in the stamp.
class ScopedTimeZone {
 public:
  // tzset is needed after setenv so that the C library's local-time functions see the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // Restores the earlier TZ, or removes it if there was none, so later tests see the zone they
    // started with.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LauncherJournalLogSinkTest, WritesOneExactLinePerEntryInUtcWithTheTextVerbatim) {
  // In POSIX notation this zone is five and a half hours ahead of UTC, so local time would change
  // both the hour and the minutes of the stamp.
  ScopedTimeZone zone("XYZ-5:30");
  struct Case {
    std::int64_t micros;
    Level level;
    std::string_view message;
    std::string_view line;
  };
  // The printf-style message must come out unchanged. The empty message still leaves the space
  // after the category, and -1 microseconds gives the last microsecond of the previous day rather
  // than a negative fraction.
  const Case cases[] = {
      {kInstant, Level::defaultLevel, "Global shortcut registered",
       "2026-12-13T01:02:03.123456Z default com.tarnwheel.ulvo.zuvav-launcher lifecycle Global shortcut registered\n"},
      {kInstant, Level::error, "Exact app launch failed: 2",
       "2026-12-13T01:02:03.123456Z error com.tarnwheel.ulvo.zuvav-launcher lifecycle Exact app launch failed: 2\n"},
      {kInstant, Level::fault, "100% %s %d %n %% done",
       "2026-12-13T01:02:03.123456Z fault com.tarnwheel.ulvo.zuvav-launcher lifecycle 100% %s %d %n %% done\n"},
      {0, Level::defaultLevel, "",
       "1970-01-01T00:00:00.000000Z default com.tarnwheel.ulvo.zuvav-launcher lifecycle \n"},
      {1709251199LL * 1'000'000 + 999999, Level::defaultLevel, "leap day",
       "2024-02-29T23:59:59.999999Z default com.tarnwheel.ulvo.zuvav-launcher lifecycle leap day\n"},
      {-1, Level::defaultLevel, "before",
       "1969-12-31T23:59:59.999999Z default com.tarnwheel.ulvo.zuvav-launcher lifecycle before\n"},
      {kInstant + 1, Level::defaultLevel, "  two  spaces\tand a tab ",
       "2026-12-13T01:02:03.123457Z default com.tarnwheel.ulvo.zuvav-launcher lifecycle   two  spaces\tand a tab \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Pipe pipe;
    ASSERT_NE(pipe.writeEnd(), -1);
    {
      // No journal, no sender, and a clock that returns the case's fixed instant so the stamp can
      // be compared exactly.
      LauncherJournalLogSink sink(pipe.writeEnd(), false, {}, [&] { return c.micros; });
      sink.write(c.level, kSubsystem, kCategory, c.message);
    }
    pipe.closeWriteEnd();
    EXPECT_EQ(pipe.drain(), c.line);
  }
}

TEST(LauncherJournalLogSinkTest, RealClockGivesAStampOfTheDocumentedShape) {
  char path[] = "/tmp/launcher-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_NE(fd, -1);
  ::unlink(path);
  LauncherJournalLogSink sink(fd, false);
  sink.write(Level::error, kSubsystem, kCategory, "Global shortcut registration failed");
  std::string text(512, '\0');
  // pread from offset 0, because the sink's write has moved the file offset to the end.
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  const std::regex shape(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z error com\.tarnwheel\.ulvo\.zuvav-launcher lifecycle )"
      R"(Global shortcut registration failed\n$)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

// Two sinks on one pipe stand for two processes: only the single write per
// line keeps their lines apart, their locks do not.
TEST(LauncherJournalLogSinkTest, ConcurrentWritersNeverInterleaveWithinALine) {
  Pipe pipe;
  ASSERT_NE(pipe.writeEnd(), -1);
  std::string collected;
  // Reading while the writers run keeps the pipe buffer from filling and blocking them.
  std::thread reader([&] { collected = pipe.drain(); });

  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // Each line stays well under the pipe's atomic-write size, so a single write per line cannot be
  // split by another writer.
  const std::string padding(200, 'x');
  {
    LauncherJournalLogSink first(pipe.writeEnd(), false);
    LauncherJournalLogSink second(pipe.writeEnd(), false);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Even-numbered threads use the first sink and odd-numbered ones the second, so both
        // sinks' locks are in play.
        LauncherJournalLogSink& sink = t % 2 == 0 ? first : second;
        for (int i = 0; i < kLines; ++i) {
          sink.write(Level::defaultLevel, kSubsystem, kCategory,
                     "writer " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  pipe.closeWriteEnd();
  reader.join();

  const std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z default )"
                        R"(com\.tarnwheel\.ulvo\.zuvav-launcher lifecycle writer (\d+) line (\d+) x{200})");
  std::set<std::pair<int, int>> seen;
  std::size_t start = 0;
  int malformed = 0;
  while (start < collected.size()) {
    std::size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string text = collected.substr(start, end - start);
    std::smatch match;
    if (std::regex_match(text, match, line)) {
      seen.emplace(std::stoi(match[1]), std::stoi(match[2]));
    } else if (++malformed <= 3) {
      ADD_FAILURE() << "malformed line: " << text;
    }
    start = end + 1;
  }
  EXPECT_EQ(malformed, 0);
  // 8 threads times 400 lines gives 3200 distinct (writer, line) pairs; together with no malformed
  // line, this shows every line arrived whole.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(LauncherJournalLogSinkTest, AReaderThatHasGoneAwayCostsTheLineNotTheProcess) {
  // Whatever SIGPIPE's disposition when the sink is made: the launcher
  // ignores it (and the sink then sets no mask), a library user may not.
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(disposition == SIG_IGN ? "ignored" : "by default");
    struct sigaction chosen {};
    chosen.sa_handler = disposition;
    struct sigaction previous {};
    // The previous disposition is restored at the end of each round so the rest of the binary is
    // unaffected.
    ASSERT_EQ(::sigaction(SIGPIPE, &chosen, &previous), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
      LauncherJournalLogSink sink(fds[1], false);
      sink.write(Level::error, kSubsystem, kCategory, "Global shortcut release failed");
      char buffer[256] = {};
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      EXPECT_THAT(std::string(buffer, static_cast<std::size_t>(n)),
                  ::testing::EndsWith(" Global shortcut release failed\n"));
      ::close(fds[0]);
      sink.write(Level::error, kSubsystem, kCategory, "Global shortcut release failed");
      sink.write(Level::error, kSubsystem, kCategory, "Global shortcut release failed");
    }
    ::close(fds[1]);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    // A SIGPIPE raised while blocked would stay pending; none may be left once the sink is gone.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    ::sigaction(SIGPIPE, &previous, nullptr);
  }
}

TEST(LauncherJournalLogSinkTest, JournalEntriesCarryPriorityAndFieldsAndWriteNoLine) {
  struct Case {
    Level level;
    std::string_view priority;
  };
  const Case cases[] = {
      {Level::defaultLevel, "PRIORITY=5"}, {Level::error, "PRIORITY=3"}, {Level::fault, "PRIORITY=2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    Pipe pipe;
    std::vector<std::vector<std::string>> sent;
    {
      LauncherJournalLogSink sink(pipe.writeEnd(), true, [&](const std::vector<std::string>& fields) {
        sent.push_back(fields);
        return LauncherSystemResult<void>();
      });
      // A newline and percent signs show that the MESSAGE field carries the text unchanged.
      sink.write(c.level, kSubsystem, kCategory, "50% done %s\nsecond line");
    }
    pipe.closeWriteEnd();
    // In journal mode nothing reaches the descriptor.
    EXPECT_EQ(pipe.drain(), "");
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<std::string> expected = {
        "MESSAGE=50% done %s\nsecond line",
        std::string(c.priority),
        "ULVO_SUBSYSTEM=com.tarnwheel.ulvo.zuvav-launcher",
        "ULVO_CATEGORY=lifecycle",
        "SYSLOG_IDENTIFIER=com.tarnwheel.ulvo.zuvav-launcher",
    };
    // The comparison is of a vector, so the order of the fields matters as well as their contents.
    EXPECT_EQ(sent.front(), expected);
  }
}

TEST(LauncherJournalLogSinkTest, AnEntryTheJournalRefusesBecomesALine) {
  Pipe pipe;
  int attempts = 0;
  {
    LauncherJournalLogSink sink(
        pipe.writeEnd(), true,
        [&](const std::vector<std::string>&) {
          ++attempts;
          // The sender is tried exactly once; on its failure the sink writes the ordinary line
          // with the injected clock's stamp.
          return LauncherSystemResult<void>(std::unexpected(LauncherSystemError{"send the entry", ECONNREFUSED}));
        },
        [] { return kInstant; });
    sink.write(Level::fault, kSubsystem, kCategory, "Protected control container is unavailable");
  }
  pipe.closeWriteEnd();
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(pipe.drain(),
            "2026-12-13T01:02:03.123456Z fault com.tarnwheel.ulvo.zuvav-launcher lifecycle "
            "Protected control container is unavailable\n");
}

TEST(LauncherJournalLogSinkTest, JournalDecisionFollowsJournalStreamDeviceAndInode) {
  char path[] = "/tmp/launcher-journal-stream-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_NE(file, -1);
  ::unlink(path);
  struct stat st {};
  ASSERT_EQ(::fstat(file, &st), 0);
  const std::string dev = std::to_string(static_cast<unsigned long long>(st.st_dev));
  const std::string ino = std::to_string(static_cast<unsigned long long>(st.st_ino));
  // A pipe whose device and inode differ from the file's, for the case where the value names
  // another file.
  Pipe other;

  struct Case {
    std::string name;
    std::optional<std::string> value;
    int fd;
    bool journal;
  };
  // Only exactly "device:inode" in plain decimal, matching the descriptor, is accepted. Signs,
  // spaces, empty parts, extra fields, text and an invalid descriptor all give false.
  const Case cases[] = {
      {"matching", dev + ":" + ino, file, true},
      {"absent", std::nullopt, file, false},
      {"other inode", dev + ":" + std::to_string(static_cast<unsigned long long>(st.st_ino) + 1), file, false},
      {"other device", std::to_string(static_cast<unsigned long long>(st.st_dev) + 1) + ":" + ino, file, false},
      {"names another file", dev + ":" + ino, other.writeEnd(), false},
      {"empty", "", file, false},
      {"no inode", dev + ":", file, false},
      {"no device", ":" + ino, file, false},
      {"extra field", dev + ":" + ino + ":0", file, false},
      {"trailing space", dev + ":" + ino + " ", file, false},
      {"leading space", " " + dev + ":" + ino, file, false},
      {"signed", "+" + dev + ":" + ino, file, false},
      {"not a number", "journal", file, false},
      {"closed descriptor", dev + ":" + ino, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LauncherJournalLogSink::journalStreamMatches(c.value ? c.value->c_str() : nullptr, c.fd), c.journal);
  }
  ::close(file);
}

}  // namespace
