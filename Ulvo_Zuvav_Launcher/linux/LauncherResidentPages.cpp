#include "LauncherResidentPages.hpp"

#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>
#include <cstring>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace {

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};

// The read-only segments, page-aligned: the program's, and the shared
// libraries' (the C library, the loader, libxcb and what it needs).
struct Segments {
  std::uintptr_t pageSize;
  Range items[8];
  int count = 0;
  Range libraries[48];
  int libraryCount = 0;
  int objects = 0;
};

int collectReadOnlySegments(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& segments = *static_cast<Segments*>(data);
  // The first object is the program itself. The kernel's vDSO is no file's
  // pages and is left alone.
  const bool isProgram = segments.objects++ == 0;
  if (!isProgram && (info->dlpi_name == nullptr || *info->dlpi_name == '\0' ||
                     std::strstr(info->dlpi_name, "linux-vdso") != nullptr)) {
    return 0;
  }
  const std::uintptr_t mask = ~(segments.pageSize - 1);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & mask;
    const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + segments.pageSize - 1) & mask;
    if (isProgram && segments.count < 8) {
      segments.items[segments.count++] = Range{start, end};
    } else if (!isProgram && segments.libraryCount < 48) {
      segments.libraries[segments.libraryCount++] = Range{start, end};
    }
  }
  return 0;  // every object
}

// madvise without the C library: the release below drops the C library's
// own pages too, and a call through its wrapper would fault the wrapper's
// page (and 64 kB of neighbours) straight back in.
long releasePages(std::uintptr_t start, std::uintptr_t length) {
#if defined(__x86_64__)
  long result = 0;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(static_cast<long>(SYS_madvise)), "D"(start), "S"(length), "d"(static_cast<long>(MADV_DONTNEED))
               : "rcx", "r11", "memory");
  return result;
#else
  return ::madvise(reinterpret_cast<void*>(start), length, MADV_DONTNEED);
#endif
}

// Found once: the segments do not move, and no library is loaded later.
const Segments& programSegments() {
  static const Segments segments = [] {
    Segments found{};
    found.pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    ::dl_iterate_phdr(&collectReadOnlySegments, &found);
    return found;
  }();
  return segments;
}

// The code this thread runs from here until it sleeps: the pages of the
// callers waiting on the stack, each from its return address on.
struct KeptCode {
  std::uintptr_t pageSize;
  Range items[24];
  int count = 0;

  void keep(std::uintptr_t address, std::uintptr_t length) {
    if (count == 24) return;
    const std::uintptr_t mask = ~(pageSize - 1);
    items[count++] = Range{address & mask, (address + length + pageSize - 1) & mask};
  }
  bool contains(std::uintptr_t page) const {
    for (int i = 0; i < count; ++i) {
      if (page >= items[i].start && page < items[i].end) return true;
    }
    return false;
  }
};

_Unwind_Reason_Code keepCallerCode(_Unwind_Context* context, void* data) {
  auto& kept = *static_cast<KeptCode*>(data);
  // From the return address, far enough to cover a caller's way to its own
  // return or to the wait it makes next.
  kept.keep(static_cast<std::uintptr_t>(_Unwind_GetIP(context)), 256);
  return kept.count == 24 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

// The pages that stay mapped are exactly the ones the way back to the next
// wait runs through. Any other page touched on that way would cost a fault,
// and the kernel answers a fault on a file's page by mapping up to 64 kB of
// its cached neighbours as well, which would undo most of the release. So:
// this function starts a page of its own (and is far smaller than one), the
// callers' pages are found by unwinding the stack before anything is
// released, and the library calls made after the release go through the
// global offset table, not through the program's PLT (-fno-plt).
__attribute__((noinline, aligned(4096))) void launcherReleaseProgramPages() {
  const Segments& segments = programSegments();
  const std::uintptr_t pageSize = segments.pageSize;

  KeptCode kept{pageSize, {}, 0};
  kept.keep(reinterpret_cast<std::uintptr_t>(&launcherReleaseProgramPages), pageSize);
  _Unwind_Backtrace(&keepCallerCode, &kept);

  for (int s = 0; s < segments.count; ++s) {
    std::uintptr_t page = segments.items[s].start;
    while (page < segments.items[s].end) {
      if (kept.contains(page)) {
        page += pageSize;
        continue;
      }
      std::uintptr_t end = page + pageSize;
      while (end < segments.items[s].end && !kept.contains(end)) end += pageSize;
      // Clean file-backed pages only: the kernel maps them again from the
      // page cache on the next access. A failure changes nothing.
      (void)releasePages(page, end - page);
      page = end;
    }
  }
  // The libraries' pages too: on the way back to the wait only the C
  // library's wait itself runs, and it faults back what it needs. Shared
  // with the session's other processes, these pages cost a desktop little;
  // but what only this process touched (the code of a launch, of start-up)
  // would otherwise stay mapped, private, for as long as it idles.
  for (int s = 0; s < segments.libraryCount; ++s) {
    const Range& range = segments.libraries[s];
    (void)releasePages(range.start, range.end - range.start);
  }
}

void launcherRestoreProgramPages() {
  // One call maps back what the work will touch, where one fault per 64 kB
  // window would cost an exception each; a kernel older than 5.14 refuses
  // the advice and the faults do it as before.
  const Segments& segments = programSegments();
  for (int s = 0; s < segments.count; ++s) {
    const Range& range = segments.items[s];
    ::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_POPULATE_READ);
  }
}

void launcherReleaseStackBelowThisFrame() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attributes, &base, &size) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!known) return;
  const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t low = (reinterpret_cast<std::uintptr_t>(base) + pageSize - 1) & ~(pageSize - 1);
  // The stack grows down: everything below this frame is free. A margin is
  // kept for the return, the red zone and the thread's own way out.
  const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t high = (here & ~(pageSize - 1)) - 4 * pageSize;
  if (high > low && high - low < size) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

void launcherReleaseWhenThisThreadEnds() {
  // A thread_local's destructor runs after everything the thread's own
  // function and its captures leave behind has been destroyed, so nothing of
  // ours runs after it but the thread library's way out.
  struct Releaser {
    ~Releaser() {
      ::malloc_trim(0);
      launcherReleaseProgramPages();
      launcherReleaseStackBelowThisFrame();
    }
  };
  thread_local Releaser releaser;
  (void)&releaser;
}
