/*
 * Tests LauncherLinuxWorkspace and its helpers against the real file system and /proc: manifest
 * parsing, the manifest cache's rules for reusing a kept result, finding the main bundle from an
 * executable, deciding whether an application runs (from units under an app slice or by scanning a
 * process root), and opening applications as detached children. The test binary doubles as the
 * launched application: a static initialiser runs before gtest starts and, when kChildVariable is
 * set, turns the process into a child that writes a report and waits. Fixtures make a uniquely
 * named root with a space in it and per-test identifiers, because the running check sees every
 * process on the machine.
 */
#include "linux/LauncherLinuxWorkspace.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so spawned helpers inherit the test's environment, kChildVariable included
// when it is set.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The test program doubles as the application that openApplication starts
// (reached through a symbolic link inside a bundle). In that role it reports
// its pid and command line beside its argv[0], then waits to be killed; the
// alarm only keeps a child forgotten by a crashed test from lingering.
constexpr const char* kChildVariable = "LAUNCHER_WORKSPACE_TEST_CHILD";

[[noreturn]] void runAsLaunchedChild() {
  std::string cmdline;
  {
    // /proc/self/cmdline holds argv separated by NUL bytes; argv[0] is the path the launcher used,
    // so the report lands beside the bundle's executable link.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    cmdline.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  const std::string report = argv0 + ".report";
  {
    // Written under a .part name and then renamed, so awaitReport, which waits for the final name,
    // never reads half a report.
    std::ofstream out(report + ".part", std::ios::binary);
    out << ::getpid() << '\n' << cmdline;
  }
  std::rename((report + ".part").c_str(), report.c_str());
  ::alarm(600);
  // pause only returns after a handled signal; the alarm's default action ends the process after
  // 600 seconds.
  for (;;) ::pause();
}

// Runs during static initialisation, before gtest's main, so a launched copy never gets as far as
// running tests.
const bool kIsLaunchedChild = [] {
  if (std::getenv(kChildVariable) != nullptr) runAsLaunchedChild();
  return false;
}();

// Waits are safety nets only: a condition that holds arrives long before.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent directories, overwrites the file, then sets its mode, by default
// rw-r--r--.
void writeFile(const fs::path& path, std::string_view text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// An empty identifier or executable leaves that key out entirely, for manifests that lack it.
std::string manifest(std::string_view identifier, std::string_view executable) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Test\n";
  if (!identifier.empty()) text += "X-Bundle-Identifier=" + std::string(identifier) + "\n";
  if (!executable.empty()) text += "X-Bundle-Executable=" + std::string(executable) + "\n";
  return text;
}

// Fields of /proc/<pid>/stat after the command name.
struct ProcStat {
  char state;
  pid_t ppid;
  pid_t session;
};

std::optional<ProcStat> procStat(pid_t pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
  // last ')', and +2 skips ") ". A vanished process gives empty text, hence npos and nullopt.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  ProcStat stat{};
  pid_t pgrp = 0;
  // Fields in order: state, parent pid, process group (discarded) and session.
  if (!(rest >> stat.state >> stat.ppid >> pgrp >> stat.session)) return std::nullopt;
  return stat;
}

std::string statusField(pid_t pid, std::string_view name) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The colon is part of the match, so "Uid" never matches a longer field name; the result is
    // empty when no line matches or the file cannot be read.
    if (line.starts_with(std::string(name) + ":")) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

// Children running this test program: the applications openApplication
// started (other tests' helpers, such as an X server, are left alone).
std::vector<pid_t> launchedChildren() {
  // A child counts only if its parent is this process and its image is this test binary, which
  // leaves helpers running other programs out.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Skips /proc entries that are not pids, such as self.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    std::error_code ec;
    if (auto stat = procStat(pid);
        stat && stat->ppid == ::getpid() && fs::read_symlink(entry.path() / "exe", ec) == self) {
      children.push_back(pid);
    }
  }
  return children;
}

bool processGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// arguments is taken by value so argv can point into its own strings; with ownGroup the child
// leads a new process group (pgroup 0), so killing the negated pid reaches its descendants.
pid_t spawn(const fs::path& executable, std::vector<std::string> arguments, bool ownGroup = false) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  if (ownGroup) {
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

// Retries waitpid on EINTR so the child is reaped and leaves no zombie.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

// Waits until `pid` has exec'd `executable`.
bool runs(pid_t pid, const fs::path& executable) {
  return eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == executable;
  });
}

