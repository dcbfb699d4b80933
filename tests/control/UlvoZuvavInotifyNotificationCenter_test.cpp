/*
 * Tests the inotify notification center. A post leaves a 0600 file named after the notification in
 * a private directory. A center with observers watches that directory and calls each observer
 * registered for that name on the main actor's thread. Registrations are keyed by observer address
 * and name. The tests use Recorder objects as observers, and a Sentinel to know when earlier posts
 * have been dispatched. Later groups test how the directory is validated, created and chosen from
 * environment-based candidates, and that a center whose directory is refused writes nothing and
 * watches nothing.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"
#include "control/support/LoopTestSupport.hpp"
#include "control/support/TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::entryNames;
using testsupport::inotifyInstanceCount;
using testsupport::readFile;
using testsupport::runLoop;
using testsupport::ScopedEnvironment;
using testsupport::Sentinel;
using testsupport::TemporaryDirectory;
using testsupport::writeFile;

unsigned permissions(const fs::path& path) {
  struct stat status {};
  // lstat makes a symlink report its own mode, not its target's. ~0u marks a missing entry and
  // differs from every real mode. The 07777 mask keeps the setuid, setgid and sticky bits, so
  // 01777 reads as 01777.
  if (::lstat(path.c_str(), &status) != 0) return ~0u;
  return status.st_mode & 07777;
}

// mkdir's mode is filtered by the umask; chmod sets it exactly.
void makeDirectory(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A registration target that records what reached it.
struct Recorder {
  // Records one callback's view: which center called, with which name, and whether the call came
  // on the main thread.
  struct Delivery {
    UlvoZuvavNotificationCenter* center;
    std::string name;
    bool onMainThread;
  };
  explicit Recorder(UlvoZuvavMainActor& actor) : actor(actor) {}
  static void callback(UlvoZuvavNotificationCenter* center, void* observer, std::string_view name) {
    // The observer address is the Recorder itself, so the center must pass back exactly the
    // pointer that was registered.
    auto* self = static_cast<Recorder*>(observer);
    self->deliveries.push_back({center, std::string(name), self->actor.isMainThread()});
    // action lets a test act from inside the dispatch, for example by removing or adding
    // registrations.
    if (self->action) self->action(name);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& delivery : deliveries) result.push_back(delivery.name);
    return result;
  }
  UlvoZuvavMainActor& actor;
  std::vector<Delivery> deliveries;
  std::function<void(std::string_view)> action;
};

class InotifyNotificationCenterTest : public ::testing::Test {
 protected:
  TemporaryDirectory temporary;
  fs::path directory = temporary.path() / "notify";
  std::unique_ptr<UlvoZuvavMainActor> actor = makeUlvoZuvavEpollMainActor();
  std::unique_ptr<UlvoZuvavNotificationCenter> center = makeUlvoZuvavInotifyCenter(directory, *actor);
  Sentinel sentinel{*center, *actor};

  // Returned by value, so what a test registers is the address of its own local copy.
  Recorder recorder() { return Recorder(*actor); }
};

TEST_F(InotifyNotificationCenterTest, CreatesItsDirectoryPrivate) {
  // A center built on a missing directory creates it with mode 0700.
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(permissions(directory), 0700u);
}

TEST_F(InotifyNotificationCenterTest, OwnPostReachesEveryObserverOfThatNameAndNoOther) {
  // both is registered under two names, yet an "alpha" post reaches it once, under "alpha".
  Recorder first = recorder(), second = recorder(), other = recorder(), both = recorder();
  center->addObserver(&first, &Recorder::callback, "alpha");
  center->addObserver(&second, &Recorder::callback, "alpha");
  center->addObserver(&other, &Recorder::callback, "beta");
  center->addObserver(&both, &Recorder::callback, "alpha");
  center->addObserver(&both, &Recorder::callback, "gamma");

  center->postNotification("alpha");
  ASSERT_TRUE(sentinel.settle());

  for (Recorder* observer : {&first, &second, &both}) {
    ASSERT_EQ(observer->deliveries.size(), 1u);
    EXPECT_EQ(observer->deliveries[0].name, "alpha");
    EXPECT_EQ(observer->deliveries[0].center, center.get());
    EXPECT_TRUE(observer->deliveries[0].onMainThread);
  }
  EXPECT_TRUE(other.deliveries.empty());
  // Only the posted name and the sentinel's own name exist as entries. Observing "beta" or "gamma"
  // creates no file.
  EXPECT_EQ(entryNames(directory), (std::vector<std::string>{"alpha", std::string(Sentinel::name)}));
  EXPECT_EQ(permissions(directory / "alpha"), 0600u);
}

TEST_F(InotifyNotificationCenterTest, AnAddressAndNameRegisteredTwiceIsOneRegistration) {
  Recorder observer = recorder();
  center->addObserver(&observer, &Recorder::callback, "alpha");
  // A second registration with the same address and name folds into the first: one delivery per
  // post, and one removal ends it.
  center->addObserver(&observer, &Recorder::callback, "alpha");
  center->postNotification("alpha");
  ASSERT_TRUE(sentinel.settle());
  EXPECT_EQ(observer.names(), std::vector<std::string>{"alpha"});

  center->removeObserver(&observer, "alpha");
  center->postNotification("alpha");
  ASSERT_TRUE(sentinel.settle());
  // After the single removal, the second post adds nothing.
  EXPECT_EQ(observer.names(), std::vector<std::string>{"alpha"});
}

TEST_F(InotifyNotificationCenterTest, NamesThatAreNotPlainFileNamesAreRefused) {
  // create_directory copies the attributes of directory, and owner_all keeps it 0700. sub exists,
  // so a name like "sub/name" has somewhere it could land.
  fs::create_directory(directory / "sub", directory);
  fs::permissions(directory / "sub", fs::perms::owner_all);
  // The refused names are: empty, dot, dot-dot, a name with a slash, an absolute path, a name one
  // byte past NAME_MAX, and an 8-byte name with an embedded NUL that a C string would cut short.
  const std::string refused[] = {"", ".", "..", "sub/name", "/abs", std::string(NAME_MAX + 1, 'n'),
                                 std::string("nul\0tail", 8)};
  Recorder observer = recorder();
  for (const auto& name : refused) {
    // Only the first 20 characters go into the trace, so the long names stay readable in failure
    // messages.
    SCOPED_TRACE(name.substr(0, 20));
    center->addObserver(&observer, &Recorder::callback, name);
    center->postNotification(name);
  }
  std::string longest(NAME_MAX, 'n');
  center->addObserver(&observer, &Recorder::callback, longest);
  center->postNotification(longest);
  ASSERT_TRUE(sentinel.settle());

  // Only the NAME_MAX-length name is delivered and created. Nothing appears inside sub or beside
  // the notify directory.
  EXPECT_EQ(observer.names(), std::vector<std::string>{longest});
  EXPECT_EQ(entryNames(directory), (std::vector<std::string>{longest, "sub", std::string(Sentinel::name)}));
  EXPECT_TRUE(fs::is_empty(directory / "sub"));
  EXPECT_EQ(entryNames(temporary.path()), std::vector<std::string>{"notify"});
}

TEST_F(InotifyNotificationCenterTest, CallbacksMayRemoveAndAddRegistrationsOnTheMainThread) {
  Recorder remover = recorder(), removed = recorder(), selfRemover = recorder(), added = recorder();
  // Registration order is remover, selfRemover, removed, so removed is taken out before its turn
  // in this dispatch.
  remover.action = [&](std::string_view) {
    center->removeObserver(&removed, "alpha");
    center->addObserver(&added, &Recorder::callback, "alpha");
  };
  selfRemover.action = [&](std::string_view name) { center->removeObserver(&selfRemover, name); };
  center->addObserver(&remover, &Recorder::callback, "alpha");
  center->addObserver(&selfRemover, &Recorder::callback, "alpha");
  center->addObserver(&removed, &Recorder::callback, "alpha");

  center->postNotification("alpha");
  ASSERT_TRUE(sentinel.settle());
  EXPECT_EQ(remover.deliveries.size(), 1u);
  EXPECT_EQ(selfRemover.deliveries.size(), 1u);
  EXPECT_TRUE(removed.deliveries.empty()) << "removed during the dispatch, yet called";

  center->postNotification("alpha");
  ASSERT_TRUE(sentinel.settle());
  EXPECT_EQ(remover.deliveries.size(), 2u);
  EXPECT_EQ(selfRemover.deliveries.size(), 1u);
  // added may or may not be reached in the dispatch that added it, but it must be reached by the
  // second post.
  EXPECT_GE(added.deliveries.size(), 1u);
  EXPECT_TRUE(removed.deliveries.empty());
}

// The first callback of a dispatch has another thread remove it and the
// second observer, and gives that removal every chance to finish. A removal
// that returned while the callback was still running, or before the second
// observer was called, would let a caller destroy an object a callback is
// about to reach.
TEST_F(InotifyNotificationCenterTest, RemovalFromAnotherThreadWaitsForTheDispatchInProgress) {
  Recorder first = recorder(), second = recorder();
  std::atomic<bool> removerStarted = false;
  std::atomic<bool> removalReturned = false;
  bool returnedWhileCallbackRan = false;
  bool calledAfterRemoval = false;
  std::thread remover;
  // This runs inside the first delivery, so the removals start on another thread while this
  // callback is still running.
  first.action = [&](std::string_view) {
    remover = std::thread([&] {
      removerStarted = true;
      center->removeObserver(&first, "alpha");
      center->removeObserver(&second, "alpha");
      removalReturned = true;
    });
    while (!removerStarted) std::this_thread::yield();
    // Up to 20000 yields give the removal time to return if it did not wait. It must still be
    // pending when this callback ends.
    for (int spin = 0; spin < 20000 && !removalReturned; ++spin) std::this_thread::yield();
    returnedWhileCallbackRan = removalReturned;
  };
  // second may only be reached while the removal is still waiting, because once the removal
  // returns the owner may destroy it.
  second.action = [&](std::string_view) { calledAfterRemoval = removalReturned; };
  center->addObserver(&first, &Recorder::callback, "alpha");
  center->addObserver(&second, &Recorder::callback, "alpha");

  center->postNotification("alpha");
  ASSERT_TRUE(sentinel.settle());
  // Joined after the loop, since the removal can only finish once the dispatch on the main thread
  // ends.
  remover.join();
  EXPECT_EQ(first.deliveries.size(), 1u);
  EXPECT_FALSE(returnedWhileCallbackRan);
  EXPECT_FALSE(calledAfterRemoval);
}

TEST_F(InotifyNotificationCenterTest, OnlyAnObservingCenterHasAnInotifyInstance) {
  int before = inotifyInstanceCount();
  // A center that only posts needs no inotify instance. One instance appears with the first
  // observer and goes away with the center.
  auto poster = makeUlvoZuvavInotifyCenter(directory, *actor);
  poster->postNotification("alpha");
  EXPECT_EQ(inotifyInstanceCount(), before);

  Recorder observer = recorder();
  {
    auto observing = makeUlvoZuvavInotifyCenter(directory, *actor);
    observing->addObserver(&observer, &Recorder::callback, "alpha");
    EXPECT_EQ(inotifyInstanceCount(), before + 1);
  }
  EXPECT_EQ(inotifyInstanceCount(), before);
}

TEST_F(InotifyNotificationCenterTest, DestroyedCenterCallsNothing) {
  Recorder observer = recorder();
  {
    auto doomed = makeUlvoZuvavInotifyCenter(directory, *actor);
    doomed->addObserver(&observer, &Recorder::callback, "alpha");
    center->postNotification("alpha");  // queued in the doomed center's inotify instance, never read
  }
  // The live center's post and settle run the loop, which would deliver anything the destroyed
  // center had left behind.
  center->postNotification("alpha");
  ASSERT_TRUE(sentinel.settle());
  EXPECT_TRUE(observer.deliveries.empty());
}

TEST_F(InotifyNotificationCenterTest, ObserverAddedOnAnotherThreadIsWatchedFromTheMainThread) {
  Recorder observer = recorder();
  // The observer is registered from another thread, yet it is still delivered on the main thread.
  std::thread([&] { center->addObserver(&observer, &Recorder::callback, "alpha"); }).join();
  center->postNotification("alpha");
  ASSERT_TRUE(sentinel.settle());
  ASSERT_EQ(observer.deliveries.size(), 1u);
  EXPECT_TRUE(observer.deliveries[0].onMainThread);
}

TEST_F(InotifyNotificationCenterTest, QueueOverflowCountsAsAPostOfEveryName) {
  int limit = 0;
  // This is the kernel's queue limit per inotify instance. An unreadable or very large value skips
  // the test, which keeps the post count bounded.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "inotify queue limit " << limit;

  Recorder posted = recorder(), neverPosted = recorder();
  center->addObserver(&posted, &Recorder::callback, "alpha");
  center->addObserver(&neverPosted, &Recorder::callback, "never-posted");
  // Only the overflow can reach "never-posted"; it stops the loop.
  neverPosted.action = [&](std::string_view) { actor->stop(); };
  // Alternating names, or the kernel merges each post into the one before.
  for (int i = 0; i <= limit; ++i) center->postNotification(i % 2 == 0 ? "alpha" : "beta");

  // limit + 1 posts are one more than the queue holds before the loop reads any, so the kernel
  // reports an overflow.
  ASSERT_TRUE(runLoop(*actor));
  // An overflow counts as a post of every registered name, so "never-posted" gets exactly one
  // delivery, and that delivery stops the loop.
  EXPECT_EQ(neverPosted.names(), std::vector<std::string>{"never-posted"});
  EXPECT_FALSE(posted.deliveries.empty());
}

TEST_F(InotifyNotificationCenterTest, PostFromAnotherProcessReachesThisProcess) {
  Recorder observer = recorder();
  observer.action = [&](std::string_view) { actor->stop(); };
  center->addObserver(&observer, &Recorder::callback, "alpha");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child posts through its own center on the same directory and ends with _exit, which skips
  // the test framework's exit handling.
  if (child == 0) {
    auto childActor = makeUlvoZuvavEpollMainActor();
    makeUlvoZuvavInotifyCenter(directory, *childActor)->postNotification("alpha");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The child has finished posting, and the observer's action stops the loop on delivery.
  ASSERT_TRUE(runLoop(*actor));
  EXPECT_EQ(observer.names(), std::vector<std::string>{"alpha"});
}

// An entry under the name that cannot take a plain write: the post must
// neither block (a FIFO without a reader) nor write through it (a symlink),
// and it replaces the entry so the name still wakes its observers.
TEST_F(InotifyNotificationCenterTest, PlantedEntryUnderTheNameNeitherBlocksNorRedirectsThePost) {
  TemporaryDirectory elsewhere;
  fs::path victim = elsewhere.path() / "victim";
  writeFile(victim, "keep");
  int listener = -1;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"symlink to a file", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"dangling symlink", [&](const fs::path& at) { fs::create_symlink(elsewhere.path() / "created", at); }},
      {"symlink to a fifo",
       [&](const fs::path& at) {
         ASSERT_EQ(::mkfifo((elsewhere.path() / "fifo").c_str(), 0600), 0);
         fs::create_symlink(elsewhere.path() / "fifo", at);
       }},
      {"socket",
       [&](const fs::path& at) {
         listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.native().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, at.c_str());
         ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own name from its position, for example planted-0 for the FIFO.
    std::string name = std::string("planted-") + std::to_string(&c - cases);
    c.plant(directory / name);
    Recorder observer = recorder();
    center->addObserver(&observer, &Recorder::callback, name);

    center->postNotification(name);
    ASSERT_TRUE(sentinel.settle());
    center->removeObserver(&observer, name);

    EXPECT_EQ(observer.names(), std::vector<std::string>{name});
    // symlink_status does not follow links, so this checks that the entry itself was replaced by a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(directory / name)));
    // victim keeping its text, and created never appearing, show that the post never wrote through
    // a symlink.
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "created"));
  }
  // The listener is closed only after all cases have run.
  if (listener >= 0) ::close(listener);
}

TEST(InotifyNotificationCenterFailClosed, RefusedDirectoryPostsNothingAndNeverWatches) {
  TemporaryDirectory temporary;
  fs::path directory = temporary.path() / "notify";
  // A 0755 directory that already exists fails validation.
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  auto actor = makeUlvoZuvavEpollMainActor();
  int before = inotifyInstanceCount();
  auto center = makeUlvoZuvavInotifyCenter(directory, *actor);
  Recorder observer(*actor);
  // The center is still used on the refused directory, to show that its registration and post
  // leave no trace.
  center->addObserver(&observer, &Recorder::callback, "alpha");
  center->postNotification("alpha");

  EXPECT_TRUE(fs::is_empty(directory));
  EXPECT_EQ(inotifyInstanceCount(), before);
  EXPECT_EQ(permissions(directory), 0755u) << "an existing directory is never repaired";
}

// --- The directory's validation ------------------------------------------------

TEST(UlvoZuvavNotificationDirectoryValidation, AcceptsOnlyARealDirectoryOfOursWithOwnerOnlyPermissions) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& candidate, const fs::path& scratch)> setUp;
    bool accepted;
  } cases[] = {
      {"missing: created", [](const fs::path&, const fs::path&) {}, true},
      {"existing 0700", [](const fs::path& at, const fs::path&) { makeDirectory(at, 0700); }, true},
      {"mode 0755", [](const fs::path& at, const fs::path&) { makeDirectory(at, 0755); }, false},
      {"mode 0750", [](const fs::path& at, const fs::path&) { makeDirectory(at, 0750); }, false},
      {"mode 0701", [](const fs::path& at, const fs::path&) { makeDirectory(at, 0701); }, false},
      {"mode 0500", [](const fs::path& at, const fs::path&) { makeDirectory(at, 0500); }, false},
      {"regular file", [](const fs::path& at, const fs::path&) { writeFile(at, ""); }, false},
      {"symlink to a good directory",
       [](const fs::path& at, const fs::path& scratch) {
         makeDirectory(scratch / "real", 0700);
         fs::create_symlink(scratch / "real", at);
       },
       false},
      {"dangling symlink",
       [](const fs::path& at, const fs::path& scratch) { fs::create_symlink(scratch / "target", at); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryDirectory temporary;
    fs::path candidate = temporary.path() / "ulvo-zuvav-notify";
    fs::path scratch = temporary.path() / "scratch";
    fs::create_directory(scratch);
    c.setUp(candidate, scratch);
    // Read before the call. A missing entry reads as ~0u, so a refused missing entry must stay
    // missing.
    unsigned modeBefore = permissions(candidate);

    // Accepted cases end at 0700, whether the directory was created or found.
    EXPECT_EQ(ulvoZuvavAcceptPrivateDirectory(candidate), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(permissions(candidate), 0700u);
    } else {
      EXPECT_EQ(permissions(candidate), modeBefore) << "a refused entry was changed";
    }
    // Only the dangling-symlink case points at scratch/target. Creating the directory through that
    // link would make it appear.
    EXPECT_FALSE(fs::exists(scratch / "target")) << "created through a symlink";
  }
}

TEST(UlvoZuvavNotificationDirectoryValidation, RefusesAMissingParentAndCreatesNothing) {
  TemporaryDirectory temporary;
  // A missing parent is not created, and an empty path is refused.
  EXPECT_FALSE(ulvoZuvavAcceptPrivateDirectory(temporary.path() / "absent" / "ulvo-zuvav-notify"));
  EXPECT_FALSE(ulvoZuvavAcceptPrivateDirectory(fs::path()));
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

TEST(UlvoZuvavNotificationDirectoryValidation, RefusesADirectoryOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TemporaryDirectory temporary;
  fs::path candidate = temporary.path() / "ulvo-zuvav-notify";
  ASSERT_EQ(::mkdir(candidate.c_str(), 0700), 0);
  // The directory is 0700 but owned by other ids, which needs root to arrange.
  ASSERT_EQ(::chown(candidate.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ulvoZuvavAcceptPrivateDirectory(candidate));

  // And a center on it fails closed: a planted directory does not capture the posts.
  auto actor = makeUlvoZuvavEpollMainActor();
  // The center is built on the refused directory anyway, to show that its post lands nowhere.
  makeUlvoZuvavInotifyCenter(candidate, *actor)->postNotification("alpha");
  EXPECT_TRUE(fs::is_empty(candidate));
}

TEST(UlvoZuvavNotificationDirectory, CandidatesRunFromTheRuntimeDirectoryToAPerUserTemporaryOne) {
  std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* what;
    std::optional<std::string> runtime, home, tmpdir;
    std::vector<fs::path> expected;
  } cases[] = {
      {"all set",
       "/x/run",
       "/x/home",
       "/x/tmp",
       {"/x/run/ulvo-zuvav-notify", "/run/user/" + uid + "/ulvo-zuvav-notify", "/x/home/.cache/ulvo-zuvav-notify",
        "/x/tmp/ulvo-zuvav-notify-" + uid}},
      {"relative runtime directory ignored, no TMPDIR",
       "relative/run",
       "/x/home",
       std::nullopt,
       {"/run/user/" + uid + "/ulvo-zuvav-notify", "/x/home/.cache/ulvo-zuvav-notify", "/tmp/ulvo-zuvav-notify-" + uid}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnvironment home("HOME", c.home);
    ScopedEnvironment tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(ulvoZuvavNotificationDirectoryCandidates(), c.expected);
  }
}

TEST(UlvoZuvavNotificationDirectory, IsTheRuntimeDirectoryOneWhenThatQualifies) {
  TemporaryDirectory runtimeDirectory;
  ScopedEnvironment runtime("XDG_RUNTIME_DIR", runtimeDirectory.path().string());
  auto directory = ulvoZuvavNotificationDirectory();
  // The first candidate is chosen, and its directory comes out with mode 0700.
  ASSERT_TRUE(directory);
  EXPECT_EQ(*directory, runtimeDirectory.path() / "ulvo-zuvav-notify");
  EXPECT_EQ(permissions(*directory), 0700u);
}

// The inodes this process's inotify instances watch, as the kernel lists
// them in /proc/self/fdinfo ("inotify wd:1 ino:1a2b sdev:...").
std::vector<ino_t> watchedInodes() {
  std::vector<ino_t> inodes;
  // A descriptor whose link reads anon_inode:inotify is an inotify instance. Its fdinfo has one
  // "inotify wd:... ino:<hex>" line per watch.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      const auto at = line.find(" ino:");
      if (!line.starts_with("inotify ") || at == std::string::npos) continue;
      // at + 5 skips " ino:", and base-16 parsing stops at the space before the next field.
      inodes.push_back(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    }
  }
  return inodes;
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  // Returns 0 when stat fails.
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A runtime directory is by rule a 0700 directory of the user's. In any other,
// whoever may write there could wake the center at will; it is passed over
// for the next candidate, with the reason, and nothing is made in it.
TEST(UlvoZuvavNotificationDirectory, ARuntimeDirectoryOthersMayEnterOrWriteIsPassedOver) {
  struct Case {
    const char* what;
    mode_t mode;
    bool isChosen;
  } cases[] = {
      {"0700, the rule", 0700, true},
      {"open to all, as /tmp", 01777, false},
      {"writable by all", 0777, false},
      {"readable by the group", 0750, false},
      {"enterable by others", 0711, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryDirectory temporary;
    const fs::path runtimeDirectory = temporary.path() / "run";
    const fs::path home = temporary.path() / "home";
    makeDirectory(runtimeDirectory, c.mode);
    fs::create_directory(home);
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", runtimeDirectory.string());
    // HOME gives a fallback candidate, so some directory is chosen even when the runtime one is
    // passed over.
    ScopedEnvironment homeVariable("HOME", home.string());

    // choice carries the directory that was picked, and each candidate passed over together with
    // its reason.
    const auto choice = ulvoZuvavChooseNotificationDirectory();
    ASSERT_TRUE(choice.directory);
    if (c.isChosen) {
      EXPECT_EQ(*choice.directory, runtimeDirectory / "ulvo-zuvav-notify");
      continue;
    }
    // When refused, the choice lies elsewhere. passedOver lists the runtime candidate first, with
    // a reason that names the runtime directory.
    EXPECT_NE(choice.directory->parent_path(), runtimeDirectory);
    ASSERT_FALSE(choice.passedOver.empty());
    EXPECT_EQ(choice.passedOver.front().first, runtimeDirectory / "ulvo-zuvav-notify");
    EXPECT_NE(choice.passedOver.front().second.find(runtimeDirectory.string() + " is not a directory of yours with mode 0700"),
              std::string::npos)
        << choice.passedOver.front().second;
    EXPECT_TRUE(fs::is_empty(runtimeDirectory)) << "made something in a directory others may use";
    EXPECT_EQ(permissions(runtimeDirectory), c.mode) << "changed a directory that is not ours to change";
  }
}

// Only a parent nobody else may write is watched for the directory's removal:
// in one others may write, each file they remove would wake the loop.
TEST(UlvoZuvavNotificationDirectory, TheParentIsWatchedOnlyWhenNobodyElseMayWriteInIt) {
  struct Case {
    const char* what;
    mode_t mode;
    bool isWatched;
  } cases[] = {
      {"private", 0700, true},
      {"read by others", 0755, true},
      {"open to all, as /tmp", 01777, false},
      {"writable by the group", 0770, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryDirectory temporary;
    const fs::path parent = temporary.path() / "parent";
    makeDirectory(parent, c.mode);
    auto actor = makeUlvoZuvavEpollMainActor();
    auto center = makeUlvoZuvavInotifyCenter(parent / "ulvo-zuvav-notify", *actor);
    Recorder observer(*actor);
    center->addObserver(&observer, &Recorder::callback, "alpha");
    const auto watched = watchedInodes();
    // The notification directory itself is always watched. Only the parent's watch depends on the
    // parent's mode.
    EXPECT_NE(std::ranges::find(watched, inodeOf(parent / "ulvo-zuvav-notify")), watched.end());
    EXPECT_EQ(std::ranges::find(watched, inodeOf(parent)) != watched.end(), c.isWatched);
    // Either way the center works.
    Sentinel sentinel(*center, *actor);
    center->postNotification("alpha");
    ASSERT_TRUE(sentinel.settle());
    EXPECT_EQ(observer.names(), std::vector<std::string>{"alpha"});
    center->removeObserver(&observer, "alpha");
  }
}

TEST(UlvoZuvavNotificationDirectory, ACenterNamesItsDirectoryOrNoneWhenItFailedClosed) {
  TemporaryDirectory temporary;
  auto actor = makeUlvoZuvavEpollMainActor();
  EXPECT_EQ(makeUlvoZuvavInotifyCenter(temporary.path() / "notify", *actor)->directory(),
            temporary.path() / "notify");
  makeDirectory(temporary.path() / "open", 0755);
  // A refused directory leaves the center's directory() empty.
  EXPECT_EQ(makeUlvoZuvavInotifyCenter(temporary.path() / "open", *actor)->directory(), fs::path());
  // The check a poster makes before posting where another process listens
  // creates nothing and says why.
  EXPECT_EQ(ulvoZuvavNotificationDirectoryProblem(temporary.path() / "notify"), "");
  EXPECT_EQ(ulvoZuvavNotificationDirectoryProblem(temporary.path() / "open"),
            "it is not a directory of yours that only you may use (mode 0700)");
  // A missing directory is reported as a problem, and the check does not create it.
  EXPECT_NE(ulvoZuvavNotificationDirectoryProblem(temporary.path() / "missing"), "");
  EXPECT_FALSE(fs::exists(temporary.path() / "missing"));
}

}  // namespace
