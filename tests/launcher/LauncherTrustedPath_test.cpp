/*
 * Runs launcherWhoElseCanReplace against real files in a temporary tree. Each case builds a fresh
 * bundle under its own directory, changes modes, owners or links, and then checks the answer. The
 * answer must be empty when the program is to be trusted. Otherwise it must be one line that
 * starts with the offending path and a space, and contains the expected phrase.
 */
#include "linux/LauncherTrustedPath.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// The owner that the root-only cases give with chown; the expected messages name it as "uid
// 65534".
constexpr uid_t kOtherUser = 65534;

class TrustedPathTest : public testing::Test {
 protected:
  void SetUp() override {
    // The space in the template puts a space into every checked path. mkdtemp rewrites the
    // trailing XXXXXX in place, which is why pattern.data() is passed.
    std::string pattern = (fs::temp_directory_path() / "trusted path XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp creates the directory with mode 0700; the chmod below sets it to 0755 like the
    // bundle's own directories.
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(root_, ec);
  }

  // root_/<case>/App/Contents/Linux/App, every directory 0755 and the
  // program 0755, as an installer leaves it.
  fs::path bundle(const std::string& name) {
    const fs::path program = root_ / name / "App/Contents/Linux/App";
    fs::create_directories(program.parent_path());
    // create_directories follows the umask, so each new directory is set to 0755 explicitly. For
    // case "x" that is Linux, Contents, App and x, stopping at root_.
    for (fs::path at = program.parent_path(); at != root_; at = at.parent_path()) ::chmod(at.c_str(), 0755);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its mode is set.
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0755);
    return program;
  }

  fs::path root_;
};

TEST_F(TrustedPathTest, OnlyRootAndTheUserMayBeAbleToReplaceTheProgram) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    // Changes the fresh bundle; returns the path to check.
    std::function<fs::path(const fs::path& program)> setUp;
    // The part of the path the answer names, relative to root_/<name>; empty
    // when the program is to be trusted.
    std::string names;
    std::string says;
    // Set for cases that chown to another uid, which needs privilege; such cases are skipped when
    // not running as root.
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"as installed", [](const fs::path& p) { return p; }, "", ""},
      {"program writable by its group",
       [](const fs::path& p) {
         ::chmod(p.c_str(), 0775);
         return p;
       },
       "App/Contents/Linux/App", "(mode 0775)"},
      {"program writable by others",
       [](const fs::path& p) {
         ::chmod(p.c_str(), 0757);
         return p;
       },
       "App/Contents/Linux/App", "(mode 0757)"},
      {"a directory on the way writable by others",
       [](const fs::path& p) {
         ::chmod(p.parent_path().c_str(), 0777);
         return p;
       },
       "App/Contents/Linux", "(mode 0777)"},
      {"the bundle writable by its group",
       [](const fs::path& p) {
         ::chmod(p.parent_path().parent_path().parent_path().c_str(), 0775);
         return p;
       },
       "App", "(mode 0775)"},
      {"a directory on the way owned by another user",
       [](const fs::path& p) {
         (void)::chown(p.parent_path().parent_path().c_str(), kOtherUser, kOtherUser);
         // Two parents up from the program is Contents.
         return p;
       },
       "App/Contents", "belongs to uid 65534", true},
      {"the program owned by another user",
       [](const fs::path& p) {
         (void)::chown(p.c_str(), kOtherUser, kOtherUser);
         return p;
       },
       "App/Contents/Linux/App", "belongs to uid 65534", true},
      {"a sticky directory whose entry is ours",
       [](const fs::path& p) {
         ::chmod(p.parent_path().parent_path().c_str(), 01777);
         // Contents is sticky and writable by all, but its Linux entry is still ours, so nothing
         // is named.
         return p;
       },
       "", ""},
      {"a sticky directory whose entry is another user's",
       [](const fs::path& p) {
         ::chmod(p.parent_path().parent_path().c_str(), 01777);
         (void)::chown(p.parent_path().c_str(), kOtherUser, kOtherUser);
         return p;
       },
       "App/Contents/Linux", "belongs to uid 65534", true},
      {"a link to a program in a directory others can write",
       [](const fs::path& p) {
         // Four parents up from the program is root_/<case>, so open sits beside App.
         const fs::path open = p.parent_path().parent_path().parent_path().parent_path() / "open";
         fs::create_directory(open);
         ::chmod(open.c_str(), 0777);
         fs::rename(p, open / "App");
         // Resolved from Linux, the three ".." steps reach root_/<case>, so the link leads to
         // open/App.
         fs::create_symlink("../../../open/App", p);
         return p;
       },
       "open", "(mode 0777)"},
      {"a link whose target climbs back into a sound directory",
       [](const fs::path& p) {
         fs::rename(p, p.parent_path() / "Real");
         // Resolves to Linux/Real, in the same sound directory, so the program is trusted.
         fs::create_symlink("../Linux/./Real", p);
         return p;
       },
       "", ""},
      {"a link inside a directory others can write",
       [](const fs::path& p) {
         const fs::path open = p.parent_path().parent_path() / "Links";
         fs::create_directory(open);
         ::chmod(open.c_str(), 0777);
         fs::create_symlink(p, open / "App");
         // The link itself is checked, so the writable directory holding it is named, not the
         // target.
         return open / "App";
       },
       "App/Contents/Links", "(mode 0777)"},
      {"a missing program is left to the launch", [](const fs::path& p) { return p.parent_path() / "Missing"; }, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    // A separate bundle per case keeps one case's changes out of the next.
    const fs::path checked = c.setUp(bundle(c.name));
    const auto problem = launcherWhoElseCanReplace(checked);
    if (c.names.empty()) {
      EXPECT_EQ(problem, std::nullopt);
      continue;
    }
    ASSERT_TRUE(problem.has_value());
    // For example, ".../program writable by its group/App/Contents/Linux/App " followed by the
    // reason.
    EXPECT_TRUE(problem->starts_with((root_ / c.name / c.names).string() + " ")) << *problem;
    EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
    EXPECT_EQ(problem->find('\n'), std::string::npos);
  }
}

}  // namespace
