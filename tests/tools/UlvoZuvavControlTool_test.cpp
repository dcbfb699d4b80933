// The built ulvo-zuvav-control and ulvo-zuvav-demo-app, driven as child
// processes against a temporary container, with a private runtime directory
// so their change signals meet only this test's observers.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "control/support/TestSupport.hpp"
#include "support/LauncherBundleSandbox.hpp"
#include "tools/support/ChildProcess.hpp"
#include "tools/support/ScriptedLauncher.hpp"

namespace {

using Kind = UlvoZuvavControlMessage::Kind;
using Message = UlvoZuvavControlMessage;
using launchersandbox::kTool;
using testsupport::readFile;
using testsupport::TemporaryDirectory;
using testsupport::writeFile;
using toolsupport::ChildOutcome;
using toolsupport::ChildProcess;
using toolsupport::ScriptedLauncher;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The built demo main application, next to the tool in the same build directory; the tests that
// start it first assert that it exists, so a missing build shows up as a plain failure rather than
// as a failed spawn.
const std::filesystem::path kDemoApp = ULVO_ZUVAV_BINARY_DIR "/tools/ulvo-zuvav-demo-app";

// Shorthands for the two queue directions. queued() and queuedFileCount() take them to pick which
// queue directory of the store to list.
constexpr auto kAppToLauncher = UlvoZuvavControlDirection::appToLauncher;
constexpr auto kLauncherToApp = UlvoZuvavControlDirection::launcherToApp;

// Two fixed identifiers, written in the upper-case form that queue file names and encoded messages
// use, so that the tool's output can be compared byte for byte with wire().
constexpr std::string_view kIdentifierA = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr std::string_view kIdentifierB = "0AF3C5E1-7B2D-4E8F-9A61-2C4D5E6F7A8B";

// The exact encoded text of a message of this kind and identifier, built by the same Message type
// the tool uses. drain, watch and stop print one such text per line, so expected output is these
// texts joined with "\n".
std::string wire(Kind kind, std::string_view identifier) {
  return Message(kind, testsupport::uuid(identifier)).encode();
}

// Splits at '\n' with getline, so a final newline adds no empty element: "a\nb\n" gives {"a",
// "b"}, and "" gives no lines at all.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// A readable account of a child's end, appended to failing expectations: exit status, signal,
// whether runChild's safety net killed it, and both captured streams.
std::string describe(const ChildOutcome& outcome) {
  return "exit " + std::to_string(outcome.exitStatus) + " signal " + std::to_string(outcome.signal) +
         (outcome.timedOut ? " (killed by the safety net)" : "") + "\nstdout:\n" + outcome.out + "stderr:\n" +
         outcome.err;
}

// The identifier text in a queue file name "<20 digits>-<UUID, upper case>.json".
std::optional<std::string> identifierOfQueueFileName(std::string_view name) {
  if (name.size() != 62 || name[20] != '-' || name.substr(57) != ".json") return std::nullopt;
  if (!std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const std::string identifier(name.substr(21, 36));
  // Parsing and printing the UUID again rejects any spelling other than the printed one. Text that
  // fromString accepts but uuidString spells differently, such as lower case, yields nullopt, so
  // only upper-case names pass.
  const auto uuid = UlvoZuvavUUID::fromString(identifier);
  if (!uuid || uuid->uuidString() != identifier) return std::nullopt;
  return identifier;
}

// Whether any message in the list has this kind; an empty list gives false.
bool hasKind(const std::vector<Message>& messages, Kind kind) {
  return std::any_of(messages.begin(), messages.end(), [&](const Message& m) { return m.kind() == kind; });
}

// Each test gets its own temporary root holding a container, a home and a private runtime
// directory. Every tool run gets --container and HOME and XDG_RUNTIME_DIR pointing there, so
// nothing leaks between tests or reaches the user's real store.
class ControlToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here drives the built tool, so its absence fails at once with the path in the
    // message.
    ASSERT_TRUE(std::filesystem::exists(kTool)) << kTool;
    // The runtime directory must be private, or the children's center would
    // refuse it and fall back to a directory shared with other tests.
    ASSERT_EQ(::mkdir(runtime().c_str(), 0700), 0);
    // create_directory returns true only when it made the directory, so a leftover home from
    // elsewhere would fail here.
    ASSERT_TRUE(std::filesystem::create_directory(home()));
    // A container named with --container must exist; the tool makes only the
    // store inside it.
    ASSERT_EQ(::mkdir(container().c_str(), 0700), 0);
  }

  // The container the tool is pointed at with --container; the tool makes only the store inside
  // it.
  std::filesystem::path container() const { return root_.path() / "container"; }
  std::filesystem::path runtime() const { return root_.path() / "runtime"; }
  std::filesystem::path home() const { return root_.path() / "home"; }
  // Where the children's notification center posts and observes, under the private runtime
  // directory; SignalObserver, ScriptedLauncher and launcher records name it.
  std::filesystem::path notificationDirectory() const { return runtime() / "ulvo-zuvav-notify"; }
  // The store root the tool builds inside the container; queues, the configuration document and
  // the launcher record live below it.
  std::filesystem::path storeRoot() const { return container() / "UlvoZuvavControl"; }

  // HOME and XDG_RUNTIME_DIR set to the fixture's directories, so that both the default group
  // container and the notification directory resolve inside the temporary root.
  std::vector<std::string> environment() const {
    return toolsupport::environmentWith({{"HOME", home().string()}, {"XDG_RUNTIME_DIR", runtime().string()}});
  }

  // Puts the option before the subcommand: {"status"} becomes {"--container", <container>,
  // "status"}.
  std::vector<std::string> withContainer(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--container", container().string()});
    return arguments;
  }

  // Runs the tool against the fixture's container and waits for it, returning its exit, signal and
  // both output streams.
  ChildOutcome tool(const std::vector<std::string>& arguments) const {
    return toolsupport::runChild(kTool, withContainer(arguments), environment());
  }

  // Runs the tool and insists that it succeeded.
  std::string toolOutput(const std::vector<std::string>& arguments) const {
    const auto outcome = tool(arguments);
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    return outcome.out;
  }

  // Enqueue then post: the post is what wakes an observer, such as a running watch or the demo
  // application, to read the queue.
  void enqueueAndPost(std::string_view direction, std::string_view kind, std::string_view identifier) const {
    toolOutput({"enqueue", std::string(direction), std::string(kind), std::string(identifier)});
    toolOutput({"post"});
  }

  // Opens the same store in this process over the fixture's container, so the test can read, drain
  // and count what the children wrote.
  UlvoZuvavControlStore store() const {
    auto store = UlvoZuvavControlStore::fromRootURL(container(), UlvoZuvavFileManager::defaultManager());
    EXPECT_TRUE(store.has_value());
    return *store;
  }

  // The queue's valid messages, read without taking them.
  std::vector<Message> queued(UlvoZuvavControlDirection direction) const {
    std::vector<Message> messages;
    auto files = UlvoZuvavControlStore::queuedFileURLs(store().queueURL(direction),
                                                       UlvoZuvavFileManager::defaultManager());
    // A queue directory that is not there reads as empty.
    if (!files) return messages;
    for (const auto& file : *files) {
      if (auto message = Message::decode(readFile(file))) messages.push_back(*message);
    }
    return messages;
  }

  // Counts every file the store lists in the queue, valid message or not; a missing queue counts
  // 0.
  std::size_t queuedFileCount(UlvoZuvavControlDirection direction) const {
    auto files = UlvoZuvavControlStore::queuedFileURLs(store().queueURL(direction),
                                                       UlvoZuvavFileManager::defaultManager());
    return files ? files->size() : 0;
  }

  ScriptedLauncher::Script acknowledging() const { return ScriptedLauncher::acknowledge; }

  // A launcher that runs (it holds its record, naming the children's
  // notification directory) but never reads its queue: a stalled one.
  UlvoZuvavLauncherInstance stalledLauncher() const {
    // Takes the launcher record in the store root, naming the children's notification directory,
    // so the tool finds a running launcher whose pid is this test's. ASSERT cannot be used in a
    // function that returns a value, hence the abort. Tests keep the returned instance alive for
    // as long as that launcher must appear to run.
    auto instance = UlvoZuvavLauncherInstance::acquire(storeRoot(), notificationDirectory());
    if (!instance) std::abort();
    return std::move(*instance);
  }

  TemporaryDirectory root_;
};

// --- usage -------------------------------------------------------------------

TEST_F(ControlToolTest, HelpOnEveryLevelAndVersion) {
  // The empty entry stands for the top level: it runs "--help" with no subcommand.
  const std::vector<std::string> levels = {"",     "enqueue",      "drain", "has",   "post",
                                           "config", "set-shortcut", "stop",  "watch", "status", "press"};
  for (const auto& level : levels) {
    SCOPED_TRACE(level);
    std::vector<std::string> arguments;
    // For the top level the arguments are just {"--help"}.
    if (!level.empty()) arguments.push_back(level);
    arguments.push_back("--help");
    const auto outcome = toolsupport::runChild(kTool, arguments, environment());
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    // For the top level the expected text is "Usage: ulvo-zuvav-control " followed by anything, so
    // the check covers both forms.
    EXPECT_THAT(outcome.out, HasSubstr(("Usage: ulvo-zuvav-control " + level).c_str()));
    EXPECT_THAT(outcome.err, IsEmpty());
  }

  // The version line must be the program name, a space, a number made of digits and dots with
  // exactly two dots, and a newline.
  const auto version = toolsupport::runChild(kTool, {"--version"}, environment());
  EXPECT_EQ(version.exitStatus, 0);
  const std::string prefix = "ulvo-zuvav-control ";
  ASSERT_THAT(version.out, ::testing::StartsWith(prefix));
  ASSERT_THAT(version.out, ::testing::EndsWith("\n"));
  // The text between the prefix and the final newline: the prefix length is cut from the front and
  // one character, the newline, from the end.
  const std::string number = version.out.substr(prefix.size(), version.out.size() - prefix.size() - 1);
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << version.out;
  EXPECT_TRUE(!number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
    return c == '.' || (c >= '0' && c <= '9');
  })) << version.out;
}

