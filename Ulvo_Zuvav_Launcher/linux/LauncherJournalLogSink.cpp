#include "linux/LauncherJournalLogSink.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "linux/LauncherJournalProtocol.hpp"
#include "linux/LauncherPosix.hpp"

namespace {

std::int64_t realtimeMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

template <typename T>
bool parseDecimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

}  // namespace

LauncherJournalLogSink::LauncherJournalLogSink()
    : LauncherJournalLogSink(STDERR_FILENO, journalStreamMatches(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) {}

LauncherJournalLogSink::LauncherJournalLogSink(int fd, bool toJournal, JournalSender sender, Clock clock)
    : fd_(fd),
      toJournal_(toJournal),
      sender_(sender ? std::move(sender) : JournalSender([](const std::vector<std::string>& fields) {
        return launcherSendJournalEntry(fields);
      })),
      clock_(clock ? std::move(clock) : Clock(realtimeMicroseconds)),
      pipeSignalIgnored_(pipeSignalIsIgnored()) {}

void LauncherJournalLogSink::write(LauncherLogLevel level, std::string_view subsystem, std::string_view category,
                                   std::string_view message) {
  if (toJournal_) {
    std::vector<std::string> fields;
    fields.reserve(5);
    fields.push_back("MESSAGE=" + std::string(message));
    fields.push_back("PRIORITY=" + std::to_string(journalPriority(level)));
    fields.push_back("ULVO_SUBSYSTEM=" + std::string(subsystem));
    fields.push_back("ULVO_CATEGORY=" + std::string(category));
    fields.push_back("SYSLOG_IDENTIFIER=" + std::string(subsystem));
    if (sender_(fields)) return;
  }
  writeLine(formatLine(clock_(), level, subsystem, category, message));
}

void LauncherJournalLogSink::writeLine(const std::string& line) {
  // A process that ignores SIGPIPE (the launcher does, from its first line)
  // gets EPIPE from a write to a reader that has gone away and nothing else:
  // the line is simply lost, with no signal mask to set and restore around
  // every line.
  if (pipeSignalIgnored_) {
    std::lock_guard lock(mutex_);
    writeWhole(line);
    return;
  }
  // Otherwise a reader that has gone away (a closed terminal pipe, a
  // restarted journal) must cost the line, not the process: SIGPIPE is held
  // back for this thread and a signal raised by our own write is consumed.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previousMask;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  bool brokenPipe = false;
  {
    // The lock is what keeps this process's lines whole even when a write
    // comes back short; the single write is what keeps them whole across
    // processes.
    std::lock_guard lock(mutex_);
    brokenPipe = !writeWhole(line);
  }

  if (brokenPipe && !alreadyPending) {
    const timespec none{};
    (void)launcherRetryAfterSignal([&] { return ::sigtimedwait(&pipeSignal, nullptr, &none); });
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

bool LauncherJournalLogSink::writeWhole(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = launcherRetryAfterSignal([&] { return ::write(fd_, line.data() + done, line.size() - done); });
    if (n <= 0) return !(n == -1 && errno == EPIPE);
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool LauncherJournalLogSink::pipeSignalIsIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool LauncherJournalLogSink::journalStreamMatches(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  std::string_view value(journalStream);
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!parseDecimal(value.substr(0, colon), device) || !parseDecimal(value.substr(colon + 1), inode)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

std::string LauncherJournalLogSink::formatLine(std::int64_t microsecondsSince1970, LauncherLogLevel level,
                                               std::string_view subsystem, std::string_view category,
                                               std::string_view message) {
  // Floor division, so an instant before 1970 still has microseconds in
  // 0...999999.
  std::int64_t seconds = microsecondsSince1970 / 1'000'000;
  std::int64_t micros = microsecondsSince1970 % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    seconds -= 1;
  }
  time_t t = static_cast<time_t>(seconds);
  tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));

  std::string_view word = levelWord(level);
  std::string line;
  line.reserve(std::strlen(stamp) + word.size() + subsystem.size() + category.size() + message.size() + 5);
  line += stamp;
  line += ' ';
  line += word;
  line += ' ';
  line += subsystem;
  line += ' ';
  line += category;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::string_view LauncherJournalLogSink::levelWord(LauncherLogLevel level) {
  switch (level) {
    case LauncherLogLevel::debug:
      return "debug";
    case LauncherLogLevel::defaultLevel:
      return "default";
    case LauncherLogLevel::error:
      return "error";
    case LauncherLogLevel::fault:
      return "fault";
  }
  return "default";
}

int LauncherJournalLogSink::journalPriority(LauncherLogLevel level) {
  switch (level) {
    case LauncherLogLevel::debug:
      return LOG_DEBUG;
    case LauncherLogLevel::defaultLevel:
      return LOG_NOTICE;
    case LauncherLogLevel::error:
      return LOG_ERR;
    case LauncherLogLevel::fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}
