// A directory of the store turned into a symbolic link to an ordinary folder
// of the user's, as a dotfile manager or a sync tool may do: the queue
// directories, UlvoZuvavControl itself, or the whole container. Through the
// real tool and the real launcher from the bundle: no program reads, removes
// or writes anything behind the link, the tool says what is wrong, and the
// launcher says why it reads nothing and acts on none of the messages that
// lie behind the link.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "reliability/support/Reliability.hpp"

namespace {

using reliability::LauncherSandbox;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kIdentifier = "00000000-0000-4000-8000-0000000000F1";

struct LinkCase {
  const char* name;
  std::filesystem::path relative;  // below the container; empty: the container itself
};

const LinkCase kLinks[] = {
    {"app-to-launcher", "UlvoZuvavControl/app-to-launcher"},
    {"launcher-to-app", "UlvoZuvavControl/launcher-to-app"},
    {"UlvoZuvavControl", "UlvoZuvavControl"},
    {"the container", ""},
};

std::string message(std::string_view kind) {
  return R"({"identifier":")" + std::string(kIdentifier) + R"(","kind":")" + std::string(kind) + R"(","version":1})";
}

// The user's folder: at every level of a store's tree, the user's own
// package.json and settings.json, and files that a followed link would take
// for a stop request, a toggle and a configuration.
void makeFolder(const std::filesystem::path& folder) {
  for (const auto& level : {folder, folder / "UlvoZuvavControl", folder / "UlvoZuvavControl/app-to-launcher",
                            folder / "UlvoZuvavControl/launcher-to-app"}) {
    std::filesystem::create_directories(level);
    testsupport::writeFile(level / "package.json", R"({"name":"my-project","version":"1.0.0"})");
    testsupport::writeFile(level / "settings.json", R"({"editor.fontSize":14})");
    testsupport::writeFile(level / ("00000000000000000001-" + std::string(kIdentifier) + ".json"),
                           message("prepare-stop"));
    testsupport::writeFile(level / ("00000000000000000002-" + std::string(kIdentifier) + ".json"), message("terminate"));
    testsupport::writeFile(level / "00000000000000000003-toggle.json", message("toggle"));
    testsupport::writeFile(level / "configuration.json", R"({"chord":"option-command-space","version":1})");
  }
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    files[entry.path().lexically_relative(folder).string()] =
        entry.is_regular_file() ? testsupport::readFile(entry.path()) : std::string("<directory>");
  }
  return files;
}

// Puts a link to the matching level of `folder` where the directory was,
// keeping the directory aside, and undoes it.
class Swap {
 public:
  Swap(const LauncherSandbox& sandbox, const LinkCase& link, const std::filesystem::path& folder)
      : place_(link.relative.empty() ? sandbox.container() : sandbox.container() / link.relative),
        aside_(sandbox.work() / "aside") {
    std::filesystem::rename(place_, aside_);
    std::filesystem::create_directory_symlink(link.relative.empty() ? folder : folder / link.relative, place_);
  }
  ~Swap() {
    std::error_code ignored;
    std::filesystem::remove(place_, ignored);
    std::filesystem::rename(aside_, place_, ignored);
  }
  Swap(const Swap&) = delete;
  Swap& operator=(const Swap&) = delete;
  const std::filesystem::path& place() const { return place_; }

 private:
  std::filesystem::path place_;
  std::filesystem::path aside_;
};

class StoreLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox.failure(), "");
    folder = sandbox.home() / "Documents";
    makeFolder(folder);
    sandbox.giveToLauncherUser(folder);
    // The tool builds the store as the programs do ("has" answers false
    // with exit status 1).
    auto made = sandbox.tool({"has", "configure", "app-to-launcher"});
    ASSERT_EQ(made.out, "false\n") << made.err;
    before = snapshot(folder);
  }

  LauncherSandbox sandbox;
  std::filesystem::path folder;
  std::map<std::string, std::string> before;
};

