/*
 * Exercises the launcher's D-Bus client from the wire format up. LauncherDBusWriter and
 * LauncherDBusReader are checked byte for byte and against malformed input.
 * LauncherDBusMessage::parse is checked on framed headers, LauncherDBusConnection on address forms
 * and the authentication dialogue, and calls on error, silence and disconnection. ScriptedBus
 * plays the bus on a listening socket and a thread of its own, so each exchange can be scripted
 * line by line. The last group runs against a StockSessionBus with several real clients, and Pump
 * keeps one of them reading as a main loop would.
 */
#include "linux/LauncherDBus.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/support/TestSupport.hpp"
#include "tools/support/ChildProcess.hpp"
#include "launcher/support/DBusWalk.hpp"
#include "launcher/support/HostileBusPeers.hpp"
#include "launcher/support/PrivateBus.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Four bytes, lowest first: le32(2) gives 2,0,0,0 and le32(19) gives 19,0,0,0. The little-endian
// cases use it to spell out lengths and integers.
std::string le32(std::uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
          static_cast<char>(value >> 24)};
}
// Four bytes, highest first: be32(42) gives 0,0,0,42. Only the big-endian message below uses it.
std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}
// Each int is truncated to one char, so values up to 255 give raw bytes: bytes({200, 's'}) is the
// two bytes 200 and 's'.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// --- marshalling -----------------------------------------------------------------

// Each value starts at a multiple of its alignment, counted from the start of
// the body; an array's length counts its elements but not the padding before
// the first, which is there even when the array is empty.
TEST(LauncherDBusWriterTest, ValuesAreLaidOutAsTheWireFormatSays) {
  // Each case writes through the writer, then compares the signature the writer built and every
  // byte, padding included.
  struct Case {
    std::string name;
    std::function<void(LauncherDBusWriter&)> write;
    std::string signature;
    std::string expected;
  };
  // First case traced: byte 1 at offset 0 is padded to 4 for the array length, and the struct
  // starts at 8, already aligned, so length 2 covers just the bytes 2 and 3. Second case: "a"
  // fills offsets 0–5, two pad bytes reach 8, length 0 ends at 12, and four more bytes reach the
  // struct alignment of 16. Third case: the entry starts at 8 and ends at 27, so the length is 19.
  // Fourth: "/a" plus its NUL and one pad byte reach 8, and the array's length 4 is one uint32.
  const Case cases[] = {
      {"a byte, then an array of structs",
       [](LauncherDBusWriter& w) {
         w.byte(1).openArray("(yy)").openStruct("yy").byte(2).byte(3).closeStruct().closeArray();
       },
       "ya(yy)", bytes({1, 0, 0, 0}) + le32(2) + bytes({2, 3})},
      {"an empty array of structs is still padded",
       [](LauncherDBusWriter& w) { w.string("a").openArray("(y)").closeArray(); },
       "sa(y)", le32(1) + "a" + bytes({0, 0, 0}) + le32(0) + bytes({0, 0, 0, 0})},
      {"a dictionary of variants",
       [](LauncherDBusWriter& w) { w.openArray("{sv}").stringOption("k", "vv").closeArray(); },
       "a{sv}", le32(19) + bytes({0, 0, 0, 0}) + le32(1) + "k" + bytes({0}) + bytes({1}) + "s" + bytes({0}) +
                    bytes({0, 0, 0}) + le32(2) + "vv" + bytes({0})},
      {"an object path, a boolean and an array of integers",
       [](LauncherDBusWriter& w) { w.objectPath("/a").boolean(true).openArray("u").uint32(7).closeArray(); },
       "obau", le32(2) + "/a" + bytes({0, 0}) + le32(1) + le32(4) + le32(7)},
  };
  // Each case is also read back through launcherDBusReadAll, so writer and reader must agree on
  // every layout above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherDBusWriter writer;
    c.write(writer);
    EXPECT_EQ(writer.bodySignature(), c.signature);
    EXPECT_EQ(writer.bytes(), c.expected);
    // And it reads back.
    LauncherDBusReader reader(writer.bytes(), writer.bodySignature(), false);
    EXPECT_TRUE(launcherDBusReadAll(reader));
  }
}

// What a peer sends is read within its bytes or not at all: lengths past the
// end, unterminated strings, impossible signatures and nesting deeper than
// the protocol allows are refused, without reading outside the message (the
// sanitizer builds would see it) or running out of stack.
TEST(LauncherDBusReaderTest, MalformedValuesAreRefusedWithoutReadingPastThem) {
  // Each repetition is a variant whose signature is "v" (length 1, 'v', NUL). The innermost holds
  // a byte, 5. With 5000 levels, far past the protocol's nesting limit, a reader that recursed
  // without a depth cap would run out of stack.
  std::string deepVariants;
  for (int i = 0; i < 5000; ++i) deepVariants += bytes({1, 'v', 0});
  deepVariants += bytes({1, 'y', 0, 5});
  // Each case is a signature and the raw data a peer might send under it.
  struct Case {
    std::string name;
    std::string signature;
    std::string data;
  };
  // 0xffffffff is a length that wraps if added to an offset in 32 bits. 1<<27 bytes is past the
  // protocol's array limit of 2^26. The 70 'a's nest arrays past the limit of 32. A dictionary key
  // must be a basic type, so 'v' is refused. A boolean must be 0 or 1.
  const Case cases[] = {
      {"a string longer than the data", "s", le32(100) + "abc" + bytes({0})},
      {"a string with the largest length", "s", le32(0xffffffff) + "abc" + bytes({0})},
      {"a string without its terminator", "s", le32(3) + "abcd"},
      {"a string with a NUL inside", "s", le32(3) + "a" + bytes({0}) + "c" + bytes({0})},
      {"an array longer than the data", "as", le32(1000) + le32(1) + "a" + bytes({0})},
      {"an array longer than the protocol allows", "ay", le32(1u << 27)},
      {"an element running past its array", "as", le32(4) + le32(100) + "x"},
      {"a variant holding no complete type", "v", bytes({1, '(', 0})},
      {"a variant holding two types", "v", bytes({2, 's', 's', 0})},
      {"a variant whose signature runs past the data", "v", bytes({200, 's'})},
      {"variants nested thousands deep", "v", deepVariants},
      {"a boolean that is neither 0 nor 1", "b", le32(2)},
      {"a signature of arrays nested past the limit", std::string(70, 'a') + "y", le32(0)},
      {"a dictionary entry keyed by a container", "a{vs}", le32(0) + le32(0)},
      {"nothing where a value should be", "u", ""},
  };
  // Reading every value and skipping the whole value are separate paths through the reader, so
  // each case runs both on fresh readers and both must refuse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherDBusReader entered(c.data, c.signature, false);
    EXPECT_FALSE(launcherDBusReadAll(entered));
    LauncherDBusReader skipped(c.data, c.signature, false);
    EXPECT_FALSE(skipped.skip());
  }
}

