/*
 * Pins down the wire format that both processes share: constants, the raw texts of kinds,
 * directions, coding keys and chords, UUID parsing and generation, and the exact JSON bytes of
 * messages and configurations. Messages are built from a kind and a UUID, written by encode and
 * read back by decode, which yields either a value or an error carrying a description. Decoding is
 * lenient about layout but strict about types, and the tests trace how every numeric notation of
 * version is read. isAcceptable then gates a decoded message by its version and direction. One
 * test forks children under a seccomp filter to show that identifiers stay distinct and well
 * formed without the kernel's random source.
 */
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "control/support/TestSupport.hpp"

namespace {

using Kind = UlvoZuvavControlMessage::Kind;
using Direction = UlvoZuvavControlDirection;
using testsupport::uuid;

// A fixed identifier written in upper case, the form uuidString produces, so encoded bytes can be
// compared exactly.
constexpr std::string_view kId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// Both sides compile these values in, so changing any of them changes the protocol itself.
TEST(UlvoZuvavControlConstantsTest, ValuesBothProcessesAgreeOn) {
  EXPECT_EQ(UlvoZuvavControlConstants::protocolVersion, 1);
  EXPECT_EQ(UlvoZuvavControlConstants::appGroupSuffix, "");
  EXPECT_EQ(UlvoZuvavControlConstants::appGroupIdentifier, "Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav");
  EXPECT_EQ(UlvoZuvavControlConstants::signalName, "com.tarnwheel.ulvo.zuvav.control.changed");
  EXPECT_EQ(UlvoZuvavControlConstants::maximumMessageBytes, 2048);
  EXPECT_EQ(UlvoZuvavControlConstants::maximumQueuedMessages, 256);
}

// allKinds must list the kinds in this order, and each raw value must map back to its own kind.
TEST(UlvoZuvavControlTextsTest, RawValuesRoundTripExactlyAndNothingElseMatches) {
  const std::pair<Kind, std::string_view> kinds[] = {{Kind::toggle, "toggle"},
                                                     {Kind::configure, "configure"},
                                                     {Kind::prepareStop, "prepare-stop"},
                                                     {Kind::didUnregisterHotKey, "did-unregister-hotkey"},
                                                     {Kind::terminate, "terminate"}};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(kinds[i].second);
    EXPECT_EQ(UlvoZuvavControlMessage::allKinds[i], kinds[i].first);
    EXPECT_EQ(UlvoZuvavControlMessage::rawValue(kinds[i].first), kinds[i].second);
    EXPECT_EQ(UlvoZuvavControlMessage::kindFromRawValue(kinds[i].second), kinds[i].first);
  }
  EXPECT_EQ(UlvoZuvavControlDirections::allCases[0], Direction::appToLauncher);
  EXPECT_EQ(UlvoZuvavControlDirections::rawValue(Direction::appToLauncher), "app-to-launcher");
  EXPECT_EQ(UlvoZuvavControlDirections::rawValue(Direction::launcherToApp), "launcher-to-app");
  EXPECT_EQ(UlvoZuvavControlDirections::fromRawValue("launcher-to-app"), Direction::launcherToApp);

  // Lookups are exact: capitals, underscores, surrounding spaces, the empty string and the enum's
  // own spelling are all refused.
  for (std::string_view text : {"Toggle", "TOGGLE", "prepare_stop", " toggle", "toggle ", "", "prepareStop"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UlvoZuvavControlMessage::kindFromRawValue(text));
  }
  for (std::string_view text : {"App-To-Launcher", " app-to-launcher", "app-to-launcher ", "appToLauncher"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UlvoZuvavControlDirections::fromRawValue(text));
  }
  EXPECT_EQ(UlvoZuvavControlMessage::codingKeyFromRawValue("identifier"),
            UlvoZuvavControlMessage::CodingKeys::identifier);
  EXPECT_FALSE(UlvoZuvavControlMessage::codingKeyFromRawValue("Identifier"));
  EXPECT_EQ(UlvoZuvavControlMessage::rawValue(UlvoZuvavControlMessage::CodingKeys::version), "version");
}