// Every malformed command line exits 2, writes nothing to standard output, names in its error each
// text listed for the case, and leaves no store behind.
TEST_F(ControlToolTest, UsageErrorsExitTwoNameTheValidTextsAndTouchNothing) {
  // The valid kinds and directions, named in full when one is wrong; the "Configure" case shows
  // that kinds are matched with case.
  const std::vector<std::string> allKinds = {"toggle", "configure", "prepare-stop", "did-unregister-hotkey",
                                             "terminate"};
  const std::vector<std::string> allDirections = {"app-to-launcher", "launcher-to-app"};
  const std::vector<std::string> allChords = {"shift-command-space", "option-command-space"};
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> namedInError;
  };
  // The empty case checks only that something was said on standard error; the later cases check
  // the near-word suggestions and the list of valid options when no word is near.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"frobnicate"}, {"frobnicate"}},
      {{"enqueue", "app-to-launcher", "explode"}, allKinds},
      {{"enqueue", "app-to-launcher", "Configure"}, allKinds},
      {{"enqueue", "sideways", "configure"}, allDirections},
      {{"enqueue", "app-to-launcher"}, {"KIND"}},
      {{"enqueue", "app-to-launcher", "configure", "3F2504E0-4F89-41D3-9A0C"}, {"3F2504E0-4F89-41D3-9A0C"}},
      {{"drain", "upwards"}, allDirections},
      {{"has", "app-to-launcher", "configure"}, allKinds},
      {{"set-shortcut", "command-space"}, allChords},
      {{"stop", "--timeout", "0"}, {"--timeout"}},
      {{"stop", "--timeout", "soon"}, {"--timeout"}},
      {{"watch", "--count", "0"}, {"--count"}},
      // Slips of typing: the nearest valid word is named.
      {{"sotp"}, {"unknown command \"sotp\"; did you mean \"stop\"?"}},
      {{"stat"}, {"did you mean \"status\"?"}},
      {{"stop", "--timout", "3"}, {"unknown option \"--timout\" for stop; did you mean \"--timeout\"?"}},
      {{"watch", "--cuont=2"}, {"unknown option \"--cuont\" for watch; did you mean \"--count\"?"}},
      {{"status", "--contaner", "x"}, {"did you mean \"--container\"?"}},
      {{"enqueue", "app-to-launcher", "toggel"}, {"did you mean \"toggle\"?"}},
      {{"set-shortcut", "super+shift+spce"}, {"did you mean \"super+shift+space\"?"}},
      // No guess when none is near.
      {{"status", "--frobnicate"}, {"unknown option \"--frobnicate\" for status (valid: --help, --version, --container)"}},
  };
  // Each case runs against the same fixture; the last check after the loop shows that none of them
  // made the store tree.
  for (const auto& testCase : cases) {
    std::string trace;
    // The trace joins the arguments with spaces so a failing case can be found in the output.
    for (const auto& argument : testCase.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    const auto outcome = tool(testCase.arguments);
    EXPECT_EQ(outcome.exitStatus, 2) << describe(outcome);
    EXPECT_THAT(outcome.out, IsEmpty());
    EXPECT_THAT(outcome.err, ::testing::Not(IsEmpty()));
    for (const auto& text : testCase.namedInError) EXPECT_THAT(outcome.err, HasSubstr(text));
  }
  // Parsing comes before the store: not even the tree was made.
  EXPECT_FALSE(std::filesystem::exists(storeRoot()));
}

// --- enqueue, drain, has -----------------------------------------------------

TEST_F(ControlToolTest, EnqueuePrintsTheQueueFileNameOfTheExactMessage) {
  // One enqueue run: direction, kind, an optional identifier argument, and the kind the written
  // file must hold.
  struct Case {
    std::string direction;
    std::string kind;
    std::string identifierArgument;  // empty: the tool picks one
    Kind expectedKind;
  };
  // The first case passes a lower-case identifier and expects the upper-case spelling in the file
  // name; the third passes none, and the file name's identifier must then match the file's
  // content.
  const std::vector<Case> cases = {
      {"app-to-launcher", "prepare-stop", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", Kind::prepareStop},
      {"launcher-to-app", "did-unregister-hotkey", std::string(kIdentifierB), Kind::didUnregisterHotKey},
      {"app-to-launcher", "configure", "", Kind::configure},
  };
  // For each case the printed file name is parsed, checked against the given identifier, and the
  // file under storeRoot()/<direction>/<name> compared with the exact encoding.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.kind);
    std::vector<std::string> arguments = {"enqueue", testCase.direction, testCase.kind};
    if (!testCase.identifierArgument.empty()) arguments.push_back(testCase.identifierArgument);
    const auto outcome = tool(arguments);
    ASSERT_EQ(outcome.exitStatus, 0) << describe(outcome);
    EXPECT_THAT(outcome.err, IsEmpty());
    ASSERT_THAT(outcome.out, ::testing::EndsWith("\n"));
    // The name is standard output minus its final newline, which the previous assertion guarantees
    // is there.
    const std::string name = outcome.out.substr(0, outcome.out.size() - 1);
    const auto identifier = identifierOfQueueFileName(name);
    ASSERT_TRUE(identifier) << outcome.out;
    if (!testCase.identifierArgument.empty()) {
      // The identifier argument normalised the same way the tool does, e.g. the lower-case
      // argument of the first case compared in upper case.
      EXPECT_EQ(*identifier, UlvoZuvavUUID::fromString(testCase.identifierArgument)->uuidString());
    }
    // The queue directory is named by the direction text itself, so the direction argument doubles
    // as a path part.
    EXPECT_EQ(readFile(storeRoot() / testCase.direction / name),
              Message(testCase.expectedKind, testsupport::uuid(*identifier)).encode());
  }
}

// Writes the store refuses, whether a kind sent in the wrong direction or a full queue, exit 1
// with the store's exact error text and leave both queues as they were.
TEST_F(ControlToolTest, RefusedWritesPrintTheStoreErrorExactlyAndExitOne) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    std::string expectedError;
  };
  // Fills app-to-launcher with 256 files. The same names are written on each call, so a second
  // fill overwrites them and the count stays at 256.
  const auto fill = [this] {
    std::filesystem::create_directories(storeRoot() / "app-to-launcher");
    // Any visible .json file counts, message or not.
    for (int index = 0; index < 256; ++index) {
      writeFile(storeRoot() / "app-to-launcher" / ("filler-" + std::to_string(index) + ".json"), "{}");
    }
  };
  // The last three cases share the same full queue: once filled, the 256 files stay for the
  // remaining cases.
  const std::vector<Case> cases = {
      {"toggle is the launcher's to send", [] {}, {"enqueue", "app-to-launcher", "toggle"},
       "The control message is not allowed in that direction.\n"},
      {"configure is the main application's to send", [] {}, {"enqueue", "launcher-to-app", "configure"},
       "The control message is not allowed in that direction.\n"},
      {"queue full at 256 files", fill, {"enqueue", "app-to-launcher", "terminate"},
       "The Ulvo Vazid control queue is full.\n"},
      {"set-shortcut with the queue full", fill, {"set-shortcut", "option-command-space"},
       "The Ulvo Vazid control queue is full.\n"},
      {"stop with the queue full fails at once", fill, {"stop", "--timeout", "30"},
       "The Ulvo Vazid control queue is full.\n"},
  };
  // A launcher runs, so set-shortcut and stop queue their messages.
  toolOutput({"status"});
  // Kept alive for the whole loop, so set-shortcut and stop find a running launcher and try to
  // queue.
  const auto launcher = stalledLauncher();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testCase.prepare();
    // The count before the run includes any filler files, e.g. 256 after the first fill, so the
    // check afterwards is that the refused command added nothing.
    const auto before = std::filesystem::exists(storeRoot()) ? queuedFileCount(kAppToLauncher) : 0;
    const auto outcome = tool(testCase.arguments);
    EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
    EXPECT_THAT(outcome.out, IsEmpty());
    EXPECT_EQ(outcome.err, testCase.expectedError);
    EXPECT_EQ(queuedFileCount(kAppToLauncher), before);
    // Nothing in these cases writes to launcher-to-app; it must stay empty.
    EXPECT_EQ(queuedFileCount(kLauncherToApp), 0u);
  }
}

// The container path is made a regular file, so building the store fails; the tool must report the
// platform's error text and exit 1.
TEST_F(ControlToolTest, AStoreThatCannotBeBuiltIsAFailureWithThePlatformsText) {
  std::filesystem::remove(container());
  writeFile(container(), "a file where the container should be");
  const auto outcome = tool({"enqueue", "app-to-launcher", "configure"});
  EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
  EXPECT_THAT(outcome.out, IsEmpty());
  EXPECT_THAT(outcome.err, ::testing::StartsWith("Could not create the directory"));
}

