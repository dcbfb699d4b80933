/*
 * Tests the launcher's journald helpers against real unix sockets created in a temporary
 * directory. It covers turning a field list into one native-protocol datagram, checking field
 * names, sending an entry (as a datagram, or as a sealed memory file when it is too large),
 * opening a stdout stream with its header, and the log sink that prefers the journal and writes a
 * text line when it cannot reach it. Small local helpers bind the receiving sockets, wait with a
 * 20-second poll and read back exactly what the code under test sent, so every check compares
 * bytes.
 */
#include "linux/LauncherJournalProtocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"
#include "linux/LauncherJournalLogSink.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The length of a binary field's value, as journald reads it.
std::string le64(std::uint64_t value) {
  // Little-endian order: byte i holds bits 8i to 8i+7, so le64(12) is the byte 0x0c followed by
  // seven zero bytes.
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// Owns one descriptor and closes it on destruction; copying is deleted so that no two owners close
// the same number, and -1 means it holds nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A unix socket of `type` bound at `path` (listening, for a stream).
int boundSocket(const fs::path& path, int type) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // socket's result is checked only here, after the address is filled, so a single failure path
  // closes whatever was opened and returns -1; a stream socket is also put in listening state with
  // a backlog of 4.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Waits (a safety net only) until `fd` is readable.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // poll counts hang-up and error as ready too, so this returns true at end of stream as well;
  // callers then see read or recv return 0 or fail.
  return ::poll(&entry, 1, 20'000) == 1;
}

// The next datagram, whole.
std::string receiveDatagram(int fd) {
  if (!readable(fd)) return "<nothing>";
  // A 64 KiB buffer; a longer datagram would be cut to this size, which the 50,000-byte entry
  // below stays under.
  std::string buffer(1 << 16, '\0');
  // MSG_DONTWAIT turns a readiness that has vanished into "<error>" rather than a blocking call.
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  return n < 0 ? "<error>" : buffer.substr(0, static_cast<std::size_t>(n));
}

// Reads a stream until `count` bytes have come or it ends.
std::string readStream(int fd, std::size_t count) {
  std::string out;
  char buffer[4096];
  while (out.size() < count && readable(fd)) {
    // Never asks for more than is still missing, so bytes that belong to a later readStream call
    // stay in the socket.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Gives each test its own fresh directory for socket paths.
class JournalProtocolTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory work;
};

TEST(LauncherJournalProtocolTest, EntriesAreSerialisedFieldByFieldWithBinaryValuesForNewlines) {
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::string datagram;
  };
  // A value holding a newline switches to the binary form NAME, newline, le64(length), value,
  // newline: "first\nsecond" is 12 bytes, hence le64(12). Any field without a name or without '='
  // empties the whole result.
  const Case cases[] = {
      {"plain", {"MESSAGE=Global shortcut registered", "PRIORITY=5"},
       "MESSAGE=Global shortcut registered\nPRIORITY=5\n"},
      {"'%' and a control character go as they are",
       {"MESSAGE=100% %s %n \x01\x1b[1m done\t"},
       "MESSAGE=100% %s %n \x01\x1b[1m done\t\n"},
      {"a newline makes the value binary",
       {"MESSAGE=first\nsecond", "PRIORITY=3"},
       "MESSAGE\n"s + le64(12) + "first\nsecond\nPRIORITY=3\n"},
      {"a value that is a newline", {"MESSAGE=\n"}, "MESSAGE\n"s + le64(1) + "\n\n"},
      {"an empty value", {"MESSAGE="}, "MESSAGE=\n"},
      {"'=' in the value", {"MESSAGE=a=b"}, "MESSAGE=a=b\n"},
      {"no name", {"MESSAGE=ok", "=value"}, ""},
      {"no '='", {"MESSAGE"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launcherJournalDatagram(c.fields), c.datagram);
  }
}

// What journald takes as a field name; an entry with any other is refused
// whole (it would lose the field, or the entry, without a word).
TEST(LauncherJournalProtocolTest, FieldNamesFollowJournaldsRule) {
  // 64 characters pass and 65 fail; a leading underscore or digit, lower case, punctuation, a
  // space and bytes outside ASCII are all refused.
  const struct {
    std::string name;
    bool isValid;
  } cases[] = {
      {"MESSAGE", true},          {"ULVO_CATEGORY", true},     {"A1_", true},
      {std::string(64, 'A'), true}, {std::string(65, 'A'), false}, {"", false},
      {"_PID", false},            {"1ABC", false},             {"Message", false},
      {"A-B", false},             {"A B", false},              {"\xc3\x84", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launcherJournalFieldNameIsValid(c.name), c.isValid);
    // The same name inside a full entry: a refused name must empty the entire datagram, not just
    // drop its own field.
    EXPECT_EQ(launcherJournalDatagram({"MESSAGE=x", c.name + "=value"}).empty(), !c.isValid);
  }
}

// Larger than any datagram the kernel carries (the send buffer is at most
// twice 8 MiB): the entry arrives as a sealed memory file holding exactly the
// bytes a datagram would have held, passed in an empty datagram.
TEST_F(JournalProtocolTest, AnEntryBeyondADatagramGoesAsASealedMemoryFile) {
  const fs::path path = work.path() / "socket";
  Fd receiver(boundSocket(path, SOCK_DGRAM));
  ASSERT_GE(receiver.get(), 0);
  // 17 MiB exceeds the 16 MiB limit the comment above gives, so this entry cannot leave as a
  // datagram.
  const std::vector<std::string> fields = {"MESSAGE=" + std::string(17 << 20, 'm') + "\nend", "PRIORITY=7"};
  ASSERT_TRUE(launcherSendJournalEntry(fields, path.c_str()));

  ASSERT_TRUE(readable(receiver.get()));
  // 16 bytes are enough to notice stray payload; recvmsg must report 0 of them.
  char data[16];
  iovec vector{data, sizeof data};
  // Room for exactly one SCM_RIGHTS descriptor, aligned as the CMSG macros require.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(receiver.get(), &message, MSG_CMSG_CLOEXEC), 0) << "no bytes beside the descriptor";
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  ASSERT_NE(rights, nullptr);
  ASSERT_EQ(rights->cmsg_type, SCM_RIGHTS);
  int received = -1;
  std::memcpy(&received, CMSG_DATA(rights), sizeof received);
  Fd file(received);
  const int seals = ::fcntl(file.get(), F_GET_SEALS);
  // Only these four seal bits are compared; any other seal the file may carry is masked out.
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  const std::string expected = launcherJournalDatagram(fields);
  // One byte more than expected is asked for, so a file longer than the datagram shows as a size
  // mismatch instead of passing.
  std::string content(expected.size() + 1, '\0');
  std::size_t have = 0;
  while (have < content.size()) {
    const ssize_t n = ::pread(file.get(), content.data() + have, content.size() - have, static_cast<off_t>(have));
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  content.resize(have);
  // Compared with == rather than EXPECT_EQ so that a failure prints two sizes, not 17 MiB of text.
  EXPECT_TRUE(content == expected) << "the file holds " << content.size() << " bytes, " << expected.size()
                                   << " expected";
}

TEST_F(JournalProtocolTest, AnEntryArrivesAsOneDatagramOfExactBytes) {
  const fs::path path = work.path() / "socket";
  Fd receiver(boundSocket(path, SOCK_DGRAM));
  ASSERT_GE(receiver.get(), 0);
  // Large enough that a short send would show.
  const std::string big(50'000, 'x');
  // The first value is 25 bytes: "50% done %s" (11), the newline (1), "second line " (12) and \x07
  // (1).
  const std::vector<std::string> fields = {"MESSAGE=50% done %s\nsecond line \x07", "PRIORITY=2",
                                           "ULVO_CATEGORY=" + big};
  EXPECT_TRUE(launcherSendJournalEntry(fields, path.c_str()));
  EXPECT_EQ(receiveDatagram(receiver.get()), "MESSAGE\n"s + le64(25) + "50% done %s\nsecond line \x07\nPRIORITY=2\n" +
                                                 "ULVO_CATEGORY=" + big + "\n");
  // A field without '=' is refused before anything is sent, and the error carries EINVAL.
  const auto refused = launcherSendJournalEntry({"no name"}, path.c_str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
}

TEST_F(JournalProtocolTest, SendingToNoJournalFailsWithTheReason) {
  const fs::path closed = work.path() / "closed";
  { Fd gone(boundSocket(closed, SOCK_DGRAM)); }
  struct Case {
    std::string name;
    std::string path;
    int error;
  };
  const Case cases[] = {
      {"no socket", (work.path() / "absent").string(), ENOENT},
      {"a socket nobody reads", closed.string(), ECONNREFUSED},
      {"a path too long for an address", (work.path() / std::string(120, 'p')).string(), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = launcherSendJournalEntry({"MESSAGE=x"}, c.path.c_str());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, c.error);
    // Opening a stream to each of these paths must fail as well.
    EXPECT_FALSE(launcherOpenJournalStream("com.example.app", LOG_INFO, c.path.c_str()));
  }
}

// The sink wired to a journal socket: the entry goes there and no line is
// written; with nothing listening the line is written instead.
TEST_F(JournalProtocolTest, TheSinkSendsToTheJournalAndFallsBackToALine) {
  const fs::path path = work.path() / "socket";
  Fd receiver(boundSocket(path, SOCK_DGRAM));
  ASSERT_GE(receiver.get(), 0);
  struct Case {
    std::string name;
    fs::path socket;
    std::string datagram;
    std::string line;
  };
  // The journal case carries a 15-byte binary message ("100% %s" 7, \x01 1, newline 1, "second" 6)
  // plus subsystem, category and an identifier taken from the subsystem; the fallback line's
  // timestamp comes from the clock below, which returns 1, giving one microsecond past the epoch.
  const Case cases[] = {
      {"journal", path,
       "MESSAGE\n"s + le64(15) + "100% %s\x01\nsecond\nPRIORITY=3\nULVO_SUBSYSTEM=com.example.sub\n"
           "ULVO_CATEGORY=lifecycle\nSYSLOG_IDENTIFIER=com.example.sub\n",
       ""},
      {"nothing listens", work.path() / "absent", "",
       "1970-01-01T00:00:00.000001Z error com.example.sub lifecycle 100% %s\x01\nsecond\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    {
      // The sink exists only inside this block, so it is gone before the pipe's write end is
      // closed.
      LauncherJournalLogSink sink(
          pipe[1], true,
          [&](const std::vector<std::string>& fields) { return launcherSendJournalEntry(fields, c.socket.c_str()); },
          [] { return std::int64_t{1}; });
      sink.write(LauncherLogLevel::error, "com.example.sub", "lifecycle", "100% %s\x01\nsecond");
    }
    ::close(pipe[1]);
    std::string line = readStream(pipe[0], 4096);
    ::close(pipe[0]);
    EXPECT_EQ(line, c.line);
    // Only the journal case sent anything; reading the receiver in the fallback case would wait 20
    // seconds for nothing.
    if (!c.datagram.empty()) {
      EXPECT_EQ(receiveDatagram(receiver.get()), c.datagram);
    }
  }
}

TEST_F(JournalProtocolTest, AStreamSendsItsHeaderThenTheOutputAndIsWriteOnly) {
  const fs::path path = work.path() / "stdout";
  Fd listener(boundSocket(path, SOCK_STREAM));
  ASSERT_GE(listener.get(), 0);
  auto opened = launcherOpenJournalStream("com.example.app", LOG_INFO, path.c_str());
  ASSERT_TRUE(opened) << opened.error().description();
  Fd stream(opened->release());
  Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(peer.get(), 0);

  // Identifier, an empty line, priority 6 for LOG_INFO, then five lines holding 0.
  const std::string header = "com.example.app\n\n6\n0\n0\n0\n0\n";
  EXPECT_EQ(launcherJournalStreamHeader("com.example.app", LOG_INFO), header);
  // The header must arrive whole before any output; reading exactly its length leaves the output
  // for the next read.
  EXPECT_EQ(readStream(peer.get(), header.size()), header);
  const std::string output = "hello from the app 100% %s\n";
  ASSERT_EQ(::write(stream.get(), output.data(), output.size()), static_cast<ssize_t>(output.size()));
  EXPECT_EQ(readStream(peer.get(), output.size()), output);

  // Never handed to a child by accident; closed for reading, so nothing the
  // journal sends can fill a buffer nobody reads.
  EXPECT_NE(::fcntl(stream.get(), F_GETFD) & FD_CLOEXEC, 0);
  char byte;
  // With nothing sent by the peer, recv returns 0 only because the socket was shut for reading;
  // otherwise MSG_DONTWAIT would give -1.
  EXPECT_EQ(::recv(stream.get(), &byte, 1, MSG_DONTWAIT), 0);
}

}  // namespace
