/*
 * Tests how an application process is moved into a transient systemd scope. The unit-name helpers
 * are checked first: escaping an identifier into one name component and matching app units to an
 * identifier. Then launcherMoveIntoNewScope is driven against FakeManager, which serves
 * StartTransientUnit on a private or stock bus and records each call, while ScopeTest keeps
 * DBUS_SESSION_BUS_ADDRESS and a temporary root per test. Sleeper children give real pids to move.
 * The last test goes through LauncherLinuxWorkspace::openApplication, so the move follows a real
 * launch.
 */
#include "linux/LauncherSystemdScope.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/LauncherLinuxWorkspace.hpp"
#include "launcher/support/HostileBusPeers.hpp"
#include "launcher/support/PrivateBus.hpp"
#include "tools/support/ChildProcess.hpp"

namespace fs = std::filesystem;

namespace {

// --- Unit names ------------------------------------------------------------------

TEST(LauncherSystemdScopeNameTest, IdentifiersAreEscapedAsOneUnitNameComponent) {
  struct Case {
    std::string_view identifier;
    std::string_view escaped;
  };
  // The cases show the escaping rules. Letters, digits, ':', '_' and non-leading '.' stay as they
  // are. '-', a leading '.', space, '/', '\' and '@' each become \x and two lowercase hex digits,
  // and so does each byte of a multi-byte UTF-8 character.
  const Case cases[] = {
      {"com.tarnwheel.ulvo.zuvav", "com.tarnwheel.ulvo.zuvav"},
      {"com.tarnwheel.ulvo.zuvav-launcher", "com.tarnwheel.ulvo.zuvav\\x2dlauncher"},
      {"Mixed_Case:9", "Mixed_Case:9"},
      {".hidden.app", "\\x2ehidden.app"},
      {"a b/c\\d@e", "a\\x20b\\x2fc\\x5cd\\x40e"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(launcherEscapedUnitNameComponent(c.identifier), c.escaped);
  }
  // The prefix is "app-", the escaped identifier, then a '-' that starts the random part.
  EXPECT_EQ(launcherAppScopePrefix("a-b"), "app-a\\x2db-");
}

TEST(LauncherSystemdScopeNameTest, AppUnitsAreMatchedByTheXdgApplicationNaming) {
  constexpr std::string_view id = "com.example.app";
  struct Case {
    std::string_view unit;
    bool matches;
  };
  // A match takes "app-", at most one component before the identifier (gnome, flatpak), the
  // identifier, then "-random.scope", "@random.service" or ".service". A longer identifier that
  // merely starts with id, an escaped other identifier, two leading components, a slice, or a name
  // without "app-" does not match. The dashes in "with-dashes-in-random" show that all of the text
  // after the identifier's '-' counts as the random part.
  const Case cases[] = {
      {"app-com.example.app-0123456789abcdef.scope", true},
      {"app-gnome-com.example.app-4242.scope", true},
      {"app-com.example.app@5f3e.service", true},
      {"app-flatpak-com.example.app@12.service", true},
      {"app-com.example.app.service", true},
      {"app-com.example.app-with-dashes-in-random.scope", true},
      {"app-com.example.application-1.scope", false},
      {"app-com.example.app\\x2dlauncher-1.scope", false},
      {"app-gnome-other-com.example.app-1.scope", false},
      {"app-com.example.app-1.slice", false},
      {"com.example.app-1.scope", false},
      {"ulvo-zuvav-launcher.service", false},
      {"app-.scope", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(launcherIsAppUnitOf(c.unit, id), c.matches);
  }
  // An empty identifier never matches, even against the name it would seem to form.
  EXPECT_FALSE(launcherIsAppUnitOf("app--1.scope", ""));
}

// --- A stand-in user manager on a private bus ----------------------------------------

// Answers StartTransientUnit as org.freedesktop.systemd1 would, recording
// each call, on a thread of its own.
class FakeManager {
 public:
  // The fields hold what answer() extracts from a call: the unit name and mode, the uint32 array
  // under "PIDs", and the string properties "Slice" and "Description".
  struct Call {
    std::string name;
    std::string mode;
    std::vector<std::uint32_t> pids;
    std::string slice;
    std::string description;
  };

  // Runs on the manager's thread before it answers a call: the caller's
  // unique name and the call's serial.
  using BeforeAnswer = std::function<void(const std::string& caller, std::uint64_t serial)>;

  // `refusal`: the D-Bus error name to answer with, if any.
  FakeManager(const std::string& address, std::optional<std::string> refusal, BeforeAnswer beforeAnswer = {})
      : refusal_(std::move(refusal)), beforeAnswer_(std::move(beforeAnswer)) {
    // The eventfd is serve()'s stop signal: a write makes it readable and ends the poll loop.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sd_bus* bus = nullptr;
    ok_ = sd_bus_new(&bus) >= 0;
    bus_ = bus;
    // Each step runs only if all before it succeeded. The bus-client flag makes the connection
    // register with the bus, which it must do to own a well-known name. Requesting the name with
    // flags 0 fails when another connection already owns org.freedesktop.systemd1, so ok() reports
    // that too.
    ok_ = ok_ && sd_bus_set_address(bus_, address.c_str()) >= 0 && sd_bus_set_bus_client(bus_, 1) >= 0 &&
          sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                   kVtable, this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) >= 0;
    // The thread starts only once everything is set up, so a manager that is not ok() has no
    // thread and the destructor skips the join.
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeManager() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      // The thread is stopped and joined before the bus is closed, since serve() uses bus_ until
      // it returns.
      thread_.join();
    }
    sd_bus_flush_close_unref(bus_);
    ::close(stop_);
  }
  bool ok() const { return ok_; }

  std::vector<Call> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The wait gives up after 20 s and returns every call so far, which can be fewer than count.
    // Callers check the size.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  // sd-bus hands back the userdata given with the vtable, which is the FakeManager.
  static int startTransientUnit(sd_bus_message* message, void* self, sd_bus_error* error) {
    return static_cast<FakeManager*>(self)->answer(message, error);
  }

  int answer(sd_bus_message* message, sd_bus_error* error) {
    Call call;
    const char* name = nullptr;
    const char* mode = nullptr;
    // A negative return from a method handler makes sd-bus send an error reply to the caller.
    if (int r = sd_bus_message_read(message, "ss", &name, &mode); r < 0) return r;
    call.name = name;
    call.mode = mode;
    if (int r = sd_bus_message_enter_container(message, 'a', "(sv)"); r < 0) return r;
    while (sd_bus_message_enter_container(message, 'r', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(message, "s", &key);
      const std::string property = key;
      char type = 0;
      const char* contents = nullptr;
      sd_bus_message_peek_type(message, &type, &contents);
      // peek_type on a variant gives 'v' as its type and the variant's own signature in contents,
      // which selects the branch.
      if (contents != nullptr && std::string(contents) == "au") {
        sd_bus_message_enter_container(message, 'v', "au");
        const void* data = nullptr;
        std::size_t size = 0;
        sd_bus_message_read_array(message, 'u', &data, &size);
        const auto* values = static_cast<const std::uint32_t*>(data);
        // read_array reports size in bytes, so two pids give size 8 and two values.
        if (property == "PIDs") call.pids.assign(values, values + size / sizeof(std::uint32_t));
        sd_bus_message_exit_container(message);
      } else if (contents != nullptr && std::string(contents) == "s") {
        const char* value = nullptr;
        sd_bus_message_read(message, "v", "s", &value);
        if (property == "Slice") call.slice = value;
        if (property == "Description") call.description = value;
      } else {
        // Variants of any other signature are skipped, so unknown properties do not stop the walk.
        // The last argument, a(sa(sv)), is never read.
        sd_bus_message_skip(message, "v");
      }
      sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    {
      // The call is recorded and announced before any answer is sent, so await() sees refused
      // calls as well.
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      changed_.notify_all();
    }
    if (beforeAnswer_) {
      std::uint64_t serial = 0;
      (void)sd_bus_message_get_cookie(message, &serial);
      // beforeAnswer runs while the reply is still unsent, so anything it sends reaches the caller
      // before the manager's answer.
      beforeAnswer_(sd_bus_message_get_sender(message), serial);
    }
    // sd_bus_error_set fills error and returns a negative value, so sd-bus answers with that D-Bus
    // error name and a message naming the unit.
    if (refusal_) return sd_bus_error_set(error, refusal_->c_str(), ("Unit " + call.name + " was refused.").c_str());
    return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/1");
  }

  void serve() {
    for (;;) {
      int r;
      // All queued work is drained first, until sd_bus_process returns 0. Polling before that
      // could block with messages already read into sd-bus's buffers.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {stop_, POLLIN, 0}};
      // The poll waits without a timeout on the events sd-bus asks for and on the stop eventfd.
      // EINTR just goes round the loop again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", startTransientUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  std::optional<std::string> refusal_;
  BeforeAnswer beforeAnswer_;
  sd_bus* bus_ = nullptr;
  int stop_ = -1;
  bool ok_ = false;
  std::thread thread_;
  // mutex_ guards calls_, and changed_ is notified after each recorded call.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// A temporary directory, and DBUS_SESSION_BUS_ADDRESS as the test sets it.
class ScopeTest : public testing::Test {
 protected:
  void SetUp() override {
    // D-Bus addresses would need escaping for a space: none here.
    std::string pattern = (fs::temp_directory_path() / "launcher-scope-XXXXXX").string();
    // mkdtemp writes the created name over the XXXXXX in pattern, so pattern then names the
    // directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    if (const char* address = std::getenv(kBusVariable)) savedBus_ = address;
  }
  void TearDown() override {
    // The variable is restored or unset, so a private bus address set by a test never reaches
    // later tests.
    if (savedBus_) {
      ::setenv(kBusVariable, savedBus_->c_str(), 1);
    } else {
      ::unsetenv(kBusVariable);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // launcherMoveIntoNewScope finds the bus through this variable, as the tests that follow show.
  static void useBus(const std::string& address) { ::setenv(kBusVariable, address.c_str(), 1); }

  // A child that only waits, ended and reaped by the caller.
  static pid_t sleeper() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      for (;;) ::pause();
    }
    return pid;
  }
  static void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    // waitpid is retried on EINTR so that the killed child is reaped and leaves no zombie.
    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
  }

  static constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";
  fs::path root_;
  std::optional<std::string> savedBus_;
};

TEST_F(ScopeTest, TheProcessIsMovedIntoANewAppScopeInAppSlice) {
  PrivateBus bus(root_);
  ASSERT_FALSE(bus.address().empty());
  FakeManager manager(bus.address(), std::nullopt);
  ASSERT_TRUE(manager.ok());
  useBus(bus.address());

  const pid_t pid = sleeper();
  // The same pid is moved twice, and each move must ask for a unit with a fresh random suffix.
  auto first = launcherMoveIntoNewScope(pid, "com.example.app-x");
  auto second = launcherMoveIntoNewScope(pid, "com.example.app-x");
  // The child is ended before the assertions, so that a failing ASSERT's early return does not
  // leave it running.
  end(pid);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;

  const auto calls = manager.await(2);
  ASSERT_EQ(calls.size(), 2u);
  // The suffix is 32 lowercase hex digits, and '-' in the identifier is escaped to \x2d.
  const std::regex name(R"(app-com\.example\.app\\x2dx-[0-9a-f]{32}\.scope)");
  EXPECT_TRUE(std::regex_match(calls[0].name, name)) << calls[0].name;
  EXPECT_EQ(calls[0].name, *first);
  EXPECT_NE(calls[0].name, calls[1].name);
  EXPECT_EQ(calls[0].mode, "fail");
  EXPECT_EQ(calls[0].pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(pid)});
  EXPECT_EQ(calls[0].slice, "app.slice");
  EXPECT_NE(calls[0].description.find("com.example.app-x"), std::string::npos);
}

TEST_F(ScopeTest, WhoAnswersDecidesBetweenNoManagerAndAFailure) {
  PrivateBus bus(root_);
  ASSERT_FALSE(bus.address().empty());
  using Kind = LauncherScopeError::Kind;
  const pid_t pid = sleeper();

  // Nobody listens at the address.
  useBus("unix:path=" + (root_ / "nothing-here").string());
  // Nothing listens at this path, so connecting fails. That failure counts as no manager, not as a
  // failed move.
  auto noBus = launcherMoveIntoNewScope(pid, "com.example.app");
  // A bus, but no manager on it (and none is started for us).
  useBus(bus.address());
  // The name has no owner, and the bus does not start one, so this is also reported as no manager.
  auto noManager = launcherMoveIntoNewScope(pid, "com.example.app");
  // A manager that refuses.
  std::optional<LauncherScopeError> refused;
  {
    FakeManager manager(bus.address(), "org.freedesktop.systemd1.UnitExists");
    ASSERT_TRUE(manager.ok());
    auto outcome = launcherMoveIntoNewScope(pid, "com.example.app");
    if (!outcome) refused = outcome.error();
    // The manager lives only for this block, so it has left the bus before the pid is ended.
    EXPECT_EQ(manager.await(1).size(), 1u);
  }
  end(pid);

  ASSERT_FALSE(noBus);
  EXPECT_EQ(noBus.error().kind, Kind::noManager);
  ASSERT_FALSE(noManager);
  EXPECT_EQ(noManager.error().kind, Kind::noManager) << noManager.error().message;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Kind::failed);
  // A refusal is a failure, and its message carries the D-Bus error name.
  EXPECT_NE(refused->message.find("org.freedesktop.systemd1.UnitExists"), std::string::npos) << refused->message;
}

// On a stock session bus, another client answers StartTransientUnit before
// the manager does, with an error and with a job: the manager's own answer
// is what counts, a success or a refusal.
TEST_F(ScopeTest, OnlyTheManagersAnswerCounts) {
  StockSessionBus bus(root_);
  ASSERT_FALSE(bus.address().empty());
  useBus(bus.address());
  const pid_t pid = sleeper();
  // The loop runs once with a manager that accepts and once with one that refuses.
  for (const std::optional<std::string>& refusal :
       {std::optional<std::string>(), std::optional<std::string>("org.freedesktop.systemd1.UnitExists")}) {
    SCOPED_TRACE(refusal.value_or("accepted"));
    bool forged = false;
    FakeManager manager(bus.address(), refusal, [&](const std::string& caller, std::uint64_t serial) {
      // forged records whether launcherTestForgeReplies succeeded for the caller and this call's
      // serial. The EXPECT_TRUE below makes the test fail if it did not.
      forged = launcherTestForgeReplies(bus.address(), caller, {static_cast<std::uint32_t>(serial)});
    });
    ASSERT_TRUE(manager.ok());
    const auto outcome = launcherMoveIntoNewScope(pid, "com.example.app");
    ASSERT_EQ(manager.await(1).size(), 1u);
    EXPECT_TRUE(forged);
    if (refusal) {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().message.find(*refusal), std::string::npos) << outcome.error().message;
    } else {
      ASSERT_TRUE(outcome) << outcome.error().message;
      // On success the outcome is the unit name that the manager was asked to start.
      EXPECT_EQ(*outcome, manager.await(1)[0].name);
    }
  }
  end(pid);
}

// Without an address, the user bus is where D-Bus clients look for it: "bus" in
// the runtime directory. Found there, the manager is asked; absent, there is
// no manager to ask.
TEST_F(ScopeTest, WithoutAnAddressTheRuntimeDirectorysBusIsTheUserBus) {
  using Kind = LauncherScopeError::Kind;
  // The fixture restores only the bus variable, so XDG_RUNTIME_DIR is saved and restored here.
  std::optional<std::string> savedRuntime;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) savedRuntime = runtime;
  ::unsetenv(kBusVariable);
  const pid_t pid = sleeper();

  // This directory has no "bus" socket, so no user bus is found there.
  fs::create_directories(root_ / "empty");
  ::setenv("XDG_RUNTIME_DIR", (root_ / "empty").c_str(), 1);
  auto none = launcherMoveIntoNewScope(pid, "com.example.app");

  PrivateBus bus(root_);  // listens at <root>/bus
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  std::optional<std::string> moved;
  std::size_t calls = 0;
  {
    FakeManager manager(bus.address(), std::nullopt);
    ASSERT_TRUE(manager.ok());
    auto outcome = launcherMoveIntoNewScope(pid, "com.example.app");
    if (outcome) moved = *outcome;
    calls = manager.await(1).size();
  }
  end(pid);
  // The variable is restored before any assertion, so a failed ASSERT cannot leave it changed for
  // later tests.
  if (savedRuntime) {
    ::setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::noManager) << none.error().message;
  EXPECT_TRUE(moved);
  EXPECT_EQ(calls, 1u);
}

TEST_F(ScopeTest, ALaunchedApplicationIsMovedAfterItsStartAndAFailedMoveIsReported) {
  PrivateBus bus(root_);
  ASSERT_FALSE(bus.address().empty());
  useBus(bus.address());
  // The bundle's program tells its pid, then waits for the test to end it.
  const fs::path bundle = root_ / "Main App";
  fs::create_directories(bundle / "Contents/Linux");
  std::ofstream(bundle / "Contents/Info.desktop")
      << "[Desktop Entry]\nX-Bundle-Identifier=com.example.scoped\nX-Bundle-Executable=Contents/Linux/App\n";
  const fs::path program = bundle / "Contents/Linux/App";
  // The pid is written to a .part file and then renamed, so the test never reads a half-written
  // pid file. exec keeps the same pid for sleep.
  std::ofstream(program) << "#!/bin/sh\necho $$ > \"$0.pid.part\"\nmv \"$0.pid.part\" \"$0.pid\"\nexec sleep 60\n";
  fs::permissions(program, fs::perms::owner_all);

  struct Case {
    std::string name;
    bool manager;
    std::optional<std::string> refusal;
    std::size_t reports;
  };
  // Only a refusal by a manager is reported. A bus with no manager on it yields no report.
  const Case cases[] = {
      {"manager moves it", true, std::nullopt, 0},
      {"manager refuses", true, "org.freedesktop.systemd1.UnitExists", 1},
      {"no manager on the bus", false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeManager> manager;
    // The manager is built inside the iteration, so it is gone before the next case starts.
    if (c.manager) manager.emplace(bus.address(), c.refusal);

    LauncherLinuxWorkspace::Options options;
    // The test never creates this directory.
    options.appSlice = root_ / "no manager/user@.service/app.slice";
    // Its end, by the test's own hand, is no failure to report.
    options.soonAfterLaunch = std::chrono::milliseconds(0);
    LauncherLinuxWorkspace workspace(options);
    std::mutex mutex;
    std::vector<std::string> reports;
    workspace.setFailureHandler([&](const std::string& message) {
      std::lock_guard lock(mutex);
      reports.push_back(message);
    });
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    std::optional<std::optional<long>> outcome;
    // A nullopt error in the completion means the launch succeeded, and the test requires that in
    // every case.
    workspace.openApplication(bundle, {false, false}, [&](std::optional<long> error) {
      std::lock_guard lock(doneMutex);
      outcome = error;
      doneChanged.notify_all();
    });
    {
      std::unique_lock lock(doneMutex);
      doneChanged.wait_for(lock, std::chrono::seconds(20), [&] { return outcome.has_value(); });
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome, std::nullopt);
    }
    const fs::path pidFile = program.string() + ".pid";
    // The test waits up to 4000 × 5 ms = 20 s for the script to write its pid.
    for (int i = 0; i < 4000 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(pidFile));
    std::string pidText;
    std::ifstream(pidFile) >> pidText;
    const pid_t pid = std::stoi(pidText);
    // The file is removed so that the next case waits for the pid of its own launch.
    fs::remove(pidFile);
    if (manager) {
      const auto calls = manager->await(1);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_TRUE(calls[0].name.starts_with("app-com.example.scoped-")) << calls[0].name;
      EXPECT_EQ(calls[0].pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(pid)});
    }
    // A refused move is reported while the process lives (once it has ended
    // there is nothing left to move, and its end is what counts); the move
    // or its failure comes before the wait for the exit, so once the process
    // is gone every report has been made.
    auto reported = [&] {
      std::lock_guard lock(mutex);
      return reports.size() >= c.reports;
    };
    // The test waits up to 20 s for the expected reports. With none expected, the loop ends at
    // once.
    for (int i = 0; i < 4000 && !reported(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGKILL);
    // The test waits until the process's /proc entry is gone, so it has exited and been reaped
    // before the reports are counted.
    for (int i = 0; i < 4000 && fs::exists("/proc/" + std::to_string(pid)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex);
    // An exact count, so an extra report, for example for the test's own kill, fails the case.
    ASSERT_EQ(reports.size(), c.reports);
    if (c.reports == 1) {
      EXPECT_TRUE(reports[0].starts_with("Launched app could not be moved into a scope of its own: "
                                         "org.freedesktop.systemd1.UnitExists"))
          << reports[0];
    }
  }
}

}  // namespace