TEST(UlvoZuvavUUIDTest, ParsesEitherCaseWritesUpperCaseAndRefusesMalformed) {
  auto lower = UlvoZuvavUUID::fromString("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->uuidString(), kId);
  EXPECT_EQ(*lower, uuid(kId));
  // Refused forms: one digit short or long, no separators, wrong separators, a non-hex digit,
  // braces, and a dash moved by one place.
  for (std::string_view bad : {"", "3F2504E0-4F89-41D3-9A0C-0305E82C330", "3F2504E0-4F89-41D3-9A0C-0305E82C33011",
                               "3F2504E04F8941D39A0C0305E82C3301", "3F2504E0_4F89_41D3_9A0C_0305E82C3301",
                               "3F2504E0-4F89-41D3-9A0C-0305E82C330G", "{3F2504E0-4F89-41D3-9A0C-0305E82C33}",
                               "3F2504E0-4F89-41D3-9A0C0-305E82C3301"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UlvoZuvavUUID::fromString(bad));
  }
  const auto a = UlvoZuvavUUID::random();
  const auto b = UlvoZuvavUUID::random();
  EXPECT_NE(a, b);
  // The high nibble of byte 6 holds the UUID version, which must be 4 for random identifiers.
  EXPECT_EQ(a.bytes()[6] >> 4, 4) << "version-4 random identifiers";
}

// Refuses the given system calls with ENOSYS in the calling process (a
// sandbox's filter, or a kernel without them).
bool refuseSystemCalls(const std::vector<int>& numbers) {
  // Loads the system call number; for each refused number a compare either falls to the next
  // instruction, which returns ENOSYS, or skips it to the next pair.
  std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (int number : numbers) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  // Any call not listed reaches this final instruction and is allowed.
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // No-new-privs must be set first, or an unprivileged process may not install a filter; the
  // filter then lasts for the life of the process, which is why callers install it only in a
  // forked child.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Without getrandom the identifiers come from /dev/urandom, and without that
// too from the last resort: each press must still get an identifier of its
// own, never the same one twice, never a crash.
TEST(UlvoZuvavUUIDTest, RandomIdentifiersStayDistinctWithoutTheKernelsGenerator) {
  // The first run refuses only getrandom; the second also refuses the open calls, so /dev/urandom
  // cannot be read either.
  const std::vector<std::vector<int>> refusals = {{SYS_getrandom}, {SYS_getrandom, SYS_open, SYS_openat}};
  for (const auto& refused : refusals) {
    SCOPED_TRACE(refused.size());
    // Forking keeps the irreversible filter out of the test runner itself.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // _exit skips atexit handlers and stream flushing inherited from the parent; the exit code
      // tells the parent which check failed.
      if (!refuseSystemCalls(refused)) ::_exit(3);
      std::set<std::string> seen;
      for (int i = 0; i < 512; ++i) {
        const auto identifier = UlvoZuvavUUID::random();
        // Byte 8's top two bits must be 10, the RFC 4122 variant: masking with 0xC0 keeps those
        // bits, and 0x80 is their required value.
        if (identifier.bytes()[6] >> 4 != 4 || (identifier.bytes()[8] & 0xC0) != 0x80) ::_exit(1);
        // insert returns false as .second on a duplicate, so any repeat among 512 identifiers ends
        // the child with code 2.
        if (!seen.insert(identifier.uuidString()).second) ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    // WIFEXITED rules out a crash by signal before the exit code is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not a version-4 identifier, 2: an identifier repeated, 3: no filter";
  }
}

// Members are written in alphabetical key order with no whitespace, and version is written as the
// integer 1.
TEST(UlvoZuvavControlMessageTest, EncodesTheExactWireBytes) {
  struct Case {
    Kind kind;
    std::string_view bytes;
  };
  const Case cases[] = {
      {Kind::toggle, R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1})"},
      {Kind::didUnregisterHotKey,
       R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"did-unregister-hotkey","version":1})"},
      {Kind::prepareStop,
       R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"prepare-stop","version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const UlvoZuvavControlMessage message(c.kind, uuid(kId));
    EXPECT_EQ(message.version(), 1);
    EXPECT_EQ(message.encode(), c.bytes);
  }
  // The toggle message is 81 bytes; did-unregister-hotkey is 15 characters longer than toggle,
  // giving 96.
  EXPECT_EQ(UlvoZuvavControlMessage(Kind::toggle, uuid(kId)).encode().size(), 81u);
  EXPECT_EQ(UlvoZuvavControlMessage(Kind::didUnregisterHotKey, uuid(kId)).encode().size(), 96u);
}

TEST(UlvoZuvavControlMessageTest, DecodesLenientlyAsToLayoutAndStrictlyAsToTypes) {
  const UlvoZuvavControlMessage toggle(Kind::toggle, uuid(kId));
  struct Case {
    const char* name;
    std::string_view body;
    bool decodes;
    // Most cases expect version 1, so only the cases that differ state it.
    std::int64_t version = 1;
  };
  // Order, whitespace, unknown members, escapes and identifier case are all accepted, and any
  // int64 version decodes, zero and negatives included, because acceptance is decided later by
  // isAcceptable. Leading zeros, non-integral or out-of-range numbers, string versions, misspelled
  // kinds, trailing text and invalid UTF-8 are refused.
  const Case cases[] = {
      {"wire form", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1})", true},
      {"other order, spaces, trailing newline",
       "{ \"version\" : 1,\n \"kind\" : \"toggle\", \"identifier\" : \"3F2504E0-4F89-41D3-9A0C-0305E82C3301\" }\n",
       true},
      {"lower-case identifier", R"({"identifier":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","kind":"toggle","version":1})",
       true},
      {"extra member",
       R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1,"chord":[1,{}]})", true},
      {"version 2 decodes", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":2})",
       true, 2},
      {"largest int64", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":9223372036854775807})",
       true, INT64_MAX},
      {"smallest int64", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":-9223372036854775808})",
       true, INT64_MIN},
      {"version 0", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":0})", true, 0},
      {"negative version", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":-1})",
       true, -1},
      {"19-digit version", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1000000000000000000})",
       true, 1000000000000000000},
      {"escaped kind", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"\u0074oggle","version":1})",
       true},
      {"trailing space", "{\"identifier\":\"3F2504E0-4F89-41D3-9A0C-0305E82C3301\",\"kind\":\"toggle\",\"version\":1} ",
       true},
      {"leading zero", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":01})", false},
      {"version 1.0", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1.0})", true},
      {"text after the object", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1}x)",
       false},
      {"two objects", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1}{})", false},
      {"missing version", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle"})", false},
      {"version as string", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":"1"})",
       false},
      {"version as float", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1.5})",
       false},
      {"version beyond int64", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":9223372036854775808})",
       false},
      {"kind in capitals", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"Toggle","version":1})",
       false},
      {"kind with underscore",
       R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"prepare_stop","version":1})", false},
      {"missing kind", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","version":1})", false},
      {"missing identifier", R"({"kind":"toggle","version":1})", false},
      {"identifier not a UUID", R"({"identifier":"not-a-uuid","kind":"toggle","version":1})", false},
      {"identifier as number", R"({"identifier":7,"kind":"toggle","version":1})", false},
      {"array", R"([1,2,3])", false},
      {"not JSON", "toggle", false},
      {"empty", "", false},
      {"truncated", R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1)", false},
      {"invalid UTF-8", "{\"identifier\":\"3F2504E0-4F89-41D3-9A0C-0305E82C3301\",\"kind\":\"\xff\",\"version\":1}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = UlvoZuvavControlMessage::decode(c.body);
    ASSERT_EQ(decoded.has_value(), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(decoded->kind(), Kind::toggle);
      EXPECT_EQ(decoded->identifier(), uuid(kId));
      EXPECT_EQ(decoded->version(), c.version);
      // A constructed message always has version 1, so only those cases can compare equal to it.
      if (c.version == 1) {
        EXPECT_EQ(*decoded, toggle);
      }
    } else {
      // Every refusal must carry a non-empty reason.
      EXPECT_FALSE(decoded.error().description().empty());
    }
  }
}