fs::path systemSleep() { return fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep"; }

// A unique directory with a space in its name, removed with all it holds.
class WorkspaceTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the real path.
    std::string pattern = (fs::temp_directory_path() / "launcher workspace XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The running check sees every test's processes, so each test's
    // identifiers are its own.
    const std::string unique = pattern.substr(pattern.size() - 6);
    mainId_ = "com.example.main." + unique;
    launcherId_ = "com.example.launcher." + unique;
    // Lets an unprivileged child reach programs inside.
    fs::permissions(root_, kExecutable);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A bundle at `relative` whose executable is a copy of sleep, so that its
  // processes' executable image lies in the bundle.
  fs::path sleepBundle(const fs::path& relative, std::string_view identifier,
                       std::string_view executable = "Contents/Linux/Ulvo Zuvav") {
    fs::path bundle = root_ / relative;
    writeFile(bundle / "Contents/Info.desktop", manifest(identifier, executable));
    fs::create_directories((bundle / executable).parent_path());
    // A copy rather than a link, so /proc/<pid>/exe resolves to a path inside the bundle.
    fs::copy_file(systemSleep(), bundle / executable);
    fs::permissions(bundle / executable, kExecutable);
    return bundle;
  }

  // No user manager: the running check scans `processRoot`.
  LauncherLinuxWorkspace::Options options(const fs::path& processRoot = "/proc") const {
    LauncherLinuxWorkspace::Options options;
    // This path under the fresh root is never created.
    options.appSlice = root_ / "no manager/user@.service/app.slice";
    options.processRoot = processRoot;
    return options;
  }

  fs::path root_;
  std::string mainId_;
  std::string launcherId_;
};

// --- Manifest -------------------------------------------------------------------

TEST(LauncherLinuxWorkspaceManifestTest, ReadsOnlyTheFirstDesktopEntryGroup) {
  using Manifest = LauncherBundleManifest;
  struct Case {
    std::string_view name;
    std::string_view text;
    Manifest expected;
  };
  const Case cases[] = {
      {"plain",
       "[Desktop Entry]\nType=Application\nName=Ulvo Zuvav\nX-Bundle-Identifier=com.example.app\n"
       "X-Bundle-Executable=Contents/Linux/Ulvo Zuvav\n",
       {"com.example.app", "Contents/Linux/Ulvo Zuvav"}},
      {"comments, blanks, spaces around =, CRLF, no final newline",
       "# a bundle\r\n\r\n[Desktop Entry]\r\n  # indented comment\r\nX-Bundle-Identifier = com.example.app\r\n"
       "X-Bundle-Executable=   Contents/Linux/Ulvo Zuvav",
       {"com.example.app", "Contents/Linux/Ulvo Zuvav"}},
      {"other groups before and after are ignored",
       "[Other]\nX-Bundle-Identifier=wrong\n[Desktop Entry]\nX-Bundle-Identifier=com.example.app\n"
       "[Desktop Action New]\nX-Bundle-Executable=bin/wrong\n",
       {"com.example.app", std::nullopt}},
      {"a second Desktop Entry group is ignored",
       "[Desktop Entry]\nX-Bundle-Identifier=com.example.app\n[Desktop Entry]\nX-Bundle-Executable=bin/app\n",
       {"com.example.app", std::nullopt}},
      {"keys before any group are ignored",
       "X-Bundle-Identifier=wrong\n[Desktop Entry]\nX-Bundle-Executable=bin/app\n",
       {std::nullopt, "bin/app"}},
      {"localised and look-alike keys are other keys",
       "[Desktop Entry]\nX-Bundle-Identifier[de]=de\nx-bundle-identifier=lower\nX-Bundle-IdentifierX=x\n",
       {std::nullopt, std::nullopt}},
      {"escapes decoded, shell characters and field codes kept",
       "[Desktop Entry]\nX-Bundle-Identifier=a\\sb\\\\c\\qd\nX-Bundle-Executable=Contents/$HOME `id` %f \"x\"\n",
       {"a b\\c\\qd", "Contents/$HOME `id` %f \"x\""}},
      {"trailing spaces are part of the value",
       "[Desktop Entry]\nX-Bundle-Executable=bin/app \n",
       {std::nullopt, "bin/app "}},
      {"empty values name nothing",
       "[Desktop Entry]\nX-Bundle-Identifier=\nX-Bundle-Executable=  \n",
       {std::nullopt, std::nullopt}},
      {"a repeated key is ambiguous",
       "[Desktop Entry]\nX-Bundle-Identifier=one\nX-Bundle-Identifier=two\nX-Bundle-Executable=a\n"
       "X-Bundle-Executable=a\n",
       {std::nullopt, std::nullopt}},
      {"an absolute executable is refused",
       "[Desktop Entry]\nX-Bundle-Executable=/bin/sh\n",
       {std::nullopt, std::nullopt}},
      {"an executable climbing out is refused",
       "[Desktop Entry]\nX-Bundle-Executable=Contents/../../other/app\n",
       {std::nullopt, std::nullopt}},
      {"no Desktop Entry group", "[Desktop Entry Extra]\nX-Bundle-Identifier=x\n", {std::nullopt, std::nullopt}},
      {"empty text", "", {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest parsed = LauncherBundleManifest::parse(c.text);
    EXPECT_EQ(parsed.identifier, c.expected.identifier);
    EXPECT_EQ(parsed.executable, c.expected.executable);
  }
}

TEST_F(WorkspaceTest, BundleIdentifierComesFromTheManifestFileOnly) {
  LauncherLinuxWorkspace workspace(options());
  writeFile(root_ / "With Id/Contents/Info.desktop", manifest("com.example.with id", "Contents/Linux/App"));
  writeFile(root_ / "Without Key/Contents/Info.desktop", manifest("", "Contents/Linux/App"));
  fs::create_directories(root_ / "No Manifest/Contents");
  fs::create_directories(root_ / "Manifest Is A Directory/Contents/Info.desktop");
  fs::create_directories(root_ / "Manifest Is A FIFO/Contents");
  // Opening a FIFO for reading with no writer blocks; the case expects nullopt, and a blocking
  // read would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "Manifest Is A FIFO/Contents/Info.desktop").c_str(), 0644), 0);
  // Valid keys followed by 128 KiB of comment lines: the case expects no identifier, so a size
  // bound applies before any of it counts.
  writeFile(root_ / "Huge Manifest/Contents/Info.desktop",
            manifest("com.example.huge", "App") + std::string(128 * 1024, '#'));

  struct Case {
    std::string_view bundle;
    std::optional<std::string> identifier;
  };
  // A trailing slash names the same bundle and gives the same identifier.
  const Case cases[] = {
      {"With Id", "com.example.with id"},   {"With Id/", "com.example.with id"},
      {"Without Key", std::nullopt},        {"No Manifest", std::nullopt},
      {"Missing Bundle", std::nullopt},     {"Manifest Is A Directory", std::nullopt},
      {"Manifest Is A FIFO", std::nullopt}, {"Huge Manifest", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(workspace.bundleIdentifier(root_ / c.bundle), c.identifier);
  }
}

// --- Kept manifests -----------------------------------------------------------------

// The status of a manifest file as a stat gives it, changed long ago.
struct stat manifestStatus() {
  // Fixed values; each cache case below alters exactly one part of them.
  struct stat status {};
  status.st_mode = S_IFREG | 0644;
  status.st_dev = 41;
  status.st_ino = 4242;
  status.st_size = 192;
  status.st_mtim = {1'700'000'000, 111};
  status.st_ctim = {1'700'000'000, 222};
  return status;
}

timespec afterSeconds(const struct stat& status, time_t seconds, long nanoseconds = 0) {
  // For example afterSeconds(s, 60) is {1'700'000'060, 222}: the change time plus the offset.
  return {status.st_ctim.tv_sec + seconds, status.st_ctim.tv_nsec + nanoseconds};
}

TEST(LauncherManifestCacheTest, AKeptManifestAnswersOnlyForTheVeryFileItWasReadFrom) {
  const std::string path = "/apps/Main.app/Contents/Info.desktop";
  const LauncherBundleManifest kept{"com.example.kept", "Contents/Linux/App"};
  struct Case {
    std::string_view name;
    std::function<void(struct stat&)> change;
    bool answers;
  };
  const Case cases[] = {
      {"the same file", [](struct stat&) {}, true},
      {"another file system", [](struct stat& s) { s.st_dev += 1; }, false},
      {"renamed over by another file", [](struct stat& s) { s.st_ino += 1; }, false},
      {"written longer", [](struct stat& s) { s.st_size += 1; }, false},
      {"written in a later second", [](struct stat& s) { s.st_mtim.tv_sec += 1; s.st_ctim.tv_sec += 1; }, false},
      {"written within the same second", [](struct stat& s) { s.st_mtim.tv_nsec += 1; s.st_ctim.tv_nsec += 1; },
       false},
      {"modification time set back to the old one", [](struct stat& s) { s.st_ctim.tv_sec += 5; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherManifestCache cache;
    const struct stat read = manifestStatus();
    // Read 60 seconds after the change; the first case expects an answer, so this read time counts
    // as settled.
    cache.keep(path, read, kept, afterSeconds(read, 60));
    struct stat seen = read;
    c.change(seen);
    const auto found = cache.find(path, seen);
    EXPECT_EQ(found.has_value(), c.answers);
    if (found) {
      EXPECT_EQ(*found, kept);
    }
    // The same status under another path must miss: entries are keyed by path first.
    EXPECT_FALSE(cache.find("/apps/Other.app/Contents/Info.desktop", read).has_value()) << "kept by path";
  }
}

// A second write in the same timestamp tick as the first leaves size and
// times unchanged, so a file read that soon after a change is never kept.
TEST(LauncherManifestCacheTest, AFileChangedShortlyBeforeItWasReadIsNotKept) {
  const std::string path = "/apps/Main.app/Contents/Info.desktop";
  const LauncherBundleManifest manifest{"com.example.app", std::nullopt};
  struct Case {
    std::string_view name;
    timespec readAt;
    bool kept;
  };
  const struct stat status = manifestStatus();
  // A read exactly settledSeconds after the change is still too young; one nanosecond later it is
  // kept, and a read time before the change is never kept.
  const Case cases[] = {
      {"in the same tick", afterSeconds(status, 0), false},
      {"a second later", afterSeconds(status, 1), false},
      {"exactly the settling time later", afterSeconds(status, LauncherManifestCache::settledSeconds), false},
      {"just past the settling time", afterSeconds(status, LauncherManifestCache::settledSeconds, 1), true},
      {"a clock set back before the change", afterSeconds(status, -3600), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherManifestCache cache;
    cache.keep(path, status, manifest, c.readAt);
    EXPECT_EQ(cache.find(path, status).has_value(), c.kept);
  }

  // A fresh read that is too young to keep still drops what was kept for
  // that path: the older file may have been put back by then.
  LauncherManifestCache cache;
  cache.keep(path, status, manifest, afterSeconds(status, 60));
  struct stat young = status;
  young.st_ino += 1;
  // A newer file at the same path, read too soon to keep, still removes the older entry, so
  // neither status finds anything.
  cache.keep(path, young, LauncherBundleManifest{"com.example.new", std::nullopt}, afterSeconds(young, 0));
  EXPECT_FALSE(cache.find(path, status).has_value());
  EXPECT_FALSE(cache.find(path, young).has_value());
}

TEST(LauncherManifestCacheTest, ManyBundlesNeverPushOutTheOneJustRead) {
  LauncherManifestCache cache;
  const struct stat status = manifestStatus();
  // Three times the capacity of distinct paths; each must be found right after it is kept, so any
  // eviction takes an older entry.
  for (std::size_t i = 0; i < 3 * LauncherManifestCache::capacity; ++i) {
    const std::string path = "/apps/App " + std::to_string(i) + ".app/Contents/Info.desktop";
    const LauncherBundleManifest manifest{"com.example.app" + std::to_string(i), std::nullopt};
    cache.keep(path, status, manifest, afterSeconds(status, 60));
    EXPECT_EQ(cache.find(path, status), manifest) << path;
  }
}

// Through the real file system: whatever is done to a manifest, the next
// question gets its new content.
TEST_F(WorkspaceTest, AManifestChangedOnDiskIsReadAnew) {
  LauncherLinuxWorkspace workspace(options());
  const fs::path bundle = root_ / "Changing";
  const fs::path file = bundle / "Contents/Info.desktop";
  // Identifiers of equal length keep the rewritten file's size, so only its times can show the
  // change.
  writeFile(file, manifest("com.example.aaaa", "App"));
  ASSERT_EQ(workspace.bundleIdentifier(bundle), "com.example.aaaa");
  struct Step {
    std::string_view name;
    std::function<void()> change;
    std::optional<std::string> identifier;
  };
  const Step steps[] = {
      {"rewritten in place, same size", [&] { writeFile(file, manifest("com.example.bbbb", "App")); },
       "com.example.bbbb"},
      {"renamed over",
       [&] {
         writeFile(root_ / "next", manifest("com.example.cccc", "App"));
         fs::rename(root_ / "next", file);
       },
       "com.example.cccc"},
      {"a link to another manifest",
       [&] {
         writeFile(root_ / "elsewhere/Info.desktop", manifest("com.example.dddd", "App"));
         fs::remove(file);
         fs::create_symlink(root_ / "elsewhere/Info.desktop", file);
       },
       "com.example.dddd"},
      {"removed", [&] { fs::remove(file); }, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(workspace.bundleIdentifier(bundle), step.identifier);
    // Asked twice, so whatever the first question kept must also give the new answer.
    EXPECT_EQ(workspace.bundleIdentifier(bundle), step.identifier) << "asked again";
  }
}

// Only the head of /proc/<pid>/status is read: a process in thousands of
// groups has a status file far longer than any bound, and still runs the
// application.
TEST_F(WorkspaceTest, AProcessInThousandsOfGroupsCountsAsRunning) {
  const fs::path main = sleepBundle("Main App", mainId_);
  const fs::path executable = main / "Contents/Linux/Ulvo Zuvav";
  std::vector<gid_t> groups;
  // 4000 supplementary groups, all listed on the status file's Groups line, make that file exceed
  // the 16 KiB asserted below.
  for (gid_t gid = 200'000; gid < 204'000; ++gid) groups.push_back(gid);
  const std::string path = executable.string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 77 marks a failed setgroups, distinct from 127 for a failed exec.
    if (::setgroups(groups.size(), groups.data()) != 0) ::_exit(77);
    ::execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  const bool started = eventually([&] {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == executable) return true;
    // Ends the wait once the child runs the bundle's executable or has exited; WNOHANG reaps an
    // exited child and fills status.
    return ::waitpid(pid, &status, WNOHANG) == pid;
  });
  // status stays 0 unless the child was reaped, and 0 reads as an exit with status 0, never 77.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "setgroups needs CAP_SETGID";
  ASSERT_TRUE(started);
  ASSERT_GT(readFile("/proc/" + std::to_string(pid) + "/status").size(), 16u * 1024);
  LauncherLinuxWorkspace workspace(options());
  const auto found = workspace.runningApplication(mainId_);
  EXPECT_EQ(found, (LauncherRunningApplication{pid, executable}));
  killAndReap(pid);
}

// --- Own bundle -------------------------------------------------------------------

TEST_F(WorkspaceTest, MainBundleIsTheNearestAncestorHoldingAManifest) {
  const fs::path main = root_ / "Main App";
  // The launcher's bundle sits four directories below the main one: Contents, Library, LoginItems,
  // then its own name.
  const fs::path launcher = main / "Contents/Library/LoginItems/Ulvo Zuvav Launcher";
  writeFile(main / "Contents/Info.desktop", manifest("com.example.main", "Contents/Linux/Main App"));
  writeFile(launcher / "Contents/Info.desktop", manifest("com.example.launcher", "Contents/Linux/Launcher"));
  writeFile(launcher / "Contents/Linux/Ulvo Zuvav Launcher", "", kExecutable);
  writeFile(main / "Contents/Linux/Main App", "", kExecutable);
  writeFile(main / "Contents/Library/Helpers/helper tool", "", kExecutable);
  // A Contents directory without a manifest makes no bundle.
  fs::create_directories(root_ / "Loose/Contents/Linux");
  writeFile(root_ / "Loose/Contents/Linux/tool", "", kExecutable);
  writeFile(root_ / "bare dir/bare tool", "", kExecutable);
  fs::create_directories(root_ / "links");
  // A link outside any bundle to the launcher's executable; the expected bundle is the launcher's,
  // so the link is followed before looking upward.
  fs::create_symlink(launcher / "Contents/Linux/Ulvo Zuvav Launcher", root_ / "links/launcher link");

  struct Case {
    fs::path executable;
    fs::path bundle;
  };
  // helper tool has no closer manifest so it belongs to main; with no manifest above at all, the
  // answer is the executable's own directory.
  const Case cases[] = {
      {launcher / "Contents/Linux/Ulvo Zuvav Launcher", launcher},
      {main / "Contents/Linux/Main App", main},
      {main / "Contents/Library/Helpers/helper tool", main},
      {root_ / "Loose/Contents/Linux/tool", root_ / "Loose/Contents/Linux"},
      {root_ / "bare dir/bare tool", root_ / "bare dir"},
      {root_ / "links/launcher link", launcher},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(LauncherLinuxWorkspace(c.executable).mainBundleURL(), c.bundle);
  }
  // Four levels above the launcher's bundle is the main application's.
  EXPECT_EQ(LauncherLinuxWorkspace(launcher / "Contents/Linux/Ulvo Zuvav Launcher")
                .mainBundleURL()
                .parent_path()
                .parent_path()
                .parent_path()
                .parent_path(),
            main);
}

TEST(LauncherLinuxWorkspaceTest, WithoutOverrideTheRunningProgramIsLookedUp) {
  // This test program is a bare executable.
  EXPECT_EQ(LauncherLinuxWorkspace().mainBundleURL(), fs::read_symlink("/proc/self/exe").parent_path());
}

// --- Running applications -----------------------------------------------------------

TEST_F(WorkspaceTest, RunningMeansAnExecutableInsideTheNearestBundleWithThatIdentifier) {
  const fs::path main = sleepBundle("Main App", mainId_);
  const fs::path launcher = sleepBundle("Main App/Contents/Library/LoginItems/Ulvo Zuvav Launcher", launcherId_,
                                        "Contents/Linux/Ulvo Zuvav Launcher");
  // A nested bundle whose manifest has no identifier.
  const fs::path anonymous = sleepBundle("Main App/Contents/Helpers/Anonymous", "", "Contents/Linux/anonymous");
  // A second program in the main bundle that is not the manifest's executable.
  fs::copy_file(systemSleep(), main / "Contents/Linux/helper");
  LauncherLinuxWorkspace workspace(options());

  EXPECT_FALSE(workspace.runningApplication(mainId_).has_value());
  EXPECT_FALSE(workspace.runningApplication(launcherId_).has_value());

  struct Case {
    std::string name;
    fs::path executable;
    bool mainRuns;
    bool launcherRuns;
  };
  // The anonymous bundle is the nearest one to its executable and has no identifier, so the
  // process belongs to neither application.
  const Case cases[] = {
      {"main executable", main / "Contents/Linux/Ulvo Zuvav", true, false},
      {"another program of the main bundle", main / "Contents/Linux/helper", true, false},
      {"inner bundle is its own", launcher / "Contents/Linux/Ulvo Zuvav Launcher", false, true},
      {"inner bundle without identifier hides the outer one", anonymous / "Contents/Linux/anonymous", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = spawn(c.executable, {c.executable.string(), "600"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(runs(pid, c.executable));
    const auto main = workspace.runningApplication(mainId_);
    EXPECT_EQ(main.has_value(), c.mainRuns);
    if (main) {
      EXPECT_EQ(*main, (LauncherRunningApplication{pid, c.executable}));
    }
    const auto launcher = workspace.runningApplication(launcherId_);
    EXPECT_EQ(launcher.has_value(), c.launcherRuns);
    if (launcher) {
      EXPECT_EQ(*launcher, (LauncherRunningApplication{pid, c.executable}));
    }
    killAndReap(pid);
  }
  // An empty identifier never matches, even with bundles lacking one present.
  EXPECT_FALSE(workspace.runningApplication("").has_value());
}

TEST_F(WorkspaceTest, AZombieDoesNotCountAsRunning) {
  const fs::path main = sleepBundle("Main App", mainId_);
  const fs::path executable = main / "Contents/Linux/Ulvo Zuvav";
  LauncherLinuxWorkspace workspace(options());

  pid_t pid = spawn(executable, {executable.string(), "600"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(runs(pid, executable));
  EXPECT_TRUE(workspace.runningApplication(mainId_).has_value());

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits for the exit but leaves the child unreaped.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so its /proc entry stays with state
  // 'Z'.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(procStat(pid).value().state, 'Z');
  EXPECT_FALSE(workspace.runningApplication(mainId_).has_value());
  killAndReap(pid);
}

// The scan remembers the process it found and asks it first next time: a
// process that has since exec'd another program under the same pid must not
// keep the application "running".
TEST_F(WorkspaceTest, AProcessFoundBeforeNoLongerCountsOnceItRunsAnotherProgram) {
  const fs::path main = root_ / "Main App";
  writeFile(main / "Contents/Info.desktop", manifest(mainId_, "Contents/Linux/Ulvo Zuvav"));
  const fs::path shell = main / "Contents/Linux/Ulvo Zuvav";
  fs::create_directories(shell.parent_path());
  // A copy of the shell as the bundle's executable makes the process count at first; the script
  // waits for go and then execs the system sleep under the same pid.
  fs::copy_file("/bin/sh", shell);
  fs::permissions(shell, kExecutable);
  const fs::path go = root_ / "go";
  const std::string script = "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exec '" +
                             systemSleep().string() + "' 600";
  LauncherLinuxWorkspace workspace(options());

  pid_t pid = spawn(shell, {shell.string(), "-c", script});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(runs(pid, shell));
  EXPECT_TRUE(workspace.runningApplication(mainId_).has_value());
  // The second question is answered by the remembered process.
  EXPECT_TRUE(workspace.runningApplication(mainId_).has_value()) << "the remembered process still runs it";

  writeFile(go, "");
  // After the exec, /proc/<pid>/exe points at the system sleep while the pid stays the same.
  ASSERT_TRUE(runs(pid, systemSleep()));
  EXPECT_FALSE(workspace.runningApplication(mainId_).has_value());
  killAndReap(pid);
}

TEST_F(WorkspaceTest, TheIdentifierOrBundlePathOnACommandLineIsNotRunning) {
  const fs::path main = sleepBundle("Main App", mainId_);
  const fs::path executable = main / "Contents/Linux/Ulvo Zuvav";
  LauncherLinuxWorkspace workspace(options());

  // argv[0] claims the bundle's executable, but the image is the system's.
  pid_t impostor = spawn(systemSleep(), {executable.string(), "600"});
  ASSERT_GT(impostor, 0);
  // A shell waiting on its own child, with the identifier and the path as
  // arguments; in its own group so that the grandchild goes too.
  pid_t shell = spawn("/bin/sh", {"sh", "-c", "sleep 600; exit 0", mainId_, executable.string()}, true);
  ASSERT_GT(shell, 0);
  ASSERT_TRUE(runs(impostor, systemSleep()));
  // Waits until the shell's command line is visible, so the check below really sees the identifier
  // and path there.
  ASSERT_TRUE(eventually(
      [&] { return readFile("/proc/" + std::to_string(shell) + "/cmdline").find(mainId_) != std::string::npos; }));

  EXPECT_FALSE(workspace.runningApplication(mainId_).has_value());

  killAndReap(impostor);
  ::kill(-shell, SIGKILL);
  while (::waitpid(shell, nullptr, 0) == -1 && errno == EINTR) {
  }
}

TEST_F(WorkspaceTest, AnotherUsersProcessIsNotRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const fs::path main = sleepBundle("Main App", mainId_);
  const fs::path executable = main / "Contents/Linux/Ulvo Zuvav";
  LauncherLinuxWorkspace workspace(options());

  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // Drops to uid and gid 65534 with no supplementary groups before the exec; 126 marks a failed
    // drop.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execl(executable.c_str(), executable.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(runs(pid, executable));
  // The first Uid value is the real uid; the check confirms the drop took effect.
  ASSERT_EQ(statusField(pid, "Uid").substr(0, 5), "65534");
  EXPECT_FALSE(workspace.runningApplication(mainId_).has_value());
  killAndReap(pid);
}

// The application's units in app.slice answer "running" without a scan; no
// unit of its own never means "not running": a copy started from a shell, a
// terminal or a desktop launcher under another name is found by the scan.
TEST_F(WorkspaceTest, WithAUserManagerTheApplicationsUnitsAnswerFirstAndTheScanDecidesTheRest) {
  const fs::path main = sleepBundle("Main App", mainId_);
  const fs::path executable = main / "Contents/Linux/Ulvo Zuvav";
  pid_t inBundle = spawn(executable, {executable.string(), "600"});
  // A plain sleep outside the bundle, to be listed in units alongside the bundle's process.
  pid_t outside = spawn(systemSleep(), {"sleep", "600"});
  ASSERT_GT(inBundle, 0);
  ASSERT_GT(outside, 0);
  ASSERT_TRUE(runs(inBundle, executable));
  ASSERT_TRUE(runs(outside, systemSleep()));

  // Laid out as the cgroup file system has it: one directory per unit, its
  // processes in cgroup.procs.
  const fs::path manager = root_ / "cgroup/user@1000.service";
  const fs::path slice = manager / "app.slice";
  // One directory per unit name under the slice, its pids one per line in cgroup.procs.
  auto unit = [&](const std::string& name, std::vector<pid_t> pids) {
    std::string procs;
    for (pid_t pid : pids) procs += std::to_string(pid) + "\n";
    writeFile(slice / name / "cgroup.procs", procs);
  };
  // With an empty process list, only what the units show can be found.
  fs::create_directories(root_ / "empty proc");
  auto options = [&](const fs::path& processRoot) {
    LauncherLinuxWorkspace::Options options;
    options.appSlice = slice;
    options.processRoot = processRoot;
    return options;
  };
  const LauncherRunningApplication expected{inBundle, executable};

  struct Case {
    std::string name;
    std::string unit;
    std::vector<pid_t> pids;
    bool foundInUnits;
  };
  // A unit answers only when its name is app-<id>-…scope, app-gnome-<id>-…scope or
  // app-<id>@…service and it holds a process of the bundle; the first case lists outside first and
  // still expects inBundle.
  const Case cases[] = {
      {"our own scope", "app-" + mainId_ + "-0123abcd.scope", {outside, inBundle}, true},
      {"a desktop shell's scope", "app-gnome-" + mainId_ + "-4242.scope", {inBundle}, true},
      {"a desktop shell's service", "app-" + mainId_ + "@5f3e.service", {inBundle}, true},
      {"a desktop launcher's scope under the desktop id", "app-gnome-ulvo\\x2dzuvav-4242.scope", {inBundle}, false},
      {"another application's unit", "app-com.example.other-1.scope", {inBundle}, false},
      {"the unit holds no process of the bundle", "app-" + mainId_ + "-1.scope", {outside}, false},
      {"an empty unit", "app-" + mainId_ + "-2.scope", {}, false},
      {"not in the application naming", "ulvo-zuvav-launcher.service", {inBundle}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(slice);
    // Each case starts from a slice holding an empty unit under the launcher's own name next to
    // the case's unit.
    unit("ulvo-zuvav-launcher.service", {});
    unit(c.unit, c.pids);
    // With an empty process root, only the units can supply an answer.
    const auto fromUnits = LauncherLinuxWorkspace(options(root_ / "empty proc")).runningApplication(mainId_);
    EXPECT_EQ(fromUnits.has_value(), c.foundInUnits);
    if (fromUnits) {
      EXPECT_EQ(*fromUnits, expected);
    }
    // With the real /proc, the scan finds inBundle whatever the units say.
    EXPECT_EQ(LauncherLinuxWorkspace(options("/proc")).runningApplication(mainId_), expected);
  }

  // A manager with nothing in app.slice yet, and no manager at all.
  fs::remove_all(slice);
  EXPECT_EQ(LauncherLinuxWorkspace(options("/proc")).runningApplication(mainId_), expected);
  fs::remove_all(manager);
  EXPECT_EQ(LauncherLinuxWorkspace(options("/proc")).runningApplication(mainId_), expected);

  killAndReap(inBundle);
  // Once inBundle is killed and reaped, neither units nor scan may find it.
  EXPECT_FALSE(LauncherLinuxWorkspace(options("/proc")).runningApplication(mainId_).has_value());
  killAndReap(outside);
}

// --- Opening an application --------------------------------------------------------

// Collects one completion and where it ran.
class Completion {
 public:
  // The returned handler captures this, so the Completion must outlive every call; each call
  // records its outcome and thread id under the mutex and wakes waiters.
  LauncherWorkspace::OpenCompletion handler() {
    return [this](std::optional<long> errorCode) {
      std::lock_guard lock(mutex_);
      results_.push_back(errorCode);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The outcomes once `count` completions have come.
  std::vector<std::optional<long>> await(std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    // Gives up after 20 seconds and returns whatever came, so a missing completion shows as a
    // shorter vector instead of a hang.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return results_.size() >= count; });
    return results_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<long>> results_;
  std::vector<std::thread::id> threads_;
};

class WorkspaceOpenApplicationTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    // kChildVariable stays set for the whole test, so every launched copy of this binary becomes a
    // reporting child.
    WorkspaceTest::SetUp();
    ::setenv(kChildVariable, "1", 1);
    // No user bus, so no manager: these launches stay where they start.
    if (const char* address = std::getenv(kBusVariable)) savedBus_ = address;
    ::setenv(kBusVariable, ("unix:path=" + (root_ / "no bus").string()).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kChildVariable);
    // Each launched child is killed and awaited until its /proc entry is gone, which needs it
    // reaped; each wait gives up after 20 seconds.
    for (pid_t pid : launchedChildren()) {
      ::kill(pid, SIGKILL);
      eventually([&] { return processGone(pid); });
    }
    // Puts back the previous bus address, or removes the variable if there was none.
    if (savedBus_) {
      ::setenv(kBusVariable, savedBus_->c_str(), 1);
    } else {
      ::unsetenv(kBusVariable);
    }
    WorkspaceTest::TearDown();
  }

  static constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";
  std::optional<std::string> savedBus_;

  // A bundle whose executable is this test program, through a link.
  fs::path childBundle(const fs::path& relative) {
    fs::path bundle = root_ / relative;
    writeFile(bundle / "Contents/Info.desktop", manifest("com.example.child", "Contents/Linux/Ulvo Zuvav"));
    fs::create_directories(bundle / "Contents/Linux");
    // A symbolic link to this binary, so argv[0] is the link's path and the report lands inside
    // the bundle.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), bundle / "Contents/Linux/Ulvo Zuvav");
    return bundle;
  }

  struct Report {
    pid_t pid;
    std::string cmdline;
  };
  // What the started child wrote about itself.
  static std::optional<Report> awaitReport(const fs::path& bundle) {
    const fs::path path = bundle / "Contents/Linux/Ulvo Zuvav.report";
    // nullopt if no report appears within 20 seconds; otherwise the pid on the first line, then
    // the raw command line with its NUL bytes.
    if (!eventually([&] { return fs::exists(path); })) return std::nullopt;
    std::string text = readFile(path);
    std::size_t newline = text.find('\n');
    return Report{std::stoi(text.substr(0, newline)), text.substr(newline + 1)};
  }

  static constexpr LauncherWorkspace::OpenConfiguration kBackground{false, false};
};

TEST_F(WorkspaceOpenApplicationTest, StartsADetachedCleanChildAndReapsIt) {
  const fs::path bundle = childBundle("Main App");
  LauncherLinuxWorkspace workspace(options());

  // What the launcher holds when it opens: descriptors without close-on-exec,
  // SIGTERM and SIGINT blocked for its signalfd, a signal ignored, and a
  // startup notification id of its own.
  int leaked = ::open("/dev/zero", O_RDONLY);
  int leakedPipe[2];
  ASSERT_EQ(::pipe(leakedPipe), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousHup {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previousHup), 0);
  ::setenv("DESKTOP_STARTUP_ID", "launcher-test", 1);

  Completion completion;
  workspace.openApplication(bundle, kBackground, completion.handler());
  // The child is started on another thread; all this must stay in place
  // until it has been.
  const auto outcome = completion.await();

  ::unsetenv("DESKTOP_STARTUP_ID");
  ::sigaction(SIGHUP, &previousHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(leaked);
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);

  // Exactly one completion, and nullopt for success.
  ASSERT_EQ(outcome, std::vector<std::optional<long>>{std::nullopt});
  EXPECT_NE(completion.threads().front(), std::this_thread::get_id());
  auto report = awaitReport(bundle);
  ASSERT_TRUE(report);
  const pid_t pid = report->pid;
  const std::string proc = "/proc/" + std::to_string(pid);

  const std::string executable = (bundle / "Contents/Linux/Ulvo Zuvav").string();
  // Only argv[0] followed by its NUL: the child gets no arguments.
  EXPECT_EQ(report->cmdline, executable + std::string(1, '\0'));
  auto stat = procStat(pid);
  ASSERT_TRUE(stat);
  // The child leads a session of its own, separate from this one, yet its parent is this process,
  // which must reap it.
  EXPECT_EQ(stat->session, pid);
  EXPECT_NE(stat->session, ::getsid(0));
  EXPECT_EQ(stat->ppid, ::getpid());

  // Output goes to the journal where there is one.
  const bool journal = fs::exists("/run/systemd/journal/stdout");
  std::set<std::string> descriptors;
  for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
    const std::string fd = entry.path().filename().string();
    descriptors.insert(fd);
    SCOPED_TRACE(fd);
    const std::string target = fs::read_symlink(entry.path()).string();
    if (fd != "0" && journal) {
      EXPECT_TRUE(target.starts_with("socket:")) << target;
    } else {
      EXPECT_EQ(target, "/dev/null");
    }
  }
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
  // No signal may stay blocked in the child, although SIGTERM and SIGINT are blocked here.
  EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below
  // SIGRTMIN) ignored in every child, and programs install their own
  // handlers for them; every other disposition must be back at default.
  constexpr unsigned long long kGlibcInternalSignals = (1ull << (32 - 1)) | (1ull << (33 - 1));
  EXPECT_EQ(std::stoull(statusField(pid, "SigIgn"), nullptr, 16) & ~kGlibcInternalSignals, 0u);
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
  const std::string environment = readFile(proc + "/environ");
  // DESKTOP_STARTUP_ID is removed while the rest of the environment passes through.
  EXPECT_EQ(environment.find("DESKTOP_STARTUP_ID="), std::string::npos);
  EXPECT_NE(environment.find(std::string(kChildVariable) + "=1"), std::string::npos);

  // Ours to reap: once killed, it must not stay a zombie.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Disappearing from /proc means the child was reaped, not left a zombie.
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST_F(WorkspaceOpenApplicationTest, OpeningAgainWhileTheFirstRunsStartsNoSecondCopy) {
  const fs::path bundle = childBundle("Main App");
  const fs::path other = childBundle("Other App");
  LauncherLinuxWorkspace workspace(options());

  // Two quick presses, the second before the first launch has answered, and
  // the same bundle spelled differently.
  Completion quick;
  workspace.openApplication(bundle, kBackground, quick.handler());
  workspace.openApplication(bundle, kBackground, quick.handler());
  // The same bundle with a trailing slash, and through Contents/.., must count as the same
  // application.
  workspace.openApplication(bundle.string() + "/", kBackground, quick.handler());
  workspace.openApplication(bundle / "Contents/..", kBackground, quick.handler());
  // All four opens report success though only one child exists.
  EXPECT_EQ(quick.await(4), std::vector<std::optional<long>>(4, std::nullopt));
  auto first = awaitReport(bundle);
  ASSERT_TRUE(first);
  EXPECT_EQ(launchedChildren(), std::vector<pid_t>{first->pid});

  // Once it is known to run.
  Completion later;
  // Asked while it runs: the completion still comes on another thread with success, and no new
  // child starts.
  workspace.openApplication(bundle, kBackground, later.handler());
  EXPECT_EQ(later.await(), std::vector<std::optional<long>>{std::nullopt});
  EXPECT_NE(later.threads().front(), std::this_thread::get_id());
  EXPECT_EQ(launchedChildren(), std::vector<pid_t>{first->pid});

  // Another bundle is another application.
  Completion another;
  workspace.openApplication(other, kBackground, another.handler());
  EXPECT_EQ(another.await(), std::vector<std::optional<long>>{std::nullopt});
  auto otherReport = awaitReport(other);
  ASSERT_TRUE(otherReport);
  // launchedChildren matches by this binary's image, so the other bundle's copy counts as a second
  // child.
  EXPECT_EQ(launchedChildren().size(), 2u);

  // After it has exited, a new open starts a new copy.
  ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return processGone(first->pid); }));
  // The old report is removed so awaitReport waits for the new copy's.
  fs::remove(bundle / "Contents/Linux/Ulvo Zuvav.report");
  Completion again;
  workspace.openApplication(bundle, kBackground, again.handler());
  EXPECT_EQ(again.await(), std::vector<std::optional<long>>{std::nullopt});
  auto second = awaitReport(bundle);
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
}

TEST_F(WorkspaceOpenApplicationTest, FailuresArriveAsErrorCodesAndStartNothing) {
  writeFile(root_ / "No Executable Key/Contents/Info.desktop", manifest("com.example.x", ""));
  writeFile(root_ / "Missing Executable/Contents/Info.desktop", manifest("com.example.x", "Contents/Linux/App"));
  writeFile(root_ / "Not Executable/Contents/Info.desktop", manifest("com.example.x", "Contents/Linux/App"));
  writeFile(root_ / "Not Executable/Contents/Linux/App", "#!/bin/sh\nexit 0\n");
  writeFile(root_ / "No Interpreter Line/Contents/Info.desktop", manifest("com.example.x", "Contents/Linux/App"));
  writeFile(root_ / "No Interpreter Line/Contents/Linux/App", "sleep 600\n", kExecutable);
  writeFile(root_ / "Directory/Contents/Info.desktop", manifest("com.example.x", "Contents/Linux"));
  fs::create_directories(root_ / "Directory/Contents/Linux");
  fs::create_directories(root_ / "No Manifest/Contents/Linux");

  struct Case {
    std::string_view bundle;
    long error;
  };
  // No manifest or bundle gives ENOENT, no executable key or a script without an interpreter line
  // gives ENOEXEC, a non-executable file or a directory gives EACCES.
  const Case cases[] = {
      {"No Manifest", ENOENT},        {"Missing Bundle", ENOENT}, {"No Executable Key", ENOEXEC},
      {"Missing Executable", ENOENT}, {"Not Executable", EACCES}, {"No Interpreter Line", ENOEXEC},
      {"Directory", EACCES},
  };
  LauncherLinuxWorkspace workspace(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    Completion completion;
    workspace.openApplication(root_ / c.bundle, kBackground, completion.handler());
    EXPECT_EQ(completion.await(), std::vector<std::optional<long>>{c.error});
    EXPECT_NE(completion.threads().front(), std::this_thread::get_id());
  }
  // No failing case may leave a child running.
  EXPECT_TRUE(launchedChildren().empty());

  // A failed launch leaves nothing behind that would stop the next one.
  fs::create_directories(root_ / "Missing Executable/Contents/Linux");
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), root_ / "Missing Executable/Contents/Linux/App");
  Completion fixed;
  workspace.openApplication(root_ / "Missing Executable", kBackground, fixed.handler());
  EXPECT_EQ(fixed.await(), std::vector<std::optional<long>>{std::nullopt});
  EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "Missing Executable/Contents/Linux/App.report"); }));
}

// Another user who may write the bundle's program directory puts a program
// of theirs in place of the application's: a press must not run it.
TEST_F(WorkspaceOpenApplicationTest, AProgramAnotherUserCouldHaveReplacedIsNotLaunched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path bundle = root_ / "Main App";
  const fs::path program = bundle / "Contents/Linux/Ulvo Zuvav";
  writeFile(bundle / "Contents/Info.desktop", manifest("com.example.child", "Contents/Linux/Ulvo Zuvav"));
  writeFile(program, "#!/bin/sh\nexit 0\n", kExecutable);
  // The program's directory now belongs to uid 65534, who may replace files in it.
  ASSERT_EQ(::chown(program.parent_path().c_str(), 65534, 65534), 0);
  // Where the planted program would leave its mark, off the bundle's way.
  fs::create_directory(root_ / "marks");
  // World-writable, so the planted script could leave its mark if it ran as any user.
  fs::permissions(root_ / "marks", fs::perms::all);
  const fs::path planted = root_ / "marks/planted ran";

  pid_t other = ::fork();
  ASSERT_NE(other, -1);
  if (other == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    std::error_code ec;
    fs::remove(program, ec);
    std::ofstream(program) << "#!/bin/sh\ntouch '" << planted.string() << "'\n";
    ::_exit(ec || ::chmod(program.c_str(), 0755) != 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not replace the program";

  LauncherLinuxWorkspace workspace(options());
  std::mutex mutex;
  std::vector<std::string> reports;
  workspace.setFailureHandler([&](const std::string& message) {
    std::lock_guard lock(mutex);
    reports.push_back(message);
  });
  Completion completion;
  workspace.openApplication(bundle, kBackground, completion.handler());
  // The launch fails with EPERM, and the failure handler gets exactly one message naming the
  // directory and its owner.
  EXPECT_EQ(completion.await(), std::vector<std::optional<long>>{EPERM});
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, std::vector<std::string>{"Launch refused, the application could have been replaced: " +
                                              program.parent_path().string() +
                                              " belongs to uid 65534, neither root nor this user"});
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(launchedChildren().empty());
}

// A bundle whose executable is this test program under the bundle's own name
// (a hard link where the file system allows, else a copy), so that the
// running check sees its image inside the bundle.
fs::path ownImageBundle(const fs::path& bundle, std::string_view identifier) {
  writeFile(bundle / "Contents/Info.desktop", manifest(identifier, "Contents/Linux/Ulvo Zuvav"));
  fs::create_directories(bundle / "Contents/Linux");
  std::error_code ec;
  // A hard link keeps /proc/<pid>/exe inside the bundle where a symbolic link would resolve to the
  // target; linking across file systems fails, hence the copy.
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), bundle / "Contents/Linux/Ulvo Zuvav", ec);
  if (ec) fs::copy_file(fs::read_symlink("/proc/self/exe"), bundle / "Contents/Linux/Ulvo Zuvav");
  return bundle;
}

TEST_F(WorkspaceOpenApplicationTest, TheApplicationItLaunchedIsAskedBeforeAnyScan) {
  const fs::path bundle = ownImageBundle(root_ / "Main App", mainId_);
  // An empty process list: whatever is found is found without a scan.
  fs::create_directories(root_ / "empty proc");
  // An empty process root, so nothing can be found by scanning.
  LauncherLinuxWorkspace workspace(options(root_ / "empty proc"));
  EXPECT_FALSE(workspace.runningApplication(mainId_).has_value());

  Completion completion;
  workspace.openApplication(bundle, kBackground, completion.handler());
  ASSERT_EQ(completion.await(), std::vector<std::optional<long>>{std::nullopt});
  auto report = awaitReport(bundle);
  ASSERT_TRUE(report);
  // Found with nothing to scan, so the workspace answers from the child it launched; the other
  // identifier stays unanswered.
  EXPECT_TRUE(workspace.runningApplication(mainId_).has_value());
  EXPECT_FALSE(workspace.runningApplication(launcherId_).has_value());

  ASSERT_EQ(::kill(report->pid, SIGKILL), 0);
  // Once the child is killed and reaped, the remembered launch no longer counts.
  EXPECT_TRUE(eventually([&] { return !workspace.runningApplication(mainId_).has_value(); }));
}

TEST_F(WorkspaceOpenApplicationTest, AnApplicationFailingSoonAfterItsLaunchIsReportedOnce) {
  struct Case {
    std::string name;
    std::string exit;  // how the bundle's script ends
    std::chrono::milliseconds soon;
    std::vector<std::string> reports;
  };
  // SIGSEGV is signal 11 on Linux; with soonAfterLaunch at 0 ms no exit counts as soon, and a
  // clean exit is never reported.
  const Case cases[] = {
      {"failure status", "exit 3", std::chrono::seconds(600),
       {"Launched app exited with status 3 soon after its launch"}},
      {"ended by a signal", "kill -SEGV $$", std::chrono::seconds(600),
       {"Launched app was ended by signal 11 soon after its launch"}},
      {"success", "exit 0", std::chrono::seconds(600), {}},
      {"failure, but not soon", "exit 3", std::chrono::milliseconds(0), {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = root_ / ("App " + std::to_string(index++));
    const fs::path script = bundle / "Contents/Linux/App";
    writeFile(bundle / "Contents/Info.desktop", manifest("com.example.failing", "Contents/Linux/App"));
    // The script writes its pid through a .part file and mv, then ends as the case says.
    writeFile(script, "#!/bin/sh\necho $$ > \"$0.pid.part\"\nmv \"$0.pid.part\" \"$0.pid\"\n" + c.exit + "\n",
              kExecutable);

    auto opts = options();
    opts.soonAfterLaunch = c.soon;
    LauncherLinuxWorkspace workspace(opts);
    std::mutex mutex;
    std::vector<std::string> reports;
    workspace.setFailureHandler([&](const std::string& message) {
      std::lock_guard lock(mutex);
      reports.push_back(message);
    });
    Completion completion;
    workspace.openApplication(bundle, kBackground, completion.handler());
    ASSERT_EQ(completion.await(), std::vector<std::optional<long>>{std::nullopt});
    ASSERT_TRUE(eventually([&] { return fs::exists(script.string() + ".pid"); }));
    const pid_t pid = std::stoi(readFile(script.string() + ".pid"));
    // Its end is reported before it is reaped.
    ASSERT_TRUE(eventually([&] { return processGone(pid); }));
    std::lock_guard lock(mutex);
    // At most one report per case; a second one for the same end would fail this comparison.
    EXPECT_EQ(reports, c.reports);
  }
}

}  // namespace