// With no --container the tool takes the group container under HOME. Nothing in this test makes it
// beforehand, so, unlike a container named with --container, it is created when absent.
TEST_F(ControlToolTest, WithoutContainerTheToolUsesTheGroupContainerOfItsEntitlements) {
  const auto outcome = toolsupport::runChild(
      kTool, {"enqueue", "app-to-launcher", "configure", std::string(kIdentifierA)}, environment());
  ASSERT_EQ(outcome.exitStatus, 0) << describe(outcome);
  const auto groupContainer = home() / "Library" / "Group Containers" / "Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav";
  // The printed queue file name, without its final newline.
  const auto name = outcome.out.substr(0, outcome.out.size() - 1);
  EXPECT_EQ(readFile(groupContainer / "UlvoZuvavControl" / "app-to-launcher" / name),
            wire(Kind::configure, kIdentifierA));

  // status names the container in use, which shows the default was resolved under HOME.
  const auto status = toolsupport::runChild(kTool, {"status"}, environment());
  EXPECT_THAT(lines(status.out), ::testing::Contains("container: " + groupContainer.string()));
}

// Three messages and a broken file in app-to-launcher, one message in launcher-to-app. The broken
// file's 20-digit prefix of nines sorts it after the three enqueued files.
TEST_F(ControlToolTest, DrainPrintsEachValidMessageInOrderAndEmptiesTheQueue) {
  toolOutput({"enqueue", "app-to-launcher", "configure", std::string(kIdentifierA)});
  toolOutput({"enqueue", "app-to-launcher", "prepare-stop", std::string(kIdentifierB)});
  toolOutput({"enqueue", "app-to-launcher", "terminate", std::string(kIdentifierB)});
  writeFile(storeRoot() / "app-to-launcher" / "99999999999999999999-broken.json", "not json");
  toolOutput({"enqueue", "launcher-to-app", "toggle", std::string(kIdentifierA)});

  // drain prints the valid messages in queue order, skips the broken one, and the count afterwards
  // shows it removed the broken file too.
  EXPECT_EQ(toolOutput({"drain", "app-to-launcher"}), wire(Kind::configure, kIdentifierA) + "\n" +
                                                          wire(Kind::prepareStop, kIdentifierB) + "\n" +
                                                          wire(Kind::terminate, kIdentifierB) + "\n");
  EXPECT_EQ(queuedFileCount(kAppToLauncher), 0u);
  // A second drain of the now empty queue prints nothing and still succeeds.
  EXPECT_EQ(toolOutput({"drain", "app-to-launcher"}), "");
  // The other direction was left alone, and drains the same way.
  EXPECT_EQ(toolOutput({"drain", "launcher-to-app"}), wire(Kind::toggle, kIdentifierA) + "\n");
}

// has takes the kind first and the direction second, the reverse of enqueue, and answers both as
// "true"/"false" on standard output and as exit 0/1.
TEST_F(ControlToolTest, HasAnswersOnStandardOutputAndInItsExitStatus) {
  toolOutput({"enqueue", "app-to-launcher", "configure", std::string(kIdentifierA)});
  struct Case {
    std::string kind;
    std::string direction;
    bool expected;
  };
  // Only configure in app-to-launcher was queued; toggle is refused there by the store, and
  // launcher-to-app is empty.
  const std::vector<Case> cases = {
      {"configure", "app-to-launcher", true},
      {"terminate", "app-to-launcher", false},
      {"toggle", "app-to-launcher", false},  // never permitted there
      {"configure", "launcher-to-app", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.kind + " in " + testCase.direction);
    const auto outcome = tool({"has", testCase.kind, testCase.direction});
    EXPECT_EQ(outcome.out, testCase.expected ? "true\n" : "false\n");
    EXPECT_EQ(outcome.exitStatus, testCase.expected ? 0 : 1) << describe(outcome);
  }
  // has only looks: the one queued file is still there after all four questions.
  EXPECT_EQ(queuedFileCount(kAppToLauncher), 1u);
}

// --- configuration -----------------------------------------------------------

TEST_F(ControlToolTest, ConfigPrintsOnlyAValidDocument) {
  // One state of configuration.json and what config must print for it.
  struct Case {
    std::string name;
    std::optional<std::string> document;  // none: no file
    std::string expectedOut;              // empty: exit 1
  };
  // A valid document is printed in a fixed form, members sorted and no spaces, whatever its
  // spacing; version 2, an unknown chord and non-JSON all fail.
  const std::vector<Case> cases = {
      {"no document", std::nullopt, ""},
      {"valid, members in another order and spaced",
       R"( { "version" : 1, "chord" : "option-command-space" } )",
       R"({"chord":"option-command-space","version":1})"},
      {"version 2", R"({"chord":"option-command-space","version":2})", ""},
      {"unknown chord", R"({"chord":"command-space","version":1})", ""},
      {"not JSON", "chord=option", ""},
  };
  // Each case starts from the same tree with the document removed and, where given, written anew.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ::mkdir(container().c_str(), 0700);  // a container must grant others nothing
    // The store root may not exist yet on the first case, so it is made here before the document
    // is written.
    std::filesystem::create_directories(storeRoot());
    std::filesystem::remove(storeRoot() / "configuration.json");
    if (testCase.document) writeFile(storeRoot() / "configuration.json", *testCase.document);
    const auto outcome = tool({"config"});
    // A missing or unreadable document exits 1, prints nothing on standard output and names the
    // file in the error.
    if (testCase.expectedOut.empty()) {
      EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
      EXPECT_THAT(outcome.out, IsEmpty());
      EXPECT_THAT(outcome.err, HasSubstr("configuration.json"));
    } else {
      EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
      EXPECT_EQ(outcome.out, testCase.expectedOut + "\n");
    }
    // config only reads: the document is byte for byte what was written, even when invalid.
    if (testCase.document) {
      EXPECT_EQ(readFile(storeRoot() / "configuration.json"), *testCase.document);
    }
  }
}

// Observes the change signal in this process, on the children's runtime
// directory.
class SignalObserver {
 public:
  // Builds the loop, then the center on the loop, then the observer on both; member order makes
  // this construction order hold. The callback records the signal and stops the loop, so a waiting
  // wasSignalled() returns.
  explicit SignalObserver(const std::filesystem::path& notificationDirectory)
      : mainActor_(makeUlvoZuvavEpollMainActor()),
        center_(makeUlvoZuvavInotifyCenter(notificationDirectory, *mainActor_)),
        observer_(UlvoZuvavDarwinObserver::make(
            [this] {
              isSignalled_ = true;
              mainActor_->stop();
            },
            *center_, *mainActor_)) {
    // Observing starts at construction, so any post after this point is kept by the kernel until
    // the loop reads it.
    observer_->start();
  }
  // Stops and drops the observer before the center, and the center before the loop, which as the
  // first member is destroyed last; each part is destroyed while what it uses still exists.
  ~SignalObserver() {
    observer_->stop();
    observer_.reset();
    center_.reset();
  }

  // Whether a signal came (now or since the start); the kernel keeps the
  // events until the loop reads them. The safety net is not a measurement.
  bool wasSignalled() {
    // A signal already seen by an earlier run of the loop needs no second run.
    if (isSignalled_) return true;
    // A helper thread stops the loop after 30 s if no signal ended it, so a missing signal makes
    // the check false instead of hanging the test.
    std::mutex mutex;
    std::condition_variable finished;
    bool isFinished = false;
    std::thread safetyNet([&] {
      std::unique_lock lock(mutex);
      // The predicate covers both a spurious wake-up and a notify that came before the wait began.
      if (!finished.wait_for(lock, std::chrono::seconds(30), [&] { return isFinished; })) mainActor_->stop();
    });
    // Blocks until the callback or the helper thread stops the loop.
    mainActor_->run();
    {
      // Set under the mutex so the helper's predicate sees it; the notify then lets the helper
      // return without stopping anything.
      std::lock_guard lock(mutex);
      isFinished = true;
    }
    finished.notify_all();
    safetyNet.join();
    // True only if the callback ran: after a timeout the flag is still false.
    return isSignalled_;
  }

 private:
  // Declared first so it is built first and destroyed last: the center and the observer both hold
  // on to it.
  std::unique_ptr<UlvoZuvavMainActor> mainActor_;
  std::unique_ptr<UlvoZuvavNotificationCenter> center_;
  std::shared_ptr<UlvoZuvavDarwinObserver> observer_;
  bool isSignalled_ = false;
};

// With a launcher running, set-shortcut writes the document, queues configure for the launcher and
// posts, and reports on standard error.
TEST_F(ControlToolTest, SetShortcutWritesTheDocumentThenQueuesConfigureAndPosts) {
  toolOutput({"status"});  // the tree, so the observer's directory is the only thing new
  // The launcher record is taken by this process, which is why the message names this test's pid.
  const auto launcher = stalledLauncher();
  // Started before the tool, so the tool's post is kept until wasSignalled() runs the loop.
  SignalObserver signal(notificationDirectory());
  const auto outcome = tool({"set-shortcut", "option-command-space"});
  ASSERT_EQ(outcome.exitStatus, 0) << describe(outcome);
  EXPECT_THAT(outcome.out, IsEmpty());
  EXPECT_EQ(outcome.err, "Shortcut set to option-command-space (super+alt+space); the launcher (pid " +
                             std::to_string(::getpid()) + ") was asked to apply it now.\n");

  const std::string document = readFile(storeRoot() / "configuration.json");
  EXPECT_EQ(document, R"({"chord":"option-command-space","version":1})");
  // 44 bytes: the JSON text itself with no trailing newline.
  EXPECT_EQ(document.size(), 44u);
  const auto messages = queued(kAppToLauncher);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind(), Kind::configure);
  // The observer was made before the tool ran, so its post is already waiting for the loop.
  EXPECT_TRUE(signal.wasSignalled());
  // config prints the saved document followed by a newline.
  EXPECT_EQ(toolOutput({"config"}), document + "\n");
}

