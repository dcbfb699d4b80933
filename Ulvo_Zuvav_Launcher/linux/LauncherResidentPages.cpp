#include "LauncherResidentPages.hpp"

#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <cstddef>
#include <cstdint>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace {

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};

std::uintptr_t pageSize() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Whether the loader wrote into the object's read-only segments (text
// relocations): those pages are then the process's own copies, and dropping
// them would put the unrelocated file contents back.
bool hasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_DYNAMIC) continue;
    for (auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + segment.p_vaddr);
         entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0)) {
        return true;
      }
    }
  }
  return false;
}

// The read-only PT_LOAD segments of one loaded object, page-aligned; none
// for an object with text relocations.
template <typename Add>
void forEachReadOnlySegment(const dl_phdr_info& info, Add add) {
  const std::uintptr_t size = pageSize();
  const std::uintptr_t mask = ~(size - 1);
  if (hasTextRelocations(info)) return;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    add(Range{(info.dlpi_addr + segment.p_vaddr) & mask,
              (info.dlpi_addr + segment.p_vaddr + segment.p_memsz + size - 1) & mask});
  }
}

// The program's own read-only segments: its code and constants.
struct ProgramSegments {
  Range items[8];
  int count = 0;
};

int collectProgramSegments(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& segments = *static_cast<ProgramSegments*>(data);
  forEachReadOnlySegment(*info, [&](Range range) {
    if (segments.count < 8) segments.items[segments.count++] = range;
  });
  return 1;  // the first object is the program itself; nothing further
}

// Found once: the program's segments never move.
const ProgramSegments& programSegments() {
  static const ProgramSegments segments = [] {
    ProgramSegments found{};
    ::dl_iterate_phdr(&collectProgramSegments, &found);
    return found;
  }();
  return segments;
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

// One walk of the loader's list of objects, releasing each library's
// read-only segments as it is visited. dl_iterate_phdr holds the loader's
// lock while it calls back, and unloading a library unmaps it under the same
// lock, so a range released from inside the walk is still the library's; a
// list kept from an earlier walk could name addresses that now hold whatever
// was mapped in an unloaded library's place, which MADV_DONTNEED would wipe.
// Reading the program headers again each time costs microseconds.
//
// The C library's own segments are only noted: the walk returns into its
// code, so they are released after it. The C library is never unloaded.
struct LibraryWalk {
  std::uintptr_t iterationCode;
  std::uintptr_t vdso;
  Range cLibrary[8];
  int cLibraryCount = 0;
  int objects = 0;
};

int releaseLibrarySegments(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& walk = *static_cast<LibraryWalk*>(data);
  if (walk.objects++ == 0) return 0;  // the program, always first: released on its own
  // Read out first: the program headers lie in the object's first read-only
  // segment, and reading them after its release would map it back.
  Range ranges[8];
  int count = 0;
  bool holdsIteration = false;
  bool isVdso = false;
  forEachReadOnlySegment(*info, [&](Range range) {
    holdsIteration = holdsIteration || (walk.iterationCode >= range.start && walk.iterationCode < range.end);
    isVdso = isVdso || (walk.vdso >= range.start && walk.vdso < range.end);
    if (count < 8) ranges[count++] = range;
  });
  // The kernel's vDSO is no file's pages and is left alone. (Found by its
  // address, not its name: the name is the loader's memory, which another
  // thread's dlclose frees under the loader's lock, a lock the thread
  // sanitizer cannot see.)
  if (isVdso) return 0;
  for (int r = 0; r < count; ++r) {
    if (!holdsIteration) {
      (void)releasePages(ranges[r].start, ranges[r].end - ranges[r].start);
    } else if (walk.cLibraryCount < 8) {
      walk.cLibrary[walk.cLibraryCount++] = ranges[r];
    }
  }
  return 0;
}

void releaseLibraryPages() {
  LibraryWalk walk{};
  walk.iterationCode = reinterpret_cast<std::uintptr_t>(&::dl_iterate_phdr);
  walk.vdso = ::getauxval(AT_SYSINFO_EHDR);
  ::dl_iterate_phdr(&releaseLibrarySegments, &walk);
  for (int s = 0; s < walk.cLibraryCount; ++s) {
    (void)releasePages(walk.cLibrary[s].start, walk.cLibrary[s].end - walk.cLibrary[s].start);
  }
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
// released, and the library calls on the way back to the wait go through
// the global offset table, not through the program's PLT (-fno-plt).
__attribute__((noinline, aligned(4096))) void launcherReleaseProgramPages() {
  const ProgramSegments& segments = programSegments();
  const std::uintptr_t size = pageSize();

  KeptCode kept{size, {}, 0};
  kept.keep(reinterpret_cast<std::uintptr_t>(&launcherReleaseProgramPages), size);
  _Unwind_Backtrace(&keepCallerCode, &kept);

  // The libraries' pages first, while calls into the program's other code
  // and the C library are still allowed: on the way back to the wait only
  // the C library's wait itself runs, and it faults back what it needs.
  // Shared with the session's other processes, these pages cost a desktop
  // little; but what only this process touched (the code of a launch, of
  // start-up) would otherwise stay mapped, private, for as long as it idles.
  releaseLibraryPages();

  for (int s = 0; s < segments.count; ++s) {
    std::uintptr_t page = segments.items[s].start;
    while (page < segments.items[s].end) {
      if (kept.contains(page)) {
        page += size;
        continue;
      }
      std::uintptr_t end = page + size;
      while (end < segments.items[s].end && !kept.contains(end)) end += size;
      // Clean file-backed pages only: the kernel maps them again from the
      // page cache on the next access. A failure changes nothing.
      (void)releasePages(page, end - page);
      page = end;
    }
  }
}

void launcherRestoreProgramPages() {
  // One call maps back what the work will touch, where one fault per 64 kB
  // window would cost an exception each; a kernel older than 5.14 refuses
  // the advice and the faults do it as before.
  const ProgramSegments& segments = programSegments();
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
