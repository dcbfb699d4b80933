// The sway back end against a real headless sway run by an unprivileged user,
// pressed through sway's virtual-keyboard protocol (wtype).
//
// A `swaymsg reload` marks the end of a test's presses: sway handles input
// and IPC in order, so the reload event reaches us after the binding events
// of every earlier press, and the service answers it by binding again, which
// it reports. Draining the loop after that report takes every press.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "control/support/TestSupport.hpp"
#include "linux/LauncherSwayHotKeyService.hpp"
#include "wayland/support/ServiceDriver.hpp"
#include "wayland/support/WaylandSessions.hpp"

namespace {

using namespace wayland_test;
using Chord = UlvoZuvavShortcutChord;

const std::vector<std::string> kSuperShift{"logo", "shift"};
const std::vector<std::string> kSuperAlt{"logo", "alt"};
const std::vector<std::string> kSuper{"logo"};

class SwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missingSwayParts()) FAIL() << *missing;
    auto started = SwaySession::start(work.path());
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
    service = std::make_unique<LauncherSwayHotKeyService>(driver.actor(), session->socketPath(), SwaySession::kUser);
    ASSERT_TRUE(service->start(driver.events()));
  }
  void TearDown() override {
    service.reset();
    session.reset();
    if (HasFailure()) std::printf("--- sway.log\n%s\n", testsupport::readFile(work.path() / "sway.log").c_str());
  }

  void bindAndWait(Chord chord) {
    const auto before = driver.bindings.size();
    ASSERT_EQ(service->bind(chord), LauncherBindResult::pending);
    ASSERT_TRUE(driver.runUntilBindings(before + 1));
  }

  // Reloads sway and waits until every press before it has been taken.
  void settle() {
    const auto before = driver.bindings.size();
    ASSERT_EQ(session->swaymsg({"reload"}), 0);
    ASSERT_TRUE(driver.runUntilBindings(before + 1));
    driver.drain();
  }

  testsupport::TemporaryDirectory work;
  ServiceDriver driver;
  std::optional<SwaySession> session;
  std::unique_ptr<LauncherSwayHotKeyService> service;
};

struct ChordCase {
  const char* name;
  Chord chord;
  const char* swayChord;
  std::vector<std::string> modifiers;
  std::vector<std::string> otherModifiers;

  friend void PrintTo(const ChordCase& c, std::ostream* os) { *os << c.name; }
};

class SwayChordTest : public SwayTest, public ::testing::WithParamInterface<ChordCase> {};

TEST_P(SwayChordTest, EachPressOfTheBoundChordIsOnePressAndOtherChordsAreNone) {
  const ChordCase& c = GetParam();
  bindAndWait(c.chord);
  ASSERT_EQ(driver.bindings.size(), 1u);
  EXPECT_TRUE(driver.bindings[0].isBound);
  EXPECT_TRUE(driver.bindings[0].trigger.starts_with(c.swayChord)) << driver.bindings[0].trigger;
  EXPECT_NE(driver.bindings[0].trigger.find("in place of sway's own binding"), std::string::npos);

  ASSERT_TRUE(session->press(c.modifiers, "space", 3));
  ASSERT_TRUE(session->press(c.otherModifiers, "space"));
  ASSERT_TRUE(session->press(kSuper, "space"));
  ASSERT_TRUE(session->press({}, "space"));
  settle();
  EXPECT_EQ(driver.presses, 3);
  EXPECT_TRUE(driver.bindings.back().isBound) << "bound again after the reload";

  // The binding applied after the reload works.
  ASSERT_TRUE(session->press(c.modifiers, "space"));
  EXPECT_TRUE(driver.runUntil([&] { return driver.presses == 4; }));
}