// Three runs without a launcher: the desktop spelling "super+alt+space" and the wire text
// "shift-command-space" are both taken, and the last run's chord is what stays.
TEST_F(ControlToolTest, SetShortcutWithNoLauncherSavesTheDocumentAndQueuesNothing) {
  // However often: a launcher that starts reads the document, and nothing
  // piles up for it.
  for (const auto* chord : {"super+alt+space", "shift-command-space", "option-command-space"}) {
    SCOPED_TRACE(chord);
    const auto outcome = tool({"set-shortcut", chord});
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    EXPECT_THAT(outcome.out, IsEmpty());
    EXPECT_THAT(outcome.err, HasSubstr("; no launcher runs for this user, so it applies when the launcher next starts.\n"));
    // One line of report per run.
    EXPECT_EQ(lines(outcome.err).size(), 1u) << outcome.err;
  }
  EXPECT_EQ(readFile(storeRoot() / "configuration.json"), R"({"chord":"option-command-space","version":1})");
  // No launcher held the record, so no configure was queued by any of the three runs.
  EXPECT_EQ(queuedFileCount(kAppToLauncher), 0u);
  // The next launcher starts with it: nothing in its queue, the chord in the document.
  ScriptedLauncher launcher(store(), notificationDirectory(), ScriptedLauncher::acknowledge);
  EXPECT_THAT(launcher.stop(), IsEmpty());
}

// post alone wakes an observer on the same notification directory.
TEST_F(ControlToolTest, PostWakesAnObserverOfTheSameUser) {
  SignalObserver signal(notificationDirectory());
  const auto outcome = tool({"post"});
  EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
  EXPECT_TRUE(signal.wasSignalled());
}

// The exact report after one enqueue: both queue counts, no reader, no launcher, no configuration,
// and the default shortcut.
TEST_F(ControlToolTest, StatusDescribesTheStore) {
  toolOutput({"enqueue", "app-to-launcher", "configure", std::string(kIdentifierA)});
  EXPECT_EQ(toolOutput({"status"}), "container: " + container().string() + "\n" +
                                        "store root: " + storeRoot().string() + "\n" +
                                        "app-to-launcher: 1 queued\n"
                                        "launcher-to-app: 0 queued\n"
                                        "launcher-to-app reader: none\n"
                                        "launcher: none\n"
                                        "configuration: none\n"
                                        "shortcut: shift-command-space (super+shift+space), the default\n");
}

// --- stop --------------------------------------------------------------------

TEST_F(ControlToolTest, StopSendsTerminateOnlyAfterTheMatchingAcknowledgement) {
  // The identifier of an acknowledgement that answers some other request.
  const std::string stale = "C0FFEE00-0000-4000-8000-000000000001";
  struct Case {
    std::string name;
    ScriptedLauncher::Script script;
    std::vector<std::string> extraLines;  // printed besides the queued toggle
  };
  // In the second case the launcher answers with an unrelated acknowledgement before the matching
  // one; the tool must keep waiting and print the unrelated one as a taken message.
  const std::vector<Case> cases = {
      {"the launcher acknowledges", ScriptedLauncher::acknowledge, {}},
      {"an acknowledgement of another request comes too",
       [&](const Message& request) {
         // The unrelated acknowledgement is queued first, then the one carrying the request's own
         // identifier.
         return ScriptedLauncher::Messages{Message(Kind::didUnregisterHotKey, testsupport::uuid(stale)),
                                           Message(Kind::didUnregisterHotKey, request.identifier())};
       },
       {wire(Kind::didUnregisterHotKey, stale)}},
  };
  // Each case queues a toggle first; stop reads launcher-to-app while it waits, so the toggle is
  // printed, not lost.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Queued before the stop: read during it, so printed, never dropped.
    toolOutput({"enqueue", "launcher-to-app", "toggle", std::string(kIdentifierA)});
    // This launcher runs in this process, so the pid the tool names is this test's.
    ScriptedLauncher launcher(store(), notificationDirectory(), testCase.script);

    const auto outcome = tool({"stop"});
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    EXPECT_EQ(outcome.err, "Stopped the launcher (pid " + std::to_string(::getpid()) +
                               "): it released its shortcut and was told to terminate.\n");
    // Compared as multisets because the order in which the toggle and the unrelated
    // acknowledgement are printed is not fixed.
    std::multiset<std::string> expectedLines(testCase.extraLines.begin(), testCase.extraLines.end());
    expectedLines.insert(wire(Kind::toggle, kIdentifierA));
    const auto printed = lines(outcome.out);
    EXPECT_EQ(std::multiset<std::string>(printed.begin(), printed.end()), expectedLines);

    // Waits until terminate has been taken; the launcher must have taken exactly prepare-stop and
    // then terminate with the same identifier.
    const auto taken = launcher.waitUntil([](const auto& messages) { return hasKind(messages, Kind::terminate); });
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].kind(), Kind::prepareStop);
    EXPECT_EQ(taken[1], Message(Kind::terminate, taken[0].identifier()));
    // The acknowledgements were taken by the tool, leaving launcher-to-app empty for the next
    // case.
    EXPECT_EQ(queuedFileCount(kLauncherToApp), 0u);
  }
}

// Two ways a stop gets no matching answer within one second: a launcher that never reads, and one
// that answers only with an unrelated acknowledgement. Neither may lead to terminate.
TEST_F(ControlToolTest, StopTimesOutWithoutSendingTerminate) {
  const std::string stale = "C0FFEE00-0000-4000-8000-000000000002";
  {
    SCOPED_TRACE("a launcher that never reads");
    toolOutput({"status"});
    const auto launcher = stalledLauncher();
    // One second is the smallest whole timeout; the error names it.
    const auto outcome = tool({"stop", "--timeout", "1"});
    EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
    EXPECT_THAT(outcome.out, IsEmpty());
    EXPECT_THAT(outcome.err, HasSubstr("within 1 second; terminate was not sent; the request was withdrawn."));
    // Withdrawn: nothing is left for a launcher that starts later.
    EXPECT_THAT(queued(kAppToLauncher), IsEmpty());
  }
  {
    SCOPED_TRACE("a launcher that acknowledges another request");
    // Every request gets only the unrelated acknowledgement, never the matching one.
    ScriptedLauncher launcher(store(), notificationDirectory(), [&](const Message&) {
      return ScriptedLauncher::Messages{Message(Kind::didUnregisterHotKey, testsupport::uuid(stale))};
    });
    const auto outcome = tool({"stop", "--timeout", "1"});
    EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
    // The unrelated acknowledgement is still printed, as any taken message is.
    EXPECT_EQ(outcome.out, wire(Kind::didUnregisterHotKey, stale) + "\n");
    // Stopped, the stand-in has taken all it ever will.
    const auto taken = launcher.stop();
    // Neither the launcher nor the queue holds a terminate.
    EXPECT_FALSE(hasKind(taken, Kind::terminate));
    EXPECT_FALSE(hasKind(queued(kAppToLauncher), Kind::terminate));
  }
}

