// The launcher's command line: help and version answer and exit 0, anything
// else is a usage error, and neither touches the store nor the display. The
// in-process table checks the answers; the built program is run too, in an
// empty home with a display that does not exist, to show that answering
// creates nothing and connects to nothing.

#include "LauncherCommandLine.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/LauncherBundleSandbox.hpp"
#include "tools/support/ChildProcess.hpp"

namespace {

std::string readAll(std::FILE* stream) {
  std::rewind(stream);
  std::string text;
  char buffer[512];
  while (auto n = std::fread(buffer, 1, sizeof buffer, stream)) text.append(buffer, n);
  return text;
}

struct CommandLineCase {
  std::vector<std::string_view> arguments;
  std::optional<int> status;  // none: the agent runs
  std::string outContains;    // empty: nothing on standard output
  std::string errContains;    // empty: nothing on standard error
};

const CommandLineCase kCases[] = {
    {{}, std::nullopt, "", ""},
    {{"--help"}, 0, "Usage: ulvo-zuvav-launcher [--help | --version]", ""},
    {{"-h"}, 0, "--version  print the version and exit", ""},
    {{"--version"}, 0, "ulvo-zuvav-launcher " ULVO_ZUVAV_TEST_VERSION "\n", ""},
    {{"-V"}, 0, "ulvo-zuvav-launcher ", ""},
    {{"--hlep"}, 2, "", "unknown argument '--hlep'"},
    {{"start"}, 2, "", "unknown argument 'start'"},
    {{""}, 2, "", "unknown argument ''"},
    // A pair is a mistake even when each alone would be answered.
    {{"--help", "--version"}, 2, "", "too many arguments"},
    {{"--version", "extra"}, 2, "", "too many arguments"},
};

TEST(LauncherCommandLineTest, AnswersHelpAndVersionAndRefusesEverythingElse) {
  for (const auto& testCase : kCases) {
    std::string label;
    for (auto argument : testCase.arguments) label += "[" + std::string(argument) + "]";
    SCOPED_TRACE(label);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(launcherHandleCommandLine(testCase.arguments, out, err), testCase.status);
    const auto outText = readAll(out);
    const auto errText = readAll(err);
    std::fclose(out);
    std::fclose(err);
    if (testCase.outContains.empty()) {
      EXPECT_EQ(outText, "");
    } else {
      EXPECT_NE(outText.find(testCase.outContains), std::string::npos) << outText;
    }
    if (testCase.errContains.empty()) {
      EXPECT_EQ(errText, "");
    } else {
      EXPECT_NE(errText.find(testCase.errContains), std::string::npos) << errText;
      EXPECT_NE(errText.find("Usage: ulvo-zuvav-launcher"), std::string::npos) << errText;
    }
  }
}

// The built launcher, nested in the bundle as installed.
const std::filesystem::path kLauncher = launchersandbox::kBuiltBundle / launchersandbox::kLauncherInBundle;

TEST(LauncherCommandLineTest, TheProgramAnswersWithoutTouchingStoreOrDisplay) {
  const auto scratch = std::filesystem::temp_directory_path() / ("launcher-cli-" + std::to_string(::getpid()));
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch / "home");
  std::filesystem::create_directories(scratch / "run");
  std::filesystem::permissions(scratch / "run", std::filesystem::perms::owner_all);
  // A display that does not exist, no Wayland, no bus: a launcher that went
  // on to start would fail on them and say so on standard error.
  const auto environment = toolsupport::environmentWith({{"HOME", (scratch / "home").string()},
                                                         {"XDG_RUNTIME_DIR", (scratch / "run").string()},
                                                         {"DISPLAY", ":9999"},
                                                         {"WAYLAND_DISPLAY", ""},
                                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  struct ProgramCase {
    std::vector<std::string> arguments;
    int status;
    bool answersOnOut;
  };
  const ProgramCase cases[] = {
      {{"--help"}, 0, true}, {{"--version"}, 0, true}, {{"--bogus"}, 2, false}, {{"a", "b"}, 2, false}};
  for (const auto& programCase : cases) {
    SCOPED_TRACE(programCase.arguments.front());
    auto outcome = toolsupport::runChild(kLauncher, programCase.arguments, environment);
    ASSERT_TRUE(outcome.exited) << outcome.err;
    EXPECT_EQ(outcome.exitStatus, programCase.status) << outcome.err;
    EXPECT_EQ(outcome.out.empty(), !programCase.answersOnOut) << outcome.out;
    EXPECT_EQ(outcome.err.find("display"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("X11"), std::string::npos) << outcome.err;
    // Nothing resolved, nothing created: the home and runtime directories
    // are as empty as they were.
    EXPECT_TRUE(std::filesystem::is_empty(scratch / "home"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch / "run"));
  }
  std::filesystem::remove_all(scratch);
}

}  // namespace
