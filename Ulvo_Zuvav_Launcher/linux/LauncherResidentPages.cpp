#include "LauncherResidentPages.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

int releaseReadOnlySegments(dl_phdr_info* info, std::size_t /*size*/, void* /*data*/) {
  // The first object is the program itself; the shared libraries' pages are
  // shared with the session's other processes and are left alone.
  const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(pageSize - 1);
    const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + pageSize - 1) & ~(pageSize - 1);
    // Clean file-backed pages only: the kernel maps them again from the page
    // cache on the next access. A failure changes nothing, so it is ignored.
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 1;  // the program only
}

}  // namespace

void launcherReleaseProgramPages() { ::dl_iterate_phdr(&releaseReadOnlySegments, nullptr); }