// peekVariantSignature reports what the variant holds without consuming it. A refused enter with
// the wrong signature still leaves the reader able to enter with the right one.
TEST(LauncherDBusReaderTest, AVariantIsEnteredOnlyWithTheContentsAsked) {
  LauncherDBusWriter writer;
  writer.openVariant("u").uint32(5).closeVariant().string("after");
  LauncherDBusReader reader(writer.bytes(), writer.bodySignature(), false);
  // Filled by enter() with a reader over the variant's contents. leave() then moves the outer
  // reader past the whole variant, whatever was left unread.
  LauncherDBusReader inner;
  EXPECT_EQ(reader.peekVariantSignature(), "u");
  EXPECT_FALSE(reader.enter(inner, "s"));
  ASSERT_TRUE(reader.enter(inner, "u"));
  // Left unread, the value is passed over.
  ASSERT_TRUE(reader.leave(inner));
  std::string_view after;
  ASSERT_TRUE(reader.readString(after));
  EXPECT_EQ(after, "after");
}

// A peer on another architecture sends big-endian messages.
TEST(LauncherDBusMessageTest, ABigEndianSignalIsRead) {
  // A header field is a struct: the field code, then a variant whose signature is one type char
  // (length 1, the char, NUL). A signature value has a one-byte length and a string has a
  // four-byte length, here big-endian; both end in NUL.
  auto field = [](std::uint8_t code, char type, std::string_view value) {
    std::string out = bytes({code, 1, type, 0});
    if (type == 'g') return out + static_cast<char>(value.size()) + std::string(value) + bytes({0});
    return out + be32(static_cast<std::uint32_t>(value.size())) + std::string(value) + bytes({0});
  };
  // Rounds up to a multiple of 8: 13 bytes ((13+7)/8*8) become 16. Header fields are 8-aligned
  // structs, so every field but the last is padded. The last needs none, since the array's length
  // ends there. The whole header is padded once more before the body.
  auto padded = [](std::string s) {
    s.resize((s.size() + 7) / 8 * 8, '\0');
    return s;
  };
  // The path field, for example, is 4 bytes of code and signature, 4 of length, 4 of "/a/b" and
  // its NUL: 13 bytes, padded to 16.
  std::string fields = padded(field(1, 'o', "/a/b")) + padded(field(2, 's', "org.example.I")) +
                       padded(field(3, 's', "Changed")) + padded(field(7, 's', ":1.9")) + field(8, 'g', "su");
  // "abc" with its length and NUL takes 8 bytes, so the uint32 after it is already aligned and
  // needs no padding.
  const std::string body = be32(3) + "abc" + bytes({0}) + be32(0x01020304);
  // 'B' marks big-endian, 4 is a signal, then flags 0 and protocol version 1. Then come the body
  // length, serial 42 and the byte length of the field array, which fields.size() counts without
  // trailing padding.
  const std::string header = bytes({'B', 4, 0, 1}) + be32(static_cast<std::uint32_t>(body.size())) + be32(42) +
                             be32(static_cast<std::uint32_t>(fields.size())) + fields;
  const std::string message = padded(header) + body;

  // The first 16 bytes are the fixed header plus the field array's length, which is enough to work
  // out the whole size: 16, the fields, the padding to 8 and the body.
  ASSERT_EQ(LauncherDBusMessage::lengthFromHeader(message.substr(0, 16)), message.size());
  const auto parsed = LauncherDBusMessage::parse(message);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isSignal("org.example.I", "Changed"));
  EXPECT_EQ(parsed->path, "/a/b");
  EXPECT_EQ(parsed->sender, ":1.9");
  EXPECT_EQ(parsed->serial, 42u);
  LauncherDBusReader reader = parsed->reader();
  std::string_view text;
  std::uint32_t number = 0;
  ASSERT_TRUE(reader.readString(text));
  ASSERT_TRUE(reader.readUint32(number));
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(number, 0x01020304u);
}

