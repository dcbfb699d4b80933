#include "linux/LauncherXcb.hpp"

#include <dlfcn.h>

#include <type_traits>

std::expected<std::shared_ptr<const LauncherXcb>, std::string> LauncherXcb::open(const std::string& library) {
  // Resolved now, not at the first call: a missing function fails here, where
  // the service can still say so and give up, rather than in the middle of a
  // press. Local, so that nothing loaded later binds to this copy by accident.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return std::unexpected(error != nullptr ? std::string(error) : "cannot load " + library);
  }
  // Owned from here: a failure below closes the library with the table.
  std::shared_ptr<LauncherXcb> table(new LauncherXcb(handle));
  auto resolve = [&](auto& function, const char* name) {
    ::dlerror();
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
    return function != nullptr;
  };
#define LAUNCHER_XCB_RESOLVE(name)                                                              \
  if (!resolve(table->name, "xcb_" #name)) {                                                    \
    const char* error = ::dlerror();                                                            \
    return std::unexpected(error != nullptr ? std::string(error) : library + ": no xcb_" #name); \
  }
  LAUNCHER_XCB_FUNCTIONS(LAUNCHER_XCB_RESOLVE)
#undef LAUNCHER_XCB_RESOLVE
  return table;
}

LauncherXcb::~LauncherXcb() { ::dlclose(handle_); }
