/*
 * Checks that ulvoZuvavDiagnoseContainer explains why the group container cannot be used, and
 * returns nothing when it can. Each test points a FaultyFileManager at a temporary home and asks
 * UlvoZuvavControlStore::groupContainerURL where the container lives. It then shapes that path on
 * disk and diagnoses it with an explicit entitlements value, so neither the real home nor the
 * program's own entitlements take part. The expected results run from notEntitled, which leaves
 * the home untouched, through the container's kind and mode. The description must always carry the
 * container path and, when HOME was passed over, must open by saying why.
 */
#include "UlvoZuvavControl/UlvoZuvavContainerDiagnosis.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"
#include "control/support/LoopTestSupport.hpp"
#include "control/support/TestSupport.hpp"

namespace {

using Reason = UlvoZuvavContainerDiagnosis::Reason;
using testsupport::FaultyFileManager;
using testsupport::TemporaryDirectory;

// The diagnosis and groupContainerURL are given the same identifier, so both resolve the same
// container path.
constexpr std::string_view kGroup = UlvoZuvavControlConstants::appGroupIdentifier;

TEST(ContainerDiagnosisTest, NamesWhyTheContainerCannotBeUsed) {
  // prepare shapes the filesystem at the container path; an empty expected means the container
  // must be judged usable, and expectedText is then not checked.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& container)> prepare;
    std::optional<Reason> expected;
    std::string expectedText;
  };
  // Mode 0700 passes while 0750 already counts as open to others; in the missing case nothing is
  // created and the diagnosis must still return nothing.
  const std::vector<Case> cases = {
      {"fine", [](const auto& c) { std::filesystem::create_directories(c); ::chmod(c.c_str(), 0700); }, std::nullopt,
       ""},
      {"missing, made as resolving would", [](const auto&) {}, std::nullopt, ""},
      {"open to others", [](const auto& c) { std::filesystem::create_directories(c); ::chmod(c.c_str(), 0750); },
       Reason::notPrivate, "has mode 0750"},
      {"a link",
       [](const auto& c) {
         // The link points at a real directory beside it, so a dangling target cannot be what the
         // diagnosis reports.
         std::filesystem::create_directories(c.parent_path());
         std::filesystem::create_directory(c.parent_path() / "real");
         std::filesystem::create_directory_symlink(c.parent_path() / "real", c);
       },
       Reason::symbolicLink, "is a symbolic link"},
      {"a file",
       [](const auto& c) {
         std::filesystem::create_directories(c.parent_path());
         testsupport::writeFile(c, "");
       },
       Reason::notADirectory, "is not a directory"},
      {"a parent in the way",
       [](const auto& c) {
         // A regular file stands where the container's parent directory belongs, so nothing can be
         // created beneath it.
         std::filesystem::create_directories(c.parent_path().parent_path());
         testsupport::writeFile(c.parent_path(), "");
       },
       Reason::cannotCreate, "cannot be made"},
  };
  // Entitled to exactly kGroup, so every reason in the table must come from the filesystem and
  // none from entitlements.
  UlvoZuvavEntitlements entitled;
  entitled.applicationGroups.push_back(std::string(kGroup));
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A fresh home for each case keeps one case's files from deciding the next one's result.
    TemporaryDirectory home;
    FaultyFileManager fileManager;
    fileManager.home = home.path();
    const auto container = UlvoZuvavControlStore::groupContainerURL(kGroup, fileManager);
    testCase.prepare(container);
    const auto diagnosis = ulvoZuvavDiagnoseContainer(kGroup, fileManager, entitled);
    if (!testCase.expected) {
      // The streamed description is evaluated only when the expectation fails, that is, only when
      // a diagnosis exists.
      EXPECT_FALSE(diagnosis.has_value()) << diagnosis->description;
      continue;
    }
    ASSERT_TRUE(diagnosis.has_value());
    EXPECT_EQ(diagnosis->reason, *testCase.expected);
    EXPECT_EQ(diagnosis->containerURL, container);
    // Both the resolved path and the reason text must appear, so a reader can find the directory
    // the message is about.
    EXPECT_NE(diagnosis->description.find(container.string()), std::string::npos) << diagnosis->description;
    EXPECT_NE(diagnosis->description.find(testCase.expectedText), std::string::npos) << diagnosis->description;
  }
}

// An empty entitlements value and a near-miss group must both be refused as notEntitled, with a
// hint naming the embedding step.
TEST(ContainerDiagnosisTest, AProgramWithoutTheGroupIsToldToEmbedItsEntitlements) {
  TemporaryDirectory home;
  FaultyFileManager fileManager;
  fileManager.home = home.path();
  UlvoZuvavEntitlements otherGroup;
  // One character off is another group.
  otherGroup.applicationGroups.push_back(std::string(kGroup) + "x");
  for (const auto& entitlements : {UlvoZuvavEntitlements{}, otherGroup}) {
    const auto diagnosis = ulvoZuvavDiagnoseContainer(kGroup, fileManager, entitlements);
    ASSERT_TRUE(diagnosis.has_value());
    EXPECT_EQ(diagnosis->reason, Reason::notEntitled);
    EXPECT_NE(diagnosis->description.find("ulvo_zuvav_embed_entitlements"), std::string::npos);
    // Nothing was made for a program that may not have it.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  }
}

// The home comes from HOME only when that is an absolute path; one that was
// passed over is named first, since it is what put the container where it is.
TEST(ContainerDiagnosisTest, AHomeVariableThatWasPassedOverIsNamed) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string expectedStart;  // empty: HOME is not mentioned
  };
  UlvoZuvavEntitlements entitled;
  entitled.applicationGroups.push_back(std::string(kGroup));
  // The fallback home is created before the table because the expected texts embed its path.
  TemporaryDirectory fallback;
  const std::vector<Case> cases = {
      {"relative", "relative/home", "HOME is \"relative/home\", not an absolute path, so it was ignored, and " +
                                        fallback.path().string() + " was used as the home directory instead; set HOME "
                                        "to the absolute path of your home directory. The container "},
      {"empty", "", "HOME is \"\", not an absolute path"},
      {"unset", std::nullopt, "HOME is not set, and " + fallback.path().string() + " was used"},
      {"absolute", "/home/someone", ""},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // ScopedEnvironment sets HOME for this case only, and a nullopt value leaves it unset.
    testsupport::ScopedEnvironment variable("HOME", testCase.home);
    FaultyFileManager fileManager;
    fileManager.home = fallback.path();
    // The home that was used holds a container others may enter.
    const auto container = UlvoZuvavControlStore::groupContainerURL(kGroup, fileManager);
    std::filesystem::create_directories(container);
    ::chmod(container.c_str(), 0755);
    const auto diagnosis = ulvoZuvavDiagnoseContainer(kGroup, fileManager, entitled);
    ASSERT_TRUE(diagnosis.has_value());
    EXPECT_EQ(diagnosis->reason, Reason::notPrivate);
    if (testCase.expectedStart.empty()) {
      EXPECT_EQ(diagnosis->description.find("HOME"), std::string::npos) << diagnosis->description;
    } else {
      // rfind from position 0 matches only at the start, so this requires the description to begin
      // with expectedStart.
      EXPECT_EQ(diagnosis->description.rfind(testCase.expectedStart, 0), 0u) << diagnosis->description;
    }
    // Whatever is said about HOME, the mode of the container that was actually used must still be
    // reported.
    EXPECT_NE(diagnosis->description.find("has mode 0755"), std::string::npos) << diagnosis->description;
  }
}

}  // namespace