// A writer that prints every number as a floating-point one: "version" reads
// as the integer its text denotes exactly, in messages and configuration
// documents alike, and nothing that is not exactly such an integer.
TEST(UlvoZuvavControlVersionNumberTest, IntegralNumbersInAnyNotationReadAsIntegers) {
  struct Case {
    std::string_view version;
    std::optional<std::int64_t> expected;  // nothing: refused
  };
  // Worked values: 10e-1 and 0.1e1 are exactly 1; 92233720368547758070e-1 is exactly INT64_MAX;
  // 9.223372036854775808e18 is INT64_MAX plus 1 and is refused, while the same digits negated are
  // exactly INT64_MIN and accepted; 1e19 lies beyond the range, and 1e-1 is not an integer.
  const Case cases[] = {
      {"1", 1},
      {"1.0", 1},
      {"1e0", 1},
      {"1E0", 1},
      {"1.000e+0", 1},
      {"10e-1", 1},
      {"0.1e1", 1},
      {"100e-2", 1},
      {"2.0", 2},
      {"-0.0", 0},
      {"0e5", 0},
      {"-1.0", -1},
      {"9.223372036854775807e18", INT64_MAX},
      {"-9.223372036854775808e18", INT64_MIN},
      {"92233720368547758070e-1", INT64_MAX},
      {"1.5", std::nullopt},
      {"1.0000000000000000001", std::nullopt},  // rounds to 1.0 as a double
      {"0.5e1", 5},
      {"1e-1", std::nullopt},
      {"1e300", std::nullopt},
      {"1e19", std::nullopt},
      {"9.223372036854775808e18", std::nullopt},
      {"-9.223372036854775809e18", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version));
    const std::string version(c.version);
    // The version text is spliced in verbatim, so every notation reaches the parser exactly as
    // written.
    const auto message = UlvoZuvavControlMessage::decode(
        R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":)" + version + "}");
    const auto configuration =
        UlvoZuvavControlConfiguration::decode(R"({"chord":"option-command-space","version":)" + version + "}");
    // ASSERT stops the case before the dereferences below whenever either decode disagrees with
    // the table.
    ASSERT_EQ(message.has_value(), c.expected.has_value());
    ASSERT_EQ(configuration.has_value(), c.expected.has_value());
    if (!c.expected) continue;
    EXPECT_EQ(message->version(), *c.expected);
    EXPECT_EQ(configuration->version(), *c.expected);
    // Written back as today's writer writes it: a plain integer.
    if (*c.expected == 1) {
      EXPECT_EQ(message->encode(), R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1})");
      EXPECT_EQ(configuration->encode(), R"({"chord":"option-command-space","version":1})");
    }
  }
}