TEST_F(ControlToolTest, AGivenUpStopWithdrawsItsOwnRequestAndNothingElse) {
  // The identifier of another process's prepare-stop, which the giving-up tool must not withdraw.
  const std::string otherStop = "C0FFEE00-0000-4000-8000-000000000003";
  // Other requests in the queue, one of them another prepare-stop, and a file
  // that is no message at all: none of them is ours to take.
  toolOutput({"enqueue", "app-to-launcher", "configure", std::string(kIdentifierA)});
  toolOutput({"enqueue", "app-to-launcher", "prepare-stop", otherStop});
  // A file that does not decode, counted by queuedFileCount() but not returned by queued().
  writeFile(storeRoot() / "app-to-launcher" / "not-a-message.json", "{");
  // Never reads its queue, so each stop below has to give up.
  const auto launcher = stalledLauncher();
  struct Case {
    std::string name;
    // Runs one stop and returns its outcome, ending it either by timeout or by signal.
    std::function<ChildOutcome()> giveUp;
    std::string expectedError;
  };
  const std::vector<Case> cases = {
      {"timeout", [&] { return tool({"stop", "--timeout", "1"}); },
       "within 1 second; terminate was not sent; the request was withdrawn.\n"},
      {"SIGTERM while waiting",
       [&] {
         // Started before the tool so the tool's post, sent after its enqueue, is seen.
         SignalObserver signal(notificationDirectory());
         // A 60 s timeout, so only the signal ends it within the test.
         ChildProcess stop(kTool, withContainer({"stop", "--timeout", "60"}), environment());
         // The post follows the enqueue: the request is queued now.
         EXPECT_TRUE(signal.wasSignalled());
         // Sent only once the request is known to be queued, so the withdrawal has something to
         // remove.
         stop.sendSignal(SIGTERM);
         return stop.finish();
       },
       "Interrupted before the launcher acknowledged; terminate was not sent; the request was withdrawn.\n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Both ways must leave the configure and the other prepare-stop in order, and the broken file
    // too: three files, two messages.
    const auto outcome = testCase.giveUp();
    EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
    EXPECT_THAT(outcome.err, ::testing::EndsWith(testCase.expectedError));
    EXPECT_THAT(queued(kAppToLauncher), ElementsAre(Message(Kind::configure, testsupport::uuid(kIdentifierA)),
                                                    Message(Kind::prepareStop, testsupport::uuid(otherStop))));
    EXPECT_EQ(queuedFileCount(kAppToLauncher), 3u);
  }
}

// A given-up stop must leave nothing that would later make a new launcher release its shortcut.
TEST_F(ControlToolTest, ALauncherStartingAfterAGivenUpStopKeepsItsShortcut) {
  toolOutput({"status"});
  {
    // This one stalls and is replaced.
    const auto stalled = stalledLauncher();
    const auto outcome = tool({"stop", "--timeout", "1"});
    ASSERT_EQ(outcome.exitStatus, 1) << describe(outcome);
  }
  // The stand-in drains at start, as the launcher does: nothing asks it to
  // release its shortcut.
  ScriptedLauncher launcher(store(), notificationDirectory(), ScriptedLauncher::acknowledge);
  // A post to make sure it reads again after starting.
  toolOutput({"post"});
  // It took nothing, so no withdrawn prepare-stop reached it, and it sent nothing back.
  EXPECT_THAT(launcher.stop(), IsEmpty());
  EXPECT_THAT(queued(kLauncherToApp), IsEmpty());
}

// Without a launcher, stop answers at once with exit 1 and queues nothing, however long the
// timeout.
TEST_F(ControlToolTest, AStopWithNoLauncherIsAnsweredAtOnceAndSendsNothing) {
  toolOutput({"status"});
  // A timeout no answer could end: only an answer that does not wait passes.
  const auto outcome = tool({"stop", "--timeout", "1000000"});
  // A million seconds cannot pass within a test, so finishing at all, not killed by runChild's
  // safety net, shows the tool did not wait.
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
  EXPECT_THAT(outcome.out, IsEmpty());
  // The error names the record file that no process holds.
  EXPECT_EQ(outcome.err, "No launcher runs for this user (no process holds " + (storeRoot() / ".launcher.instance").string() +
                             "); there is nothing to stop.\n");
  EXPECT_THAT(queued(kAppToLauncher), IsEmpty());
}

// What can stand where the launcher record belongs instead of the record.
struct RecordPlant {
  const char* what;
  // Makes the object at the record path; the second path is a scratch directory the symbolic link
  // may point into.
  std::function<void(const std::filesystem::path& record, const std::filesystem::path& scratch)> make;
  const char* kindInWords;
};

// A FIFO, a directory with content, and a symbolic link to a record that a real launcher instance
// holds in the scratch directory.
const RecordPlant kRecordPlants[] = {
    {"a FIFO", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a named pipe (FIFO)"},
    {"a directory",
     [](const auto& at, const auto&) {
       std::filesystem::create_directory(at);
       writeFile(at / "notes.txt", "keep");
     },
     "a directory"},
    {"a link to a locked record elsewhere",
     [](const auto& at, const auto& scratch) { std::filesystem::create_symlink(scratch / ".launcher.instance", at); },
     "a symbolic link"},
};

// For each planted object, press and stop must report it and not wait, set-shortcut must still
// save and queue, and status must explain it.
TEST_F(ControlToolTest, ARecordOfAnotherKindIsReportedByEveryCommandAndNeverWaitedOn) {
  toolOutput({"status"});
  TemporaryDirectory scratch;
  // The link's target is a real launcher's record: following it would
  // believe that launcher runs here.
  auto elsewhere = UlvoZuvavLauncherInstance::acquire(scratch.path(), notificationDirectory());
  ASSERT_TRUE(elsewhere.has_value());
  const auto record = storeRoot() / ".launcher.instance";
  for (const auto& plant : kRecordPlants) {
    SCOPED_TRACE(plant.what);
    // Clears what the previous plant left, including a directory with files in it.
    std::filesystem::remove_all(record);
    plant.make(record, scratch.path());
    // The same sentence opens every command's report for this plant.
    const std::string problem = "The launcher record " + record.string() + " is " + plant.kindInWords +
                                ", not a regular file, so whether a launcher runs cannot be told.";
    struct Command {
      std::vector<std::string> arguments;
      int expectedStatus;
      std::string expectedAfter;  // what follows the problem
    };
    // press and stop fail with exit 1 and do nothing; set-shortcut exits 0, saves the document and
    // queues configure.
    const std::vector<Command> commands = {
        {{"press"}, 1, "Nothing was pressed."},
        {{"stop", "--timeout", "1000000"}, 1, "Nothing was sent."},
        // The document is saved, and a configure waits in case a launcher
        // runs without its record.
        {{"set-shortcut", "super+alt+space"}, 0, "Shortcut set to option-command-space (super+alt+space) and "
                                                 "configure queued for a launcher that may run"},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command.arguments[0]);
      // Each command must end without runChild's safety net; a tool that opened the FIFO for
      // reading could block.
      const auto outcome = tool(command.arguments);
      EXPECT_FALSE(outcome.timedOut);
      EXPECT_EQ(outcome.exitStatus, command.expectedStatus) << describe(outcome);
      EXPECT_THAT(outcome.err, HasSubstr(problem));
      EXPECT_THAT(outcome.err, HasSubstr(command.expectedAfter));
    }
    // Exactly one configure per plant: only set-shortcut queued anything, and the drain that
    // follows empties the queue for the next plant.
    EXPECT_THAT(queued(kAppToLauncher), ElementsAre(::testing::Property(&Message::kind, Kind::configure)));
    (void)store().drain(kAppToLauncher, UlvoZuvavFileManager::defaultManager());

    // status reports "unknown" and still exits 0.
    const auto status = tool({"status"});
    EXPECT_FALSE(status.timedOut);
    EXPECT_EQ(status.exitStatus, 0) << describe(status);
    EXPECT_THAT(lines(status.out), ::testing::Contains("launcher: unknown (" + problem +
                                                       " Remove it; a launcher that starts replaces it where it can "
                                                       "(systemctl --user restart ulvo-zuvav-launcher.service).)"));
  }
  // Nothing was done to what stood there.
  EXPECT_EQ(readFile(scratch.path() / ".launcher.instance").find("pid "), 0u);
}

// A launcher whose record names its notification directory is reached there even when the tool's
// own environment points elsewhere.
TEST_F(ControlToolTest, ALauncherStartedWithAnotherRuntimeDirectoryIsReachedThroughTheDirectoryItNames) {
  toolOutput({"status"});
  // Made private (0700) here so the launcher and the observer can use it before any tool run makes
  // it.
  ASSERT_EQ(::mkdir(notificationDirectory().c_str(), 0700), 0);
  ScriptedLauncher launcher(store(), notificationDirectory(), ScriptedLauncher::acknowledge, /*answersPresses=*/true);
  // As from a shell without XDG_RUNTIME_DIR: this program's own directory is
  // another one (under the home's cache, where /run/user/<uid> is missing).
  auto elsewhere = toolsupport::environmentWith({{"HOME", home().string()}});
  // Removes any inherited XDG_RUNTIME_DIR as well.
  std::erase_if(elsewhere, [](const std::string& variable) { return variable.starts_with("XDG_RUNTIME_DIR="); });
  // Runs the tool with --container but in that environment.
  auto toolElsewhere = [&](const std::vector<std::string>& arguments) {
    return toolsupport::runChild(kTool, withContainer(arguments), elsewhere);
  };

  {
    SCOPED_TRACE("press");
    // Observes the launcher's directory, where it answers the press with its post.
    SignalObserver signal(notificationDirectory());
    const auto outcome = toolElsewhere({"press"});
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    // The stand-in answered the press with a toggle and its post.
    EXPECT_TRUE(signal.wasSignalled());
    // The launcher answered the press with one toggle in launcher-to-app.
    EXPECT_THAT(queued(kLauncherToApp), ElementsAre(::testing::Property(&Message::kind, Kind::toggle)));
  }
  {
    SCOPED_TRACE("set-shortcut");
    const auto outcome = toolElsewhere({"set-shortcut", "super+alt+space"});
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    EXPECT_THAT(outcome.err, HasSubstr("was asked to apply it now"));
    // The configure reached the launcher through its own directory.
    launcher.waitUntil([](const auto& messages) { return hasKind(messages, Kind::configure); });
  }
  {
    SCOPED_TRACE("stop");
    const auto outcome = toolElsewhere({"stop"});
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    // stop completed the handshake: the launcher took terminate.
    EXPECT_TRUE(hasKind(launcher.waitUntil([](const auto& m) { return hasKind(m, Kind::terminate); }), Kind::terminate));
  }
  const auto status = lines(toolElsewhere({"status"}).out);
  // status names the directory the launcher listens in, taken from its record.
  EXPECT_THAT(status, ::testing::Contains("launcher notifications: " + notificationDirectory().string()));
}

// A launcher whose notification directory cannot be used is named with the reason, and press does
// nothing.
TEST_F(ControlToolTest, ALauncherThatCannotBeWokenFromHereIsNamedAndNothingIsPressed) {
  toolOutput({"status"});
  const auto unusable = root_.path() / "open-to-all";
  // Made 0700 and then opened with chmod, since the mode given to mkdir is reduced by the umask
  // and would not reliably be 0777.
  ASSERT_EQ(::mkdir(unusable.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(unusable.c_str(), 0777), 0);
  struct Case {
    std::string name;
    std::filesystem::path directory;
    std::string expected;
  };
  // A directory open to all, a path that does not exist, and an empty path meaning the record
  // names no directory.
  const std::vector<Case> cases = {
      {"a directory others may use", unusable,
       "listens in " + unusable.string() + ", which this program cannot use: it is not a directory of yours"},
      {"a directory that is gone", root_.path() / "gone", "listens in " + (root_.path() / "gone").string()},
      {"none at all", std::filesystem::path(), "has no private notification directory, so nothing can wake it"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The previous iteration's instance was destroyed at the end of its loop body, so the record
    // can be taken again.
    auto launcher = UlvoZuvavLauncherInstance::acquire(storeRoot(), testCase.directory);
    ASSERT_TRUE(launcher.has_value());
    const auto outcome = tool({"press"});
    EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
    EXPECT_THAT(outcome.err, HasSubstr("The launcher (pid " + std::to_string(::getpid()) + ") " + testCase.expected));
    EXPECT_THAT(outcome.err, ::testing::EndsWith("Nothing was pressed.\n"));
    // The tool must not create the missing directory.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "gone")) << "made by the tool";
    // Nor post anything into the directory open to all.
    EXPECT_TRUE(std::filesystem::is_empty(unusable));
  }
}

TEST_F(ControlToolTest, AStopTakenButNeverAnsweredSaysSo) {
  // Takes each request and answers none of them.
  ScriptedLauncher launcher(store(), notificationDirectory(), [](const Message&) { return ScriptedLauncher::Messages{}; });
  const auto outcome = tool({"stop", "--timeout", "1"});
  EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
  // The error says the request was taken, not that no launcher read it.
  EXPECT_THAT(outcome.err, HasSubstr("the launcher took the request but did not answer."));
  const auto taken = launcher.stop();
  // Only prepare-stop was taken; no terminate followed.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].kind(), Kind::prepareStop);
}

// --- set-shortcut spellings, press, status, ranges --------------------------

TEST_F(ControlToolTest, SetShortcutTakesTheWireTextsAndTheDesktopSpellings) {
  // One spelling passed to set-shortcut and the document it must produce; empty means a usage
  // error.
  struct Case {
    std::string text;
    std::string expectedDocument;  // empty: a usage error
  };
  const std::string shift = R"({"chord":"shift-command-space","version":1})";
  const std::string option = R"({"chord":"option-command-space","version":1})";
  // Wire texts must match exactly, so "Shift-Command-Space" is refused, while desktop spellings
  // are taken in any case; a missing key or a trailing space is refused.
  const std::vector<Case> cases = {
      {"shift-command-space", shift},  {"option-command-space", option}, {"super+shift+space", shift},
      {"SUPER+ALT+SPACE", option},     {"Super+Shift+Space", shift},     {"Shift-Command-Space", ""},
      {"super+alt", ""},               {"super+shift+space ", ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    // Each case starts with no document, so a refused spelling can be shown to save nothing.
    std::filesystem::remove(storeRoot() / "configuration.json");
    const auto outcome = tool({"set-shortcut", testCase.text});
    if (testCase.expectedDocument.empty()) {
      // Refused spellings exit 2, list both chords in both spellings, and write no document.
      EXPECT_EQ(outcome.exitStatus, 2) << describe(outcome);
      EXPECT_THAT(outcome.err, HasSubstr("(valid: shift-command-space (super+shift+space), "
                                         "option-command-space (super+alt+space))"));
      EXPECT_FALSE(std::filesystem::exists(storeRoot() / "configuration.json"));
    } else {
      EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
      EXPECT_EQ(readFile(storeRoot() / "configuration.json"), testCase.expectedDocument);
    }
  }
}

// A container named with --container that does not exist is an error for reading, writing and
// set-shortcut alike, and the tool does not create it.
TEST_F(ControlToolTest, AMissingContainerIsAnErrorAndNothingIsCreated) {
  const auto missing = root_.path() / "no-such-container";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"status"}, {"enqueue", "app-to-launcher", "configure"}, {"set-shortcut", "super+alt+space"}}) {
    SCOPED_TRACE(arguments[0]);
    // Built by hand because withContainer() would name the fixture's existing container.
    std::vector<std::string> withMissing = {"--container", missing.string()};
    withMissing.insert(withMissing.end(), arguments.begin(), arguments.end());
    const auto outcome = toolsupport::runChild(kTool, withMissing, environment());
    EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
    EXPECT_THAT(outcome.err, HasSubstr("The container directory " + missing.string() + " does not exist"));
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// Numbers outside the allowed ranges are usage errors with a short description of the range.
TEST_F(ControlToolTest, OutOfRangeNumbersAreRefusedInReadableWords) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::string seconds = "must be a number of seconds greater than 0 and at most 1000000000";
  const std::string count = "must be a whole number from 1 to 1000000000";
  // "1e400" overflows a double, "nan" and "inf" are not finite, 400 nines overflow any integer,
  // and "1.5" is not whole.
  const std::vector<Case> cases = {
      {{"stop", "--timeout", "1e400"}, seconds},       {{"stop", "--timeout", "0"}, seconds},
      {{"stop", "--timeout", "-1"}, seconds},          {{"stop", "--timeout", "nan"}, seconds},
      {{"watch", "--timeout", "inf"}, seconds},        {{"watch", "--count", "0"}, count},
      {{"watch", "--count", std::string(400, '9')}, count}, {{"watch", "--count", "1.5"}, count},
  };
  for (const auto& testCase : cases) {
    // Cut to 20 characters because one argument is 400 characters long.
    SCOPED_TRACE(testCase.arguments.back().substr(0, 20));
    const auto outcome = tool(testCase.arguments);
    EXPECT_EQ(outcome.exitStatus, 2) << describe(outcome);
    EXPECT_THAT(outcome.err, HasSubstr(testCase.expected));
    // Nothing anywhere near the width of a 309-digit expansion.
    for (const auto& line : lines(outcome.err)) EXPECT_LT(line.size(), 200u) << line;
  }
}

// press fails without a launcher, and with one it only posts the press signal in the launcher's
// notification directory.
TEST_F(ControlToolTest, PressNeedsARunningLauncherAndThenPostsItsPrivateSignal) {
  toolOutput({"status"});
  {
    SCOPED_TRACE("no launcher");
    const auto outcome = tool({"press"});
    EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
    EXPECT_THAT(outcome.err, HasSubstr("No launcher runs for this user"));
  }
  {
    SCOPED_TRACE("a launcher holds its instance lock");
    // The directory must exist and be private before a watch can be made on it.
    ASSERT_EQ(::mkdir(notificationDirectory().c_str(), 0700), 0);
    // Made before the tool runs, so the press is kept until dispatch reads it.
    auto watch = UlvoZuvavSignalWatch::make(UlvoZuvavLauncherInstance::pressSignalName, notificationDirectory());
    ASSERT_TRUE(watch.has_value()) << watch.error().description();
    // Taken by this process, naming the directory being watched.
    auto instance = UlvoZuvavLauncherInstance::acquire(storeRoot(), notificationDirectory());
    ASSERT_TRUE(instance.has_value());
    // The tool finds the record held and posts the press signal.
    const auto outcome = tool({"press"});
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    // The tool has exited, so its post is already in the watch's queue.
    EXPECT_TRUE(watch->dispatch());
    // A press is not a message: both queues stay empty.
    EXPECT_EQ(queuedFileCount(kAppToLauncher), 0u);
    // A press queues no message in either direction.
    EXPECT_EQ(queuedFileCount(kLauncherToApp), 0u);
  }
}

// status shows the launcher's pid, back end, trigger and notification directory, and explains why
// a configuration is not read.
TEST_F(ControlToolTest, StatusShowsTheLauncherItsBackEndAndWhyAConfigurationIsNotRead) {
  toolOutput({"status"});
  auto instance = UlvoZuvavLauncherInstance::acquire(storeRoot(), notificationDirectory());
  ASSERT_TRUE(instance.has_value());
  // The back end and trigger text the record carries; status repeats them.
  instance->update("X11", "Meta+Shift+Space");
  struct Case {
    std::string name;
    std::string document;  // empty: none
    std::string expectedConfiguration;
    std::string expectedShortcut;
  };
  // Version 2 is named as unreadable with its reason; non-JSON and a 2049-byte document are
  // unreadable too. Every unreadable case falls back to the default shortcut.
  const std::vector<Case> cases = {
      {"none", "", "configuration: none", "shortcut: shift-command-space (super+shift+space), the default"},
      {"valid", R"({"chord":"option-command-space","version":1})",
       R"(configuration: {"chord":"option-command-space","version":1})",
       "shortcut: option-command-space (super+alt+space)"},
      {"another version", R"({"chord":"option-command-space","version":2})",
       "configuration: unreadable (version 2; only version 1 is read)",
       "shortcut: shift-command-space (super+shift+space), the default"},
      {"not JSON", "{", "configuration: unreadable (", "shortcut: shift-command-space (super+shift+space), the default"},
      {"too large", std::string(2049, ' '), "configuration: unreadable (",
       "shortcut: shift-command-space (super+shift+space), the default"},
  };
  // The launcher lines must stay the same whatever the document.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::filesystem::remove(storeRoot() / "configuration.json");
    if (!testCase.document.empty()) writeFile(storeRoot() / "configuration.json", testCase.document);
    const auto report = lines(toolOutput({"status"}));
    EXPECT_THAT(report, ::testing::Contains("launcher: pid " + std::to_string(::getpid())));
    EXPECT_THAT(report, ::testing::Contains("back end: X11 (trigger Meta+Shift+Space)"));
    EXPECT_THAT(report, ::testing::Contains("launcher notifications: " + notificationDirectory().string()));
    // Matched by prefix because the reason after "unreadable (" varies.
    EXPECT_THAT(report, ::testing::Contains(::testing::StartsWith(testCase.expectedConfiguration)));
    EXPECT_THAT(report, ::testing::Contains(testCase.expectedShortcut));
  }
}

// A group container open to others (0755) is refused: status exits 1 with the store's own sentence
// on the first line and the mode on the second.
TEST_F(ControlToolTest, AnUnusableGroupContainerIsExplainedOnASecondLine) {
  const auto groupContainer = home() / "Library" / "Group Containers" / "Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav";
  std::filesystem::create_directories(groupContainer);
  // Set explicitly because the mode create_directories leaves depends on the umask.
  ASSERT_EQ(::chmod(groupContainer.c_str(), 0755), 0);
  const auto outcome = toolsupport::runChild(kTool, {"status"}, environment());
  EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
  const auto errorLines = lines(outcome.err);
  ASSERT_EQ(errorLines.size(), 2u) << outcome.err;
  // The store's own text, unchanged, then the reason.
  EXPECT_EQ(errorLines[0],
            "The protected Ulvo Vazid control container is unavailable (Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav).");
  EXPECT_THAT(errorLines[1], HasSubstr("has mode 0755"));
}

// --- watch -------------------------------------------------------------------

TEST_F(ControlToolTest, WatchTakesWhatWasQueuedThenWhatAnotherProcessSends) {
  toolOutput({"enqueue", "launcher-to-app", "toggle", std::string(kIdentifierA)});
  // --count 2: the queued toggle plus the one sent below.
  ChildProcess watch(kTool, withContainer({"watch", "--count", "2"}), environment());
  // Printed from the drain at start: the watch is running and observing.
  ASSERT_TRUE(watch.waitForOutput(wire(Kind::toggle, kIdentifierA) + "\n")) << watch.err();

  // Sent by another process, with the post that wakes the watch.
  enqueueAndPost("launcher-to-app", "did-unregister-hotkey", kIdentifierB);
  // The watch exits by itself once it has printed two messages.
  const auto outcome = watch.finish();
  EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
  EXPECT_EQ(outcome.out,
            wire(Kind::toggle, kIdentifierA) + "\n" + wire(Kind::didUnregisterHotKey, kIdentifierB) + "\n");
  // The watch took both messages off the queue.
  EXPECT_EQ(queuedFileCount(kLauncherToApp), 0u);
}

// SIGINT and SIGTERM end a watch with exit 0, not by the signal.
TEST_F(ControlToolTest, WatchEndsCleanlyOnTerminationSignals) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // Queued again each time so the watch has something to print first, which shows it is running
    // before the signal is sent.
    toolOutput({"enqueue", "launcher-to-app", "toggle", std::string(kIdentifierA)});
    ChildProcess watch(kTool, withContainer({"watch"}), environment());
    ASSERT_TRUE(watch.waitForOutput(wire(Kind::toggle, kIdentifierA) + "\n")) << watch.err();
    watch.sendSignal(signal);
    const auto outcome = watch.finish();
    // A normal exit rather than a death by the signal.
    EXPECT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
  }
}

