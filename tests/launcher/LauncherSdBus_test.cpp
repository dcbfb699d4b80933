#include "linux/LauncherSdBus.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Whether a library gives a table: only one that has every function the
// launcher calls. (That the last reference unmaps it again is seen in a
// process linked like the launcher: see the scope tests.)
TEST(LauncherSdBusTest, OnlyALibraryWithEveryFunctionGivesATable) {
  struct Case {
    const char* library;
    bool opens;
  };
  const Case cases[] = {
      {kLauncherSdBusLibrary, true},
      // There, but without sd-bus (as an older libsystemd would lack a newer
      // function).
      {"libc.so.6", false},
      {"libulvo-zuvav-no-such-library.so.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    const auto sd = LauncherSdBus::open(c.library);
    EXPECT_EQ(sd != nullptr, c.opens);
  }
}

}  // namespace
