#include "linux/LauncherSdBus.hpp"

#include <dlfcn.h>

// Why the library is closed again rather than kept once loaded: after a
// launch's scope move (or the back-end probe on a Wayland session that then
// settles on sway or no back end) nothing of libsystemd stays in use, and
// keeping it would put back the very memory this file exists to save.
// Closing it is safe with what the launcher calls:
//  - on the sd-bus paths the launcher takes it starts no threads (only
//    libzstd and liblzma could, for compression it never does here), and it
//    leaves no callbacks behind once the bus and its slots are unreferenced,
//    which every caller does before dropping its reference;
//  - the process-wide hook it installs, the pthread_atfork handler that
//    resets its cached pid, and any exit handler of its dependencies are
//    unregistered (exit handlers run) by glibc when the library is closed
//    (__cxa_finalize of each DSO handle), so a later fork never calls into
//    an unmapped page;
//  - its thread-local variables have no destructors, and what it allocates
//    for a bus is freed with the bus (the cycles below would show a pool
//    left behind in the closed library's data as growth).
// Measured on Debian 12 (systemd 252): after the close /proc/self/maps shows
// neither libsystemd nor libgcrypt, libgpg-error, liblz4, libzstd, liblzma or
// libcap; 2000 open/connect/call/close cycles on the main thread keep the
// resident size flat; an open costs about half a millisecond, paid on the
// launch's own thread after the application has started.

std::shared_ptr<const LauncherSdBus> LauncherSdBus::open(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  std::shared_ptr<LauncherSdBus> table(new LauncherSdBus(handle));
  bool complete = true;
#define LAUNCHER_SD_BUS_RESOLVE(name)                                                   \
  table->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));             \
  complete = complete && table->name != nullptr;
  LAUNCHER_SD_BUS_FUNCTIONS(LAUNCHER_SD_BUS_RESOLVE)
#undef LAUNCHER_SD_BUS_RESOLVE
  if (!complete) return nullptr;
  return table;
}

LauncherSdBus::~LauncherSdBus() { ::dlclose(handle_); }