TEST(UlvoZuvavControlVersionNumberTest, OnlyTheTopLevelVersionIsRead) {
  // A nested "version" and other members keep their floating-point numbers;
  // the top-level one decides.
  const auto message = UlvoZuvavControlMessage::decode(
      R"({"extra":{"version":1.5},"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","n":2.0,"version":1e0})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->version(), 1);
  // An integral nested version does not rescue a non-integral one at the top level.
  EXPECT_FALSE(UlvoZuvavControlMessage::decode(
                   R"({"extra":{"version":1},"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1.5})")
                   .has_value());
}

TEST(UlvoZuvavControlMessageTest, LowerCaseIdentifierIsWrittenBackUpperCase) {
  auto decoded = UlvoZuvavControlMessage::decode(
      R"({"identifier":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","kind":"terminate","version":1})");
  ASSERT_TRUE(decoded);
  // The parsed identifier is stored as a value and not as text, so encode writes it in the
  // upper-case form.
  EXPECT_EQ(decoded->encode(), R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"terminate","version":1})");
}

TEST(UlvoZuvavControlMessageTest, EqualityComparesAllThreeFields) {
  const UlvoZuvavControlMessage a(Kind::toggle, uuid(kId));
  EXPECT_EQ(a, UlvoZuvavControlMessage(Kind::toggle, uuid(kId)));
  EXPECT_NE(a, UlvoZuvavControlMessage(Kind::toggle, uuid("3F2504E0-4F89-41D3-9A0C-0305E82C3302")));
  EXPECT_NE(a, UlvoZuvavControlMessage(Kind::terminate, uuid(kId)));
  auto version2 = UlvoZuvavControlMessage::decode(
      R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":2})");
  // Version takes part in equality, so a decoded version-2 toggle differs from the constructed
  // version-1 one.
  EXPECT_NE(a, *version2);
  // Both decodes yield expected values, and two decodes of the same bytes compare equal.
  EXPECT_EQ(UlvoZuvavControlMessage::decode(a.encode()), UlvoZuvavControlMessage::decode(a.encode()));
}

