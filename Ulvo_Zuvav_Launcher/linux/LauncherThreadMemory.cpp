#include "LauncherThreadMemory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

void releaseStackBelowThisFrame() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attributes, &base, &size) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!known) return;
  const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t low = (reinterpret_cast<std::uintptr_t>(base) + pageSize - 1) & ~(pageSize - 1);
  // The stack grows down: everything below this frame is dead. A margin is
  // kept for the return, the red zone and the thread's own way out.
  const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t high = (here & ~(pageSize - 1)) - 4 * pageSize;
  if (high > low && high - low < size) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

}  // namespace

void launcherReleaseWhenThisThreadEnds() {
  // A thread_local's destructor runs after everything the thread's own
  // function and its captures leave behind has been destroyed, so nothing of
  // ours runs after it but the thread library's way out.
  struct Releaser {
    ~Releaser() {
      ::malloc_trim(0);
      releaseStackBelowThisFrame();
    }
  };
  thread_local Releaser releaser;
  (void)&releaser;
}
