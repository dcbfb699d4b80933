// A process linked like the launcher (libsystemd only opened at run time)
// that uses sd-bus the ways the launcher does and tells, after each, which of
// libsystemd and the libraries it needs are mapped. The tests' own programs
// link libsystemd, so only a process like this one can see it unmapped.
//
// Output, one line per step, the libraries named by their file names:
//   at start: <mapped, or "none">
//   while held: ...            (a reference on sd-bus is open)
//   after release: ...
//   move: ok | no manager | failed: <message>
//   after move: ...
//   after probe: ...           (the GlobalShortcuts question, as on Wayland)
//   fork: ok                   (no handler of the closed library runs)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "linux/LauncherPortalHotKeyService.hpp"
#include "linux/LauncherSdBus.hpp"
#include "linux/LauncherSystemdScope.hpp"

namespace {

std::string mapped() {
  static const char* const kLibraries[] = {"libsystemd.so", "libgcrypt.so", "libgpg-error.so", "liblz4.so",
                                           "libzstd.so",    "liblzma.so",   "libcap.so"};
  std::set<std::string> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : kLibraries) {
      if (line.find(std::string("/") + library) != std::string::npos) found.insert(library);
    }
  }
  std::string text;
  for (const std::string& library : found) text += (text.empty() ? "" : " ") + library;
  return text.empty() ? "none" : text;
}

}  // namespace

int main() {
  std::printf("at start: %s\n", mapped().c_str());
  {
    auto held = LauncherSdBus::open();
    std::printf("while held: %s\n", held ? mapped().c_str() : "not opened");
  }
  std::printf("after release: %s\n", mapped().c_str());

  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::alarm(60);
    for (;;) ::pause();
  }
  // On a thread of its own, as a launch moves its application.
  std::string outcome;
  std::thread([&] {
    auto moved = launcherMoveIntoNewScope(sleeper, "com.example.probe");
    if (moved) {
      outcome = "ok";
    } else if (moved.error().kind == LauncherScopeError::Kind::noManager) {
      outcome = "no manager";
    } else {
      outcome = "failed: " + moved.error().message;
    }
  }).join();
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  std::printf("move: %s\n", outcome.c_str());
  std::printf("after move: %s\n", mapped().c_str());

  (void)LauncherPortalHotKeyService::isOfferedOnSessionBus();
  std::printf("after probe: %s\n", mapped().c_str());

  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(7);
  int status = 0;
  const bool reaped = ::waitpid(child, &status, 0) == child;
  std::printf("fork: %s\n", reaped && WIFEXITED(status) && WEXITSTATUS(status) == 7 ? "ok" : "failed");
  return 0;
}
