/*
 * Exercises a file-based store that passes JSON messages between two sides through two queue
 * directories and also holds a configuration document, all under a root directory inside a
 * container. Construction creates the tree. Enqueue checks the direction rule, then capacity, then
 * writes one file whose name is ordered by time. Drain reads, filters and deletes queued files,
 * hasQueuedMessage reads them without deleting, and the configuration is read and written as one
 * exact document. Most tests run against a FaultyFileManager, which counts calls and injects
 * failures per path, and a FixedClock, which pins the timestamp used in file names. Later tests
 * replace store directories with links, loosen their permissions or move them away, and check that
 * reads see nothing, writes fail naming the directory, and nothing outside the tree changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "control/support/TestSupport.hpp"

namespace {

using Kind = UlvoZuvavControlMessage::Kind;
using Direction = UlvoZuvavControlDirection;
using testsupport::entryNames;
using testsupport::FaultyFileManager;
using testsupport::FixedClock;
using testsupport::readFile;
using testsupport::TemporaryDirectory;
using testsupport::uuid;
using testsupport::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Three identifiers that differ only in their last hex digit, so their text sorts A before B
// before C. The tie-break in the ordering test depends on that.
constexpr std::string_view kIdA = "00000000-0000-4000-8000-00000000000A";
constexpr std::string_view kIdB = "00000000-0000-4000-8000-00000000000B";
constexpr std::string_view kIdC = "00000000-0000-4000-8000-00000000000C";

// Builds the wire text by hand: keys in the order identifier, kind, version, with no whitespace.
// This is the exact form enqueue writes. Version defaults to 1, the only version the store
// accepts, so passing 2 yields a document that decodes but is refused.
std::string body(Kind kind, std::string_view id, int version = 1) {
  return R"({"identifier":")" + std::string(id) + R"(","kind":")" +
         std::string(UlvoZuvavControlMessage::rawValue(kind)) + R"(","version":)" + std::to_string(version) + "}";
}

// A valid message padded with spaces to exactly `size` bytes.
std::string padded(const std::string& json, std::size_t size) {
  // Spaces go just before the closing brace, so the result is still valid JSON. This needs size >=
  // json.size(). For example, a 70-byte body padded to 2048 gets 1978 spaces.
  std::string out = json;
  out.insert(out.size() - 1, size - json.size(), ' ');
  return out;
}

// Each test gets a fresh temporary container and a FaultyFileManager whose counters start at zero.
// The store is optional because it is built in SetUp, where construction may fail.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If this assertion fails, SetUp stops and the test body does not run. That keeps s() from
    // dereferencing an empty optional.
    auto made = UlvoZuvavControlStore::fromRootURL(container.path(), files);
    ASSERT_TRUE(made) << made.error().localizedDescription();
    store.emplace(*made);
  }
  std::filesystem::path queue(Direction d) const { return store->queueURL(d); }
  UlvoZuvavControlStore& s() { return *store; }

  // Members are built in declaration order, so the container and file manager exist before SetUp
  // uses them. The store is destroyed before the directory it points into.
  TemporaryDirectory container;
  FaultyFileManager files;
  std::optional<UlvoZuvavControlStore> store;
};

// --- construction and layout ---------------------------------------------------

TEST_F(StoreTest, ConstructionIsIdempotentAndLeavesExactlyTheTree) {
  // Seeds an existing configuration and a queued file before building a second store over the same
  // container. This shows construction neither clears nor rewrites content that is already there.
  writeFile(s().configurationURL(), R"({"chord":"option-command-space","version":1})");
  writeFile(queue(Direction::appToLauncher) / "x.json", "keep");
  auto again = UlvoZuvavControlStore::fromRootURL(container.path(), files);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, s());
  EXPECT_EQ(again->rootURL(), container.path() / "UlvoZuvavControl");
  // Construction adds exactly one entry beside whatever the container held: the store root.
  EXPECT_THAT(entryNames(container.path()), ElementsAre("UlvoZuvavControl"));
  // entryNames lists in sorted order. The root holds exactly the two queues and the configuration,
  // with no temporary or marker files.
  EXPECT_THAT(entryNames(s().rootURL()), ElementsAre("app-to-launcher", "configuration.json", "launcher-to-app"));
  EXPECT_EQ(readFile(queue(Direction::appToLauncher) / "x.json"), "keep");
  EXPECT_EQ(s().queueURL(Direction::appToLauncher), s().rootURL() / "app-to-launcher");
  EXPECT_EQ(s().queueURL(Direction::launcherToApp), s().rootURL() / "launcher-to-app");
}

// A regular file that already holds the root directory's name makes creation fail. The error is
// the platform's file_exists, reported through platformError rather than as a control error.
TEST(StoreConstructionTest, AFileInTheWayFailsWithThePlatformErrorAndStopsThere) {
  TemporaryDirectory container;
  writeFile(container.path() / "UlvoZuvavControl", "not a directory");
  FaultyFileManager files;
  auto made = UlvoZuvavControlStore::fromRootURL(container.path(), files);
  ASSERT_FALSE(made);
  ASSERT_NE(made.error().platformError(), nullptr);
  EXPECT_EQ(made.error().platformError()->code, std::errc::file_exists);
  // The blocking file is left alone and nothing is created next to it.
  EXPECT_THAT(entryNames(container.path()), ElementsAre("UlvoZuvavControl"));
}

TEST(StoreConstructionTest, AFailedStepKeepsEarlierDirectoriesAndSkipsLaterOnes) {
  TemporaryDirectory container;
  FaultyFileManager files;
  // Fails only the creation of app-to-launcher. The root has already been made by then, and
  // launcher-to-app is never attempted, so creation runs in order and stops at the first failure.
  files.failCreate = [](const std::filesystem::path& url) -> std::optional<FaultyFileManager::Error> {
    if (url.filename() == "app-to-launcher") return FaultyFileManager::error(std::errc::no_space_on_device);
    return std::nullopt;
  };
  auto made = UlvoZuvavControlStore::fromRootURL(container.path(), files);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().platformError()->code, std::errc::no_space_on_device);
  // The root survives from the earlier step but holds neither queue.
  EXPECT_THAT(entryNames(container.path() / "UlvoZuvavControl"), IsEmpty());
}

TEST(StoreConstructionTest, NoContainerIsAppGroupUnavailableWithTheIdentifierAsGiven) {
  // The identifier, with its space and dots, comes back unchanged inside appGroupUnavailable and
  // in the user-facing description.
  FaultyFileManager files;  // grants no container
  auto made = UlvoZuvavControlStore::fromAppGroupIdentifier("Some.Group id", files);
  ASSERT_FALSE(made);
  ASSERT_NE(made.error().controlError(), nullptr);
  EXPECT_EQ(*made.error().controlError(), UlvoZuvavControlError::appGroupUnavailable("Some.Group id"));
  EXPECT_EQ(made.error().localizedDescription(),
            "The protected Ulvo Vazid control container is unavailable (Some.Group id).");
}

TEST(StoreConstructionTest, GroupContainerURLOnlyComputesTheConventionalPlace) {
  FaultyFileManager files;
  // A home directory that does not exist shows the container path is computed from the home path
  // alone, with no file system access.
  files.home = "/nonexistent/home dir";
  EXPECT_EQ(UlvoZuvavControlStore::groupContainerURL(UlvoZuvavControlConstants::appGroupIdentifier, files),
            std::filesystem::path("/nonexistent/home dir/Library/Group Containers/Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav"));
  // No listing happened and nothing was created along the way, so groupContainerURL is pure path
  // arithmetic.
  EXPECT_EQ(files.listCalls, 0);
  EXPECT_FALSE(std::filesystem::exists("/nonexistent"));
}

TEST_F(StoreTest, ListingKeepsNonHiddenJsonEntriesInByteOrder) {
  const auto dir = queue(Direction::appToLauncher);
  // Only names that end in lowercase ".json" and do not start with a dot are kept. ".c.json" is
  // hidden, "d.JSON" has the wrong case, and "json" has no dot, so all three are dropped.
  for (const char* name : {"b.json", "a.json", ".c.json", "d.JSON", "e.txt", "json", "Z.json"}) {
    writeFile(dir / name, "");
  }
  auto listed = UlvoZuvavControlStore::queuedFileURLs(dir, files);
  ASSERT_TRUE(listed);
  // The order is by byte value: "Z" (0x5A) sorts before "a" (0x61), so this is not a case-folded
  // sort.
  EXPECT_THAT(*listed, ElementsAre(dir / "Z.json", dir / "a.json", dir / "b.json"));
}

// --- enqueue -------------------------------------------------------------------

TEST_F(StoreTest, EnqueueWritesTheWireBodyUnderATimeOrderedName) {
  // 1700000000.123456 seconds is 1700000000123456 microseconds, 16 digits. Zero-padded to 20
  // digits, it gives the name prefix checked below.
  FixedClock clock(1'700'000'000.123456);
  auto url = s().enqueue(UlvoZuvavControlMessage(Kind::toggle, uuid("3f2504e0-4f89-41d3-9a0c-0305e82c3301")),
                         Direction::launcherToApp, files, clock);
  ASSERT_TRUE(url) << url.error().localizedDescription();
  const std::string name = url->filename();
  // The name is 20 digits, a dash, the 36-character identifier and ".json": 20 + 1 + 36 + 5 = 62.
  EXPECT_EQ(name.size(), 62u);
  EXPECT_EQ(name.substr(0, 20), "00001700000000123456");
  // The identifier was given in lowercase but appears in uppercase in both the file name and the
  // body.
  EXPECT_EQ(name.substr(20), "-3F2504E0-4F89-41D3-9A0C-0305E82C3301.json");
  EXPECT_EQ(readFile(*url), R"({"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1})");
  // Exactly one entry remains, so whatever the write staged along the way is gone once enqueue
  // returns.
  EXPECT_THAT(entryNames(queue(Direction::launcherToApp)), ElementsAre(name)) << "no temporary file left";
}

TEST_F(StoreTest, EnqueueChecksDirectionThenCapacityAndWritesNothingOnRefusal) {
  struct Case {
    const char* name;
    std::string body;
    Direction direction;
    std::optional<UlvoZuvavControlError> error;
  };
  // toggle and didUnregisterHotKey are permitted only toward the app; configure and terminate only
  // toward the launcher. Any version-2 message is refused with invalidDirection whichever way it
  // is sent.
  const Case cases[] = {
      {"toggle to the launcher", body(Kind::toggle, kIdA), Direction::appToLauncher,
       UlvoZuvavControlError::invalidDirection()},
      {"configure to the app", body(Kind::configure, kIdA), Direction::launcherToApp,
       UlvoZuvavControlError::invalidDirection()},
      {"version 2 configure", body(Kind::configure, kIdA, 2), Direction::appToLauncher,
       UlvoZuvavControlError::invalidDirection()},
      {"version 2 toggle", body(Kind::toggle, kIdA, 2), Direction::launcherToApp,
       UlvoZuvavControlError::invalidDirection()},
      {"acknowledgement to the app", body(Kind::didUnregisterHotKey, kIdA), Direction::launcherToApp, std::nullopt},
      {"terminate to the launcher", body(Kind::terminate, kIdA), Direction::appToLauncher, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comma operator runs both calls, so every case starts with both queues freshly emptied.
    for (auto d : UlvoZuvavControlDirections::allCases) std::filesystem::remove_all(queue(d)), std::filesystem::create_directory(queue(d));
    const int listsBefore = files.listCalls;
    // decode accepts the version-2 bodies too, so the version rule is enforced by enqueue, not by
    // decoding.
    auto result = s().enqueue(*UlvoZuvavControlMessage::decode(c.body), c.direction, files);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(*result.error().controlError(), *c.error);
      // An unchanged listing count shows the direction rule is decided before the queue is listed
      // for capacity.
      EXPECT_EQ(files.listCalls, listsBefore) << "the direction rule needs no file system";
      EXPECT_THAT(entryNames(queue(c.direction)), IsEmpty());
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(entryNames(queue(c.direction)).size(), 1u);
    }
  }
}

// Capacity is counted over exactly what queuedFileURLs returns. Hidden and non-json entries never
// count, while any name ending in ".json" does, whatever its contents.
TEST_F(StoreTest, CapacityCountsEveryQueuedFileAndOnlyThose) {
  const auto dir = queue(Direction::appToLauncher);
  const UlvoZuvavControlMessage configure(Kind::configure, uuid(kIdA));
  // 256 hidden or non-json entries do not count at all.
  for (int i = 0; i < 128; ++i) {
    writeFile(dir / ("." + std::to_string(i) + ".json"), "");
    writeFile(dir / (std::to_string(i) + ".txt"), "");
  }
  // 255 junk files named like x.json do count.
  for (int i = 0; i < 255; ++i) writeFile(dir / ("junk" + std::to_string(i) + ".json"), "junk");
  // With 255 counted files this enqueue is allowed, making 256. The next one finds the queue at
  // 256 and is refused.
  ASSERT_TRUE(s().enqueue(configure, Direction::appToLauncher, files));
  auto listed = UlvoZuvavControlStore::queuedFileURLs(dir, files);
  EXPECT_EQ(listed->size(), 256u);
  auto full = s().enqueue(UlvoZuvavControlMessage(Kind::terminate, uuid(kIdB)), Direction::appToLauncher, files);
  ASSERT_FALSE(full);
  EXPECT_EQ(*full.error().controlError(), UlvoZuvavControlError::queueFull());
  EXPECT_EQ(full.error().localizedDescription(), "The Ulvo Vazid control queue is full.");
  // A refusal for capacity writes nothing; the count stays at 256.
  EXPECT_EQ(UlvoZuvavControlStore::queuedFileURLs(dir, files)->size(), 256u);
  // A refused direction wins over a full queue.
  auto wrong = s().enqueue(UlvoZuvavControlMessage(Kind::toggle, uuid(kIdB)), Direction::appToLauncher, files);
  // toggle is not permitted toward the launcher, so the direction error is reported even though
  // the queue is also full.
  EXPECT_EQ(*wrong.error().controlError(), UlvoZuvavControlError::invalidDirection());
}

TEST_F(StoreTest, EnqueueIntoADeletedQueuePassesTheListingErrorOnAndCreatesNothing) {
  // With the queue directory gone, listing for capacity fails first. Its no_such_file_or_directory
  // error is passed on, and enqueue does not recreate the directory.
  std::filesystem::remove_all(queue(Direction::launcherToApp));
  auto result = s().enqueue(UlvoZuvavControlMessage(Kind::toggle, uuid(kIdA)), Direction::launcherToApp, files);
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().platformError(), nullptr);
  EXPECT_EQ(result.error().platformError()->code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(queue(Direction::launcherToApp)));
}

TEST_F(StoreTest, AFailedWritePassesItsErrorOnAndLeavesNoFile) {
  // Every write fails. The error comes back as-is, and the queue holds neither a final file nor
  // anything partly written.
  files.failWrite = [](const std::filesystem::path&) -> std::optional<FaultyFileManager::Error> {
    return FaultyFileManager::error(std::errc::no_space_on_device, "write");
  };
  auto result = s().enqueue(UlvoZuvavControlMessage(Kind::toggle, uuid(kIdA)), Direction::launcherToApp, files);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().platformError()->code, std::errc::no_space_on_device);
  EXPECT_THAT(entryNames(queue(Direction::launcherToApp)), IsEmpty());
}

TEST_F(StoreTest, AClockBefore1970IsRefusedWithAClearErrorAndNothingWritten) {
  // Negative times, NaN and a value far too large for a 20-digit microsecond count are all refused
  // with the same message. No file is left behind for any of them.
  for (double seconds : {-1.0, -0.5, -1e9, std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    SCOPED_TRACE(seconds);
    FixedClock clock(seconds);
    auto result =
        s().enqueue(UlvoZuvavControlMessage(Kind::toggle, uuid(kIdA)), Direction::launcherToApp, files, clock);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().localizedDescription(), ::testing::HasSubstr("before 1970"));
  }
  EXPECT_THAT(entryNames(queue(Direction::launcherToApp)), IsEmpty());
  // Exactly zero is accepted and produces twenty zeros, so the lower bound is inclusive.
  FixedClock epoch(0.0);
  auto atEpoch = s().enqueue(UlvoZuvavControlMessage(Kind::toggle, uuid(kIdA)), Direction::launcherToApp, files, epoch);
  ASSERT_TRUE(atEpoch);
  EXPECT_EQ(atEpoch->filename().string().substr(0, 21), "00000000000000000000-");
}

TEST_F(StoreTest, NameOrderIsEnqueueOrderAcrossDigitCountsAndWithinAMicrosecond) {
  // 9 µs and then 10 µs. Zero-padding to 20 digits keeps "…09" before "…10" when the plain numbers
  // have different digit counts.
  FixedClock clock(9e-6);
  ASSERT_TRUE(s().enqueue(UlvoZuvavControlMessage(Kind::configure, uuid(kIdC)), Direction::appToLauncher, files, clock));
  clock.set(10e-6);
  ASSERT_TRUE(s().enqueue(UlvoZuvavControlMessage(Kind::prepareStop, uuid(kIdB)), Direction::appToLauncher, files, clock));
  // Same microsecond: the identifier text breaks the tie.
  clock.set(1'800'000'000.0);
  ASSERT_TRUE(s().enqueue(UlvoZuvavControlMessage(Kind::terminate, uuid(kIdB)), Direction::appToLauncher, files, clock));
  // Enqueued after kIdB at the same microsecond, yet kIdA's name sorts first, so drain returns
  // this configure before that terminate.
  ASSERT_TRUE(s().enqueue(UlvoZuvavControlMessage(Kind::configure, uuid(kIdA)), Direction::appToLauncher, files, clock));
  auto names = entryNames(queue(Direction::appToLauncher));
  EXPECT_EQ(names[0], "00000000000000000009-" + std::string(kIdC) + ".json");
  EXPECT_EQ(names[1], "00000000000000000010-" + std::string(kIdB) + ".json");
  // drain returns messages in file-name order, not the order in which they were enqueued.
  EXPECT_THAT(s().drain(Direction::appToLauncher, files),
              ElementsAre(UlvoZuvavControlMessage(Kind::configure, uuid(kIdC)),
                          UlvoZuvavControlMessage(Kind::prepareStop, uuid(kIdB)),
                          UlvoZuvavControlMessage(Kind::configure, uuid(kIdA)),
                          UlvoZuvavControlMessage(Kind::terminate, uuid(kIdB))));
}

// --- drain ---------------------------------------------------------------------

TEST_F(StoreTest, DrainReturnsValidMessagesInOrderAndRemovesEveryQueuedFile) {
  const auto dir = queue(Direction::appToLauncher);
  // One file per rule: wrong direction, not JSON, wrong version, and sizes at, just over and well
  // over 2048 bytes. Hidden, non-json and upper-case-extension files are outside the queue
  // entirely.
  writeFile(dir / "01.json", body(Kind::configure, kIdA));
  writeFile(dir / "02.json", body(Kind::toggle, kIdB));          // wrong direction
  writeFile(dir / "03.json", "not json");
  writeFile(dir / "04.json", body(Kind::terminate, kIdB, 2));   // wrong version
  writeFile(dir / "05.json", padded(body(Kind::prepareStop, kIdB), 2048));
  writeFile(dir / "06.json", padded(body(Kind::terminate, kIdC), 2049));
  writeFile(dir / "07.json", padded(body(Kind::terminate, kIdC), 3000));
  writeFile(dir / "08.json", body(Kind::terminate, kIdC));
  writeFile(dir / ".hidden.json", body(Kind::configure, kIdA));
  writeFile(dir / "other.txt", body(Kind::configure, kIdA));
  writeFile(dir / "upper.JSON", body(Kind::configure, kIdA));

  // Only 01, 05 and 08 survive. A 2048-byte file is accepted and 2049 bytes is dropped, so the
  // size limit is inclusive at 2048.
  EXPECT_THAT(s().drain(Direction::appToLauncher, files),
              ElementsAre(UlvoZuvavControlMessage(Kind::configure, uuid(kIdA)),
                          UlvoZuvavControlMessage(Kind::prepareStop, uuid(kIdB)),
                          UlvoZuvavControlMessage(Kind::terminate, uuid(kIdC))));
  // Every listed file is deleted, rejected ones included. Entries the listing ignores stay.
  EXPECT_THAT(entryNames(dir), ElementsAre(".hidden.json", "other.txt", "upper.JSON"));
  // A second drain finds nothing, so a message is delivered only once when its removal succeeds.
  EXPECT_TRUE(s().drain(Direction::appToLauncher, files).empty());
}

TEST_F(StoreTest, DrainTakesAtMost256AndRemovesTheRestUnread) {
  const auto dir = queue(Direction::appToLauncher);
  for (int i = 0; i < 300; ++i) {
    char name[32];
    // "%05d" pads to five digits, so name order matches numeric order and 00000.json comes first.
    std::snprintf(name, sizeof name, "%05d.json", i);
    writeFile(dir / name, body(Kind::configure, UlvoZuvavUUID::random().uuidString()));
  }
  files.readCalls = 0;
  auto taken = s().drain(Direction::appToLauncher, files);
  EXPECT_EQ(taken.size(), 256u);
  // Only the first 256 files in name order are read. The other 44 are deleted without being
  // opened.
  EXPECT_EQ(files.readCalls, 256);
  EXPECT_EQ(files.removed.size(), 300u);
  // Removal follows listing order, starting with the first file.
  EXPECT_EQ(files.removed[0].filename(), "00000.json");
  EXPECT_THAT(entryNames(dir), IsEmpty());
}

TEST_F(StoreTest, DrainOfAnUnlistableQueueIsEmptyAndRemovesNothing) {
  writeFile(queue(Direction::appToLauncher) / "a.json", body(Kind::configure, kIdA));
  files.failList = [](const std::filesystem::path&) -> std::optional<FaultyFileManager::Error> {
    return FaultyFileManager::error(std::errc::permission_denied);
  };
  // A listing error yields an empty result rather than an error, and nothing is removed.
  EXPECT_TRUE(s().drain(Direction::appToLauncher, files).empty());
  EXPECT_TRUE(files.removed.empty());
  files.failList = nullptr;
  std::filesystem::remove_all(queue(Direction::launcherToApp));
  // A missing queue directory also drains to nothing, without reporting an error.
  EXPECT_TRUE(s().drain(Direction::launcherToApp, files).empty());
}

TEST_F(StoreTest, AFileThatCannotBeRemovedKeepsItsMessageAndIsMetAgain) {
  writeFile(queue(Direction::appToLauncher) / "a.json", body(Kind::configure, kIdA));
  writeFile(queue(Direction::appToLauncher) / "b.json", body(Kind::terminate, kIdB));
  // Removing a.json fails. Its message is still returned, and the file stays to be delivered
  // again, so a consumer may see the same identifier more than once.
  files.failRemove = [](const std::filesystem::path& url) -> std::optional<FaultyFileManager::Error> {
    if (url.filename() == "a.json") return FaultyFileManager::error(std::errc::permission_denied);
    return std::nullopt;
  };
  // Both messages come back even though one file could not be removed.
  EXPECT_EQ(s().drain(Direction::appToLauncher, files).size(), 2u);
  EXPECT_THAT(s().drain(Direction::appToLauncher, files),
              ElementsAre(UlvoZuvavControlMessage(Kind::configure, uuid(kIdA))));
}

TEST_F(StoreTest, AnEntryThatVanishesBetweenListingAndReadingIsSkipped) {
  const auto dir = queue(Direction::appToLauncher);
  writeFile(dir / "a.json", body(Kind::configure, kIdA));
  writeFile(dir / "b.json", body(Kind::terminate, kIdB));
  // The hook deletes a.json just before it would be read, recreating a race with another reader.
  files.beforeRead = [&](const std::filesystem::path& url) {
    if (url.filename() == "a.json") std::filesystem::remove(url);
  };
  // The vanished file is skipped silently and the rest of the drain goes on.
  EXPECT_THAT(s().drain(Direction::appToLauncher, files),
              ElementsAre(UlvoZuvavControlMessage(Kind::terminate, uuid(kIdB))));
  EXPECT_THAT(entryNames(dir), IsEmpty());
}

// --- hasQueuedMessage ------------------------------------------------------------

TEST_F(StoreTest, HasQueuedMessageReadsWithoutRemovingAndSkipsBadFiles) {
  const auto dir = queue(Direction::appToLauncher);
  writeFile(dir / "1.json", "garbage");
  writeFile(dir / "2.json", body(Kind::configure, kIdA, 2));
  // Unreadable text and a version-2 configure do not count as a queued configure.
  EXPECT_FALSE(s().hasQueuedMessage(Kind::configure, Direction::appToLauncher, files));
  writeFile(dir / "3.json", body(Kind::configure, kIdA));
  writeFile(dir / "4.json", body(Kind::terminate, kIdA));
  files.readCalls = 0;
  EXPECT_TRUE(s().hasQueuedMessage(Kind::configure, Direction::appToLauncher, files));
  // Files are read in name order and the scan stops at the first match: 1, 2 and 3 are read, 4 is
  // not.
  EXPECT_EQ(files.readCalls, 3) << "stops at the first match";
  EXPECT_FALSE(s().hasQueuedMessage(Kind::prepareStop, Direction::appToLauncher, files));
  // Nothing is removed, even though the files were read and one was garbage.
  EXPECT_THAT(entryNames(dir), ElementsAre("1.json", "2.json", "3.json", "4.json"));
  const int lists = files.listCalls;
  EXPECT_FALSE(s().hasQueuedMessage(Kind::toggle, Direction::appToLauncher, files));
  // toggle is never permitted toward the launcher, so the answer is false without listing the
  // queue.
  EXPECT_EQ(files.listCalls, lists) << "a kind not permitted there needs no listing";
}

// --- configuration ---------------------------------------------------------------

TEST_F(StoreTest, ConfigurationRoundTripsAsTheExactDocument) {
  // With no document present, readConfiguration yields nothing rather than an error.
  EXPECT_FALSE(s().readConfiguration(files));
  const UlvoZuvavControlConfiguration option(UlvoZuvavShortcutChord::optionCommandSpace);
  ASSERT_TRUE(s().writeConfiguration(option, files));
  // The document has keys in the order chord, version, with no whitespace, mirroring the message
  // format.
  EXPECT_EQ(readFile(s().configurationURL()), R"({"chord":"option-command-space","version":1})");
  EXPECT_EQ(s().readConfiguration(files), option);
  // Writing leaves nothing extra in the root.
  EXPECT_THAT(entryNames(s().rootURL()), ElementsAre("app-to-launcher", "configuration.json", "launcher-to-app"));
}

TEST_F(StoreTest, ABadDocumentReadsAsNoneAndStaysUntouched) {
  const std::string valid = R"({"chord":"option-command-space","version":1})";
  struct Case {
    const char* name;
    std::string document;
    bool reads;
  };
  // Chords match only their exact lowercase text, and the version must be 1. 2048 bytes is the
  // largest document that is read, the same limit as for messages.
  const Case cases[] = {
      {"version 2", R"({"chord":"option-command-space","version":2})", false},
      {"unknown chord", R"({"chord":"control-space","version":1})", false},
      {"chord in capitals", R"({"chord":"OPTION-COMMAND-SPACE","version":1})", false},
      {"not JSON", "chord=option", false},
      {"2049 bytes", padded(valid, 2049), false},
      {"exactly 2048 bytes", padded(valid, 2048), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(s().configurationURL(), c.document);
    EXPECT_EQ(s().readConfiguration(files).has_value(), c.reads);
    // A rejected document is never rewritten or deleted by reading it.
    EXPECT_EQ(readFile(s().configurationURL()), c.document);
  }
}

TEST_F(StoreTest, WritingAVersion2ConfigurationFailsAndKeepsTheOldDocument) {
  ASSERT_TRUE(s().writeConfiguration(UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::shiftCommandSpace), files));
  // decode accepts version 2, so the refusal below comes from writeConfiguration itself.
  auto version2 = UlvoZuvavControlConfiguration::decode(R"({"chord":"option-command-space","version":2})");
  auto result = s().writeConfiguration(*version2, files);
  ASSERT_FALSE(result);
  EXPECT_EQ(*result.error().controlError(), UlvoZuvavControlError::invalidConfiguration());
  EXPECT_EQ(readFile(s().configurationURL()), R"({"chord":"shift-command-space","version":1})");
  // Only the first write reached the file manager: the version-2 value was refused before any
  // write was attempted.
  EXPECT_EQ(files.writeCalls, 1);
}

TEST_F(StoreTest, WritingWithoutAStoreRootFailsWithTheWriteError) {
  // Without the root, writing fails with the platform error, and the root is not recreated.
  std::filesystem::remove_all(s().rootURL());
  auto result = s().writeConfiguration(UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::shiftCommandSpace), files);
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().platformError(), nullptr);
  EXPECT_FALSE(s().readConfiguration(files));
  EXPECT_FALSE(std::filesystem::exists(s().rootURL()));
}

// --- directories that fail the check ---------------------------------------------

// What a directory of the store may turn into: a link to an ordinary folder
// of the user's (a dotfile manager's doing), or a real directory that others
// may write in or that is not ours (another user's plant).
// The same directory moved aside with a link to it in its place is the
// subtle one: whatever follows the path still arrives at the directory that
// passed the check earlier, yet the path now holds a link.
enum class Swap { linkToFolder, linkToItselfMovedAside, openToOthers, groupReadable, ownedByOtherUser };

// One case: which directory is altered, how, and which UlvoZuvavUnsafeDirectory code the check
// must report for it.
struct Unsafe {
  const char* name;
  std::filesystem::path relative;  // below the container; empty: the container itself
  Swap swap;
  UlvoZuvavUnsafeDirectory problem;
};

// Reuses StoreTest's container, file manager and store.
class UnsafeDirectoryTest : public StoreTest {
 protected:
  // The user's folder a link points at: ordinary files, and what would pass
  // for a queued message or a configuration if the link were followed.
  void makeFolder(const std::filesystem::path& folder) {
    // Builds a decoy tree that mirrors the store layout at every level. Each level gets ordinary
    // files, messages that would decode, and a valid configuration, so following a link would
    // visibly return or delete something.
    std::filesystem::create_directories(folder / "UlvoZuvavControl" / "app-to-launcher");
    std::filesystem::create_directories(folder / "UlvoZuvavControl" / "launcher-to-app");
    for (const auto& directory : {folder, folder / "UlvoZuvavControl", folder / "UlvoZuvavControl" / "app-to-launcher",
                                  folder / "UlvoZuvavControl" / "launcher-to-app"}) {
      writeFile(directory / "package.json", R"({"name":"mine"})");
      writeFile(directory / "settings.json", R"({"theme":"dark"})");
      writeFile(directory / "00000000000000000001-prepare.json", body(Kind::prepareStop, kIdA));
      writeFile(directory / "00000000000000000002-toggle.json", body(Kind::toggle, kIdB));
      writeFile(directory / "configuration.json", R"({"chord":"option-command-space","version":1})");
    }
  }

  // Maps each relative path to its contents, or to a directory marker. Comparing two snapshots
  // then catches any file added, removed or changed. recursive_directory_iterator does not follow
  // directory links by default, so a link is recorded without its target's contents.
  static std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      files[entry.path().lexically_relative(folder).string()] =
          entry.is_regular_file() ? readFile(entry.path()) : std::string("<directory>");
    }
    return files;
  }
};

TEST_F(UnsafeDirectoryTest, ReadsSeeNothingWritesFailNamingTheDirectoryAndNothingOutsideIsTouched) {
  const std::filesystem::path kQueueIn = "UlvoZuvavControl/app-to-launcher";
  const std::filesystem::path kQueueOut = "UlvoZuvavControl/launcher-to-app";
  std::vector<Unsafe> cases;
  // Each of the four levels, from the container down to each queue, gets each kind of swap.
  for (const auto& [name, relative] : std::vector<std::pair<const char*, std::filesystem::path>>{
           {"app-to-launcher", kQueueIn}, {"launcher-to-app", kQueueOut}, {"UlvoZuvavControl", "UlvoZuvavControl"},
           {"the container", ""}}) {
    cases.push_back({name, relative, Swap::linkToFolder, UlvoZuvavUnsafeDirectory::symbolicLink});
    cases.push_back({name, relative, Swap::linkToItselfMovedAside, UlvoZuvavUnsafeDirectory::symbolicLink});
    cases.push_back({name, relative, Swap::openToOthers, UlvoZuvavUnsafeDirectory::notPrivate});
    // Changing ownership to another user needs root, so that case runs only with an effective user
    // id of 0.
    if (::geteuid() == 0) {
      cases.push_back({name, relative, Swap::ownedByOtherUser, UlvoZuvavUnsafeDirectory::notPrivate});
    }
  }
  // Reading others may do below the container, never in it.
  cases.push_back({"the container", "", Swap::groupReadable, UlvoZuvavUnsafeDirectory::notPrivate});

  TemporaryDirectory work;
  const auto folder = work.path() / "Documents";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", swap " + std::to_string(static_cast<int>(c.swap)));
    // A fresh, sound store with a message waiting in each direction and a
    // configuration, then the one directory swapped.
    std::filesystem::remove_all(container.path() / "UlvoZuvavControl");
    std::filesystem::permissions(container.path(), std::filesystem::perms::owner_all);
    ASSERT_TRUE(UlvoZuvavControlStore::fromRootURL(container.path(), files));
    ASSERT_TRUE(s().enqueue(UlvoZuvavControlMessage(Kind::configure, uuid(kIdC)), Direction::appToLauncher, files));
    ASSERT_TRUE(s().enqueue(UlvoZuvavControlMessage(Kind::toggle, uuid(kIdC)), Direction::launcherToApp, files));
    ASSERT_TRUE(s().writeConfiguration(UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::optionCommandSpace), files));
    // Confirms the baseline passes the check, so a later failure comes from the swap alone.
    ASSERT_TRUE(s().checkDirectories(files));
    std::filesystem::remove_all(folder);
    makeFolder(folder);
    const auto folderBefore = snapshot(folder);

    // An empty relative path means the container itself.
    const auto swapped = c.relative.empty() ? container.path() : container.path() / c.relative;
    const auto aside = work.path() / "aside";
    std::filesystem::remove_all(aside);
    switch (c.swap) {
      case Swap::linkToFolder: {
        // The link points at the matching level of the folder's tree, so a
        // followed link would find queues, messages and a configuration.
        std::filesystem::rename(swapped, aside);
        const auto level = c.relative.empty() ? folder : folder / c.relative;
        std::filesystem::create_directory_symlink(level, swapped);
        break;
      }
      case Swap::linkToItselfMovedAside:
        // The link leads back to the real directory, so the contents look unchanged. Only a check
        // of the path itself as a link catches this case.
        std::filesystem::rename(swapped, aside);
        std::filesystem::create_directory_symlink(aside, swapped);
        break;
      case Swap::openToOthers:
        ::chmod(swapped.c_str(), 0777);
        break;
      case Swap::groupReadable:
        ::chmod(swapped.c_str(), 0750);
        break;
      case Swap::ownedByOtherUser:
        // 65534 is used only as an owner id different from the test's own. Root alone may make
        // this change.
        ASSERT_EQ(::chown(swapped.c_str(), 65534, 65534), 0);
        break;
    }
    const bool movedAside = c.swap == Swap::linkToFolder || c.swap == Swap::linkToItselfMovedAside;
    // For moved cases the real contents now live at aside; otherwise the whole container is
    // snapshotted in place.
    const auto storeBefore = movedAside ? snapshot(aside) : snapshot(container.path());

    // Reading operations read as nothing.
    const bool touchesQueueIn = c.relative != kQueueOut;
    const bool touchesQueueOut = c.relative != kQueueIn;
    // The baseline configure in the app-to-launcher queue is found only when that queue is
    // unaffected. A prepareStop exists only in the decoy, so finding one would mean a link was
    // followed.
    EXPECT_EQ(s().hasQueuedMessage(Kind::configure, Direction::appToLauncher, files), !touchesQueueIn);
    EXPECT_EQ(s().hasQueuedMessage(Kind::prepareStop, Direction::appToLauncher, files), false);
    // The configuration lives in the root, so it still reads when only a queue was swapped.
    EXPECT_EQ(s().readConfiguration(files).has_value(), c.relative == kQueueIn || c.relative == kQueueOut);
    EXPECT_EQ(s().drain(Direction::appToLauncher, files).size(), touchesQueueIn ? 0u : 1u);
    EXPECT_EQ(s().drain(Direction::launcherToApp, files).size(), touchesQueueOut ? 0u : 1u);

    // Writing operations fail with the check's error, naming the directory.
    const auto expectUnsafe = [&](const UlvoZuvavError& error) {
      ASSERT_NE(error.platformError(), nullptr) << error.localizedDescription();
      EXPECT_EQ(error.platformError()->code, make_error_code(c.problem));
      EXPECT_EQ(error.platformError()->path, swapped.string());
      EXPECT_THAT(error.localizedDescription(),
                  ::testing::AllOf(::testing::HasSubstr(swapped.string()),
                                   ::testing::HasSubstr(c.problem == UlvoZuvavUnsafeDirectory::symbolicLink
                                                            ? "a symbolic link"
                                                            : "not a private directory owned by you")));
    };
    // Picks an affected queue and a kind permitted in it, so the direction rule passes and only
    // the directory check can refuse the write.
    const auto direction = touchesQueueIn ? Direction::appToLauncher : Direction::launcherToApp;
    const auto kind = touchesQueueIn ? Kind::terminate : Kind::didUnregisterHotKey;
    auto enqueued = s().enqueue(UlvoZuvavControlMessage(kind, uuid(kIdA)), direction, files);
    ASSERT_FALSE(enqueued);
    expectUnsafe(enqueued.error());
    auto written =
        s().writeConfiguration(UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord::shiftCommandSpace), files);
    // Writing the configuration touches only the root, so it succeeds when just a queue was
    // swapped.
    EXPECT_EQ(written.has_value(), c.relative == kQueueIn || c.relative == kQueueOut);
    if (!written) expectUnsafe(written.error());
    auto checked = s().checkDirectories(files);
    ASSERT_FALSE(checked);
    expectUnsafe(checked.error());
    // Construction refuses the tree too, and makes nothing.
    auto rebuilt = UlvoZuvavControlStore::fromRootURL(container.path(), files);
    ASSERT_FALSE(rebuilt);
    expectUnsafe(rebuilt.error());

    // Nothing behind the link was read into a result, removed or written.
    EXPECT_EQ(snapshot(folder), folderBefore);
    // The swapped directory's own content is as it was; only the queue that
    // passed the check was drained or written to.
    if (movedAside) {
      EXPECT_EQ(snapshot(aside), storeBefore);
    } else if (c.relative.empty() || c.relative == "UlvoZuvavControl") {
      EXPECT_EQ(snapshot(container.path()), storeBefore);
    }
    if (movedAside) {
      // Removes the link and puts the real directory back in place.
      std::filesystem::remove(swapped);
      std::filesystem::rename(aside, swapped);
    } else if (c.swap == Swap::ownedByOtherUser) {
      ASSERT_EQ(::chown(swapped.c_str(), ::geteuid(), ::getegid()), 0);
    }
    ::chmod(swapped.c_str(), 0700);
    EXPECT_TRUE(s().checkDirectories(files)) << "sound again once restored";
  }
}

// Between two operations a directory of the store may be moved away, or
// moved away and made again (the user restoring a backup, a second start of
// the main application on a fresh container). The next operation works in
// whatever the path names now, never in the directory the last one used.
TEST_F(StoreTest, ADirectoryMovedAwayBetweenOperationsIsNeverWrittenAgain) {
  struct Case {
    const char* name;
    std::filesystem::path relative;  // below the container; empty: the container itself
    bool madeAgain;
  };
  const Case cases[] = {
      {"launcher-to-app moved away", "UlvoZuvavControl/launcher-to-app", false},
      {"launcher-to-app made again", "UlvoZuvavControl/launcher-to-app", true},
      {"UlvoZuvavControl moved away", "UlvoZuvavControl", false},
      {"UlvoZuvavControl made again", "UlvoZuvavControl", true},
      {"the container moved away", "", false},
      {"the container made again", "", true},
  };
  TemporaryDirectory work;
  const auto aside = work.path() / "aside";
  // Sends a toggle toward the app, the direction toggle is permitted in.
  const auto toggle = [&](std::string_view id) {
    return s().enqueue(UlvoZuvavControlMessage(Kind::toggle, uuid(id)), Direction::launcherToApp, files);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An operation that succeeds first, so that whatever it keeps is in place.
    ASSERT_TRUE(toggle(kIdA));
    ASSERT_EQ(s().drain(Direction::launcherToApp, files).size(), 1u);
    const auto moved = c.relative.empty() ? container.path() : container.path() / c.relative;
    // aside lives in a separate temporary directory and is renamed back at the end of each case,
    // so the name is free on each case.
    std::filesystem::rename(moved, aside);
    if (c.madeAgain) {
      // create_directories returns false when the container survived a move further down, hence
      // the fallback to exists.
      ASSERT_TRUE(std::filesystem::create_directories(container.path()) || std::filesystem::exists(container.path()));
      ::chmod(container.path().c_str(), 0700);
      // Rebuilds a sound tree at the original paths. The returned store is discarded; s() works
      // from its paths alone.
      ASSERT_TRUE(UlvoZuvavControlStore::fromRootURL(container.path(), files));
    }
    // Locates the launcher-to-app queue inside the moved tree. For the queue itself the relative
    // path is ".", so this is aside itself.
    const auto asideBefore = entryNames(aside / std::filesystem::relative(queue(Direction::launcherToApp), moved));

    // Without a new tree, enqueue fails with no_such_file_or_directory instead of writing into the
    // directory it used before. With one, the message lands in the new tree.
    auto written = toggle(kIdB);
    EXPECT_EQ(written.has_value(), c.madeAgain);
    if (c.madeAgain) {
      EXPECT_THAT(s().drain(Direction::launcherToApp, files),
                  ElementsAre(UlvoZuvavControlMessage(Kind::toggle, uuid(kIdB))));
    } else {
      ASSERT_FALSE(written);
      ASSERT_NE(written.error().platformError(), nullptr) << written.error().localizedDescription();
      EXPECT_EQ(written.error().platformError()->code, std::errc::no_such_file_or_directory);
    }
    // The moved tree's queue is unchanged either way.
    EXPECT_EQ(entryNames(aside / std::filesystem::relative(queue(Direction::launcherToApp), moved)), asideBefore);

    // Drops any remade tree and restores the original. The next enqueue and drain work on it
    // again.
    std::filesystem::remove_all(moved);
    std::filesystem::rename(aside, moved);
    EXPECT_TRUE(toggle(kIdC)) << "the old tree is used again once it is back";
    EXPECT_EQ(s().drain(Direction::launcherToApp, files).size(), 1u);
  }
}

TEST_F(StoreTest, ADirectorySwappedAfterItWasOpenedIsNotFollowedByTheRestOfTheOperation) {
  // The path is swapped for a link between the listing and the reads: the
  // drain goes on in the directory it checked and opened, never in the folder.
  TemporaryDirectory work;
  const auto dir = queue(Direction::appToLauncher);
  writeFile(dir / "a.json", body(Kind::configure, kIdA));
  writeFile(dir / "b.json", body(Kind::terminate, kIdB));
  const auto folder = work.path() / "folder";
  std::filesystem::create_directory(folder);
  writeFile(folder / "a.json", R"({"name":"mine"})");
  writeFile(folder / "b.json", body(Kind::prepareStop, kIdC));
  bool swapped = false;
  // Fires once, on the first read, after listing. It moves the real queue aside and puts a link to
  // the decoy folder at its path.
  files.beforeRead = [&](const std::filesystem::path&) {
    if (swapped) return;
    swapped = true;
    std::filesystem::rename(dir, work.path() / "moved");
    std::filesystem::create_directory_symlink(folder, dir);
  };
  // Both messages come from the directory that was checked and opened, now at "moved", not from
  // the decoy files the link leads to.
  EXPECT_THAT(s().drain(Direction::appToLauncher, files),
              ElementsAre(UlvoZuvavControlMessage(Kind::configure, uuid(kIdA)),
                          UlvoZuvavControlMessage(Kind::terminate, uuid(kIdB))));
  EXPECT_THAT(entryNames(folder), ElementsAre("a.json", "b.json"));
  // The deletions happened in the opened directory, and the decoy files the link leads to remain.
  EXPECT_THAT(entryNames(work.path() / "moved"), IsEmpty());
  // The next operation meets the link and refuses it.
  EXPECT_TRUE(s().drain(Direction::appToLauncher, files).empty());
  EXPECT_THAT(entryNames(folder), ElementsAre("a.json", "b.json"));
}

TEST(StoreUmaskTest, EveryDirectoryMadeIsPrivateWhateverTheUmask) {
  // A umask of 0 would allow too much and 0777 would deny everything. 022 is a common default.
  for (const mode_t mask : {mode_t{0}, mode_t{0777}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    TemporaryDirectory work;
    // Every directory from "home" down to the container is missing and must be created by
    // fromRootURL.
    const auto container = work.path() / "home" / "Library" / "Group Containers" / "group";
    const mode_t previous = ::umask(mask);
    auto store = UlvoZuvavControlStore::fromRootURL(container, UlvoZuvavFileManager::defaultManager());
    // A queue file written under the same umask stays readable to its owner
    // (root reads a mode-0000 file anyway, so its mode is what shows it).
    auto queued = store ? store->enqueue(UlvoZuvavControlMessage(Kind::toggle, uuid(kIdA)), Direction::launcherToApp,
                                         UlvoZuvavFileManager::defaultManager())
                        : std::unexpected(store.error());
    ::umask(previous);
    ASSERT_TRUE(store) << store.error().localizedDescription();
    ASSERT_TRUE(queued) << queued.error().localizedDescription();
    struct stat file {};
    // lstat inspects the path itself, so a link would show as a link rather than as its target.
    ASSERT_EQ(::lstat(queued->c_str(), &file), 0);
    // The queued file is exactly 0600 under every umask: owner read and write, nothing else.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    // Each directory the store created, from the new "home" down to both queues, must be a real
    // directory with mode exactly 0700.
    for (const auto& directory :
         {work.path() / "home", work.path() / "home" / "Library", container.parent_path(), container,
          store->rootURL(), store->queueURL(Direction::appToLauncher), store->queueURL(Direction::launcherToApp)}) {
      SCOPED_TRACE(directory);
      struct stat info {};
      ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
  }
}

}  // namespace
