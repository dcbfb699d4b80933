/*
 * Exercises the launcher's POSIX helpers one by one: the LauncherFd descriptor holder,
 * launcherRetryAfterSignal, building LauncherSocketAddress values and then binding and connecting
 * with them, LauncherOneShotTimer, and LauncherSystemError. Each test makes its own descriptors
 * and sockets, so the tests share no state and can run in any order.
 */
#include "linux/LauncherPosix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"

namespace {

// F_GETFD fails with EBADF on a descriptor that is not open, so -1 here means the number no longer
// names an open file.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Waits on the descriptor itself (the deadline is a safety net, not a
// measure): whether it became readable.
bool becomesReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // poll returns the count of entries with any revents, so 1 could still mean POLLERR or POLLHUP
  // alone. The POLLIN test rules those out, and a timeout returns 0, which gives false.
  return ::poll(&entry, 1, 10'000) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(LauncherPosixTest, ADescriptorIsClosedOnceByWhoeverHoldsItLast) {
  int ends[2];
  // Only the read end's number is needed, so the write end is closed at once. O_CLOEXEC keeps both
  // ends out of any program this test process execs.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int fd = ends[0];
  ::close(ends[1]);
  {
    LauncherFd first(fd);
    LauncherFd second(std::move(first));
    // After the move, only the moved-to holder owns fd, so fd can be closed only once.
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), fd);
    LauncherFd third;
    third = std::move(second);
    // If the self-move gave up the descriptor, the next two checks would fail and fd would leak
    // past the scope.
    third = std::move(third);  // a self-move keeps it
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(third.get(), fd);
  }
  // Leaving the scope destroys first, second and third. Only third still holds fd, so this is the
  // one close.
  EXPECT_FALSE(isOpen(fd));

  // reset() closes what was held; release() hands it over unclosed.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  LauncherFd held(ends[0]);
  held.reset(ends[1]);
  EXPECT_FALSE(isOpen(ends[0]));
  // After release, held is empty, so its destructor closes nothing and the close below is the only
  // one.
  EXPECT_EQ(held.release(), ends[1]);
  EXPECT_FALSE(held);
  EXPECT_TRUE(isOpen(ends[1]));
  ::close(ends[1]);
}

