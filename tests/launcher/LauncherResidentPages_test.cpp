#include "linux/LauncherResidentPages.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"

namespace {

// A private copy of zlib (installed everywhere, and loaded by nothing this
// test program links): a file of its own, so that no other process on the
// machine maps its pages and every page this process touches is its own.
const std::string& privateLibrary() {
  static testsupport::TemporaryDirectory directory;
  static const std::string path = [] {
    void* original = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (original == nullptr) return std::string("libz.so.1 is missing");
    link_map* map = nullptr;
    std::string source;
    if (::dlinfo(original, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) source = map->l_name;
    ::dlclose(original);
    const std::string copy = (directory.path() / "libulvo-zuvav-resident-pages-test.so").string();
    std::error_code error;
    std::filesystem::copy_file(source, copy, error);
    return copy;
  }();
  return path;
}
constexpr const char* kCopyName = "/libulvo-zuvav-resident-pages-test.so";

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};

std::uintptr_t pageSize() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

bool isLoaded(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// The page-aligned read-only segments of the loaded object whose path holds
// `name`: what the release hands back.
std::vector<Range> readOnlySegmentsOf(const std::string& name) {
  struct Search {
    const std::string& name;
    std::vector<Range> found;
  } search{name, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& search = *static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, search.name.c_str()) == nullptr) return 0;
        const std::uintptr_t mask = ~(pageSize() - 1);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          search.found.push_back(Range{(info->dlpi_addr + segment.p_vaddr) & mask,
                                       (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + pageSize() - 1) & mask});
        }
        return 1;
      },
      &search);
  return search.found;
}

// Reads one byte of every page, so that each is mapped.
void touch(const std::vector<Range>& ranges) {
  for (const Range& range : ranges) {
    for (std::uintptr_t page = range.start; page < range.end; page += pageSize()) {
      (void)*reinterpret_cast<const volatile char*>(page);
    }
  }
}

// The kernel's count of mapped pages (in kB) of the mappings that start
// inside `ranges`.
long residentKilobytes(const std::vector<Range>& ranges) {
  std::ifstream smaps("/proc/self/smaps");
  long total = 0;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
      inside = false;
      for (const Range& range : ranges) inside = inside || (start >= range.start && start < range.end);
    } else if (inside && line.starts_with("Rss:")) {
      total += std::stol(line.substr(4));
    }
  }
  return total;
}

// A library loaded after the release has first run (as libxcb would be by an
// X11 back end made late) has its pages released like the others.
TEST(LauncherResidentPagesTest, ALibraryLoadedAfterTheFirstReleaseIsReleasedToo) {
  ASSERT_FALSE(isLoaded(privateLibrary().c_str())) << "the test needs a library this program has not loaded";
  launcherReleaseProgramPages();

  void* handle = ::dlopen(privateLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const std::vector<Range> segments = readOnlySegmentsOf(kCopyName);
  ASSERT_FALSE(segments.empty());
  touch(segments);
  ASSERT_GT(residentKilobytes(segments), 0) << "the pages were mapped";

  launcherReleaseProgramPages();
  EXPECT_EQ(residentKilobytes(segments), 0);
  ::dlclose(handle);
}

// Once a library is unloaded, its addresses may be handed to anything. A
// release that still took them for the library's would wipe that memory.
TEST(LauncherResidentPagesTest, TheAddressesOfAnUnloadedLibraryAreLeftAlone) {
  ASSERT_FALSE(isLoaded(privateLibrary().c_str())) << "the test needs a library this program has not loaded";
  void* handle = ::dlopen(privateLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const std::vector<Range> segments = readOnlySegmentsOf(kCopyName);
  ASSERT_FALSE(segments.empty());
  launcherReleaseProgramPages();  // with the library loaded
  ::dlclose(handle);
  ASSERT_FALSE(isLoaded(privateLibrary().c_str()));

  // Writable memory of this program's own in the library's old place.
  std::vector<Range> mapped;
  for (const Range& range : segments) {
    void* memory = ::mmap(reinterpret_cast<void*>(range.start), range.end - range.start, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(memory, reinterpret_cast<void*>(range.start)) << "the old place is taken: " << std::strerror(errno);
    std::memset(memory, 0xA5, range.end - range.start);
    mapped.push_back(range);
  }

  launcherReleaseProgramPages();
  for (const Range& range : mapped) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(range.start);
    std::size_t wiped = 0;
    for (std::uintptr_t at = 0; at < range.end - range.start; ++at) wiped += bytes[at] != 0xA5;
    EXPECT_EQ(wiped, 0u) << "of " << (range.end - range.start) << " bytes at " << std::hex << range.start;
    ::munmap(reinterpret_cast<void*>(range.start), range.end - range.start);
  }
}

// A library whose code the loader relocated holds pages of this process's
// own: handed back, they would come back from the file unrelocated.
TEST(LauncherResidentPagesTest, PagesTheLoaderWroteIntoAreKept) {
#if defined(__x86_64__)
  void* handle = ::dlopen(ULVO_ZUVAV_BINARY_DIR "/tests/launcher-text-relocations.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  using SlotOf = const std::uintptr_t* (*)();
  const auto slotOf = reinterpret_cast<SlotOf>(::dlsym(handle, "ulvo_zuvav_text_relocated_slot"));
  ASSERT_NE(slotOf, nullptr);
  const std::uintptr_t* slot = slotOf();
  // The slot holds the address of the word before it, which only the loader
  // could have written there.
  const auto relocated = reinterpret_cast<std::uintptr_t>(slot) - sizeof(std::uintptr_t);
  ASSERT_EQ(*slot, relocated) << "the library was not relocated in its code";

  launcherReleaseProgramPages();
  EXPECT_EQ(*slot, relocated);
  ::dlclose(handle);
#else
  GTEST_SKIP() << "the library with text relocations is built for x86-64 only";
#endif
}

}  // namespace