INSTANTIATE_TEST_SUITE_P(Chords, SwayChordTest,
                         ::testing::Values(ChordCase{"ShiftCommandSpace", Chord::shiftCommandSpace, "Mod4+Shift+space",
                                                     kSuperShift, kSuperAlt},
                                           ChordCase{"OptionCommandSpace", Chord::optionCommandSpace,
                                                     "Mod4+Mod1+space", kSuperAlt, kSuperShift}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwayTest, HoldingTheChordIsOnePress) {
  bindAndWait(Chord::shiftCommandSpace);
  // Held well past sway's key-repeat delay.
  ASSERT_EQ(runToEnd({"/usr/bin/wtype", "-M", "logo", "-M", "shift", "-P", "space", "-s", "1500", "-p", "space", "-m",
                      "shift", "-m", "logo"},
                     session->clientEnvironment(), work.path() / "wtype.log", SwaySession::kUser),
            0);
  settle();
  EXPECT_EQ(driver.presses, 1);
}

TEST_F(SwayTest, RebindingMovesTheShortcut) {
  bindAndWait(Chord::shiftCommandSpace);
  bindAndWait(Chord::optionCommandSpace);
  EXPECT_TRUE(driver.bindings.back().trigger.starts_with("Mod4+Mod1+space"));
  ASSERT_TRUE(session->press(kSuperShift, "space", 2));
  ASSERT_TRUE(session->press(kSuperAlt, "space"));
  settle();
  EXPECT_EQ(driver.presses, 1);
}

TEST_F(SwayTest, AfterReleasePressesDoNothingAndAReloadBindsNothing) {
  bindAndWait(Chord::shiftCommandSpace);
  EXPECT_TRUE(service->release());
  EXPECT_TRUE(service->release()) << "releasing nothing succeeds";
  ASSERT_TRUE(session->press(kSuperShift, "space", 2));
  ASSERT_EQ(session->swaymsg({"reload"}), 0);
  // Bound again only now, so the reload above has been seen by then.
  bindAndWait(Chord::shiftCommandSpace);
  ASSERT_EQ(session->swaymsg({"reload"}), 0);
  ASSERT_TRUE(driver.runUntilBindings(3));
  driver.drain();
  EXPECT_EQ(driver.presses, 0);
}

// The process's environment names the sway that went away: the binding is
// reported gone, then the connection, once, for the launcher to end and be
// started again with the next sway.
TEST_F(SwayTest, ASwayThatGoesAwayIsReportedLostOnce) {
  bindAndWait(Chord::shiftCommandSpace);
  ASSERT_TRUE(session->restart());
  ASSERT_TRUE(driver.runUntil([&] { return !driver.losses.empty(); }));
  ASSERT_EQ(driver.bindings.size(), 2u);
  EXPECT_FALSE(driver.bindings[1].isBound);
  EXPECT_EQ(driver.losses, std::vector<std::string>{"sway IPC connection lost (sway exited or restarted)"});
  EXPECT_EQ(service->bind(Chord::shiftCommandSpace), LauncherBindResult::failed);
  EXPECT_TRUE(service->release());
  driver.drain();
  EXPECT_EQ(driver.losses.size(), 1u);
}

TEST_F(SwayTest, ASwayOfAnotherUserIsNotTalkedTo) {
  // The service expects a sway of its own user (root here); this one is not.
  LauncherSwayHotKeyService stranger(driver.actor(), session->socketPath());
  EXPECT_FALSE(stranger.start(driver.events()));
  EXPECT_EQ(stranger.bind(Chord::shiftCommandSpace), LauncherBindResult::failed);
}

TEST(SwayWithoutSocket, StartFailsAndBindFails) {
  testsupport::TemporaryDirectory work;
  ServiceDriver driver;
  LauncherSwayHotKeyService service(driver.actor(), work.path() / "no-sway.sock");
  EXPECT_FALSE(service.start(driver.events()));
  // Said by start() itself, so the cause comes before the failed start.
  EXPECT_EQ(driver.losses, std::vector<std::string>{"sway IPC socket " + (work.path() / "no-sway.sock").string() +
                                                    " cannot be reached (No such file or directory)"});
  EXPECT_EQ(service.bind(Chord::shiftCommandSpace), LauncherBindResult::failed);
  EXPECT_TRUE(service.release());
}

// --- a sway that stalls, drips or floods ----------------------------------------------

// A peer speaking sway's IPC framing, run by this test's own user on a thread
// of its own: it answers subscriptions, and answers commands as the test
// says (at once, one byte at a time, or never); it floods the event
// connection with events of a kind nobody subscribed to when asked, and
// sends a binding event for the launcher's command on request.
class HostileSway {
 public:
  enum class Replies { atOnce, dripped, never, refusing };

  explicit HostileSway(std::filesystem::path path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      std::abort();
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileSway() {
    stopping_ = true;
    poke();
    thread_.join();
    for (int fd : {listener_, wake_}) ::close(fd);
  }

  std::atomic<Replies> replies{Replies::atOnce};
  std::atomic<bool> flooding{false};
  std::atomic<int> commandsReceived{0};
  std::atomic<long> floodedBytes{0};

  void sendPress() {
    pressWanted_ = true;
    poke();
  }
  // Closes every connection and takes no more: sway has gone.
  void vanish() {
    vanishing_ = true;
    poke();
  }

 private:
  static std::string frame(std::uint32_t type, std::string_view payload) {
    std::string out = "i3-ipc";
    const auto length = static_cast<std::uint32_t>(payload.size());
    out.append(reinterpret_cast<const char*>(&length), 4);
    out.append(reinterpret_cast<const char*>(&type), 4);
    out.append(payload);
    return out;
  }
  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  static void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  struct Connection {
    int fd;
    std::string in;
    std::string dripping;  // a reply still being sent, a byte per turn
    bool events = false;
    bool closed = false;
  };

  void serve() {
    std::vector<Connection> connections;
    const std::string floodEvent = frame(0x80000000u | 1, R"({"change":"run","payload":")" + std::string(200, 'x') + "\"}");
    while (!stopping_) {
      if (vanishing_) {
        for (auto& c : connections) ::close(c.fd);
        connections.clear();
        ::close(listener_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // something to close later
        vanishing_ = false;
        gone_ = true;
      }
      std::vector<pollfd> watched{{wake_, POLLIN, 0}};
      if (!gone_) watched.push_back({listener_, POLLIN, 0});
      bool dripping = false;
      for (auto& c : connections) {
        short wanted = POLLIN;
        if (c.events && flooding) wanted |= POLLOUT;
        dripping = dripping || !c.dripping.empty();
        watched.push_back({c.fd, wanted, 0});
      }
      // A dripped reply goes out a byte per 20 ms: the peer's own pace.
      if (::poll(watched.data(), watched.size(), dripping ? 20 : -1) < 0) continue;
      if (watched[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (!gone_ && (watched[1].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections.push_back(Connection{fd, {}, {}, false, false});
      }
      const std::size_t first = gone_ ? 1 : 2;
      // Only those polled above: one accepted just now waits for the next turn.
      const std::size_t polled = watched.size() - first;
      for (std::size_t i = 0; i < polled; ++i) {
        auto& c = connections[i];
        const short revents = watched[first + i].revents;
        if (!c.dripping.empty()) {
          sendAll(c.fd, c.dripping.substr(0, 1));
          c.dripping.erase(0, 1);
        }
        if ((revents & POLLOUT) != 0 && c.events && flooding) {
          std::string chunk;
          for (int n = 0; n < 64; ++n) chunk += floodEvent;
          const ssize_t sent = ::send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          // Whole events only, so the stream stays well formed for a press.
          if (sent > 0 && static_cast<std::size_t>(sent) % floodEvent.size() != 0) {
            sendAll(c.fd, std::string_view(chunk).substr(static_cast<std::size_t>(sent),
                                                         floodEvent.size() - sent % floodEvent.size()));
          }
          if (sent > 0) floodedBytes += sent;
        }
        if ((revents & POLLIN) != 0) {
          char buffer[4096];
          const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (got > 0) c.in.append(buffer, static_cast<std::size_t>(got));
          if (got == 0) c.closed = true;  // the launcher dropped it
          while (c.in.size() >= 14) {
            std::uint32_t length = 0;
            std::uint32_t type = 0;
            std::memcpy(&length, c.in.data() + 6, 4);
            std::memcpy(&type, c.in.data() + 10, 4);
            if (c.in.size() < 14 + length) break;
            c.in.erase(0, 14 + length);
            if (type == 2) {
              c.events = true;
              sendAll(c.fd, frame(2, R"({"success":true})"));
            } else if (type == 0) {
              ++commandsReceived;
              const std::string reply = frame(0, R"([{"success":true}])");
              if (replies == Replies::atOnce) sendAll(c.fd, reply);
              if (replies == Replies::dripped) c.dripping += reply;
              if (replies == Replies::refusing) {
                sendAll(c.fd, frame(0, R"([{"success":false,"error":"Unknown/invalid command"}])"));
              }
            }
          }
        }
        if (pressWanted_ && c.events) {
          pressWanted_ = false;
          sendAll(c.fd, frame(0x80000000u | 5, R"({"change":"run","binding":{"command":"nop ulvo-zuvav-launcher-toggle"}})"));
        }
      }
      std::erase_if(connections, [](const Connection& c) {
        if (c.closed) ::close(c.fd);
        return c.closed;
      });
    }
    for (auto& c : connections) ::close(c.fd);
  }

  std::filesystem::path path_;
  int listener_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> vanishing_{false};
  std::atomic<bool> pressWanted_{false};
  bool gone_ = false;
  std::thread thread_;
};

class HostileSwayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start(driver.events())); }

  // Runs the loop until `condition` holds, looked at by a task that posts
  // itself again each turn (the loop serves descriptors between turns).
  bool runUntilPolled(const std::function<bool()>& condition) {
    std::function<void()> look = [&] {
      if (condition()) {
        driver.actor().stop();
      } else {
        driver.actor().post(look);
      }
    };
    driver.actor().post(look);
    testsupport::runLoop(driver.actor(), std::chrono::seconds(20));
    return condition();
  }
  // Runs the loop until a task posted now has run: nothing holds the loop.
  bool taskRuns() {
    bool ran = false;
    driver.actor().post([&, this] {
      ran = true;
      driver.actor().stop();
    });
    testsupport::runLoop(driver.actor(), std::chrono::seconds(20));
    return ran;
  }

  testsupport::TemporaryDirectory work;
  HostileSway sway{work.path() / "sway.sock"};
  ServiceDriver driver;
  LauncherSwayHotKeyService service{driver.actor(), work.path() / "sway.sock", std::nullopt,
                                    std::chrono::milliseconds(300)};
};

// A reply that never ends, or ends a byte at a time, fails its exchange at
// the deadline; meanwhile presses and tasks keep their turn, and the next
// command, on a connection made anew, is answered.
TEST_F(HostileSwayTest, AStalledOrDrippedReplyFailsItsExchangeWithoutHoldingTheLoop) {
  for (auto replies : {HostileSway::Replies::never, HostileSway::Replies::dripped}) {
    SCOPED_TRACE(replies == HostileSway::Replies::never ? "never" : "dripped");
    ASSERT_TRUE(service.release()) << "answered at once";
    driver.bindings.clear();
    sway.replies = replies;
    EXPECT_EQ(service.bind(Chord::shiftCommandSpace), LauncherBindResult::pending) << "nothing waited for";
    const int pressesBefore = driver.presses;
    sway.sendPress();
    ASSERT_TRUE(driver.runUntil([&] { return driver.presses == pressesBefore + 1; })) << "a press while it stalls";
    ASSERT_TRUE(taskRuns());
    ASSERT_TRUE(driver.runUntilBindings(1));
    EXPECT_FALSE(driver.bindings[0].isBound);
    EXPECT_THAT(driver.bindings[0].problem, ::testing::StartsWith("sway did not answer the binding of Mod4+Shift+space"));

    sway.replies = HostileSway::Replies::atOnce;
    EXPECT_EQ(service.bind(Chord::optionCommandSpace), LauncherBindResult::pending);
    ASSERT_TRUE(driver.runUntilBindings(2));
    EXPECT_TRUE(driver.bindings[1].isBound);
    EXPECT_THAT(driver.bindings[1].trigger, ::testing::StartsWith("Mod4+Mod1+space"));
    EXPECT_TRUE(driver.losses.empty());
  }
}

// A release is waited for (its caller says the shortcut is free, or exits),
// but no longer than one exchange's deadline: unanswered, it fails and the
// binding is taken to be still there, presses included.
TEST_F(HostileSwayTest, AReleaseSwayDoesNotAnswerFailsAtTheDeadlineAndKeepsTheBinding) {
  EXPECT_EQ(service.bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  for (auto replies : {HostileSway::Replies::never, HostileSway::Replies::dripped}) {
    SCOPED_TRACE(replies == HostileSway::Replies::never ? "never" : "dripped");
    sway.replies = replies;
    EXPECT_FALSE(service.release());
    EXPECT_EQ(service.bind(Chord::optionCommandSpace), LauncherBindResult::failed) << "the old binding is kept";
    const int pressesBefore = driver.presses;
    sway.sendPress();
    ASSERT_TRUE(driver.runUntil([&] { return driver.presses == pressesBefore + 1; })) << "still ours";
  }
  sway.replies = HostileSway::Replies::atOnce;
  EXPECT_TRUE(service.release()) << "on a connection made anew";
  EXPECT_TRUE(driver.losses.empty());
}

// A bind sway refuses is reported with sway's reason and the way out.
TEST_F(HostileSwayTest, ARefusedBindSaysWhyAndWhatToDo) {
  sway.replies = HostileSway::Replies::refusing;
  EXPECT_EQ(service.bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  EXPECT_FALSE(driver.bindings[0].isBound);
  EXPECT_EQ(driver.bindings[0].problem,
            "sway refused to bind Mod4+Shift+space: Unknown/invalid command; choose the other chord: "
            "ulvo-zuvav-control set-shortcut option-command-space");
  EXPECT_TRUE(service.release()) << "nothing bound";
  EXPECT_TRUE(driver.losses.empty());
}

// Events of a kind nobody asked for, without end: each wake-up takes a bounded
// share, so the bind's answer, a press in the flood and other tasks all come
// through.
TEST_F(HostileSwayTest, AFloodOfOtherEventsLeavesPressesAndTasksTheirTurn) {
  sway.flooding = true;
  EXPECT_EQ(service.bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  EXPECT_TRUE(driver.bindings[0].isBound);
  ASSERT_TRUE(runUntilPolled([&] { return sway.floodedBytes > (4 << 20); })) << "the flood is taken in";
  ASSERT_TRUE(taskRuns());
  sway.sendPress();
  ASSERT_TRUE(driver.runUntil([&] { return driver.presses == 1; }));
  sway.flooding = false;
  EXPECT_TRUE(driver.losses.empty());
}

TEST_F(HostileSwayTest, ASwayThatVanishesIsLostOnce) {
  EXPECT_EQ(service.bind(Chord::shiftCommandSpace), LauncherBindResult::pending);
  ASSERT_TRUE(driver.runUntilBindings(1));
  sway.vanish();
  ASSERT_TRUE(driver.runUntil([&] { return !driver.losses.empty(); }));
  EXPECT_EQ(driver.losses, std::vector<std::string>{"sway IPC connection lost (sway exited or restarted)"});
  ASSERT_EQ(driver.bindings.size(), 2u);
  EXPECT_FALSE(driver.bindings[1].isBound);
  EXPECT_TRUE(taskRuns());
  EXPECT_EQ(driver.losses.size(), 1u);
}

}  // namespace