// Toggle and didUnregisterHotKey go only from launcher to app, while configure, prepareStop and
// terminate go only from app to launcher.
TEST(UlvoZuvavControlMessageTest, DirectionRuleTestsVersionThenKind) {
  struct Case {
    Kind kind;
    bool launcherToApp;
    bool appToLauncher;
  };
  const Case cases[] = {{Kind::toggle, true, false},
                        {Kind::didUnregisterHotKey, true, false},
                        {Kind::configure, false, true},
                        {Kind::prepareStop, false, true},
                        {Kind::terminate, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(UlvoZuvavControlMessage::rawValue(c.kind));
    const UlvoZuvavControlMessage message(c.kind, uuid(kId));
    EXPECT_EQ(message.isAcceptable(Direction::launcherToApp), c.launcherToApp);
    EXPECT_EQ(message.isAcceptable(Direction::appToLauncher), c.appToLauncher);
    // The version-2 text is built from each kind's raw value, and a message at that version is
    // refused in both directions whatever its kind.
    auto version2 = UlvoZuvavControlMessage::decode(R"({"identifier":")" + std::string(kId) + R"(","kind":")" +
                                                    std::string(UlvoZuvavControlMessage::rawValue(c.kind)) +
                                                    R"(","version":2})");
    ASSERT_TRUE(version2);
    EXPECT_FALSE(version2->isAcceptable(Direction::launcherToApp));
    EXPECT_FALSE(version2->isAcceptable(Direction::appToLauncher));
  }
}