TEST_F(StoreLinksTest, TheToolRefusesEveryCommandAndTouchesNothingBehindTheLink) {
  const std::vector<std::vector<std::string>> commands = {
      {"drain", "app-to-launcher"},
      {"drain", "launcher-to-app"},
      {"has", "prepare-stop", "app-to-launcher"},
      {"enqueue", "app-to-launcher", "configure"},
      {"enqueue", "launcher-to-app", "toggle"},
      {"set-shortcut", "shift-command-space"},
      {"config"},
  };
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link.name);
    Swap swap(sandbox, link, folder);
    for (const auto& command : commands) {
      SCOPED_TRACE(command.front() + " " + command.back());
      const auto outcome = sandbox.tool(command);
      EXPECT_EQ(outcome.exitStatus, 1) << outcome.out << outcome.err;
      EXPECT_THAT(outcome.out, Not(HasSubstr("prepare-stop")));
      // The application group's container that is a link is no container at
      // all; any other directory is named with what is wrong with it.
      EXPECT_THAT(outcome.err, link.relative.empty()
                                   ? HasSubstr("The protected Ulvo Vazid control container is unavailable")
                                   : HasSubstr("\"" + swap.place().string() + "\": it is a symbolic link"));
    }
    EXPECT_EQ(snapshot(folder), before);
  }
}

TEST_F(StoreLinksTest, TheLauncherStartingOnALinkReadsNothingAndSaysWhy) {
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link.name);
    Swap swap(sandbox, link, folder);
    sandbox.startLauncher();
    ASSERT_TRUE(sandbox.logged("Protected control container is unavailable")) << sandbox.launcher().err();
    if (!link.relative.empty()) {
      EXPECT_TRUE(sandbox.logged("\"" + swap.place().string() + "\": it is a symbolic link"));
    }
    sandbox.launcher().sendSignal(SIGTERM);
    const auto outcome = sandbox.finishLauncher();
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_THAT(outcome.err, Not(HasSubstr("Shortcut release acknowledged")));
    EXPECT_EQ(snapshot(folder), before);
  }
}

TEST_F(StoreLinksTest, ARunningLauncherWokenWhileALinkIsInPlaceActsOnNothingBehindIt) {
  sandbox.startLauncher();
  ASSERT_TRUE(sandbox.logged("Global shortcut registered")) << sandbox.launcher().err();
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link.name);
    {
      Swap swap(sandbox, link, folder);
      // The main application's wake-up; the launcher drains and finds the
      // store unusable. Each case names its own directory, so the wait is
      // for this case's line.
      // Several wake-ups meet the same failure: it is said once.
      for (int post = 0; post < 3; ++post) ASSERT_EQ(sandbox.tool({"post"}).exitStatus, 0);
      ASSERT_TRUE(sandbox.logged("Control messages cannot be read: Could not open the directory \"" +
                                 swap.place().string() + "\""))
          << sandbox.launcher().err();
    }
    EXPECT_EQ(snapshot(folder), before);
  }
  // Restored, the store works as ever: a configuration, then the real stop.
  auto set = sandbox.tool({"set-shortcut", "option-command-space"});
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  ASSERT_TRUE(sandbox.logged("Shortcut configuration applied"));
  auto stop = sandbox.tool({"stop", "--timeout", "20"});
  EXPECT_EQ(stop.exitStatus, 0) << stop.err;
  const auto outcome = sandbox.finishLauncher();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(reliability::countOccurrences(outcome.err, "Shortcut release acknowledged"), 1) << outcome.err;
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link.name);
    // The link's own failure; a drain that runs while the link is being put
    // back may meet a missing directory, which is another failure and
    // rightly said on its own.
    const auto place = link.relative.empty() ? sandbox.container() : sandbox.container() / link.relative;
    EXPECT_EQ(reliability::countOccurrences(outcome.err, "Control messages cannot be read: Could not open the directory \"" +
                                                             place.string() + "\": it is a symbolic link"),
              1)
        << outcome.err;
  }
  EXPECT_EQ(snapshot(folder), before);
}

}  // namespace
