#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "LauncherPlatform.hpp"
#include "linux/LauncherPosix.hpp"

// The launcher's log on Linux: structured journal entries when standard error
// is connected to the journal (as under a systemd user service), otherwise one
// line per entry on standard error.
//
// Journal entry fields: MESSAGE (the text, byte for byte), PRIORITY (debug 7,
// default 5 notice, error 3 err, fault 2 crit), ULVO_SUBSYSTEM, ULVO_CATEGORY, and
// SYSLOG_IDENTIFIER set to the subsystem. An entry the journal refuses is
// written as a line instead, which still reaches the journal through the
// stream.
//
// Line format, UTC time with microseconds, single spaces, text verbatim:
//
//     2026-12-13T01:02:03.123456Z default com.tarnwheel.ulvo.zuvav-launcher lifecycle Global shortcut registered
//
// Each line goes out in one write(2) (retried after EINTR, continued after a
// short write), under a lock: lines of this process's threads never
// interleave, and neither do those of several processes sharing a pipe
// (lines up to PIPE_BUF) or an O_APPEND file. A line that cannot be written
// (an error, or EAGAIN on a non-blocking descriptor) is dropped, not retried;
// a reader that has gone away never raises SIGPIPE in the process.
class LauncherJournalLogSink final : public LauncherLogSink {
 public:
  // Hands one entry's fields ("NAME=value") to the journal, or fails. The
  // default is launcherSendJournalEntry: the text goes out as bytes, '%' and
  // newlines included, with no format to misread.
  using JournalSender = std::function<LauncherSystemResult<void>(const std::vector<std::string>& fields)>;
  // Microseconds since 1970-01-01 00:00:00 UTC. The default is CLOCK_REALTIME.
  using Clock = std::function<std::int64_t()>;

  // Standard error, decided once here by journalStreamMatches on
  // $JOURNAL_STREAM.
  LauncherJournalLogSink();
  // Writes lines to `fd` (not owned, never closed), or entries to `sender`
  // when `toJournal`.
  LauncherJournalLogSink(int fd, bool toJournal, JournalSender sender = {}, Clock clock = {});

  void write(LauncherLogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;

  // systemd's rule: a stream is the journal when $JOURNAL_STREAM is
  // "<device>:<inode>" in decimal and names the file `fd` is open on.
  // A null or malformed value, or a failing fstat, is false.
  static bool journalStreamMatches(const char* journalStream, int fd);

  // The line for one entry, ending in a newline.
  static std::string formatLine(std::int64_t microsecondsSince1970, LauncherLogLevel level, std::string_view subsystem,
                                std::string_view category, std::string_view message);

  static std::string_view levelWord(LauncherLogLevel level);
  static int journalPriority(LauncherLogLevel level);

 private:
  void writeLine(const std::string& line);
  // Writes all of `line` (after a short write, the rest), the lock held by
  // the caller; false only when the reader has gone away (EPIPE).
  bool writeWhole(const std::string& line);
  // Whether SIGPIPE's disposition is "ignore", read once when the sink is made.
  static bool pipeSignalIsIgnored();

  int fd_;
  bool toJournal_;
  JournalSender sender_;
  Clock clock_;
  std::mutex mutex_;
  // Read once when the sink is made: a process that ignores SIGPIPE needs no
  // signal mask around each line.
  bool pipeSignalIgnored_;
};