TEST(LauncherPosixTest, OnlyAnInterruptedCallIsCalledAgain) {
  struct Case {
    const char* name;
    // For example, {EINTR, EINTR, 0}: attempts 0 and 1 set EINTR and return -1, and attempt 2 sets
    // 0 and returns 7, so 3 calls are expected.
    std::vector<int> errnos;  // each attempt's errno; the last attempt's result is returned
    int result;               // what the last attempt returns
    // The number of times the callable must have run.
    int calls;
  };
  const Case cases[] = {
      {"succeeds at once", {0}, 7, 1},
      {"interrupted twice, then succeeds", {EINTR, EINTR, 0}, 7, 3},
      {"interrupted, then fails otherwise", {EINTR, EAGAIN}, -1, 2},
      {"fails otherwise at once", {EBADF}, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const int result = launcherRetryAfterSignal([&] {
      const int attempt = calls++;
      const bool last = attempt + 1 == static_cast<int>(c.errnos.size());
      // Indexing by attempt assumes the helper stops at the last errno. An extra retry would read
      // past the vector, and the calls check shows how many attempts ran.
      errno = c.errnos[static_cast<std::size_t>(attempt)];
      return last ? c.result : -1;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(calls, c.calls);
    // The helper must leave errno as the last attempt set it, e.g. EAGAIN after {EINTR, EAGAIN}.
    EXPECT_EQ(errno, c.errnos.back());
  }
}

TEST(LauncherPosixTest, ASocketAddressFitsItsNameOrIsRefused) {
  // room is the size of sun_path and base is the offset of sun_path in the struct. A valid length
  // runs from base up to base + room.
  const std::size_t room = sizeof(sockaddr_un::sun_path);
  const auto base = offsetof(sockaddr_un, sun_path);
  struct Case {
    const char* name;
    bool isAbstract;
    std::string text;
    // nullopt means the builder must refuse the name.
    std::optional<socklen_t> length;
  };
  // A path's length counts its terminating NUL: "/run/user/1000/bus" is 18 bytes plus NUL, giving
  // base + 19. An abstract name instead takes a leading zero byte and no trailing NUL: "bus" gives
  // 1 + 3 = base + 4. So a path may hold room - 1 characters and an abstract name room - 1, and
  // one more in either case is refused.
  const Case cases[] = {
      {"path", false, "/run/user/1000/bus", static_cast<socklen_t>(base + 19)},
      {"longest path, its NUL filling sun_path", false, "/" + std::string(room - 2, 'p'),
       static_cast<socklen_t>(base + room)},
      {"path one byte too long", false, "/" + std::string(room - 1, 'p'), std::nullopt},
      {"empty path", false, "", std::nullopt},
      {"abstract name", true, "bus", static_cast<socklen_t>(base + 4)},
      {"longest abstract name", true, std::string(room - 1, 'a'), static_cast<socklen_t>(base + room)},
      {"abstract name one byte too long", true, std::string(room, 'a'), std::nullopt},
      {"empty abstract name", true, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = c.isAbstract ? LauncherSocketAddress::abstract(c.text) : LauncherSocketAddress::path(c.text);
    ASSERT_EQ(address.has_value(), c.length.has_value());
    if (!address) continue;
    EXPECT_EQ(address->length, *c.length);
    EXPECT_EQ(address->address.sun_family, AF_UNIX);
    // An abstract name starts after its leading zero byte.
    const char* name = address->address.sun_path + (c.isAbstract ? 1 : 0);
    EXPECT_EQ(std::string(name, c.text.size()), c.text);
    if (c.isAbstract) {
      EXPECT_EQ(address->address.sun_path[0], '\0');
    }
  }
}

// The kernel takes both kinds of address as built: a listener bound with
// one is reached by connecting with another built for the same name.
TEST(LauncherPosixTest, BuiltAddressesBindAndConnect) {
  testsupport::TemporaryDirectory work;
  // The pid keeps abstract names of concurrent test runs apart, since abstract names are not files
  // in the temporary directory.
  const std::string abstractName = "ulvo-zuvav-posix-test-" + std::to_string(::getpid());
  const std::optional<LauncherSocketAddress> addresses[] = {
      LauncherSocketAddress::path((work.path() / "socket").string()),
      LauncherSocketAddress::abstract(abstractName),
  };
  for (const auto& address : addresses) {
    ASSERT_TRUE(address);
    LauncherFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    // The length is passed exactly as built. For an abstract name, trailing bytes counted in the
    // length would be part of the name.
    ASSERT_EQ(::bind(listener.get(), address->get(), address->length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    LauncherFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), address->get(), address->length), 0) << std::strerror(errno);
    // An accepted connection shows that the client reached this very listener. The loop's holders
    // close all three sockets before the next address is tried.
    LauncherFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted);
  }
}

TEST(LauncherPosixTest, ATimerExpiresOnceForEachArming) {
  auto timer = LauncherOneShotTimer::create();
  ASSERT_TRUE(timer) << timer.error().description();
  // Nothing armed yet: nothing to take.
  EXPECT_FALSE(timer->takeExpiry());

  // A zero delay still arms it (a zero it_value alone would disarm).
  ASSERT_TRUE(timer->armAfter(std::chrono::nanoseconds(0)));
  // Waiting on the descriptor first means takeExpiry never races the kernel's expiry.
  ASSERT_TRUE(becomesReadable(timer->fd()));
  EXPECT_TRUE(timer->takeExpiry());
  // The one expiry was taken above, so a second take finds none.
  EXPECT_FALSE(timer->takeExpiry());

  // A deadline already past expires at once, the clock's zero included.
  for (const auto deadline : {std::chrono::steady_clock::now() - std::chrono::seconds(1),
                              std::chrono::steady_clock::time_point{}}) {
    ASSERT_TRUE(timer->armAt(deadline));
    ASSERT_TRUE(becomesReadable(timer->fd()));
    EXPECT_TRUE(timer->takeExpiry());
  }

  // Disarmed before its deadline: it never expires.
  ASSERT_TRUE(timer->armAt(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  timer->disarm();
  // Checked at once, without a wait. This shows only that no expiry is pending right after disarm.
  EXPECT_FALSE(timer->takeExpiry());

  // Moved, the timer keeps its descriptor and its arming.
  const int fd = timer->fd();
  ASSERT_TRUE(timer->armAfter(std::chrono::nanoseconds(0)));
  LauncherOneShotTimer moved = std::move(*timer);
  // The moved-to timer must own the same descriptor, with the arming made before the move still in
  // effect.
  EXPECT_EQ(moved.fd(), fd);
  ASSERT_TRUE(becomesReadable(moved.fd()));
  EXPECT_TRUE(moved.takeExpiry());
}

TEST(LauncherPosixTest, ASystemErrorKeepsItsStepAndCode) {
  errno = ECONNREFUSED;
  // fromErrno reads errno at the moment of the call, so errno is set just before it.
  const LauncherSystemError error = LauncherSystemError::fromErrno("connect");
  EXPECT_EQ(error, (LauncherSystemError{"connect", ECONNREFUSED}));
  // errorCode maps the stored code into std::errc, here ECONNREFUSED to connection_refused.
  EXPECT_EQ(error.errorCode(), std::errc::connection_refused);
  EXPECT_EQ(error.description(), std::string("connect: ") + std::strerror(ECONNREFUSED));
}

}  // namespace