// Without --count a timeout is a normal end; with --count 3 and only one message it exits 1 and
// reports "1 of 3".
TEST_F(ControlToolTest, WatchTimeoutIsAFailureOnlyWhenACountWasNotReached) {
  struct Case {
    std::vector<std::string> options;
    int expectedStatus;
  };
  const std::vector<Case> cases = {
      {{"--timeout", "1"}, 0},
      {{"--count", "3", "--timeout", "1"}, 1},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.options.size());
    // Queued afresh each time because the previous watch took the previous one.
    toolOutput({"enqueue", "launcher-to-app", "toggle", std::string(kIdentifierA)});
    std::vector<std::string> arguments = {"watch"};
    arguments.insert(arguments.end(), testCase.options.begin(), testCase.options.end());
    const auto outcome = tool(arguments);
    EXPECT_EQ(outcome.exitStatus, testCase.expectedStatus) << describe(outcome);
    EXPECT_EQ(outcome.out, wire(Kind::toggle, kIdentifierA) + "\n");
    if (testCase.expectedStatus != 0) {
      EXPECT_THAT(outcome.err, HasSubstr("1 of 3"));
    }
  }
}

// --- the one reader of launcher-to-app ---------------------------------------

TEST_F(ControlToolTest, ReadersOfLauncherToAppRefuseWhileAnotherReads) {
  // Only one process may read launcher-to-app at a time; this checks it for a watch and for the
  // demo application as holders.
  ASSERT_TRUE(std::filesystem::exists(kDemoApp)) << kDemoApp;
  struct Holder {
    std::string name;
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };
  const std::vector<Holder> holders = {
      {"a watch", kTool, {"watch"}},
      {"the demo main application", kDemoApp, {}},
  };
  struct Refused {
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };
  // Every other reader is refused, including stop, which reads launcher-to-app while waiting for
  // its acknowledgement.
  const std::vector<Refused> refused = {
      {kTool, {"watch", "--count", "1"}},
      {kTool, {"stop", "--timeout", "1"}},
      {kTool, {"drain", "launcher-to-app"}},
      {kDemoApp, {}},
  };
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    // Something for the holder to print, so its output shows it has taken the lock.
    toolOutput({"enqueue", "launcher-to-app", "toggle", std::string(kIdentifierA)});
    ChildProcess reader(holder.program, withContainer(holder.arguments), environment());
    // Both print what they took at start once they hold the lock.
    if (holder.program == kTool) {
      ASSERT_TRUE(reader.waitForOutput(wire(Kind::toggle, kIdentifierA))) << reader.err();
    } else {
      ASSERT_TRUE(reader.waitForError("reading launcher-to-app")) << reader.err();
    }
    // Each refusal must name the holder's pid.
    const std::string expected =
        "Another reader of launcher-to-app is active (pid " + std::to_string(reader.pid()) + ")";

    // Stays queued while the holder runs, because each refused reader was stopped before taking
    // anything.
    toolOutput({"enqueue", "launcher-to-app", "toggle", std::string(kIdentifierB)});
    for (const auto& other : refused) {
      SCOPED_TRACE(other.program.filename().string() + (other.arguments.empty() ? "" : " " + other.arguments[0]));
      const auto outcome = toolsupport::runChild(other.program, withContainer(other.arguments), environment());
      EXPECT_EQ(outcome.exitStatus, 1) << describe(outcome);
      EXPECT_THAT(outcome.out, IsEmpty());
      EXPECT_THAT(outcome.err, HasSubstr(expected));
    }
    // Refused before anything was sent or taken.
    EXPECT_THAT(queued(kAppToLauncher), IsEmpty());
    // Only the second toggle is left; the holder took the first.
    EXPECT_EQ(queuedFileCount(kLauncherToApp), 1u);
    // The launcher's own queue has no lock of ours.
    EXPECT_EQ(tool({"drain", "app-to-launcher"}).exitStatus, 0);
    // status names the holder as the reader.
    EXPECT_THAT(lines(toolOutput({"status"})),
                ::testing::Contains("launcher-to-app reader: pid " + std::to_string(reader.pid())));

    // Killed so it cannot release anything itself; only the kernel releases its lock.
    reader.sendSignal(SIGKILL);
    // Reaps the killed child so its lock is gone before the next drain.
    reader.finish();
    // The kernel dropped the lock with its holder.
    EXPECT_EQ(toolOutput({"drain", "launcher-to-app"}), wire(Kind::toggle, kIdentifierB) + "\n");
  }
}

