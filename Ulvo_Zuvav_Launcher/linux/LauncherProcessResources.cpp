/*
 * Reports whether the descriptor limit is what stops the launcher, by trying to open eight
 * descriptors at once, and tunes the C library's allocator: one arena, freed memory trimmed back.
 */
#include "linux/LauncherProcessResources.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "linux/LauncherPosix.hpp"

std::optional<std::string> launcherDescriptorShortage() {
  constexpr int kNeeded = 8;
  std::array<LauncherFd, kNeeded> probes;
  int error = 0;
  for (LauncherFd& probe : probes) {
    probe.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!probe) {
      error = errno;
      break;
    }
  }
  // Any other failure, or none (error stays 0), is not a shortage; the probes close when the array
  // drops.
  if (error != EMFILE && error != ENFILE) return std::nullopt;
  std::string reason = std::strerror(error);
  rlimit limit{};
  // For example "Too many open files (the launcher may open 1024)".
  if (error == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    reason += " (the launcher may open " + std::to_string(limit.rlim_cur) + ")";
  }
  return reason;
}

void launcherUseOneHeap() { ::mallopt(M_ARENA_MAX, 1); }

void launcherReturnFreedHeap() { ::malloc_trim(0); }