TEST(UlvoZuvavControlConfigurationTest, EncodesExactDocumentsAndDecodesByTheSameRules) {
  EXPECT_EQ(UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::shiftCommandSpace).encode(),
            R"({"chord":"shift-command-space","version":1})");
  const auto option = UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::optionCommandSpace);
  EXPECT_EQ(option.encode(), R"({"chord":"option-command-space","version":1})");
  // option-command-space is one character longer than shift-command-space, so its document is 44
  // bytes against 43.
  EXPECT_EQ(option.encode().size(), 44u);
  EXPECT_EQ(UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::shiftCommandSpace).encode().size(), 43u);

  struct Case {
    const char* name;
    std::string_view body;
    bool decodes;
  };
  // Configurations follow the message rules: layout is lenient, chord text must match exactly and
  // version must be an integer.
  const Case cases[] = {
      {"wire form", R"({"chord":"option-command-space","version":1})", true},
      {"reordered with spaces", "{ \"version\": 1, \"chord\": \"option-command-space\" }\n", true},
      {"version 2 decodes", R"({"chord":"option-command-space","version":2})", true},
      {"extra member", R"({"chord":"option-command-space","version":1,"x":null})", true},
      {"chord in capitals", R"({"chord":"OPTION-COMMAND-SPACE","version":1})", false},
      {"unknown chord", R"({"chord":"control-space","version":1})", false},
      {"missing chord", R"({"version":1})", false},
      {"missing version", R"({"chord":"option-command-space"})", false},
      {"version as string", R"({"chord":"option-command-space","version":"1"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = UlvoZuvavControlConfiguration::decode(c.body);
    ASSERT_EQ(decoded.has_value(), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(decoded->chord(), UlvoZuvavShortcutChord::optionCommandSpace);
    }
  }
  EXPECT_EQ(UlvoZuvavShortcutChords::fromRawValue("shift-command-space"), UlvoZuvavShortcutChord::shiftCommandSpace);
  EXPECT_FALSE(UlvoZuvavShortcutChords::fromRawValue("Shift-Command-Space"));
  EXPECT_EQ(option, UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::optionCommandSpace));
  EXPECT_NE(option, UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::shiftCommandSpace));
  // As with messages, version takes part in equality: a decoded version-2 configuration differs
  // from a constructed one.
  EXPECT_NE(option, *UlvoZuvavControlConfiguration::decode(R"({"chord":"option-command-space","version":2})"));
}

TEST(UlvoZuvavControlErrorTest, DescriptionsAreExactAndEqualityFollowsCaseAndPayload) {
  struct Case {
    UlvoZuvavControlError error;
    std::string_view text;
  };
  const Case cases[] = {
      {UlvoZuvavControlError::appGroupUnavailable("Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav"),
       "The protected Ulvo Vazid control container is unavailable (Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav)."},
      {UlvoZuvavControlError::appGroupUnavailable(""), "The protected Ulvo Vazid control container is unavailable ()."},
      {UlvoZuvavControlError::appGroupUnavailable("a \"b\" (c)"),
       "The protected Ulvo Vazid control container is unavailable (a \"b\" (c))."},
      {UlvoZuvavControlError::invalidDirection(), "The control message is not allowed in that direction."},
      {UlvoZuvavControlError::messageTooLarge(), "The control message exceeds its fixed size boundary."},
      {UlvoZuvavControlError::queueFull(), "The Ulvo Vazid control queue is full."},
      {UlvoZuvavControlError::invalidConfiguration(), "The Ulvo Vazid shortcut configuration is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Wrapping in UlvoZuvavError must not change the text, so either path shows the user the same
    // words.
    EXPECT_EQ(c.error.errorDescription(), c.text);
    EXPECT_EQ(UlvoZuvavError(c.error).localizedDescription(), c.text);
  }
  // appGroupUnavailable compares its identifier payload; cases without a payload compare by case
  // alone.
  EXPECT_NE(UlvoZuvavControlError::appGroupUnavailable("a"), UlvoZuvavControlError::appGroupUnavailable("b"));
  EXPECT_EQ(UlvoZuvavControlError::appGroupUnavailable("a"), UlvoZuvavControlError::appGroupUnavailable("a"));
  EXPECT_EQ(UlvoZuvavControlError::queueFull(), UlvoZuvavControlError::queueFull());
  EXPECT_NE(UlvoZuvavControlError::queueFull(), UlvoZuvavControlError::messageTooLarge());

  // A platform error holds an error code, an action and a path, and is not a control error, so
  // controlError returns null.
  const UlvoZuvavError platform(UlvoZuvavPlatformError{std::make_error_code(std::errc::no_such_file_or_directory),
                                                       "list the directory", "/x/app-to-launcher"});
  EXPECT_EQ(platform.controlError(), nullptr);
  // The description joins "Could not", the action, the quoted path and the system's message for
  // the code, followed by a full stop.
  EXPECT_EQ(platform.localizedDescription(),
            "Could not list the directory \"/x/app-to-launcher\": No such file or directory.");
}

}  // namespace