// A FIFO where the reader lock belongs must not block: status reports no reader, and drain refuses
// with an error instead of waiting.
TEST_F(ControlToolTest, AFifoInPlaceOfTheReaderLockBlocksNeitherStatusNorAReader) {
  toolOutput({"status"});
  // status first, so the store root exists for the FIFO.
  ASSERT_EQ(::mkfifo((storeRoot() / ".launcher-to-app.reader").c_str(), 0600), 0);
  const auto status = tool({"status"});
  // Not killed by runChild's safety net, so status did not block opening the FIFO.
  EXPECT_FALSE(status.timedOut);
  EXPECT_EQ(status.exitStatus, 0) << describe(status);
  EXPECT_THAT(lines(status.out), ::testing::Contains("launcher-to-app reader: none"));
  // drain needs the lock and refuses a lock path that is not a regular file.
  const auto drain = tool({"drain", "launcher-to-app"});
  EXPECT_FALSE(drain.timedOut);
  EXPECT_EQ(drain.exitStatus, 1) << describe(drain);
  EXPECT_THAT(drain.err, HasSubstr("which is not a regular file"));
}

// --- the README's examples ---------------------------------------------------

// The shell blocks of tools/README.md, in order.
std::vector<std::string> readmeExamples() {
  std::vector<std::string> blocks;
  std::istringstream text(readFile(ULVO_ZUVAV_SOURCE_DIR "/tools/README.md"));
  std::optional<std::string> block;
  for (std::string line; std::getline(text, line);) {
    // Only a line that is exactly "```sh" opens a block, so fences of other languages are skipped
    // whole: their closing "```" arrives with no block open and is ignored.
    if (!block && line == "```sh") {
      block.emplace();
    } else if (block && line == "```") {
      blocks.push_back(*block);
      block.reset();
    } else if (block) {
      *block += line + "\n";
    }
  }
  // A block still open at the end of the file is dropped.
  return blocks;
}