// A message that is framed correctly but is not a valid message of its kind
// is refused as a whole.
TEST(LauncherDBusMessageTest, HeadersMissingWhatTheirKindNeedsAreRefused) {
  // Every case is framed correctly, with a body length equal to the body given, so only the
  // header's content can make parse refuse it.
  struct Case {
    std::string name;
    std::uint8_t type;
    std::uint32_t serial;
    std::vector<std::tuple<std::uint8_t, char, std::string>> fields;
    bool hasReplySerial;
    std::string bodySignature;
    std::string body;
  };
  // Header field codes as the protocol numbers them: 1 path, 2 interface, 3 member, 4 error name.
  // Below, 5 is the reply serial, 7 the sender and 8 the body signature.
  const std::tuple<std::uint8_t, char, std::string> path{1, 'o', "/p"}, interface{2, 's', "a.b"},
      member{3, 's', "M"}, error{4, 's', "a.Error"};
  // Message types used: 2 method return, 3 error, 4 signal. Type 9 is not one of the protocol's
  // kinds. In the wrong-type case, field 7 (the sender) is given as an object path where a string
  // belongs.
  const Case cases[] = {
      {"a signal without a member", 4, 1, {path, interface}, false, "", ""},
      {"a signal without an interface", 4, 1, {path, member}, false, "", ""},
      {"a reply without the serial it answers", 2, 1, {}, false, "", ""},
      {"an error without a name", 3, 1, {}, true, "", ""},
      {"serial zero", 4, 0, {path, interface, member}, false, "", ""},
      {"an unknown kind of message", 9, 1, {path, interface, member}, false, "", ""},
      {"a known field of the wrong type", 4, 1, {path, interface, member, {7, 'o', "/x"}}, false, "", ""},
      {"a body without a signature", 4, 1, {path, interface, member}, false, "", le32(1)},
      {"a signature without a body", 4, 1, {path, interface, member}, false, "u", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherDBusWriter header;
    // 'l' marks little-endian, then the type, flags 0 and version 1, the body's length and the
    // serial. The writer's own padding lays out the field array exactly as a peer would.
    header.byte('l').byte(c.type).byte(0).byte(1).uint32(static_cast<std::uint32_t>(c.body.size())).uint32(c.serial);
    header.openArray("(yv)");
    for (const auto& [code, type, value] : c.fields) {
      header.openStruct("yv").byte(code).openVariant(std::string(1, type));
      // Object paths and strings go through different writer calls, though they share a layout.
      type == 'o' ? header.objectPath(value) : header.string(value);
      header.closeVariant().closeStruct();
    }
    if (c.hasReplySerial) header.openStruct("yv").byte(5).openVariant("u").uint32(1).closeVariant().closeStruct();
    if (!c.bodySignature.empty()) {
      header.openStruct("yv").byte(8).openVariant("g").signature(c.bodySignature).closeVariant().closeStruct();
    }
    header.closeArray();
    std::string message = header.bytes();
    // The header is padded to 8 before the body starts, as at 271.
    message.resize((message.size() + 7) / 8 * 8, '\0');
    message += c.body;
    EXPECT_FALSE(LauncherDBusMessage::parse(message));
  }
}

// --- connecting --------------------------------------------------------------------

TEST(LauncherDBusConnectionTest, EachFormOfABusAddressIsFollowed) {
  testsupport::TemporaryDirectory work;
  // A directory name that must be escaped in an address.
  const fs::path directory = work.path() / "a dir%";
  fs::create_directories(directory);
  const std::string escapedSocket = (work.path() / "a%20dir%25" / "bus").string();
  // PrivateBus is given the directory and the escaped address. An empty address() means it could
  // not be brought up, and the cases below would be meaningless.
  PrivateBus bus(directory, "unix:path=" + escapedSocket);
  ASSERT_FALSE(bus.address().empty());
  // A socket path with nothing listening: connecting to it fails, so a list that names it first
  // must go on to the next entry.
  const std::string missing = "unix:path=" + (work.path() / "nothing-here").string();

  struct Case {
    std::string name;
    std::string address;
    bool connects;
  };
  // Entries separated by ';' are tried in order until one connects. Entries in a transport other
  // than unix are passed over. "%2" is an escape cut short. path= and abstract= together name two
  // sockets, and that is refused. An empty address names nothing.
  const Case cases[] = {
      {"as the bus prints it", bus.address(), true},
      {"escaped, without a guid", "unix:path=" + escapedSocket, true},
      {"after an address that answers nothing", missing + ";unix:path=" + escapedSocket, true},
      {"after a transport not spoken", "tcp:host=localhost,port=1;unix:path=" + escapedSocket, true},
      {"only a transport not spoken", "tcp:host=localhost,port=1", false},
      {"only an address that answers nothing", missing, false},
      {"a broken escape", "unix:path=" + (work.path() / "a%2").string(), false},
      {"both a path and an abstract name", "unix:path=/x,abstract=/y", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is an expected-like value whose error() is a message string, printed when the
    // outcome is not the one wanted.
    auto connection = LauncherDBusConnection::open(c.address, 5s);
    ASSERT_EQ(connection.has_value(), c.connects) << (connection ? "" : connection.error());
    if (!connection) continue;
    // A unique name begins with ':' and is assigned in the reply to Hello, so a name like this
    // shows the handshake finished.
    EXPECT_TRUE((*connection)->uniqueName().starts_with(":")) << (*connection)->uniqueName();
    // And it is a working connection: the bus answers a call.
    LauncherDBusCall call{.destination = "org.freedesktop.DBus",
                          .path = "/org/freedesktop/DBus",
                          .interface = "org.freedesktop.DBus",
                          .member = "GetNameOwner"};
    // The bus owns its own name, so asking for the owner of org.freedesktop.DBus returns that name
    // itself. The round trip proves calls and replies flow.
    call.body.string("org.freedesktop.DBus");
    const auto reply = (*connection)->call(call, 5s);
    ASSERT_TRUE(reply) << reply.error().name;
    std::string_view owner;
    EXPECT_TRUE(reply->reader().readString(owner));
    EXPECT_EQ(owner, "org.freedesktop.DBus");
  }
}

// The rule traced: a non-empty DBUS_SESSION_BUS_ADDRESS is used as it is. Otherwise an absolute
// XDG_RUNTIME_DIR gives unix:path=<dir>/bus, escaped ("a b" becomes "a%20b"). An empty variable
// counts as unset. A relative or missing runtime directory gives an empty string.
TEST(LauncherDBusConnectionTest, TheSessionBusAddressComesFromTheEnvironment) {
  struct Case {
    const char* sessionAddress;
    const char* runtimeDirectory;
    std::string expected;
  };
  const Case cases[] = {
      {"unix:path=/given", "/run/user/1", "unix:path=/given"},
      {nullptr, "/run/user/1", "unix:path=/run/user/1/bus"},
      {"", "/run/user/a b", "unix:path=/run/user/a%20b/bus"},
      {nullptr, "relative", ""},
      {nullptr, nullptr, ""},
  };
  // Both variables are process-wide and other tests read them, so they are put back after the
  // loop.
  const char* savedAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
  // Copied into owned strings, because the pointers getenv returned may not survive the setenv and
  // unsetenv calls below.
  const std::optional<std::string> address = savedAddress ? std::optional<std::string>(savedAddress) : std::nullopt;
  const std::optional<std::string> runtime = savedRuntime ? std::optional<std::string>(savedRuntime) : std::nullopt;
  // A null value unsets the variable rather than setting it empty; the empty-string case above
  // depends on that difference.
  auto set = [](const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("DBUS_SESSION_BUS_ADDRESS", c.sessionAddress);
    set("XDG_RUNTIME_DIR", c.runtimeDirectory);
    EXPECT_EQ(LauncherDBusConnection::sessionBusAddress(), c.expected);
  }
  set("DBUS_SESSION_BUS_ADDRESS", address ? address->c_str() : nullptr);
  set("XDG_RUNTIME_DIR", runtime ? runtime->c_str() : nullptr);
}

// --- a bus that misbehaves ----------------------------------------------------------

// A listening socket that plays the bus for one client, as `script` says,
// on a thread of its own.
class ScriptedBus {
 public:
  // Binds a Unix socket at socketPath and starts a thread that accepts one client, runs the script
  // on it and closes it. sun_path is zero-initialised, and strncpy leaves its last byte alone, so
  // a path that is too long is cut but still terminated. A bind to a path that already exists
  // fails, which the tests check through ok().
  ScriptedBus(const fs::path& socketPath, std::function<void(int)> script) : path_(socketPath) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 4) == 0;
    thread_ = std::thread([this, script = std::move(script)] {
      // If the socket never bound or listened, accept fails at once and the thread ends without
      // running the script.
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      script(client);
      ::close(client);
    });
  }
  // shutdown wakes an accept still blocked with no client, so join cannot hang there. The listener
  // is closed only after join, so the thread never touches a closed descriptor. A script blocked
  // reading until EOF ends only when the client closes. The tests therefore drop their connection
  // before the bus, by declaration order or explicit resets.
  ~ScriptedBus() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }
  std::string address() const { return "unix:path=" + path_.string(); }

  // Reads until `terminator` has arrived; what came.
  static std::string readUntil(int fd, std::string_view terminator) {
    // Reads one byte at a time so that nothing after the terminator is consumed, leaving a
    // following message whole for readMessage. With "never" as the terminator it reads until the
    // client closes.
    std::string got;
    char c = 0;
    while (!got.ends_with(terminator) && ::read(fd, &c, 1) == 1) got += c;
    return got;
  }
  // One whole message from the client.
  static std::optional<LauncherDBusMessage> readMessage(int fd) {
    // 16 bytes is the smallest prefix lengthFromHeader needs, as at 282.
    std::string got = readExactly(fd, 16);
    const auto length = LauncherDBusMessage::lengthFromHeader(got);
    if (!length) return std::nullopt;
    got += readExactly(fd, *length - 16);
    return LauncherDBusMessage::parse(got);
  }
  // Loops over partial reads. On end of file or an error it returns the bytes it has, possibly
  // fewer than count.
  static std::string readExactly(int fd, std::size_t count) {
    std::string got(count, '\0');
    std::size_t have = 0;
    while (have < count) {
      const ssize_t n = ::read(fd, got.data() + have, count - have);
      if (n <= 0) return got.substr(0, have);
      have += static_cast<std::size_t>(n);
    }
    return got;
  }
  static void write(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a peer that has gone away an error return rather than a SIGPIPE that
      // would end the whole test run.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // A message from the bus: a reply to `replySerial` (when not 0) or a
  // signal, with `body`.
  static std::string message(std::uint8_t type, std::uint32_t serial, std::uint32_t replySerial,
                             const LauncherDBusWriter& body, std::string_view member = {},
                             std::string_view sender = "org.freedesktop.DBus") {
    // Type 2 is a return, 3 an error, 4 a signal. A non-zero replySerial adds field 5. A member
    // adds a path, an interface and that member. Errors always carry the name org.example.Failed.
    // The sender is always set, and field 8 appears only when the body has a signature.
    LauncherDBusWriter header;
    header.byte('l').byte(type).byte(0).byte(1).uint32(static_cast<std::uint32_t>(body.bytes().size())).uint32(serial);
    header.openArray("(yv)");
    if (replySerial != 0) {
      header.openStruct("yv").byte(5).openVariant("u").uint32(replySerial).closeVariant().closeStruct();
    }
    if (!member.empty()) {
      header.openStruct("yv").byte(1).openVariant("o").objectPath("/s").closeVariant().closeStruct();
      header.openStruct("yv").byte(2).openVariant("s").string("org.example.S").closeVariant().closeStruct();
      header.openStruct("yv").byte(3).openVariant("s").string(member).closeVariant().closeStruct();
    }
    if (type == 3) {
      header.openStruct("yv").byte(4).openVariant("s").string("org.example.Failed").closeVariant().closeStruct();
    }
    header.openStruct("yv").byte(7).openVariant("s").string(sender).closeVariant().closeStruct();
    if (!body.bodySignature().empty()) {
      header.openStruct("yv").byte(8).openVariant("g").signature(body.bodySignature()).closeVariant().closeStruct();
    }
    header.closeArray();
    std::string out = header.bytes();
    out.resize((out.size() + 7) / 8 * 8, '\0');
    return out + body.bytes();
  }
  // Accepts the client's authentication as dbus-daemon does (EXTERNAL with
  // the identity asked for in a DATA exchange) and answers its Hello.
  static bool welcome(int fd) {
    // The client opens with one NUL byte, then AUTH EXTERNAL with no identity.
    if (readUntil(fd, "\r\n") != std::string(1, '\0') + "AUTH EXTERNAL\r\n") return false;
    // DATA asks the client for its identity, and the client must answer with an empty DATA line.
    write(fd, "DATA\r\n");
    if (readUntil(fd, "\r\n") != "DATA\r\n") return false;
    write(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
    if (readUntil(fd, "BEGIN\r\n") != "BEGIN\r\n") return false;
    // After BEGIN the client must send Hello first. The reply, serial 1, answers Hello's serial
    // with ":1.7", which becomes the client's unique name.
    const auto hello = readMessage(fd);
    if (!hello || hello->member != "Hello") return false;
    LauncherDBusWriter name;
    name.string(":1.7");
    write(fd, message(2, 1, hello->serial, name));
    return true;
  }

 private:
  fs::path path_;
  int listener_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Addressed to ":1.9", the sender ScriptedBus::message can be told to use for a matching answer.
LauncherDBusCall someCall() {
  return {.destination = ":1.9", .path = "/s", .interface = "org.example.S", .member = "Do"};
}

// Each script stops at a different stage: refused authentication, nothing at all, OK but no Hello
// reply, and a close right after OK. open() with 300ms must fail in every one.
TEST(LauncherDBusConnectionTest, ABusThatRefusesOrSaysNothingFailsTheConnectionInTime) {
  testsupport::TemporaryDirectory work;
  struct Case {
    std::string name;
    std::function<void(int)> script;
  };
  const Case cases[] = {
      {"authentication refused",
       [](int fd) {
         ScriptedBus::readUntil(fd, "\r\n");
         ScriptedBus::write(fd, "REJECTED EXTERNAL\r\n");
         ScriptedBus::readUntil(fd, "\n");  // until the client goes
       }},
      {"silence after the connection", [](int fd) { ScriptedBus::readUntil(fd, "never"); }},
      {"no answer to Hello",
       [](int fd) {
         ScriptedBus::readUntil(fd, "\r\n");
         ScriptedBus::write(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
         ScriptedBus::readUntil(fd, "never");
       }},
      {"gone after authenticating",
       [](int fd) {
         // The script returns here, so the thread closes the socket and the client meets end of
         // file while waiting for its Hello reply.
         ScriptedBus::readUntil(fd, "\r\n");
         ScriptedBus::write(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own socket path, since the previous bus's socket file stays and a bind to
    // it would fail.
    ScriptedBus bus(work.path() / ("bus" + std::to_string(index++)), c.script);
    ASSERT_TRUE(bus.ok());
    const auto start = std::chrono::steady_clock::now();
    auto connection = LauncherDBusConnection::open(bus.address(), 300ms);
    EXPECT_FALSE(connection);
    // Bounded by the timeout (with room for a loaded machine), not hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

// EXTERNAL as buses answer it: the identity asked for with DATA (and given
// empty, so that a bus seeing us under another uid accepts us), straight OK,
// a bus that wants the uid named, a bus that takes other mechanisms only.
TEST(LauncherDBusConnectionTest, AuthenticationFollowsTheBusesAnswers) {
  testsupport::TemporaryDirectory work;
  const std::string start = std::string(1, '\0') + "AUTH EXTERNAL\r\n";
  std::string uidHex;
  // EXTERNAL names the uid as its decimal digits, each ASCII byte written as two hex digits: uid
  // 1000 becomes "31303030".
  for (unsigned char c : std::to_string(::geteuid())) {
    static constexpr char kDigits[] = "0123456789abcdef";
    uidHex += kDigits[c >> 4];
    uidHex += kDigits[c & 15];
  }
  // The part every successful dialogue shares: OK, BEGIN, Hello and its reply, then waiting for
  // the client to close. It returns false if the client departs from it.
  auto finish = [](int fd) {
    ScriptedBus::write(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
    if (ScriptedBus::readUntil(fd, "BEGIN\r\n") != "BEGIN\r\n") return false;
    const auto hello = ScriptedBus::readMessage(fd);
    if (!hello || hello->member != "Hello") return false;
    LauncherDBusWriter name;
    name.string(":1.7");
    ScriptedBus::write(fd, ScriptedBus::message(2, 1, hello->serial, name));
    ScriptedBus::readUntil(fd, "never");
    return true;
  };
  struct Case {
    std::string name;
    // The bus's side: false when the client said something unexpected.
    std::function<bool(int)> script;
    bool connects;
    std::string failureMentions;
  };
  // After REJECTED that still lists EXTERNAL, the client retries naming its uid. After ERROR it
  // sends CANCEL, then does the same. If only other mechanisms are offered, the failure names
  // them. 4096 bytes without a line end must end the dialogue with an error rather than a read
  // that never finishes.
  const Case cases[] = {
      {"the identity asked for with DATA",
       [&](int fd) {
         if (!ScriptedBus::welcome(fd)) return false;
         ScriptedBus::readUntil(fd, "never");
         return true;
       },
       true, ""},
      {"OK at once",
       [&](int fd) { return ScriptedBus::readUntil(fd, "\r\n") == start && finish(fd); }, true, ""},
      {"the uid wanted after all",
       [&](int fd) {
         if (ScriptedBus::readUntil(fd, "\r\n") != start) return false;
         ScriptedBus::write(fd, "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n");
         return ScriptedBus::readUntil(fd, "\r\n") == "AUTH EXTERNAL " + uidHex + "\r\n" && finish(fd);
       },
       true, ""},
      {"an error, then the list",
       [&](int fd) {
         if (ScriptedBus::readUntil(fd, "\r\n") != start) return false;
         ScriptedBus::write(fd, "ERROR \"no\"\r\n");
         if (ScriptedBus::readUntil(fd, "\r\n") != "CANCEL\r\n") return false;
         ScriptedBus::write(fd, "REJECTED EXTERNAL\r\n");
         return ScriptedBus::readUntil(fd, "\r\n") == "AUTH EXTERNAL " + uidHex + "\r\n" && finish(fd);
       },
       true, ""},
      {"other mechanisms only",
       [&](int fd) {
         if (ScriptedBus::readUntil(fd, "\r\n") != start) return false;
         ScriptedBus::write(fd, "REJECTED DBUS_COOKIE_SHA1 ANONYMOUS\r\n");
         ScriptedBus::readUntil(fd, "never");
         return true;
       },
       false, "DBUS_COOKIE_SHA1 ANONYMOUS"},
      {"endless text",
       [&](int fd) {
         if (ScriptedBus::readUntil(fd, "\r\n") != start) return false;
         ScriptedBus::write(fd, std::string(4096, 'D'));
         ScriptedBus::readUntil(fd, "never");
         return true;
       },
       false, "no authentication answer"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bus thread reports whether the client said what the script expected. The future is read
    // only after bus.reset() has joined that thread.
    std::promise<bool> sawExpected;
    // Held in an optional so that it can be destroyed at 664, after the connection is closed and
    // before the promise is read.
    std::optional<ScriptedBus> bus;
    bus.emplace(work.path() / ("auth" + std::to_string(index++)), [&](int fd) { sawExpected.set_value(c.script(fd)); });
    ASSERT_TRUE(bus->ok());
    auto connection = LauncherDBusConnection::open(bus->address(), 20s);
    ASSERT_EQ(connection.has_value(), c.connects) << (connection ? "" : connection.error());
    if (connection) {
      EXPECT_EQ((*connection)->uniqueName(), ":1.7");
    } else {
      EXPECT_NE(connection.error().find(c.failureMentions), std::string::npos) << connection.error();
    }
    // Replacing the connection closes the client socket, so the script's final read sees end of
    // file. Without it, bus.reset() would wait for ever in join.
    connection = std::unexpected("closed");  // the script's last read ends
    bus.reset();
    EXPECT_TRUE(sawExpected.get_future().get());
  }
}

// Messages that arrive while a call waits for its answer are kept and come
// out of next() afterwards, in the order they came.
TEST(LauncherDBusConnectionTest, MessagesArrivingDuringACallAreKeptInOrder) {
  testsupport::TemporaryDirectory work;
  ScriptedBus bus(work.path() / "bus", [](int fd) {
    if (!ScriptedBus::welcome(fd)) return;
    const auto call = ScriptedBus::readMessage(fd);
    if (!call) return;
    LauncherDBusWriter first, second, answer, third;
    first.uint32(1);
    second.uint32(2);
    answer.string("done");
    third.uint32(3);
    // A reply to some other call, two signals, the answer and one more
    // signal, in one write.
    ScriptedBus::write(fd, ScriptedBus::message(2, 10, call->serial + 100, first) +
                               ScriptedBus::message(4, 11, 0, first, "Tick") +
                               ScriptedBus::message(4, 12, 0, second, "Tick") +
                               ScriptedBus::message(2, 13, call->serial, answer, {}, ":1.9") +
                               ScriptedBus::message(4, 14, 0, third, "Tick"));
    ScriptedBus::readUntil(fd, "never");
  });
  ASSERT_TRUE(bus.ok());
  auto connection = LauncherDBusConnection::open(bus.address(), 5s);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ((*connection)->uniqueName(), ":1.7");
  const auto reply = (*connection)->call(someCall(), 5s);
  ASSERT_TRUE(reply) << reply.error().name;
  // The call takes only its own answer. The other four stay queued, which hasPending reports.
  EXPECT_EQ(reply->serial, 13u);
  EXPECT_TRUE((*connection)->hasPending());

  std::vector<std::uint32_t> serials;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Drains next() and polls the socket only when nothing is ready, for at most 5 seconds. 13 is
  // missing from the result because the call already consumed it.
  while (serials.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    if (auto message = (*connection)->next()) {
      serials.push_back(message->serial);
    } else {
      pollfd entry{(*connection)->fd(), POLLIN, 0};
      ::poll(&entry, 1, 100);
    }
  }
  EXPECT_EQ(serials, (std::vector<std::uint32_t>{10, 11, 12, 14}));
}

TEST(LauncherDBusConnectionTest, AnErrorAnswerAndABusThatGoesAwayEndTheCall) {
  testsupport::TemporaryDirectory work;
  struct Case {
    std::string name;
    std::function<void(int, const LauncherDBusMessage&)> answer;
    std::string errorName;
    bool staysConnected;
  };
  // An error reply ends the call with the error's name and leaves the connection up. A close, or
  // bytes that cannot be framed as a message, disconnects. Silence gives kLauncherDBusNoReply
  // after the call's 300ms and leaves the connection up.
  const Case cases[] = {
      {"an error",
       [](int fd, const LauncherDBusMessage& call) {
         LauncherDBusWriter text;
         text.string("it failed");
         ScriptedBus::write(fd, ScriptedBus::message(3, 20, call.serial, text));
         ScriptedBus::readUntil(fd, "never");
       },
       "org.example.Failed", true},
      {"the bus closes the connection", [](int, const LauncherDBusMessage&) {},
       std::string(kLauncherDBusDisconnected), false},
      {"bytes that are no message",
       [](int fd, const LauncherDBusMessage&) {
         ScriptedBus::write(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
         ScriptedBus::readUntil(fd, "never");
       },
       std::string(kLauncherDBusDisconnected), false},
      {"no answer at all", [](int fd, const LauncherDBusMessage&) { ScriptedBus::readUntil(fd, "never"); },
       std::string(kLauncherDBusNoReply), true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBus bus(work.path() / ("bus" + std::to_string(index++)), [&c](int fd) {
      if (!ScriptedBus::welcome(fd)) return;
      if (const auto call = ScriptedBus::readMessage(fd)) c.answer(fd, *call);
    });
    ASSERT_TRUE(bus.ok());
    auto connection = LauncherDBusConnection::open(bus.address(), 5s);
    ASSERT_TRUE(connection) << connection.error();
    const auto reply = (*connection)->call(someCall(), 300ms);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().name, c.errorName);
    EXPECT_EQ((*connection)->isConnected(), c.staysConnected);
    if (!c.staysConnected) {
      // Once disconnected, send returns 0, a serial no real message has, instead of queuing the
      // call.
      EXPECT_EQ((*connection)->send(someCall()), 0u);
    }
  }
}

// One unreadable message does not end the connection: it is dropped and the
// next one is read. A method call made to the launcher is answered with an
// error, so its caller does not wait for nothing.
TEST(LauncherDBusConnectionTest, AnUnreadableMessageIsDroppedAndACallToUsIsRefused) {
  testsupport::TemporaryDirectory work;
  std::optional<LauncherDBusMessage> refusal;
  std::optional<ScriptedBus> bus;
  bus.emplace(work.path() / "bus", [&refusal](int fd) {
    if (!ScriptedBus::welcome(fd)) return;
    LauncherDBusWriter empty, one;
    one.uint32(1);
    // A signal without a member: framed, but no valid message.
    std::string broken = ScriptedBus::message(4, 30, 0, empty, "Gone");
    LauncherDBusWriter header;
    // A method call (type 1) to the launcher: serial 31, path /x, member Frobnicate, sender :1.99
    // and no body. A method call may omit the interface.
    header.byte('l').byte(1).byte(0).byte(1).uint32(0).uint32(31).openArray("(yv)");
    header.openStruct("yv").byte(1).openVariant("o").objectPath("/x").closeVariant().closeStruct();
    header.openStruct("yv").byte(3).openVariant("s").string("Frobnicate").closeVariant().closeStruct();
    header.openStruct("yv").byte(7).openVariant("s").string(":1.99").closeVariant().closeStruct();
    header.closeArray();
    std::string call = header.bytes();
    call.resize((call.size() + 7) / 8 * 8, '\0');
    // The member field (code 3) of the broken signal becomes code 0x33.
    const std::size_t member = broken.find(std::string(1, 3) + std::string(1, 1) + "s");
    broken[member] = 0x33;
    ScriptedBus::write(fd, broken + call + ScriptedBus::message(4, 32, 0, one, "Tick"));
    // Whatever the launcher sends back to the call is the next message on the socket.
    refusal = ScriptedBus::readMessage(fd);
  });
  ASSERT_TRUE(bus->ok());
  auto connection = LauncherDBusConnection::open(bus->address(), 5s);
  ASSERT_TRUE(connection) << connection.error();
  std::optional<LauncherDBusMessage> received;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The broken signal is dropped and the call is answered inside next(), so the first message
  // next() returns is the Tick with serial 32.
  while (!received && std::chrono::steady_clock::now() < deadline) {
    received = (*connection)->next();
    pollfd entry{(*connection)->fd(), POLLIN, 0};
    if (!received) ::poll(&entry, 1, 100);
  }
  ASSERT_TRUE(received);
  EXPECT_EQ(received->serial, 32u);
  EXPECT_TRUE((*connection)->isConnected());
  // Closing the client lets the script's read end if no reply came. bus.reset() then joins the
  // thread, so refusal is read only after the thread has stopped writing it.
  connection->reset();
  bus.reset();  // the script has read what came back
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->type, LauncherDBusMessage::Type::error);
  // The refusal answers serial 31 and goes back to the caller's sender, :1.99, so that caller is
  // not left waiting for a reply.
  EXPECT_EQ(refusal->replySerial, 31u);
  EXPECT_EQ(refusal->destination, ":1.99");
  EXPECT_EQ(refusal->errorName, "org.freedesktop.DBus.Error.UnknownObject");
}

// --- against a stock session bus and its other clients ---------------------------------

// Pumps `connection` on a thread of its own (as a main loop would), until
// destroyed.
class Pump {
 public:
  // An eventfd is the stop signal. The thread drains next(), which also handles incoming calls,
  // then waits on the connection and the stop descriptor. It ends when stopped, on a poll error
  // other than EINTR, or once the connection drops.
  explicit Pump(LauncherDBusConnection& connection) : connection_(connection) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
      for (;;) {
        while (connection_.next()) {
        }
        pollfd entries[2] = {{connection_.fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) return;
        if (entries[1].revents != 0 || !connection_.isConnected()) return;
      }
    });
  }
  // Writing 1 to the eventfd wakes the poll so join returns. The (void)! discards write's result
  // without a warning.
  ~Pump() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }

 private:
  // Only a reference: the connection must outlive the Pump, as the tests' declaration order
  // ensures.
  LauncherDBusConnection& connection_;
  int stop_ = -1;
  std::thread thread_;
};

// Every client answers org.freedesktop.DBus.Peer; any other call to the
// launcher gets an error at once.
TEST(LauncherDBusStockBusTest, PeerCallsAreAnsweredAndOthersRefused) {
  testsupport::TemporaryDirectory work;
  StockSessionBus bus(work.path());
  ASSERT_FALSE(bus.address().empty());
  auto callee = LauncherDBusConnection::open(bus.address(), 20s);
  auto caller = LauncherDBusConnection::open(bus.address(), 20s);
  ASSERT_TRUE(callee && caller);
  std::string machineID;
  std::ifstream("/etc/machine-id") >> machineID;
  // Pumped, the callee answers the calls the caller makes below while the caller blocks in call().
  Pump pump(**callee);
  struct Case {
    std::string interface;
    std::string member;
    std::string errorName;  // empty: answered
    std::string answer;
  };
  // The interface may be left out of a call, and Ping is still answered. An unknown member of the
  // Peer interface gets UnknownMethod. A call on any other interface gets UnknownObject.
  const Case cases[] = {
      {"org.freedesktop.DBus.Peer", "Ping", "", ""},
      {"", "Ping", "", ""},
      {"org.freedesktop.DBus.Peer", "GetMachineId", "", machineID},
      {"org.freedesktop.DBus.Peer", "Reboot", "org.freedesktop.DBus.Error.UnknownMethod", ""},
      {"org.example.Other", "Ping", "org.freedesktop.DBus.Error.UnknownObject", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface + "." + c.member);
    const LauncherDBusCall call{
        .destination = (*callee)->uniqueName(), .path = "/", .interface = c.interface, .member = c.member};
    const auto reply = (*caller)->call(call, 20s);
    if (!c.errorName.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().name, c.errorName);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().name << ": " << reply.error().message;
    EXPECT_EQ(reply->sender, (*callee)->uniqueName());
    std::string_view text;
    if (!c.answer.empty()) {
      ASSERT_TRUE(reply->reader().readString(text));
      EXPECT_EQ(text, c.answer);
    } else {
      // Ping's return carries no body, so its signature is empty.
      EXPECT_TRUE(reply->signature.empty());
    }
  }
}

// A third client sends replies to the calls the launcher is waiting on
// (serials are guessable, and this bus delivers replies nobody asked for):
// an error and a return, before the callee answers. Only the callee's answer
// is taken, whether the call went to its unique name or to a name it owns.
TEST(LauncherDBusStockBusTest, RepliesFromAnyoneButTheCalleeAreIgnored) {
  testsupport::TemporaryDirectory work;
  StockSessionBus bus(work.path());
  ASSERT_FALSE(bus.address().empty());
  auto callee = LauncherDBusConnection::open(bus.address(), 20s);
  ASSERT_TRUE(callee);
  LauncherDBusCall request{.destination = "org.freedesktop.DBus",
                           .path = "/org/freedesktop/DBus",
                           .interface = "org.freedesktop.DBus",
                           .member = "RequestName"};
  // The callee takes a second name, so calls can go either to it or to the unique name.
  request.body.string("org.example.Callee").uint32(4);
  ASSERT_TRUE((*callee)->call(request, 20s));
  for (const std::string& destination : {std::string("org.example.Callee"), (*callee)->uniqueName()}) {
    SCOPED_TRACE(destination);
    auto caller = LauncherDBusConnection::open(bus.address(), 20s);
    ASSERT_TRUE(caller);
    // The callee does not read until the forgeries have been routed; the
    // caller's next serials are the ones guessed.
    auto reply = std::async(std::launch::async, [&] {
      return (*caller)->call(LauncherDBusCall{.destination = destination,
                                              .path = "/",
                                              .interface = "org.freedesktop.DBus.Peer",
                                              .member = "Ping"},
                             20s);
    });
    // Forged replies go to the caller's unique name for serials 1 through 6, among which the test
    // expects the pending Ping's serial to be.
    ASSERT_TRUE(launcherTestForgeReplies(bus.address(), (*caller)->uniqueName(), {1, 2, 3, 4, 5, 6}));
    {
      // The callee starts reading only now, so its answer reaches the caller after the forgeries.
      // The scope stops the Pump before the next destination's round.
      Pump pump(**callee);
      const auto answer = reply.get();
      ASSERT_TRUE(answer) << answer.error().name << ": " << answer.error().message;
      EXPECT_EQ(answer->sender, (*callee)->uniqueName());
      // The genuine Ping return has an empty signature, so a return with a body would be one of
      // the forgeries.
      EXPECT_TRUE(answer->signature.empty()) << "a forged return was taken";
    }
  }
}

// Anyone can send the launcher a signal; one larger than it ever needs is
// passed over as it streams in, and the connection goes on.
TEST(LauncherDBusStockBusTest, AnOversizedMessageIsPassedOver) {
  testsupport::TemporaryDirectory work;
  StockSessionBus bus(work.path());
  ASSERT_FALSE(bus.address().empty());
  auto target = LauncherDBusConnection::open(bus.address(), 20s);
  auto sender = LauncherDBusConnection::open(bus.address(), 20s);
  ASSERT_TRUE(target && sender);
  // Builds a signal whose destination field (code 6) is the target's unique name, so the bus
  // routes it only there.
  auto signal = [&](std::uint32_t serial, std::string_view text) {
    LauncherDBusWriter body;
    body.string(text);
    LauncherDBusWriter header;
    header.byte('l').byte(4).byte(0).byte(1).uint32(static_cast<std::uint32_t>(body.bytes().size())).uint32(serial);
    header.openArray("(yv)");
    header.openStruct("yv").byte(1).openVariant("o").objectPath("/s").closeVariant().closeStruct();
    header.openStruct("yv").byte(2).openVariant("s").string("org.example.S").closeVariant().closeStruct();
    header.openStruct("yv").byte(3).openVariant("s").string("Tick").closeVariant().closeStruct();
    header.openStruct("yv").byte(6).openVariant("s").string((*target)->uniqueName()).closeVariant().closeStruct();
    header.openStruct("yv").byte(8).openVariant("g").signature("s").closeVariant().closeStruct();
    header.closeArray();
    std::string out = header.bytes();
    out.resize((out.size() + 7) / 8 * 8, '\0');
    return out + body.bytes();
  };
  // Written straight to the sender's socket, bypassing its writer. 3<<20 is a 3 MiB string,
  // followed by a small signal with serial 101.
  ASSERT_TRUE(launcherTestWriteRaw((*sender)->fd(), signal(100, std::string(3 << 20, 'x')) + signal(101, "small")));
  std::optional<LauncherDBusMessage> received;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Non-Tick messages, such as the bus's NameAcquired, are skipped. The loop ends on a Tick, a
  // disconnect or 20 seconds.
  while (!received && (*target)->isConnected() && std::chrono::steady_clock::now() < deadline) {
    received = (*target)->next();
    if (received && received->member != "Tick") received.reset();  // the bus's NameAcquired
    pollfd entry{(*target)->fd(), POLLIN, 0};
    if (!received) ::poll(&entry, 1, 100);
  }
  ASSERT_TRUE(received) << (*target)->failure();
  // Only the small signal arrives. The large one was passed over, and the connection must still be
  // up.
  EXPECT_EQ(received->serial, 101u);
  std::string_view text;
  EXPECT_TRUE(received->reader().readString(text));
  EXPECT_EQ(text, "small");
  EXPECT_TRUE((*target)->isConnected());
}

// connect() returns at once; with a bus that never answers, the connection
// simply never becomes ready, and the caller's deadline decides.
TEST(LauncherDBusConnectionTest, ConnectingWaitsForNothing) {
  testsupport::TemporaryDirectory work;
  ScriptedBus bus(work.path() / "bus", [](int fd) { ScriptedBus::readUntil(fd, "never"); });
  ASSERT_TRUE(bus.ok());
  // Unlike open(), connect() returns before authenticating and does not wait for the bus.
  auto connection = LauncherDBusConnection::connect(bus.address());
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_FALSE((*connection)->isReady());
  // The call is kept and gets a non-zero serial even though the bus has not accepted the client.
  EXPECT_NE((*connection)->send(someCall()), 0u) << "kept until the bus accepts us";
  EXPECT_FALSE((*connection)->next());
  EXPECT_TRUE((*connection)->isConnected());
}

// Where the bus sees the launcher under another uid than its own (a user
// namespace, as sandboxes and containers make), EXTERNAL with no identity
// still lets it in: the bus goes by the socket's credentials. The test runs
// itself in a new user namespace (unmapped: it is the overflow uid there),
// where the part below connects.
constexpr const char* kNamespaceBusVariable = "ULVO_ZUVAV_TEST_BUS_FROM_NAMESPACE";

// Runs this same executable again under unshare --user, limited to ConnectsFromInside, and passes
// the bus address in kNamespaceBusVariable. Inside the namespace the uid is unmapped and appears
// as 65534.
TEST(LauncherDBusUserNamespaceTest, TheBusAcceptsUsFromAnotherUserNamespace) {
  testsupport::TemporaryDirectory work;
  StockSessionBus bus(work.path());
  ASSERT_FALSE(bus.address().empty());
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  toolsupport::ChildProcess child(
      "/usr/bin/unshare",
      {"--user", self.string(), "--gtest_filter=LauncherDBusUserNamespaceTest.ConnectsFromInside"},
      toolsupport::environmentWith({{kNamespaceBusVariable, bus.address()}}));
  const auto outcome = child.finish();
  ASSERT_TRUE(outcome.exited) << outcome.err;
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("as uid 65534"), std::string::npos) << outcome.out;
  // "1 test" passed means the inner test ran. Had the variable been missing, it would have been
  // skipped and counted as none.
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

// The part run inside the namespace; passed over on its own.
TEST(LauncherDBusUserNamespaceTest, ConnectsFromInside) {
  const char* address = std::getenv(kNamespaceBusVariable);
  // Run on its own, without the address, this test has nothing to connect to and is skipped.
  if (address == nullptr) GTEST_SKIP() << "run by TheBusAcceptsUsFromAnotherUserNamespace";
  // The line the outer test searches for, to see which uid the connection was made under.
  std::printf("connecting as uid %u\n", static_cast<unsigned>(::geteuid()));
  auto connection = LauncherDBusConnection::open(address, 20s);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_TRUE((*connection)->uniqueName().starts_with(":"));
}

}  // namespace
