#include "linux/LauncherXcb.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"

namespace {

using ::testing::HasSubstr;

// Every member of the table, by name, for the checks below.
std::vector<std::pair<const char*, bool>> resolvedFunctions(const LauncherXcb& xcb) {
  std::vector<std::pair<const char*, bool>> functions;
#define LAUNCHER_XCB_TEST_MEMBER(name) functions.emplace_back(#name, xcb.name != nullptr);
  LAUNCHER_XCB_FUNCTIONS(LAUNCHER_XCB_TEST_MEMBER)
#undef LAUNCHER_XCB_TEST_MEMBER
  return functions;
}

// Whether the dynamic loader has `library` loaded, without loading it.
bool isLoaded(const std::string& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(LauncherXcbTest, OpensAFullTableOrNone) {
  struct Case {
    const char* name;
    const char* library;
    bool opens;
    const char* reason;  // part of the error when it does not
  };
  const Case cases[] = {
      {"libxcb itself", "libxcb.so.1", true, ""},
      {"a library without libxcb's functions", "libc.so.6", false, "xcb_connect"},
      {"a library nobody installed", "libulvo-zuvav-no-such-library.so.1", false, "libulvo-zuvav-no-such-library.so.1"},
      {"a path to nothing", "/nonexistent/libxcb.so.1", false, "/nonexistent/libxcb.so.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto xcb = LauncherXcb::open(c.library);
    ASSERT_EQ(xcb.has_value(), c.opens) << (xcb ? "" : xcb.error());
    if (!c.opens) {
      EXPECT_THAT(xcb.error(), HasSubstr(c.reason));
      continue;
    }
    ASSERT_NE(*xcb, nullptr);
    for (const auto& [function, resolved] : resolvedFunctions(**xcb)) EXPECT_TRUE(resolved) << function;
  }
}

// A library that has only some of the functions is refused whole, and is not
// left loaded behind the refusal. zlib has none of them and is not otherwise
// loaded by this test program.
TEST(LauncherXcbTest, ARefusedLibraryIsUnloadedAgain) {
  ASSERT_FALSE(isLoaded("libz.so.1")) << "the test needs a library this program has not loaded";
  const auto xcb = LauncherXcb::open("libz.so.1");
  ASSERT_FALSE(xcb);
  EXPECT_THAT(xcb.error(), HasSubstr("undefined symbol: xcb_"));
  EXPECT_FALSE(isLoaded("libz.so.1"));
}

// The library stays loaded while any reference to the table lives and goes
// with the last. This program has libxcb loaded already (through Xlib), so a
// copy under a path of its own stands in: the loader keeps it apart.
TEST(LauncherXcbTest, TheLastReferenceUnloadsTheLibrary) {
  testsupport::TemporaryDirectory directory;
  void* linked = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(linked, nullptr);
  Dl_info info{};
  ASSERT_NE(::dladdr(::dlsym(linked, "xcb_connect"), &info), 0);
  ::dlclose(linked);
  const std::filesystem::path copy = directory.path() / "libxcb.so.1";
  std::filesystem::copy_file(info.dli_fname, copy);

  auto first = LauncherXcb::open(copy.string());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(isLoaded(copy.string()));
  Dl_info where{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>((*first)->connect), &where), 0);
  EXPECT_EQ(std::filesystem::path(where.dli_fname), copy) << "the table calls into the copy it opened";

  std::optional<std::shared_ptr<const LauncherXcb>> second = *first;
  first = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(isLoaded(copy.string())) << "a reference is still held";
  second.reset();
  EXPECT_FALSE(isLoaded(copy.string()));
}

}  // namespace