// Each shell block of the README is run with sh -e, against a launcher that answers presses and
// acknowledges stops.
TEST_F(ControlToolTest, TheReadmeExamplesWorkAsWritten) {
  const auto blocks = readmeExamples();
  ASSERT_FALSE(blocks.empty());
  // As written: no --container, so the group container under HOME, and the
  // programs found on PATH.
  const auto groupContainer = home() / "Library" / "Group Containers" / "Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav";
  std::filesystem::create_directories(groupContainer.parent_path());
  ASSERT_EQ(::mkdir(groupContainer.c_str(), 0700), 0);
  // The store is built here so each launcher can be given it.
  auto made = UlvoZuvavControlStore::fromRootURL(groupContainer, UlvoZuvavFileManager::defaultManager());
  ASSERT_TRUE(made.has_value());
  // The tool's directory goes before the inherited PATH so the README's plain command names run
  // the built tool; without PATH a minimal one is used.
  const char* path = std::getenv("PATH");
  const auto environment = toolsupport::environmentWith(
      {{"HOME", home().string()},
       {"XDG_RUNTIME_DIR", runtime().string()},
       {"PATH", kTool.parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  for (const auto& block : blocks) {
    SCOPED_TRACE(block);
    // A fresh launcher for each block, so a block that stops one does not affect the next.
    ScriptedLauncher launcher(*made, notificationDirectory(), ScriptedLauncher::acknowledge, /*answersPresses=*/true);
    // -e makes the first failing command fail the whole block.
    const auto outcome = toolsupport::runChild("/bin/sh", {"-e", "-c", block}, environment);
    EXPECT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    // Checks per command named in the block: a stop ends this launcher, a press yields a toggle,
    // status shows this launcher with no back end.
    if (block.find("ulvo-zuvav-control stop") != std::string::npos) {
      EXPECT_THAT(outcome.err, HasSubstr("Stopped the launcher (pid " + std::to_string(::getpid()) + ")"));
      EXPECT_TRUE(hasKind(launcher.stop(), Kind::terminate));
    }
    if (block.find("ulvo-zuvav-control press") != std::string::npos) {
      EXPECT_THAT(outcome.out, HasSubstr(R"("kind":"toggle")"));
    }
    if (block.find("ulvo-zuvav-control status") != std::string::npos) {
      EXPECT_THAT(outcome.out, HasSubstr("launcher: pid " + std::to_string(::getpid())));
      EXPECT_THAT(outcome.out, HasSubstr("back end: none (trigger ulvo-zuvav-control press)"));
    }
  }
}

// --- the demo main application -----------------------------------------------

class DemoAppToolTest : public ControlToolTest {
 protected:
  // Adds the demo application to what the base fixture checks.
  void SetUp() override {
    ControlToolTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(kDemoApp)) << kDemoApp;
  }
  // The demo application's log in the store root: one encoded message per line for each message it
  // takes.
  std::string record() const { return readFile(storeRoot() / "demo-app.log"); }
};

// The demo application takes the toggle queued before it started and shows its window, then takes
// an acknowledgement and a second toggle that hides it, logging all three in order.
TEST_F(DemoAppToolTest, RecordsEveryMessageItTakesAndTogglesItsWindow) {
  // The launcher queues a toggle before it launches the main application.
  toolOutput({"enqueue", "launcher-to-app", "toggle", std::string(kIdentifierA)});
  ScriptedLauncher launcher(store(), notificationDirectory(), ScriptedLauncher::acknowledge);
  ChildProcess app(kDemoApp, withContainer({}), environment());
  // "shown" means it started and took the first toggle.
  ASSERT_TRUE(app.waitForError("ulvo-zuvav-demo-app: shown\n")) << app.err();

  // An acknowledgement does not change the window, so only the toggle after it leads to "hidden".
  enqueueAndPost("launcher-to-app", "did-unregister-hotkey", kIdentifierA);
  enqueueAndPost("launcher-to-app", "toggle", kIdentifierB);
  ASSERT_TRUE(app.waitForError("ulvo-zuvav-demo-app: hidden\n")) << app.err();
  EXPECT_EQ(record(), wire(Kind::toggle, kIdentifierA) + "\n" + wire(Kind::didUnregisterHotKey, kIdentifierA) + "\n" +
                          wire(Kind::toggle, kIdentifierB) + "\n");
  // It took everything queued for it.
  EXPECT_EQ(queuedFileCount(kLauncherToApp), 0u);

  // SIGTERM ends it with exit 0.
  app.sendSignal(SIGTERM);
  EXPECT_EQ(app.finish().exitStatus, 0) << app.err();
}

// SIGUSR1 asks the demo application to quit and stop the launcher: it sends prepare-stop, waits
// for the matching acknowledgement, then sends terminate with the same identifier.
TEST_F(DemoAppToolTest, StopsTheLauncherWithTheHandshakeWhenAskedToQuitAndStopIt) {
  ScriptedLauncher launcher(store(), notificationDirectory(), ScriptedLauncher::acknowledge);
  ChildProcess app(kDemoApp, withContainer({}), environment());
  ASSERT_TRUE(app.waitForError("reading launcher-to-app")) << app.err();

  // Sent only after it has said it is reading launcher-to-app, so it can receive the
  // acknowledgement.
  app.sendSignal(SIGUSR1);
  const auto outcome = app.finish();
  EXPECT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);

  const auto taken = launcher.waitUntil([](const auto& messages) { return hasKind(messages, Kind::terminate); });
  // Exactly prepare-stop and then terminate; the identifier ties the terminate to the acknowledged
  // request.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].kind(), Kind::prepareStop);
  EXPECT_EQ(taken[1], Message(Kind::terminate, taken[0].identifier()));
  // The acknowledgement is a message it took like any other.
  EXPECT_EQ(record(), Message(Kind::didUnregisterHotKey, taken[0].identifier()).encode() + "\n");
}

// SIGTERM or SIGINT quits the demo application without asking anything of the launcher.
TEST_F(DemoAppToolTest, QuittingLeavesTheLauncherRunning) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ScriptedLauncher launcher(store(), notificationDirectory(), ScriptedLauncher::acknowledge);
    ChildProcess app(kDemoApp, withContainer({}), environment());
    ASSERT_TRUE(app.waitForError("reading launcher-to-app")) << app.err();

    app.sendSignal(signal);
    const auto outcome = app.finish();
    EXPECT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    EXPECT_THAT(outcome.err, HasSubstr("quitting; the launcher keeps running"));
    // Nothing was asked of the launcher: its shortcut stays.
    EXPECT_EQ(queuedFileCount(kAppToLauncher), 0u);
    // The launcher took nothing during the demo application's run.
    EXPECT_THAT(launcher.stop(), ElementsAre());
  }
}

// With a launcher that never reads, SIGUSR1 still exits 0 but withdraws its own prepare-stop and
// leaves other queued requests.
TEST_F(DemoAppToolTest, WithNoLauncherAnsweringItWithdrawsItsStopRequestBeforeLeaving) {
  toolOutput({"enqueue", "app-to-launcher", "configure", std::string(kIdentifierA)});
  {
    // Holds the record so the demo application finds a launcher to ask, which never answers.
    const auto stalled = stalledLauncher();
    ChildProcess app(kDemoApp, withContainer({}), environment());
    ASSERT_TRUE(app.waitForError("reading launcher-to-app")) << app.err();
    app.sendSignal(SIGUSR1);
    const auto outcome = app.finish();
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
    EXPECT_THAT(outcome.err, HasSubstr("terminate was not sent and the request was withdrawn"));
    // Only its own request went; the other one still waits for the launcher.
    EXPECT_THAT(queued(kAppToLauncher), ElementsAre(Message(Kind::configure, testsupport::uuid(kIdentifierA))));
  }
  // A launcher starting now keeps its shortcut: no prepare-stop reaches it.
  ScriptedLauncher launcher(store(), notificationDirectory(), ScriptedLauncher::acknowledge);
  // The withdrawn prepare-stop never reaches a later launcher.
  EXPECT_FALSE(hasKind(launcher.stop(), Kind::prepareStop));
}

// With no launcher at all, SIGUSR1 finds no record holder, sends nothing and exits 0, naming the
// record file.
TEST_F(DemoAppToolTest, WithNoLauncherAtAllItsStopIsAnsweredAtOnceAndSendsNothing) {
  ChildProcess app(kDemoApp, withContainer({}), environment());
  ASSERT_TRUE(app.waitForError("reading launcher-to-app")) << app.err();
  app.sendSignal(SIGUSR1);
  const auto outcome = app.finish();
  EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome);
  EXPECT_THAT(outcome.err, HasSubstr("cannot send prepare-stop: Could not find a running launcher: no process holds \"" +
                                     (storeRoot() / ".launcher.instance").string() + "\": No such process."));
  EXPECT_THAT(queued(kAppToLauncher), IsEmpty());
}

}  // namespace
